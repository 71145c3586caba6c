#include "app/startup.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "app/build_config.hpp"
#include "app/directories.hpp"
#include "app/executable_replacement.hpp"
#include "app/self_update.hpp"
#include "core/path.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

int failBeforeLogger(const std::string& message) {
    (void)platform::writeStandardOutput(message);
    return 1;
}

}  // namespace

int runLauncher(const std::vector<std::string>& arguments, const WindowRunner& runWindow) {
    // 1-2. The application name is our own file name without its extension.
    auto executablePath = platform::executablePath();
    if (!executablePath) {
        return failBeforeLogger(fmt::format("Failed to get executable path: {}", executablePath.error().message()));
    }
    // Before anything else: a self-update cut short between its steps is finished or undone.
    const std::string interruptedUpdate = finishInterruptedReplacement(*executablePath);
    const std::string executableFile = baseName(*executablePath);
    const std::string appName = stripExtension(executableFile);
    // The name becomes a path element of the user's folders: "" or "." would be the
    // folders themselves and ".." their parent (the home folder), which an install would
    // unpack the client over.
    if (appName.empty() || appName == "." || appName == "..") {
        (void)platform::writeStandardError(
            fmt::format("Invalid application name \"{}\" (from the file name \"{}\"): rename the launcher's file\n",
                        appName, executableFile));
        return 1;
    }

    // 3-4. Configuration folder and settings file.
    const std::string configDir = configDirectory(appName);
    if (Status made = platform::createDirectories(configDir, 0755); !made) {
        return failBeforeLogger(fmt::format("Failed to create config directory: {}", made.error().message()));
    }
    const std::string configFile = joinPath(configDir, "config.toml");
    SettingsStore& settings = settingsStore();
    settings.setFile(configFile);
    (void)settings.read();  // missing or malformed: start from an empty store
    settings.set("base_url", std::string(build::baseURL));
    if (Status written = settings.writeTo(configFile); !written) {
        return failBeforeLogger(fmt::format("Failed to write config file: {}", written.error().message()));
    }

    // 5. Where our own published executable lives.
    const std::string executableURL = std::string(build::baseURL) + appName + std::string(platform::executableSuffix());

    // 6-7. Cache folder and log file.
    const std::string cacheDir = cacheDirectory(appName);
    if (Status made = platform::createDirectories(cacheDir, 0755); !made) {
        return failBeforeLogger(fmt::format("Failed to create cache directory: {}", made.error().message()));
    }
    // The log file, the logger and the App live as long as the process: calls the page
    // started may still be running when the window has closed (see main.cpp).
    auto& logFile = *new std::optional<platform::File>();
    if (auto opened = platform::File::open(joinPath(cacheDir, "launcher.log"), platform::File::Mode::append, 0666)) {
        logFile.emplace(std::move(*opened));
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

    if (!interruptedUpdate.empty()) logger.info("{}", interruptedUpdate);

    // 9. Self-update; a replacement ends this process inside.
    if (Status updated = doUpdate(logger, executableURL, arguments); !updated) {
        logger.error("Failed to update: {}", updated.error().message());
        return 1;
    }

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
