// The client manifest fetch.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/http.hpp"
#include "core/manifest.hpp"

namespace kestrune {

namespace {
constexpr std::int64_t kManifestBodyLimit = 1024 * 1024;
}  // namespace

Status App::fetchClientInfo(ClientInfo* snapshot) {
    const std::string url = baseURL_ + "client.windows.json";
    logger_.info("Fetching client info from: {}", url);

    http::Options options;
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

    logger_.info("Raw client info JSON: {}", http::bodyForLog(body));

    // Overlapping fetches take turns: each one decodes into the record and reads it back
    // as one step.
    const std::lock_guard lock(clientInfoMutex_);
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

}  // namespace kestrune
