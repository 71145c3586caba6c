#include "app/release_signature.hpp"

#include <fmt/format.h>

#include "app/build_config.hpp"
#include "app/http_options.hpp"
#include "core/http.hpp"
#include "core/path.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

std::string timePath(const std::string& cacheFolder) { return joinPath(cacheFolder, "client-manifest-time.txt"); }

}  // namespace

std::vector<minisign::PublicKey> builtInReleaseKeys() {
    std::vector<minisign::PublicKey> keys;
    std::string_view text = build::releaseKeys;
    while (!text.empty()) {
        const auto end = text.find(';');
        // The build checked each key's form; one that still does not read trusts nothing.
        if (auto key = minisign::parsePublicKey(text.substr(0, end))) keys.push_back(*key);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return keys;
}

Result<minisign::Verified> checkSignedBytes(std::span<const std::byte> bytes, const std::string& url,
                                            std::span<const minisign::PublicKey> keys,
                                            std::chrono::milliseconds timeout) {
    const std::string signatureURL = url + ".minisig";
    const std::string name = baseName(signatureURL.substr(0, signatureURL.find('?')));
    http::Options options = launcherHttpOptions();
    options.timeout = timeout;
    options.maxBodyBytes = kSignatureBodyLimit;
    http::Client client(options);
    std::string body;
    const http::Outcome outcome = client.get(
        signatureURL, [](const http::Head& head) { return head.status == 200; },
        [&body](std::span<const std::byte> chunk) {
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return Status{};
        });
    if (outcome.head && outcome.head->status != 200)
        return Error(fmt::format("signature {}: status {}", name, outcome.head->status));
    if (outcome.bodyTooLong) return Error(fmt::format("signature {}: longer than {} bytes", name, kSignatureBodyLimit));
    if (!outcome.ok()) return outcome.error.wrap(fmt::format("signature {}", name));
    auto verified = minisign::verify(bytes, body, keys);
    if (!verified) return verified.error().wrap(fmt::format("signature {}", name));
    return verified;
}

std::optional<std::int64_t> acceptedManifestTime(const std::string& cacheFolder) {
    auto file = platform::File::open(timePath(cacheFolder), platform::File::Mode::readRegular);
    if (!file) return std::nullopt;
    std::string text(64, '\0');
    auto got = file->read(std::as_writable_bytes(std::span(text)));
    if (!got) return std::nullopt;
    text.resize(*got);
    return minisign::signedTime("timestamp:" + std::string(trimWhiteSpace(text)));
}

Status recordAcceptedManifestTime(const std::string& cacheFolder, std::int64_t signedTime) {
    if (Status made = platform::createDirectories(cacheFolder, 0755); !made) return made;
    return platform::writeFileAtomically(timePath(cacheFolder), fmt::format("{}\n", signedTime), 0644);
}

}  // namespace kestrune
