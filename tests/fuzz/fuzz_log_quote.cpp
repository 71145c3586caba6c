// The log quoting: every value, whatever its bytes, stays on one line, and unquoting
// gives it back exactly.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/logger.hpp"
#include "core/text.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view quoted) {
    std::fprintf(stderr, "log quoting: %s: %.*s\n", what, static_cast<int>(quoted.size()), quoted.data());
    std::abort();
}

// Characters that any reader may take for the end of a line.
bool breaksLines(char32_t c) {
    return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == U'\u0085' || c == U'\u2028' || c == U'\u2029';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const std::string quoted = kestrune::quoteLogValue(value);
    for (std::size_t i = 0; i < quoted.size();) {
        const auto rune = kestrune::decodeUtf8(quoted, i);
        if (!rune) fail("invalid UTF-8 in the output", quoted);
        if (breaksLines(rune->codePoint) || rune->codePoint < 0x20 || rune->codePoint == 0x7F) {
            fail("a line break or control character in the output", quoted);
        }
        i += rune->length;
    }
    const auto back = kestrune::unquoteLogValue(quoted);
    if (!back) fail("the output does not unquote", quoted);
    if (*back != value) fail("unquoting does not give the input back", quoted);

    const std::string line = kestrune::formatLogLine("2026-01-01T00:00:00Z", kestrune::LogLevel::info, value);
    if (line.find('\n') != line.size() - 1) fail("the log line is not one line", line);
    return 0;
}
