#include "app/self_update.hpp"

#include <new>
#include <optional>

#include <fmt/format.h>

#include "app/http_options.hpp"
#include "app/release_signature.hpp"
#include "core/http.hpp"
#include "core/path.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace kestrune {

namespace {

// The first white-space-separated field of a checksum file ("<digest>  <file name>").
std::string_view firstField(std::string_view text) {
    const auto isSpaceAt = [&](std::size_t offset, std::size_t& length) {
        const auto rune = decodeUtf8(text, offset);
        length = rune ? rune->length : 1;
        return rune && isWhiteSpace(rune->codePoint);
    };
    std::size_t start = 0;
    std::size_t length = 0;
    while (start < text.size() && isSpaceAt(start, length)) start += length;
    std::size_t end = start;
    while (end < text.size() && !isSpaceAt(end, length)) end += length;
    return text.substr(start, end - start);
}

Result<std::string> decodeChecksum(std::string_view text) {
    if (text.size() % 2 != 0) return Error("decoding the published checksum: odd length hex string");
    if (auto bytes = fromHex(text)) return std::move(*bytes);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!fromHex(std::string(2, text[i]))) {
            return Error(
                fmt::format("decoding the published checksum: invalid hex digit '{}' at offset {}", text[i], i));
        }
    }
    return Error("decoding the published checksum: not hexadecimal");
}

}  // namespace

Status restartAs(Logger& logger, const std::string& program, const std::vector<std::string>& arguments,
                 const SelfUpdateSystem& system) {
    const std::vector<std::string> args(arguments.empty() ? arguments.begin() : arguments.begin() + 1, arguments.end());
    Status replaced = system.replaceProcess(program, args);
    if (!replaced) {
        logger.error("Failed to restart: {}, attempting regular fork", replaced.error().message());
        platform::SpawnOptions options;
        options.program = program;
        options.args = args;
        options.nullStreams = false;
        options.inheritOutput = true;
        const auto started = system.spawnDetached(options);
        if (!started) {
            logger.error("Failed to fork: {}", started.error().message());
            return started.error();
        }
    }
    system.exit(0);
    return {};
}

SelfUpdateSystem SelfUpdateSystem::system() {
    SelfUpdateSystem system;
    system.settings = &settingsStore();
    system.replacement = ReplacementSteps::system();
    system.replaceProcess = [](const std::string& program, const std::vector<std::string>& args) {
        return platform::replaceProcess(program, args);
    };
    system.spawnDetached = [](const platform::SpawnOptions& options) { return platform::spawnDetached(options); };
    system.exit = [](int code) { platform::exitNow(code); };
    system.isReplaceable = [](const std::string& executable) { return isReplaceableLauncher(executable); };
    system.imageChecksum = [] { return sha256Sum(platform::runningImagePath()); };
    system.releaseKeys = builtInReleaseKeys();
    return system;
}

AppUpdateCheck isAppUpdateAvailable(Logger& logger, const std::string& executableURL) {
    return isAppUpdateAvailable(logger, executableURL, SelfUpdateLimits{}, SelfUpdateSystem::system());
}

AppUpdateCheck isAppUpdateAvailable(Logger& logger, const std::string& executableURL, const SelfUpdateLimits& limits,
                                    const SelfUpdateSystem& system) {
    const auto fail = [&logger](std::string_view reason) {
        logger.error("Error checking for app update: {}", reason);
        return AppUpdateCheck{};
    };

    http::Options options = launcherHttpOptions();
    options.timeout = limits.checksumTimeout;
    options.maxBodyBytes = kChecksumBodyLimit;
    http::Client client(options);
    std::string body;
    const http::Outcome outcome = client.get(
        executableURL + ".sha256", [](const http::Head& head) { return head.status == 200; },
        [&body](std::span<const std::byte> chunk) {
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return Status{};
        });
    if (outcome.stage == http::Stage::request) return fail(outcome.error.message());
    if (outcome.head && outcome.head->status != 200) return fail(outcome.head->statusText);
    if (outcome.bodyTooLong) return fail(fmt::format("the checksum file is longer than {} bytes", kChecksumBodyLimit));
    if (!outcome.ok()) return fail(outcome.error.message());

    const std::string published(firstField(body));
    // Nothing to compare with is a failed check, not an update.
    if (published.empty()) return fail("the checksum file holds no checksum");

    const auto path = system.replacement.targetPath();
    if (!path) return fail(path.error().message());
    const auto local = sha256Sum(*path);
    if (!local) return fail(local.error().message());

    logger.info("Local SHA256: {}", *local);
    logger.info("Remote SHA256: {}", http::bodyForLog(published));  // from the server: bounded
    // Either letter case is the same digest; taking upper case for a difference would
    // replace and restart the launcher at every start.
    return AppUpdateCheck{!equalsIgnoreAsciiCase(*local, published), published, *local};
}

Status doUpdate(Logger& logger, const std::string& executableURL, const std::vector<std::string>& arguments) {
    return doUpdate(logger, executableURL, arguments, SelfUpdateLimits{}, SelfUpdateSystem::system());
}

Status doUpdate(Logger& logger, const std::string& executableURL, const std::vector<std::string>& arguments,
                const SelfUpdateLimits& limits, const SelfUpdateSystem& system) {
    const bool devSetting = system.settings != nullptr && system.settings->getBool("dev").value_or(false);
    if (devSetting || platform::fileExists(std::string(kDevMarkerFile))) {
        logger.info("Skipping update check in dev mode");
        return {};
    }

    logger.info("Checking for updates at {}", executableURL);
    // Before the check (the start takes it earlier still, before it waits for its turn):
    // on Windows another launcher's update may move the running program's file aside.
    const auto image = system.imageChecksum ? system.imageChecksum() : Result<std::string>(Error("unknown"));
    const AppUpdateCheck check = isAppUpdateAvailable(logger, executableURL, limits, system);
    if (!check.available) {
        // Another launcher started with ours may have put the published launcher at our
        // path while this one waited for it: this process still runs the old program.
        if (!check.localChecksum.empty() && image && !equalsIgnoreAsciiCase(*image, check.localChecksum)) {
            const auto path = system.replacement.targetPath();
            if (path) {
                logger.info("Another launcher has updated this one - restarting...");
                logger.info("{}", *path);
                return restartAs(logger, *path, arguments, system);
            }
        }
        return {};
    }
    // A launcher the package manager installed is not ours to replace: it is updated with
    // the system, and this start goes on with it rather than failing at every start. So
    // is one whose swap the system would refuse: that is found before anything is written.
    if (const auto path = system.replacement.targetPath();
        path && system.isReplaceable && !system.isReplaceable(*path)) {
        logger.info("Launcher is installed by the system; skipping self-update");
        return {};
    }
    auto digest = decodeChecksum(check.publishedChecksum);
    if (!digest) return digest.error();

    // The whole executable is held in memory: nothing on disk is touched before its
    // digest has been checked.
    bool published = true;
    std::string executablePath;
    std::optional<Error> pathError;
    std::string bytes;
    http::Outcome outcome;
    // A server may declare or send any length: past the limit, and should memory run out
    // below it, the pass fails with a reason instead of ending the process.
    try {
        // Scoped so that its connection is closed before the restart: an exec'd launcher
        // must not inherit it.
        http::Options options = launcherHttpOptions();
        options.idleTimeout = limits.downloadIdleTimeout;
        options.stallLimit = http::Options::StallLimit{limits.downloadStallBytes, limits.downloadStallWindow};
        options.maxBodyBytes = limits.executableSizeLimit;
        http::Client client(options);
        outcome = client.get(
            executableURL,
            [&](const http::Head& head) {
                if (head.status != 200) {
                    published = false;
                    return false;
                }
                auto path = system.replacement.targetPath();
                if (!path) {
                    pathError = path.error();
                    return false;
                }
                executablePath = *path;
                logger.info("Original executable: {}", executablePath);
                logger.info("Applying update");
                return true;
            },
            [&bytes](std::span<const std::byte> chunk) {
                bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                return Status{};
            });
    } catch (const std::bad_alloc&) {
        return Error(fmt::format("reading the update: out of memory after {} bytes", bytes.size()));
    }
    if (outcome.stage == http::Stage::request) return outcome.error;
    if (!published) {
        logger.info("No update available");
        return {};
    }
    if (pathError) {
        logger.error("Failed to get executable path: {}", pathError->message());
        return *pathError;
    }
    if (outcome.bodyTooLong) {
        return Error(fmt::format("reading the update: the published executable is larger than {} bytes",
                                 limits.executableSizeLimit));
    }
    if (!outcome.ok()) return outcome.error.wrap("reading the update");
    // Before anything on disk is touched: a build with release keys takes only a launcher
    // signed by one of them, whatever the checksum beside it says.
    if (!system.releaseKeys.empty()) {
        auto verified = checkSignedBytes(std::as_bytes(std::span(bytes.data(), bytes.size())), executableURL,
                                         system.releaseKeys, limits.checksumTimeout);
        if (!verified) return verified.error().wrap("checking the published launcher");
        logger.info("Published launcher signed by key {}", minisign::keyIdText(verified->key.id));
    }

    Status replaced;
    try {
        replaced = replaceExecutable(bytes, *digest, system.replacement);
    } catch (const std::bad_alloc&) {
        replaced = Error("replacing the launcher: out of memory");
    }
    if (!replaced) {
        if (replaced.error().kind() == ErrorKind::rollback) {
            logger.error("Failed to rollback from bad update: {}", replaced.error().detail());
        }
        return replaced;
    }
    logger.info("Update applied successfully - restarting...");
    logger.info("{}", executablePath);
    return restartAs(logger, executablePath, arguments, system);
}

}  // namespace kestrune
