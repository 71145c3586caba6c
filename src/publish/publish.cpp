#include "publish/publish.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/delta_download.hpp"
#include "app/self_update.hpp"
#include "core/entry_names.hpp"
#include "core/http.hpp"
#include "core/manifest.hpp"
#include "core/path.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/zip.hpp"
#include "core/zip_writer.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace kestrune::publish {

namespace {

constexpr std::string_view kManifestName = "client.windows.json";
// The program the launcher starts in the client folder.
constexpr std::string_view kClientProgram = "Kestrune.exe";

bool isSafeVersion(std::string_view version) {
    return !version.empty() && version.size() <= 64 && version != "." && version != ".." &&
           std::all_of(version.begin(), version.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_' || c == '+';
           });
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto rune = decodeUtf8(text, i);
        if (!rune) return false;
        i += rune->length;
    }
    return true;
}

std::string thousands(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0); }

std::span<const std::byte> asBytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

Result<std::string> readWhole(const std::string& path, std::int64_t limit) {
    auto file = platform::File::open(path, platform::File::Mode::readRegular);
    if (!file) return file.error();
    auto size = file->size();
    if (!size) return size.error();
    if (*size > static_cast<std::uint64_t>(limit))
        return Error(fmt::format("{}: {} bytes, more than the {} the launcher takes", path, *size, limit));
    std::string bytes(static_cast<std::size_t>(*size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto got = file->readAt(std::as_writable_bytes(std::span(bytes.data() + done, bytes.size() - done)), done);
        if (!got) return got.error();
        if (*got == 0) return Error(fmt::format("{} shrank while it was read", path));
        done += *got;
    }
    return bytes;
}

Status writeWhole(const std::string& path, std::string_view content) {
    auto file = platform::File::open(path, platform::File::Mode::truncate, 0644);
    if (!file) return file.error();
    if (Status written = file->write(content); !written) return written;
    return file->close();
}

// The client folder's entries, in name order under its top folder.
struct Scanned {
    std::string top;
    std::vector<zipwriter::Input> inputs;
    std::uint64_t bytes = 0;
};

Result<Scanned> scanClient(const Options& options) {
    std::error_code error;
    const fs::path root = fs::canonical(options.clientFolder, error);
    if (error || !fs::is_directory(root, error)) return Error(fmt::format("{}: not a folder", options.clientFolder));
    Scanned scanned;
    scanned.top = root.filename().string();
    if (scanned.top.empty() || !isValidUtf8(scanned.top))
        return Error(fmt::format("{}: no name for the top folder", root.string()));
    const auto timeOf = [&](const fs::path& path) -> std::int64_t {
        if (options.sourceDateEpoch) return *options.sourceDateEpoch;
        const auto written = fs::last_write_time(path, error);
        if (error) return 0;
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::file_clock::to_sys(written).time_since_epoch())
            .count();
    };
    scanned.inputs.push_back({scanned.top + "/", "", 0, timeOf(root)});
    fs::recursive_directory_iterator walk(root, fs::directory_options::none, error);
    if (error) return Error(fmt::format("{}: {}", root.string(), error.message()));
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) return Error(fmt::format("{}: {}", root.string(), error.message()));
        const fs::path& path = walk->path();
        const std::string relative = path.lexically_relative(root).generic_string();
        if (!isValidUtf8(relative)) {
            return Error(fmt::format("\"{}\": the name is not UTF-8, which Windows needs", http::bodyForLog(relative)));
        }
        const auto status = walk->symlink_status(error);
        if (fs::is_symlink(status)) {
            return Error(fmt::format("\"{}\" is a symbolic link: an archive holds files and folders only", relative));
        }
        zipwriter::Input input;
        input.name = scanned.top + "/" + relative;
        input.modified = timeOf(path);
        if (fs::is_directory(status)) {
            input.name += "/";
        } else if (fs::is_regular_file(status)) {
            input.path = path.string();
            input.size = walk->file_size(error);
            input.executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
            input.store = zipwriter::isCompressedFormat(input.name);
            scanned.bytes += input.size;
        } else {
            return Error(fmt::format("\"{}\" is neither a file nor a folder", relative));
        }
        scanned.inputs.push_back(std::move(input));
    }
    std::sort(scanned.inputs.begin(), scanned.inputs.end(),
              [](const zipwriter::Input& a, const zipwriter::Input& b) { return a.name < b.name; });
    return scanned;
}

// The launcher's checks of what an archive may hold, for a Windows client.
Status checkClient(const Scanned& scanned) {
    const auto& inputs = scanned.inputs;
    if (inputs.size() > maxZipEntries) {
        return Error(
            fmt::format("the archive would have {} entries, more than the {} allowed", inputs.size(), maxZipEntries));
    }
    std::uint64_t directoryBytes = 0;
    for (const auto& input : inputs) directoryBytes += 46 + input.name.size() + (input.size >= 0xFF000000u ? 28 : 0);
    if (directoryBytes > maxZipDirectoryBytes) {
        return Error(fmt::format("the archive's directory would take {} bytes, more than the {} allowed",
                                 directoryBytes, maxZipDirectoryBytes));
    }
    const std::string prefix = scanned.top + "/";
    std::vector<entrynames::EntryName> names;
    for (const auto& input : inputs) {
        const std::string_view name = input.name;
        names.push_back({name, name.substr(std::min(prefix.size(), name.size())), name.ends_with('/')});
    }
    constexpr auto windows = entrynames::Rules::windows;
    if (auto refused = entrynames::findMisreadName(names, windows)) return Error(refused->message);
    if (auto refused = entrynames::findShortAliasClash(names, windows)) return Error(refused->message);
    if (auto refused = entrynames::findNameCollision(names, windows)) return Error(refused->message);
    // The launcher's own files, in the client folder and in the cache folder that may be
    // the same folder.
    std::vector<std::string> ownNames;
    for (const auto name : entrynames::clientFolderOwnNames()) ownNames.emplace_back(name);
    for (const auto name : entrynames::cacheFolderOwnNames()) ownNames.emplace_back(name);
    std::vector<std::string> ownKeys;
    for (const auto& name : ownNames) ownKeys.push_back(entrynames::windowsNameKey(name));
    bool hasProgram = false;
    for (const auto& entry : names) {
        std::string_view relative = entry.relative;
        while (relative.ends_with('/')) relative.remove_suffix(1);
        if (relative.empty()) continue;
        if (auto hit = entrynames::ownNameHit(entrynames::windowsNameKey(relative), ownKeys, ownNames, '/')) {
            return Error(entrynames::ownNameMessage(entry.name, *hit));
        }
        if (!entry.directory && relative == kClientProgram) hasProgram = true;
    }
    if (!hasProgram) {
        return Error(fmt::format("the client folder has no {}: the launcher starts that file", kClientProgram));
    }
    return {};
}

// A folder beside the release folder, removed unless it becomes the release folder.
class PartialFolder {
public:
    explicit PartialFolder(std::string path) : path_(std::move(path)) {}
    ~PartialFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    PartialFolder(const PartialFolder&) = delete;
    PartialFolder& operator=(const PartialFolder&) = delete;
    const std::string& path() const { return path_; }
    Status becomes(const std::string& target) {
        std::error_code error;
        if (fs::exists(target, error)) fs::remove(target, error);  // an empty folder (checked before)
        fs::rename(path_, target, error);
        if (error) return Error(fmt::format("rename {} to {}: {}", path_, target, error.message()));
        path_.clear();
        return {};
    }

private:
    std::string path_;
};

Result<Delta> deltaFrom(const std::string& previousRelease, const std::string& newArchive) {
    const std::string manifestPath = joinPath(previousRelease, kManifestName);
    auto manifest = readWhole(manifestPath, 1 << 20);
    if (!manifest) return manifest.error().wrap("the previous release");
    ClientInfo previous;
    if (Status decoded = decodeClientInfo(*manifest, previous); !decoded)
        return decoded.error().wrap("the previous release's " + manifestPath);
    const std::string url = previous.DownloadURL.substr(0, previous.DownloadURL.find('?'));
    const std::string keptPath = joinPath(joinPath(previousRelease, "files"), baseName(url));
    auto kept = platform::File::open(keptPath, platform::File::Mode::readRegular);
    if (!kept) return kept.error().wrap("the previous release's archive");
    auto archive = platform::File::open(newArchive, platform::File::Mode::readRegular);
    if (!archive) return archive.error();
    auto plan = planUpdateFromFiles(*kept, *archive);
    if (!plan) return plan.error().wrap("planning the update from the previous release");
    auto size = archive->size();
    Delta delta;
    delta.previousVersion = previous.Version;
    delta.entries = plan->entries;
    delta.reused = plan->reused.size();
    delta.archiveBytes = size ? *size : 0;
    delta.fetchedBytes = plan->fetchedBytes;
    delta.copiedBytes = plan->copiedBytes;
    return delta;
}

}  // namespace

Result<Report> publishRelease(const Options& options) {
    if (!isSafeVersion(options.version))
        return Error(fmt::format("--version \"{}\": letters, digits, '.', '-', '_' or '+' (it names the archive)",
                                 http::bodyForLog(options.version)));
    std::string base = options.baseURL;
    if (!(base.starts_with("https://") || base.starts_with("http://")) || base.size() > 2000 ||
        !std::all_of(base.begin(), base.end(), [](char c) { return c > 0x20 && c < 0x7F; })) {
        return Error(fmt::format("--base-url \"{}\": an http or https address", http::bodyForLog(base)));
    }
    if (!base.ends_with('/')) base += '/';
    std::error_code error;
    if (fs::exists(options.outFolder, error) &&
        !(fs::is_directory(options.outFolder, error) && fs::is_empty(options.outFolder, error))) {
        return Error(fmt::format("{} exists and is not an empty folder: a release goes into a folder of its own",
                                 options.outFolder));
    }
    std::vector<std::string> launcherNames;
    for (const auto& launcher : options.launchers) {
        const std::string name = baseName(launcher);
        if (name == kManifestName || name == "files" || name.ends_with(".minisig") || name.ends_with(".sha256") ||
            std::find(launcherNames.begin(), launcherNames.end(), name) != launcherNames.end()) {
            return Error(fmt::format("--launcher {}: its name would clash with another file of the release", launcher));
        }
        launcherNames.push_back(name);
    }

    // Everything is checked before anything is written.
    auto scanned = scanClient(options);
    if (!scanned) return scanned.error();
    if (Status checked = checkClient(*scanned); !checked) {
        return checked.error().wrap(fmt::format("{} cannot be installed by the launcher", options.clientFolder));
    }
    std::vector<std::string> launcherBytes;
    for (const auto& launcher : options.launchers) {
        auto bytes = readWhole(launcher, kExecutableSizeLimit);
        if (!bytes) return bytes.error().wrap("--launcher");
        launcherBytes.push_back(std::move(*bytes));
    }

    const std::string out = cleanPath(options.outFolder);
    PartialFolder partial(
        fmt::format("{}.partial-{}", out, std::chrono::steady_clock::now().time_since_epoch().count()));
    if (Status made = platform::createDirectories(joinPath(partial.path(), "files"), 0755); !made) return made.error();

    Report report;
    report.archivePath = fmt::format("files/client-{}.zip", options.version);
    const std::string archivePath = joinPath(partial.path(), report.archivePath);
    {
        auto file = platform::File::open(archivePath, platform::File::Mode::truncate, 0644);
        if (!file) return file.error();
        zipwriter::Options writing;
        writing.workers = options.workers;
        writing.progress = options.progress;
        auto written = zipwriter::writeArchive(scanned->inputs, *file, writing);
        if (!written) return written.error();
        if (Status closed = file->close(); !closed) return closed.error();
        report.archiveBytes = written->size;
        report.entries = written->entries;
        report.clientBytes = written->inputBytes;
    }
    auto digest = sha256Sum(archivePath);
    if (!digest) return digest.error();
    report.sha256 = *digest;
    report.downloadURL = base + report.archivePath;

    const auto signFile = [&](const std::string& path, std::string_view bytes, std::string_view name) -> Status {
        if (!options.signingKey) return {};
        const std::string signature =
            minisign::sign(asBytes(bytes), *options.signingKey, minisign::trustedComment(options.signedAt, name),
                           "signature from kestrune-publish, key " + minisign::keyIdText(options.signingKey->id()));
        return writeWhole(path + ".minisig", signature);
    };

    const ClientInfo info{options.version, std::string(kClientProgram), report.downloadURL, report.sha256,
                          static_cast<std::int64_t>(report.archiveBytes)};
    const std::string manifest = clientInfoDocument(info);
    const std::string manifestPath = joinPath(partial.path(), kManifestName);
    if (Status written = writeWhole(manifestPath, manifest); !written) return written.error();
    if (Status signed_ = signFile(manifestPath, manifest, kManifestName); !signed_) return signed_.error();
    if (options.signingKey) report.signedBy = options.signingKey->id();

    for (std::size_t i = 0; i < launcherBytes.size(); ++i) {
        const std::string path = joinPath(partial.path(), launcherNames[i]);
        if (Status written = writeWhole(path, launcherBytes[i]); !written) return written.error();
        if (Status marked = platform::markExecutable(path); !marked) return marked.error();
        if (Status written = writeWhole(path + ".sha256", sha256Hex(launcherBytes[i]) + "  " + launcherNames[i] + "\n");
            !written) {
            return written.error();
        }
        if (Status signed_ = signFile(path, launcherBytes[i], launcherNames[i]); !signed_) return signed_.error();
        report.launchers.push_back(launcherNames[i]);
    }

    if (options.previousRelease) {
        auto delta = deltaFrom(*options.previousRelease, archivePath);
        if (!delta) return delta.error();
        report.delta = *delta;
    }
    if (Status moved = partial.becomes(out); !moved) return moved.error();
    return report;
}

std::string deltaLine(const Delta& delta) {
    return fmt::format("a player on {} fetches {} of {}: {} of {} entries reused", delta.previousVersion,
                       megabytes(delta.fetchedBytes), megabytes(delta.archiveBytes), thousands(delta.reused),
                       thousands(delta.entries));
}

std::string reportText(const Report& report, const std::string& outFolder) {
    std::string text = fmt::format("Release written to {}: serve what it holds at the base address\n", outFolder);
    text += fmt::format("  {}  {}, {} entries ({} of files), SHA-256 {}\n", report.archivePath,
                        megabytes(report.archiveBytes), thousands(report.entries), megabytes(report.clientBytes),
                        report.sha256);
    text += fmt::format("  {}  download_url {}\n", kManifestName, report.downloadURL);
    if (report.signedBy) {
        text += fmt::format("  {}.minisig  signed by key {}\n", kManifestName, minisign::keyIdText(*report.signedBy));
    }
    for (const auto& launcher : report.launchers) {
        text += fmt::format("  {}  with {}.sha256{}\n", launcher, launcher,
                            report.signedBy ? fmt::format(" and {}.minisig", launcher) : std::string());
    }
    if (report.delta) text += "Update: " + deltaLine(*report.delta) + "\n";
    return text;
}

}  // namespace kestrune::publish
