// A release signature as a server may send it: whatever its bytes, the check answers
// (never crashes, never reads past them) and accepts nothing the key did not sign. The
// input is the signature file; the message and the key are fixed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/minisign.hpp"

namespace {

const std::string kMessage = R"({"version":"1.0","download_url":"https://dist.example/files/client-1.0.zip"})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrune::minisign;
    static const SecretKey key = SecretKey::generate();
    static const std::vector<PublicKey> keys = {key.publicKey()};
    const std::string_view signature(reinterpret_cast<const char*>(data), size);
    const auto message = std::as_bytes(std::span(kMessage.data(), kMessage.size()));
    const auto verified = verify(message, signature, keys);
    if (verified) {
        // Only a signature the key made can pass: the fuzzer cannot forge one, so a pass
        // means the check let something through.
        std::fprintf(stderr, "a signature the key never made was accepted\n");
        std::abort();
    }
    (void)signedTime(std::string(signature.substr(0, 64)));
    (void)parsePublicKey(signature);
    return 0;
}
