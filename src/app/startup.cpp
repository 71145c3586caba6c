#include "app/startup.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "app/build_config.hpp"
#include "app/directories.hpp"
#include "app/executable_replacement.hpp"
#include "app/self_update.hpp"
#include "core/path.hpp"
#include "core/sha256.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

// Failures before the logger exists go to standard output.
void printBeforeLogger(const std::string& message) { (void)platform::writeStandardOutput(message); }

}  // namespace

std::string startFailureText(const StartFailure& failure) {
    std::string text = "The launcher could not start.\n\n" + failure.message;
    if (!failure.logFile.empty()) text += "\n\nThe details are in the log file:\n" + failure.logFile;
    return text;
}

int runLauncher(const std::vector<std::string>& arguments, const WindowRunner& runWindow,
                const StartFailureNotice& notifyFailure, const StartLimits& limits) {
    std::string title = "Launcher";
    std::string logPath;
    // This launcher's turn at the self-update (step 9).
    std::optional<platform::FileLock> turn;
    const auto failed = [&](const std::string& message) {
        // Given back before the box: a box left open must not hold every later start.
        turn.reset();
        if (notifyFailure) notifyFailure(StartFailure{title, message, logPath});
        return 1;
    };

    // 1-2. The application name is our own file name without its extension, as the path
    // we were started from gave it: taken once, now, before another launcher's update can
    // change what the system reports for our file.
    auto executablePath = platform::executablePath();
    if (!executablePath) {
        const std::string message = fmt::format("Failed to get executable path: {}", executablePath.error().message());
        printBeforeLogger(message);
        return failed(message);
    }
    // Started from the ".<name>.old" file a cut swap left aside: the launcher is <name>.
    const std::string target = cutSwapTarget(*executablePath);
    const std::string executableFile = baseName(target);
    const std::string appName = stripExtension(executableFile);
    // The name becomes a path element of the user's folders: "" or "." would be the
    // folders themselves and ".." their parent (the home folder), which an install would
    // unpack the client over.
    if (appName.empty() || appName == "." || appName == "..") {
        const std::string message =
            fmt::format("Invalid application name \"{}\" (from the file name \"{}\"): rename the launcher's file",
                        appName, executableFile);
        (void)platform::writeStandardError(message + "\n");
        return failed(message);
    }
    title = appName + " Launcher";

    // 3-4. Configuration folder and settings file.
    const std::string configDir = configDirectory(appName);
    if (Status made = platform::createDirectories(configDir, 0755); !made) {
        const std::string message = fmt::format("Failed to create config directory: {}", made.error().message());
        printBeforeLogger(message);
        return failed(message);
    }
    const std::string configFile = joinPath(configDir, "config.toml");
    SettingsStore& settings = settingsStore();
    settings.setFile(configFile);
    (void)settings.read();  // missing or malformed: start from an empty store
    settings.set("base_url", std::string(build::baseURL));
    if (Status written = settings.writeTo(configFile); !written) {
        const std::string message = fmt::format("Failed to write config file: {}", written.error().message());
        printBeforeLogger(message);
        return failed(message);
    }

    // 5. Where our own published executable lives.
    const std::string executableURL = std::string(build::baseURL) + appName + std::string(platform::executableSuffix());

    // 6-7. Cache folder and log file.
    const std::string cacheDir = cacheDirectory(appName);
    if (Status made = platform::createDirectories(cacheDir, 0755); !made) {
        const std::string message = fmt::format("Failed to create cache directory: {}", made.error().message());
        printBeforeLogger(message);
        return failed(message);
    }
    // The log file, the logger and the App live as long as the process: calls the page
    // started may still be running when the window has closed (see main.cpp).
    auto& logFile = *new std::optional<platform::File>();
    if (auto opened = platform::File::open(joinPath(cacheDir, "launcher.log"), platform::File::Mode::append, 0666)) {
        logFile.emplace(std::move(*opened));
        logPath = logFile->path();
    } else {
        (void)platform::writeStandardOutput(fmt::format("error opening file: {}", opened.error().message()));
    }

    // 8. The logger: standard output, then the log file.
    std::vector<Logger::Destination> destinations{[](std::string_view line) { return platform::writeStandardOutput(line); }};
    if (logFile) {
        destinations.emplace_back([&logFile](std::string_view line) -> Status {
            if (!logFile->isOpen()) return {};  // closed at shutdown
            return logFile->write(line);
        });
    }
    auto& logger = *new Logger(
        levelFromSetting(settings.getString("log_level")), std::move(destinations),
        [] { return platform::localTimeRfc3339(std::chrono::system_clock::now()); },
        [](std::string_view report) { (void)platform::writeStandardError(report); });

    // 9. Self-update; a replacement ends this process inside. Launchers started together
    // take turns: one checks and replaces, the next finds its work done. Where the lock
    // cannot be had (a folder we may not write) the pass runs alone as before, and fails
    // where it must write. A launcher that is not ours to replace (the system's, or one
    // whose swap the system would refuse) takes no lock and touches nothing beside its
    // file: its pass only says that it skips the update.
    bool selfUpdate = true;
    // What this process runs, taken before any wait: on Windows another launcher's
    // update moves the running program's file aside, and then the path shows the new one.
    const Result<std::string> image = sha256Sum(platform::runningImagePath());
    const bool replaceable = isReplaceableLauncher(target);
    if (replaceable) {
        auto locked = lockReplacement(
            target, [&logger] { logger.info("Another launcher is updating; waiting for it to finish"); },
            limits.updateTurnWait);
        if (locked) {
            turn.emplace(std::move(*locked));
        } else if (locked.error().kind() == ErrorKind::timedOut) {
            // Its pass may be halfway through the swap: nothing of it is touched.
            logger.warning("Another launcher is still updating after {} s; starting without the self-update",
                           std::chrono::duration<double>(limits.updateTurnWait).count());
            selfUpdate = false;
        }
    }
    if (selfUpdate) {
        // Before the check: a self-update cut short between its steps is finished or undone.
        if (replaceable) {
            if (const std::string interrupted = finishInterruptedReplacement(target); !interrupted.empty()) {
                logger.info("{}", interrupted);
            }
        }
        SelfUpdateSystem system = SelfUpdateSystem::system();
        system.replacement.targetPath = [target] { return Result<std::string>(target); };
        system.imageChecksum = [image] { return image; };
        system.isReplaceable = [replaceable](const std::string&) { return replaceable; };
        if (target != *executablePath && platform::fileExists(target)) {
            logger.info("Started as {}: restarting as {}", *executablePath, target);
            if (Status restarted = restartAs(logger, target, arguments, system); !restarted) {
                logger.error("Failed to update: {}", restarted.error().message());
                return failed(fmt::format("Failed to update: {}", restarted.error().message()));
            }
        }
        if (Status updated = doUpdate(logger, executableURL, arguments, SelfUpdateLimits{}, system); !updated) {
            const std::string message = fmt::format("Failed to update: {}", updated.error().message());
            logger.error("{}", message);
            return failed(message);
        }
    }
    turn.reset();

    // 10-11. The application object and the window.
    auto& app = *new App(logger, std::string(build::baseURL), appName);
    WindowOptions options;
    options.title = appName + " Launcher";
    // The web view's profile sits beside the configuration folder, named like our file
    // with its extension. A file without one would name the client folder itself, so
    // such a build keeps the profile in its cache folder instead.
    options.dataDirectory = executableFile != appName ? joinPath(dirName(configDir), executableFile)
                                                      : joinPath(cacheDir, "webview");
    Status ran = runWindow(options, app);

    // 12. Shutdown. Calls of the page may still be logging: the file is closed under the
    // logger's lock, and lines logged after it reach standard output alone.
    if (!ran) (void)platform::writeStandardError(fmt::format("Error: {}\n", ran.error().message()));
    if (logFile) logger.whileHeld([&logFile] { (void)logFile->close(); });
    return 0;
}

}  // namespace kestrune
