// The client install: manifest, archive download, checks, extraction, version stamp.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/delta_download.hpp"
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
    // The file has been moved away: nothing to remove any more.
    void release() { created_ = false; }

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

    // The archive of the installed version, kept from the last install, unless the user
    // turned that off (which also drops a copy kept before).
    std::string cacheFolder;
    if (auto base = platform::userCacheDir()) cacheFolder = joinPath(*base, appName_);
    const bool keepingArchive = !cacheFolder.empty() && settings_.getBool("keep_archive").value_or(true);
    if (!keepingArchive && !cacheFolder.empty()) forgetKeptArchive(cacheFolder);

    DownloadedArchive archive(joinPath(clientFolder, "update.zip"));
    http::Options options = launcherHttpOptions();
    options.stallLimit = http::Options::StallLimit{endpoints_.downloadStallBytes, endpoints_.downloadStallWindow};
    http::Client client(options);
    // The SHA-256 of what was written into "update.zip".
    std::optional<std::string> written;

    // First from the kept archive and ranges of the new one. Only against a published
    // digest: that is what vouches for every byte copied. Any doubt drops what was
    // assembled and takes the whole download below.
    if (keepingArchive && !remote.Hash.empty()) {
        std::string removedWhy;
        const auto kept = findKeptArchive(cacheFolder, &removedWhy);
        auto keptFile = kept ? platform::File::open(keptArchivePath(cacheFolder), platform::File::Mode::read)
                             : Result<platform::File>(Error("no kept archive"));
        std::string why = removedWhy.empty() ? std::string() : "the kept archive was removed: " + removedWhy;
        if (keptFile) {
            if (Status created = archive.create(); !created) {
                logger_.error("Failed to create temp file: {}", created.error().message());
                return;
            }
            AssemblyHooks hooks;
            hooks.onSize = [this](std::uint64_t size) {
                totalBytes_.store(static_cast<std::int64_t>(size));
                logger_.info("Download size: {:.2f} MB", static_cast<double>(size) * 9.5367431640625e-7);
            };
            hooks.onPlan = [this](const ziplayout::Plan& plan) {
                logger_.info("Reusing {} of {} entries ({:.2f} MB) from the previous archive; fetching {:.2f} MB",
                             plan.reused.size(), plan.entries,
                             static_cast<double>(plan.copiedBytes) * 9.5367431640625e-7,
                             static_cast<double>(plan.fetchedBytes) * 9.5367431640625e-7);
            };
            hooks.onWritten = [this](std::span<const std::byte> bytes) { (void)Write(bytes); };
            bool keptDamaged = false;
            auto assembled = assembleArchive(client, remote.DownloadURL, *keptFile, archive.file(), hooks, keptDamaged);
            (void)keptFile->close();
            Status closed = archive.file().close();
            if (assembled && *assembled == remote.Hash && closed) {
                written = *assembled;
            } else {
                why = !assembled ? assembled.error().message()
                      : !closed  ? closed.error().message()
                                 : fmt::format("the assembled archive's SHA-256 is {}, not {}", *assembled,
                                               http::bodyForLog(remote.Hash));
                // A kept copy that does not match its record is dropped; one that does
                // stays for the next update.
                if (keptDamaged || (assembled && *assembled != remote.Hash &&
                                    sha256Sum(keptArchivePath(cacheFolder)).valueOr("") != kept->sha256)) {
                    forgetKeptArchive(cacheFolder);
                }
                archive.remove();
                downloadedBytes_.store(0);
            }
        }
        if (!written && !why.empty()) {
            logger_.warning("Could not reuse the previous archive ({}); downloading the whole archive", why);
        }
    }

    if (!written) {
        // The archive is counted, hashed and written as it arrives: one pass over the bytes.
        Sha256 digest;
        std::optional<long> refusedStatus;
        std::optional<Error> createFailure;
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
                if (Status stored = archive.file().write(chunk); !stored) return stored;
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
        written = digest.finishHex();
    }

    if (!isZipFile(archive.path())) {
        archive.remove();
        logger_.error("Downloaded file is not a valid ZIP - possibly a redirect/error page");
        return;
    }
    if (!remote.Hash.empty()) {
        const std::string& computed = *written;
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
    // The installed version's archive goes to the cache folder for the next update to
    // draw on; the client folder keeps no "update.zip" either way.
    if (unpacked && keepingArchive) {
        const auto size = [&]() -> Result<std::uint64_t> {
            auto file = platform::File::open(archive.path(), platform::File::Mode::read);
            if (!file) return file.error();
            return file->size();
        }();
        if (Status kept = size ? kestrune::keepArchive(archive.path(), cacheFolder, {remote.Version, *size, *written})
                               : Status(size.error());
            kept) {
            archive.release();
        } else {
            logger_.warning("Could not keep the archive for the next update: {}", kept.error().message());
        }
    }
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
