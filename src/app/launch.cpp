// Starting the installed client and showing its folder in the file manager.

#include <string>

#include "app/app.hpp"
#include "core/path.hpp"
#include "platform/platform.hpp"

namespace kestrune {

std::string App::executable() { return joinPath(appDirectory(), "Kestrune.exe"); }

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
