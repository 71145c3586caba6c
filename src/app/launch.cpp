// Starting the installed client and showing its folder in the file manager.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/wine.hpp"
#include "core/path.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

// Windows programs begin with the DOS header's "MZ"; an unreadable file counts as none
// and fails the ordinary way, and so does anything but a regular file (opened without
// waiting: a FIFO in the client's place must not hold the call).
bool isWindowsProgram(const std::string& path) {
    auto file = platform::File::open(path, platform::File::Mode::readRegular);
    if (!file) return false;
    std::array<std::byte, 2> head{};
    const auto got = file->read(head);
    return got && *got == head.size() && head[0] == std::byte{'M'} && head[1] == std::byte{'Z'};
}

bool isAbsolutePath(const std::string& path) {
    return !path.empty() && (platform::volumeNameLength(path) > 0 || platform::isPathSeparator(path.front()));
}

// The wine program: the `wine` setting (a full path, or a name looked up on the search
// path), else "wine" on the search path. A relative path is refused rather than taken
// from the working folder (or from the settings' folder, which is the client folder, whose
// files the archive writes); every refusal says what is wrong with the setting.
Result<std::string> findWine(const std::string& setting) {
    if (setting.empty()) {
        std::string found = platform::findProgram("wine");
        if (found.empty()) return Error(std::string(kWineMissing));
        return found;
    }
    if (std::none_of(setting.begin(), setting.end(), platform::isPathSeparator)) {
        std::string found = platform::findProgram(setting);
        if (found.empty()) {
            return Error(
                fmt::format("The wine set in config.toml (\"{}\") is not a program on the search path", setting));
        }
        return found;
    }
    if (!isAbsolutePath(setting)) {
        return Error(fmt::format(
            "The wine set in config.toml (\"{}\") is a relative path: set its full path, or a program name on the "
            "search path",
            setting));
    }
    if (Status runnable = platform::checkProgramFile(setting); !runnable) {
        return runnable.error().wrap("The wine set in config.toml cannot be run");
    }
    return setting;
}

}  // namespace

WineLaunch planWineLaunch(const WineInputs& inputs) {
    WineLaunch plan;
    plan.runner = inputs.runner;
    if (inputs.userPrefix) {
        plan.prefix = *inputs.userPrefix;
    } else {
        plan.prefix = joinPath(joinPath(inputs.dataDirectory, inputs.appName), "wine");
        plan.ownPrefix = true;
        plan.environment.emplace_back("WINEPREFIX", plan.prefix);
    }
    // Wine's debug channels would fill the terminal of a player who started us from one.
    if (!inputs.userDebug) plan.environment.emplace_back("WINEDEBUG", "-all");
    // Without this wine's menu builder adds menu entries and file associations for the
    // client behind the player's back; a player who set overrides keeps them whole.
    if (!inputs.userDllOverrides) plan.environment.emplace_back("WINEDLLOVERRIDES", "winemenubuilder.exe=d");
    return plan;
}

std::string App::executable() { return joinPath(appDirectory(), "Kestrune.exe"); }

void App::setUserNotice(UserNotice notice) { userNotice_ = std::move(notice); }

// Through wine where the system cannot run the client itself, in a prefix of our own
// unless the player chose one.
Result<platform::SpawnOptions> App::windowsProgramLaunch(const std::string& program) {
    // The page shows no errors: without a dialog a click on play would do nothing at all.
    const auto refuse = [this](const Error& error) {
        if (userNotice_) userNotice_(error.message());
        return error;
    };
    auto runner = findWine(settings_.getString("wine"));
    if (!runner) return refuse(runner.error());
    WineInputs inputs;
    inputs.runner = *runner;
    inputs.appName = appName_;
    const std::string userPrefix = platform::environmentVariable("WINEPREFIX").value_or("");
    // Wine refuses a relative prefix and ends at once; the client would seem to start.
    if (!userPrefix.empty() && !isAbsolutePath(userPrefix)) {
        return refuse(
            Error(fmt::format("WINEPREFIX is set to a relative path (\"{}\"); wine needs a full path (or "
                              "none, for the launcher's own prefix)",
                              userPrefix)));
    }
    if (!userPrefix.empty()) inputs.userPrefix = userPrefix;
    inputs.userDebug = platform::environmentVariable("WINEDEBUG");
    inputs.userDllOverrides = platform::environmentVariable("WINEDLLOVERRIDES");
    if (!inputs.userPrefix) {
        auto data = platform::userDataDir();
        if (!data) return data.error().wrap("placing the wine prefix");
        inputs.dataDirectory = *data;
    }
    const WineLaunch plan = planWineLaunch(inputs);
    if (plan.ownPrefix) {
        if (Status made = platform::createDirectories(plan.prefix, 0755); !made) {
            return made.error().wrap("creating the wine prefix");
        }
    }
    logger_.info("Starting {} with {}, wine prefix {}", baseName(program), plan.runner, plan.prefix);
    platform::SpawnOptions options;
    options.program = plan.runner;
    options.args = {program};
    options.environment = plan.environment;
    return options;
}

void App::PlayDirect() {
    const std::string program = executable();
    const std::string folder = appDirectory();
    if (!platform::fileExists(program)) {
        logger_.error("Executable not found: {}", program);
        return;
    }
    // An argument vector, never a shell: the path is passed as it is, blanks and all.
    platform::SpawnOptions options;
    options.program = program;
    if (!platform::runsWindowsPrograms() && isWindowsProgram(program)) {
        auto throughWine = windowsProgramLaunch(program);
        if (!throughWine) {
            logger_.error("Failed to launch: {}", throughWine.error().message());
            return;
        }
        options = std::move(*throughWine);
    }
    options.workingDirectory = folder;
    options.nullStreams = true;
    const auto started = platform::spawnDetached(options);
    if (!started) {
        logger_.error("Failed to launch: {}", started.error().message());
        return;
    }
    logger_.info("Client launched, PID: {}", *started);
}

// The flag is kept only for the page's binding; both entries start the same client.
void App::Play(bool) { PlayDirect(); }

void App::OpenClientLocation() {
    (void)platform::writeStandardOutput("Opening client location\n");
    platform::SpawnOptions options;
    options.program = std::string(platform::fileManagerProgram());
    options.searchPath = true;
    options.args = {appDirectory()};
    options.nullStreams = true;
    // Whether a file manager exists is not ours to report.
    (void)platform::spawnDetached(options);
}

}  // namespace kestrune
