// The client install: manifest, archive download, checks, extraction, version stamp.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/http_options.hpp"
#include "core/http.hpp"
#include "core/path.hpp"
#include "core/sha256.hpp"
#include "core/zip.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

// "update.zip" in the client folder, removed on every way out once it was created.
class DownloadedArchive {
public:
    explicit DownloadedArchive(std::string path) : path_(std::move(path)) {}
    ~DownloadedArchive() { remove(); }
    DownloadedArchive(const DownloadedArchive&) = delete;
    DownloadedArchive& operator=(const DownloadedArchive&) = delete;

    Status create() {
        auto opened = platform::File::open(path_, platform::File::Mode::truncate, 0666);
        if (!opened) return opened.error();
        file_ = std::move(*opened);
        created_ = true;
        return {};
    }
    bool created() const { return created_; }
    platform::File& file() { return file_; }
    const std::string& path() const { return path_; }

    void remove() {
        (void)file_.close();
        if (created_) (void)platform::removeFile(path_);
        created_ = false;
    }

private:
    std::string path_;
    platform::File file_;
    bool created_ = false;
};

}  // namespace

App::MaintenanceTurn::MaintenanceTurn(App& app, Maintenance kind)
    : app_(app), lock_(app.maintenanceMutex_, std::try_to_lock) {
    if (lock_.owns_lock()) {
        app_.maintenance_.store(kind);
    } else {
        holder_ = app_.maintenance_.load();
    }
}

App::MaintenanceTurn::~MaintenanceTurn() {
    if (lock_.owns_lock()) app_.maintenance_.store(Maintenance::none);
}

void App::Update() {
    // The page never starts a second install, nor a minimap download beside one; if
    // something does, the running one is left alone.
    const MaintenanceTurn turn(*this, Maintenance::update);
    if (!turn.held()) {
        logger_.error("Cannot update: {}", turn.holder() == Maintenance::minimap ? "a minimap download is running"
                                                                                 : "another update is already running");
        return;
    }

    updateDone_.store(0);
    logger_.info("Starting update...");

    ClientInfo remote;
    if (Status fetched = fetchClientInfo(&remote); !fetched) {
        logger_.error("Cannot update: {}", fetched.error().message());
        return;
    }
    downloadedBytes_.store(0);
    // The address, the digest and the version come from the manifest: no more of them in a
    // log line than of a body.
    logger_.info("Downloading {}", http::bodyForLog(remote.DownloadURL));

    const std::string clientFolder = appDirectory();
    if (clientFolder.empty()) {
        // Not the working folder instead: whatever it holds would be overwritten.
        logger_.error("Cannot update: {}", "the client folder is unknown");
        return;
    }
    (void)platform::createDirectories(clientFolder, 0755);  // a failure shows when the archive is created

    // The archive is counted, hashed and written as it arrives: one pass over the bytes.
    DownloadedArchive archive(joinPath(clientFolder, "update.zip"));
    Sha256 digest;
    std::optional<long> refusedStatus;
    std::optional<Error> createFailure;
    http::Options options = launcherHttpOptions();
    options.stallLimit = http::Options::StallLimit{endpoints_.downloadStallBytes, endpoints_.downloadStallWindow};
    http::Client client(options);
    const http::Outcome outcome = client.get(
        remote.DownloadURL,
        [&](const http::Head& head) {
            if (head.status != 200) {
                refusedStatus = head.status;
                return false;
            }
            const std::int64_t declared = head.contentLength.value_or(0);
            totalBytes_.store(declared > 0 ? declared : 1);
            if (declared > 0)
                logger_.info("Download size: {:.2f} MB", static_cast<double>(declared) * 9.5367431640625e-7);
            if (Status created = archive.create(); !created) {
                createFailure = created.error();
                return false;
            }
            return true;
        },
        [&](std::span<const std::byte> chunk) {
            (void)Write(chunk);
            if (Status written = archive.file().write(chunk); !written) return written;
            digest.update(chunk);
            return Status{};
        });

    if (outcome.stage == http::Stage::request) {
        logger_.error("Download failed: {}", outcome.error.message());
        return;
    }
    if (refusedStatus) {
        logger_.error("Download returned status {}", *refusedStatus);
        return;
    }
    if (createFailure) {
        logger_.error("Failed to create temp file: {}", createFailure->message());
        return;
    }
    Status copied = outcome.ok() ? Status{} : Status(outcome.error);
    if (Status closed = archive.file().close(); copied && !closed) copied = closed;
    if (!copied) {
        archive.remove();
        logger_.error("Download copy failed: {}", copied.error().message());
        return;
    }

    if (!isZipFile(archive.path())) {
        archive.remove();
        logger_.error("Downloaded file is not a valid ZIP - possibly a redirect/error page");
        return;
    }
    if (!remote.Hash.empty()) {
        const std::string computed = digest.finishHex();
        if (computed != remote.Hash) {
            archive.remove();
            logger_.error("Downloaded file failed its SHA-256 check: expected {}, computed {}",
                          http::bodyForLog(remote.Hash), computed);
            return;
        }
        logger_.info("Hash verified OK");
    }

    logger_.info("Extracting to {}", clientFolder);
    // A running client would see its files change under it, and Windows refuses to write
    // its program and libraries at all: either way a mix of two versions. So nothing is
    // written while the client runs or holds a file that the archive replaces.
    UnzipOptions unzipOptions;
    // The client folder holds the launcher's own files too: the archive being read, the
    // settings and their temporary files, the stamp, the minimap packs' temporary archive
    // and the log when the folders coincide. An archive may not replace any of them, nor
    // make a folder of one (a folder "client_version.txt" would reinstall at every start).
    unzipOptions.reserved = {archive.path(), joinPath(clientFolder, "config.toml"),
                             joinPath(clientFolder, ".config.toml.*"), joinPath(clientFolder, "client_version.txt"),
                             joinPath(platform::tempDir(), "tallowen_download.zip")};
    if (auto cache = platform::userCacheDir())
        unzipOptions.reserved.push_back(joinPath(joinPath(*cache, appName_), "launcher.log"));
    const std::string clientProgram = joinPath(clientFolder, "Kestrune.exe");
    // A file held only for a moment (a virus scanner) is waited for, up to two seconds.
    unzipOptions.beforeWriting = [&clientProgram](const std::vector<std::string>& files) -> Status {
        constexpr auto patience = std::chrono::seconds(2);
        if (!platform::filesInUse({clientProgram}, patience).empty() ||
            !platform::filesInUse(files, patience).empty()) {
            return Error("the client is running; close it and try again");
        }
        return {};
    };
    Status unpacked = unzipToFolder(archive.path(), clientFolder, unzipOptions);
    archive.remove();
    if (!unpacked) {
        logger_.error("Extraction failed: {}", unpacked.error().message());
        return;
    }

    // A stamp that cannot be written only means the next check installs again.
    if (auto stamp =
            platform::File::open(joinPath(clientFolder, "client_version.txt"), platform::File::Mode::truncate, 0644)) {
        (void)stamp->write(remote.Version);
    }
    logger_.info("Update complete! Version {}", http::bodyForLog(remote.Version));
    updateDone_.store(1);
}

}  // namespace kestrune
