// The client manifest fetch.

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/http_options.hpp"
#include "app/release_signature.hpp"
#include "core/http.hpp"
#include "core/manifest.hpp"
#include "core/path.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {
constexpr std::int64_t kManifestBodyLimit = 1024 * 1024;
}  // namespace

Status App::fetchClientInfo(ClientInfo* snapshot) {
    const std::string url = baseURL_ + "client.windows.json";
    logger_.info("Fetching client info from: {}", url);

    http::Options options = launcherHttpOptions();
    options.timeout = endpoints_.manifestTimeout;
    // A manifest is a few hundred bytes; this is generous and still bounds the memory.
    options.maxBodyBytes = kManifestBodyLimit;
    http::Client client(options);
    std::string body;
    const http::Outcome outcome = client.get(
        url, [](const http::Head& head) { return head.status == 200; },  // another status: no need for the body
        [&body](std::span<const std::byte> chunk) {
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return Status{};
        });
    if (outcome.stage == http::Stage::request) return outcome.error.wrap("failed to fetch client info");
    if (outcome.head && outcome.head->status != 200) {
        return Error(fmt::format("bad status {} fetching client info", outcome.head->status));
    }
    if (!outcome.ok()) return outcome.error.wrap("failed to read client info");

    // With release keys, nothing of the body is used before its signature has been checked.
    std::optional<minisign::Verified> verified;
    if (!endpoints_.releaseKeys.empty()) {
        auto checked = checkSignedBytes(std::as_bytes(std::span(body.data(), body.size())), url, endpoints_.releaseKeys,
                                        endpoints_.manifestTimeout);
        if (!checked) return checked.error().wrap("failed to fetch client info");
        verified = std::move(*checked);
    }
    // Overlapping fetches take turns: each one checks the signed time, decodes into the
    // record and reads it back as one step.
    std::unique_lock lock(clientInfoMutex_);
    if (verified) {
        if (Status current = checkSignedTime(url, *verified); !current)
            return current.error().wrap("failed to fetch client info");
    }

    logger_.info("Raw client info JSON: {}", http::bodyForLog(body));
    if (Status decoded = decodeClientInfo(body, clientInfo_); !decoded) {
        logger_.warning("JSON parse error (trying to extract fields manually): {}", decoded.error().message());
        clientInfo_.Version = extractJSONString(body, "version");
        clientInfo_.DownloadURL = extractJSONString(body, "download_url");
        clientInfo_.Executable = extractJSONString(body, "executable");
        clientInfo_.Hash = extractJSONString(body, "hash");
    }
    if (snapshot != nullptr) *snapshot = clientInfo_;
    if (clientInfo_.DownloadURL.empty()) return Error("no download_url in client info");

    // The two texts come from the body: no more of them than of the body itself.
    logger_.info("Remote client: version={}, executable={}, size={}", http::bodyForLog(clientInfo_.Version),
                 http::bodyForLog(clientInfo_.Executable), clientInfo_.Size);
    return {};
}

Status App::checkSignedTime(const std::string& url, const minisign::Verified& verified) {
    const auto signedAt = minisign::signedTime(verified.trustedComment);
    if (!signedAt) {
        return Error(
            fmt::format("signature {}.minisig: its trusted comment \"{}\" gives no signed time "
                        "(\"timestamp:<seconds>\")",
                        baseName(url), http::bodyForLog(verified.trustedComment, 200)));
    }
    std::string cacheFolder;
    if (auto base = platform::userCacheDir()) cacheFolder = joinPath(*base, appName_);
    const auto accepted = cacheFolder.empty() ? std::nullopt : acceptedManifestTime(cacheFolder);
    if (accepted && *signedAt < *accepted) {
        return Error(
            fmt::format("the manifest was signed at {}, before the last one accepted ({}): an older release "
                        "is being served",
                        *signedAt, *accepted));
    }
    logger_.info("Client info signed by key {} at {}", minisign::keyIdText(verified.key.id), *signedAt);
    if (!cacheFolder.empty() && (!accepted || *signedAt > *accepted)) {
        if (Status recorded = recordAcceptedManifestTime(cacheFolder, *signedAt); !recorded) {
            logger_.warning("Could not record the manifest's signed time: {}", recorded.error().message());
        }
    }
    return {};
}

}  // namespace kestrune
