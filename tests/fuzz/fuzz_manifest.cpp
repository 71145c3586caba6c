// The manifest body through the strict decode and the plain-text fallback. Neither may
// crash; a body that is not JSON must leave the held record as it was; and the fallback
// must find exactly what a plain scan of the bytes finds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/manifest.hpp"

namespace {

// The fallback's rule spelled out byte by byte: the text between the first two double
// quotes after the first occurrence of the quoted key.
std::string referenceScan(std::string_view text, std::string_view key) {
    const std::string pattern = "\"" + std::string(key) + "\"";
    std::size_t at = std::string_view::npos;
    for (std::size_t i = 0; i + pattern.size() <= text.size() && at == std::string_view::npos; ++i) {
        std::size_t j = 0;
        while (j < pattern.size() && text[i + j] == pattern[j]) ++j;
        if (j == pattern.size()) at = i;
    }
    if (at == std::string_view::npos) return {};
    std::size_t quotes[2] = {std::string_view::npos, std::string_view::npos};
    std::size_t found = 0;
    for (std::size_t i = at + pattern.size(); i < text.size() && found < 2; ++i) {
        if (text[i] == '"') quotes[found++] = i;
    }
    if (found < 2) return {};
    return std::string(text.substr(quotes[0] + 1, quotes[1] - quotes[0] - 1));
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "manifest: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    const kestrune::ClientInfo held{"1.0", "Kestrune.exe", "https://dist.example/old.zip", std::string(64, 'a'), 42};
    kestrune::ClientInfo info = held;
    const kestrune::Status decoded = kestrune::decodeClientInfo(body, info);
    if (!nlohmann::json::accept(body)) {
        if (decoded) fail("a body that is not JSON decoded");
        if (info != held) fail("a body that is not JSON changed the record");
    }

    for (const char* key : {"version", "download_url", "executable", "hash"}) {
        if (kestrune::extractJSONString(body, key) != referenceScan(body, key))
            fail("the fallback differs from the scan");
    }
    return 0;
}
