// Minimap packs from the public tibiamaps project, and the archive download they use.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/http.hpp"
#include "core/path.hpp"
#include "core/zip.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

// The packs' web host and the project's second host.
constexpr std::string_view mapDataHost = "https://tibiamaps.github.io";
constexpr std::string_view downloadsHost = "https://tibiamaps.io";

struct MinimapFolder {
    std::string_view osName;
    std::string_view folder;
};
// Where each platform's client keeps its minimap, relative to the client folder.
constexpr std::array<MinimapFolder, 3> minimapFolders{{
    {"windows", "minimap"},
    {"linux", "minimap"},
    {"mac", "Contents/Resources/minimap"},
}};

std::string_view minimapFolder() {
    for (const auto& [os, folder] : minimapFolders) {
        if (os == platform::osName()) return folder;
    }
    return "minimap";
}

constexpr std::string_view busyMessage = "another download is already using the temporary archive";
constexpr std::string_view updateRunningMessage = "an update of the client is running";

}  // namespace

std::array<std::string, 5> defaultMinimapURLs() {
    return {
        fmt::format("{}/tibia-map-data/minimap-with-markers.zip", mapDataHost),
        fmt::format("{}/tibia-map-data/minimap-without-markers.zip", mapDataHost),
        fmt::format("{}/tibia-map-data/minimap-with-grid-overlay-and-markers.zip", mapDataHost),
        fmt::format("{}/downloads/minimap-with-grid-overlay-without-markers", downloadsHost),
        fmt::format("{}/tibia-map-data/minimap-with-grid-overlay-and-poi-markers.zip", mapDataHost),
    };
}

void App::DownloadMaps(std::int64_t index) {
    const std::string url = index >= 0 && index < static_cast<std::int64_t>(endpoints_.minimapURLs.size())
                                ? endpoints_.minimapURLs[static_cast<std::size_t>(index)]
                                : std::string();
    // Every download shares the one temporary archive, and an install the counters and
    // the client folder: a second one is turned away before it resets the running one's
    // counters.
    const MaintenanceTurn turn(*this, Maintenance::minimap);
    if (!turn.held()) {
        logger_.info("Downloading {}", url);
        logger_.error("Error downloading {}: {}", url,
                      turn.holder() == Maintenance::update ? updateRunningMessage : busyMessage);
        return;
    }
    totalBytes_.store(0);
    downloadedBytes_.store(0);
    logger_.info("Downloading {}", url);
    if (Status done = downloadZipHeld(url, std::string(minimapFolder())); !done) {
        logger_.error("Error downloading {}: {}", url, done.error().message());
    }
}

Status App::downloadZip(const std::string& url, const std::string& subfolder) {
    const MaintenanceTurn turn(*this, Maintenance::minimap);
    if (!turn.held()) {
        return Error(std::string(turn.holder() == Maintenance::update ? updateRunningMessage : busyMessage));
    }
    return downloadZipHeld(url, subfolder);
}

Status App::downloadZipHeld(const std::string& url, const std::string& subfolder) {
    const std::string clientFolder = appDirectory();
    // Not the working folder instead: whatever it holds would be overwritten.
    if (clientFolder.empty()) return Error("the client folder is unknown");
    const std::string destination = joinPath(clientFolder, subfolder);
    if (Status made = platform::createDirectories(destination, 0755); !made) return made;

    // A fixed name in a folder every user can write to: never follow a link planted there
    // and never write into a file that is not ours.
    auto archive = platform::File::open(joinPath(platform::tempDir(), "tallowen_download.zip"),
                                        platform::File::Mode::privateTemp, 0666);
    if (!archive) return archive.error();

    std::optional<long> refusedStatus;
    http::Options options;
    options.stallLimit = http::Options::StallLimit{endpoints_.downloadStallBytes, endpoints_.downloadStallWindow};
    http::Client client(options);
    const http::Outcome outcome = client.get(
        url,
        [&](const http::Head& head) {
            if (head.status != 200) {
                refusedStatus = head.status;
                return false;
            }
            const std::int64_t declared = head.contentLength.value_or(0);
            totalBytes_.store(declared > 0 ? declared : 1);
            return true;
        },
        [&](std::span<const std::byte> chunk) {
            (void)Write(chunk);
            return archive->write(chunk);
        });
    if (outcome.stage == http::Stage::request) return outcome.error;
    if (refusedStatus) return Error(fmt::format("failed to download: status {}", *refusedStatus));
    if (!outcome.ok()) return outcome.error;

    // Unpacked from the handle we wrote, so nobody can swap the file in between.
    return unzipToFolder(*archive, destination);
}

}  // namespace kestrune
