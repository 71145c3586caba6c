// The client install: manifest, archive (assembled from the kept one, or downloaded
// whole), checks, extraction, version stamp.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/delta_download.hpp"
#include "app/http_options.hpp"
#include "app/installed_files.hpp"
#include "core/entry_names.hpp"
#include "core/http.hpp"
#include "core/path.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/zip.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) * 9.5367431640625e-7; }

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

// The steps of one install after the manifest, and what they hand on to each other.
class InstallSteps {
public:
    InstallSteps(App& app, ClientInfo remote) : app_(app), log_(app.logger_), remote_(std::move(remote)) {}
    // After the update's last line: the kept archive it replaced is freed off its way.
    ~InstallSteps() {
        if (setAside_) {
            app_.setAsideRemoval_ = std::jthread([folder = cacheFolder_] { (void)removeSetAsideArchive(folder); });
        }
    }
    InstallSteps(const InstallSteps&) = delete;
    InstallSteps& operator=(const InstallSteps&) = delete;

    // The client folder, made and locked against other launchers. False when the install
    // ends here: a failure logged, or (after waiting for another launcher) nothing to do.
    bool takeClientFolder();
    // "update.zip": assembled from the kept archive where that works, else downloaded whole.
    bool fetchArchive();
    // A ZIP archive with the manifest's digest.
    bool checkArchive();
    // Unpacked over the client folder; the archive kept for the next update.
    bool unpack();
    // The version stamp; one that cannot be written only means the next check installs again.
    void stamp();

private:
    enum class Attempt { assembled, wholeDownload, stop };
    Attempt fromKeptArchive(const http::Options& options);
    bool downloadWhole(const http::Options& options);
    void keep();
    void removeKept(std::string_view why);

    App& app_;
    Logger& log_;
    const ClientInfo remote_;
    std::string clientFolder_;
    std::string cacheFolder_;
    bool keeping_ = false;
    bool setAside_ = false;  // keepArchive may have set the previous kept archive aside
    platform::FileLock lock_;
    std::optional<DownloadedArchive> archive_;
    std::string written_;  // the SHA-256 of what "update.zip" holds
    // The client's files read against the kept archive while the new one arrives.
    std::optional<InstalledFilesCheck> installed_;
};

bool InstallSteps::takeClientFolder() {
    clientFolder_ = app_.appDirectory();
    if (clientFolder_.empty()) {
        // Not the working folder instead: whatever it holds would be overwritten.
        log_.error("Cannot update: {}", "the client folder is unknown");
        return false;
    }
    (void)platform::createDirectories(clientFolder_, 0755);  // a failure shows when the archive is created

    // Two launchers may update one client folder: the second waits for the first, and then
    // finds its version installed. A folder where the lock cannot be made still installs
    // (alone, as before); its failure shows when the archive is created.
    bool waited = false;
    if (auto lock = platform::FileLock::acquire(joinPath(clientFolder_, ".update.lock"), [&] {
            waited = true;
            log_.info("Another launcher is updating {}; waiting for it", clientFolder_);
        })) {
        lock_ = std::move(*lock);
    }
    if (waited) {
        if (auto stampFile = platform::File::open(joinPath(clientFolder_, "client_version.txt"),
                                                  platform::File::Mode::readRegular)) {
            std::string text(4096, '\0');
            if (auto got = stampFile->read(std::as_writable_bytes(std::span(text)))) {
                text.resize(*got);
                if (trimWhiteSpace(text) == remote_.Version) {
                    log_.info("Version {} is already installed", http::bodyForLog(remote_.Version));
                    app_.updateDone_.store(1);
                    return false;
                }
            }
        }
    }

    // The archive of the installed version, kept from the last install, unless the user
    // turned that off (which also drops a copy kept before).
    if (auto base = platform::userCacheDir()) cacheFolder_ = joinPath(*base, app_.appName_);
    // The last update's set-aside archive is gone by now, or (its process ended first) goes
    // now: it would otherwise take the room of a whole archive for good.
    if (app_.setAsideRemoval_.joinable()) app_.setAsideRemoval_.join();
    if (!cacheFolder_.empty()) (void)removeSetAsideArchive(cacheFolder_);
    keeping_ = !cacheFolder_.empty() && app_.settings_.getBool("keep_archive").value_or(true);
    if (!keeping_ && !cacheFolder_.empty()) forgetKeptArchive(cacheFolder_);
    if (keeping_) installed_.emplace(keptArchivePath(cacheFolder_), clientFolder_);
    archive_.emplace(joinPath(clientFolder_, "update.zip"));
    return true;
}

bool InstallSteps::fetchArchive() {
    // The address, the digest and the version come from the manifest: no more of them in a
    // log line than of a body.
    log_.info("Downloading {}", http::bodyForLog(remote_.DownloadURL));
    http::Options options = launcherHttpOptions();
    options.stallLimit =
        http::Options::StallLimit{app_.endpoints_.downloadStallBytes, app_.endpoints_.downloadStallWindow};
    // From the kept archive only against a published digest: that is what vouches for
    // every byte copied.
    if (keeping_ && !remote_.Hash.empty()) {
        switch (fromKeptArchive(options)) {
            case Attempt::assembled: return true;
            case Attempt::stop: return false;
            case Attempt::wholeDownload: break;
        }
    }
    return downloadWhole(options);
}

InstallSteps::Attempt InstallSteps::fromKeptArchive(const http::Options& options) {
    AssemblyHooks hooks;
    hooks.createArchive = [this]() -> Result<platform::File*> {
        if (Status created = archive_->create(); !created) return created.error();
        return &archive_->file();
    };
    // The counters show the download: the bytes to fetch, and those fetched so far.
    hooks.onPlan = [this](const AssemblySummary& plan) {
        app_.totalBytes_.store(static_cast<std::int64_t>(plan.toFetch));
        log_.info("Download size: {:.2f} MB", megabytes(plan.toFetch));
        log_.info("Reusing {} of {} entries ({:.2f} MB) from the previous archive; fetching {:.2f} MB", plan.reused,
                  plan.entries, megabytes(plan.copiedBytes), megabytes(plan.toFetch));
    };
    hooks.onFetched = [this](std::uint64_t bytes) {
        app_.downloadedBytes_.fetch_add(static_cast<std::int64_t>(bytes));
    };
    KeptUpdate update;
    update.url = remote_.DownloadURL;
    if (remote_.Size > 0) update.size = static_cast<std::uint64_t>(remote_.Size);
    update.sha256 = remote_.Hash;
    update.cacheFolder = cacheFolder_;
    update.clientFolder = clientFolder_;

    const FromKept attempt = updateFromKept(options, update, hooks);
    switch (attempt.verdict) {
        case FromKept::Verdict::assembled:
            written_ = attempt.sha256;
            // What the answers brought in all, heads and framing included: the update's real cost.
            log_.info("Fetched {:.2f} MB ({} bytes, {} of them in the answers' heads) in {} requests{}",
                      megabytes(attempt.wireBytes), attempt.wireBytes, attempt.headBytes, attempt.requests,
                      attempt.http2 ? " over HTTP/2" : "");
            return Attempt::assembled;
        case FromKept::Verdict::stop:
            archive_->remove();
            log_.error("{}", attempt.stopLine);
            return Attempt::stop;
        case FromKept::Verdict::wholeDownload: break;
    }
    // Any doubt: what was assembled goes, the warning says why once, and the whole
    // download starts from 0.
    archive_->remove();
    if (!attempt.why.empty()) {
        log_.warning("Could not reuse the previous archive ({}); downloading the whole archive", attempt.why);
    }
    if (attempt.dropKept) removeKept(attempt.forRoom ? " to make room for the download" : "");
    app_.downloadedBytes_.store(0);
    return Attempt::wholeDownload;
}

bool InstallSteps::downloadWhole(const http::Options& options) {
    http::Client client(options);
    // The archive is counted, hashed and written as it arrives: one pass over the bytes.
    Sha256 digest;
    std::optional<long> refusedStatus;
    std::optional<Error> createFailure;
    const http::Outcome outcome = client.get(
        remote_.DownloadURL,
        [&](const http::Head& head) {
            if (head.status != 200) {
                refusedStatus = head.status;
                return false;
            }
            const std::int64_t declared = head.contentLength.value_or(0);
            app_.totalBytes_.store(declared > 0 ? declared : 1);
            if (declared > 0) log_.info("Download size: {:.2f} MB", megabytes(static_cast<std::uint64_t>(declared)));
            // A disk that holds the client and one archive: the kept one makes room for this.
            if (keeping_ && declared > 0 && platform::fileExists(keptArchivePath(cacheFolder_))) {
                if (auto free = platform::freeDiskSpace(clientFolder_);
                    free && *free < static_cast<std::uint64_t>(declared)) {
                    removeKept(fmt::format(" to make room for the download ({:.2f} MB free)", megabytes(*free)));
                }
            }
            if (Status created = archive_->create(); !created) {
                createFailure = created.error();
                return false;
            }
            return true;
        },
        [&](std::span<const std::byte> chunk) {
            (void)app_.Write(chunk);
            if (Status stored = archive_->file().write(chunk); !stored) return stored;
            digest.update(chunk);
            return Status{};
        });

    if (outcome.stage == http::Stage::request) {
        log_.error("Download failed: {}", outcome.error.message());
        return false;
    }
    if (refusedStatus) {
        log_.error("Download returned status {}", *refusedStatus);
        return false;
    }
    if (createFailure) {
        log_.error("Failed to create temp file: {}", createFailure->message());
        return false;
    }
    Status copied = outcome.ok() ? Status{} : Status(outcome.error);
    if (Status closed = archive_->file().close(); copied && !closed) copied = closed;
    if (!copied) {
        archive_->remove();
        log_.error("Download copy failed: {}", copied.error().message());
        return false;
    }
    written_ = digest.finishHex();
    return true;
}

bool InstallSteps::checkArchive() {
    if (!isZipFile(archive_->path())) {
        archive_->remove();
        log_.error("Downloaded file is not a valid ZIP - possibly a redirect/error page");
        return false;
    }
    if (!remote_.Hash.empty()) {
        if (written_ != remote_.Hash) {
            archive_->remove();
            log_.error("Downloaded file failed its SHA-256 check: expected {}, computed {}",
                       http::bodyForLog(remote_.Hash), written_);
            return false;
        }
        log_.info("Hash verified OK");
    }
    return true;
}

bool InstallSteps::unpack() {
    log_.info("Extracting to {}", clientFolder_);
    UnzipOptions options;
    // The client folder holds the launcher's own files too: the archive being read, the
    // settings and their temporary files, the stamp, the update's lock, the minimap packs'
    // temporary archive, and the log and the kept archive when the folders coincide. An
    // archive's entry on one of them (or one that would make a folder of it: a folder
    // "client_version.txt" would reinstall at every start) is left out with a warning; the
    // rest installs.
    for (const auto name : entrynames::clientFolderOwnNames())
        options.reserved.push_back(joinPath(clientFolder_, name));
    options.reserved.push_back(joinPath(platform::tempDir(), "tallowen_download.zip"));
    if (!cacheFolder_.empty()) {
        for (const auto name : entrynames::cacheFolderOwnNames())
            options.reserved.push_back(joinPath(cacheFolder_, name));
    }
    options.onSkipped = [this](const std::string& entry, const std::string& own) {
        log_.warning("Left out of the install: {}", entrynames::ownNameMessage(entry, own));
    };
    // A running client would see its files change under it, and Windows refuses to write
    // its program and libraries at all: either way a mix of two versions. So nothing is
    // written while the client runs or holds a file that the archive replaces. A file held
    // only for a moment (a virus scanner) is waited for, up to two seconds.
    const std::string clientProgram = joinPath(clientFolder_, "Kestrune.exe");
    options.beforeWriting = [&clientProgram](const std::vector<std::string>& files) -> Status {
        constexpr auto patience = std::chrono::seconds(2);
        if (!platform::filesInUse({clientProgram}, patience).empty() ||
            !platform::filesInUse(files, patience).empty()) {
            return Error("the client is running; close it and try again");
        }
        return {};
    };
    if (installed_) options.unpacked = installed_->finish();
    const Status unpacked = unzipToFolder(archive_->path(), clientFolder_, options);
    // The installed version's archive goes to the cache folder for the next update to
    // draw on; the client folder keeps no "update.zip" either way.
    if (unpacked && keeping_) keep();
    archive_->remove();
    if (!unpacked) {
        log_.error("Extraction failed: {}", unpacked.error().message());
        return false;
    }
    return true;
}

void InstallSteps::keep() {
    const auto size = [&]() -> Result<std::uint64_t> {
        auto file = platform::File::open(archive_->path(), platform::File::Mode::read);
        if (!file) return file.error();
        return file->size();
    }();
    setAside_ = true;
    const Status kept =
        size ? keepArchive(archive_->path(), cacheFolder_, {remote_.Version, *size, written_}) : Status(size.error());
    if (!kept) {
        log_.warning("Could not keep the archive for the next update: {}", kept.error().message());
        return;
    }
    archive_->release();
    // Kept only where the disk still holds another archive of its size beside it: the next
    // update writes one, and a kept copy that leaves no room for it would fail every update.
    // The room of the archive set aside counts as free: it is removed next.
    std::uint64_t setAside = 0;
    if (auto old = platform::File::open(setAsideArchivePath(cacheFolder_), platform::File::Mode::readRegular))
        setAside = old->size().valueOr(0);
    if (auto free = platform::freeDiskSpace(clientFolder_); free && *free + setAside < *size) {
        forgetKeptArchive(cacheFolder_);
        log_.info("Not keeping the archive for the next update: {:.2f} MB free, less than another {:.2f} MB",
                  megabytes(*free), megabytes(*size));
    }
}

void InstallSteps::removeKept(std::string_view why) {
    if (forgetKeptArchive(cacheFolder_)) log_.info("Removed the previous archive{}", why);
}

void InstallSteps::stamp() {
    if (auto file =
            platform::File::open(joinPath(clientFolder_, "client_version.txt"), platform::File::Mode::truncate, 0644)) {
        (void)file->write(remote_.Version);
    }
}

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
    InstallSteps install(*this, remote);
    if (!install.takeClientFolder() || !install.fetchArchive() || !install.checkArchive() || !install.unpack()) return;
    install.stamp();
    logger_.info("Update complete! Version {}", http::bodyForLog(remote.Version));
    updateDone_.store(1);
}

}  // namespace kestrune
