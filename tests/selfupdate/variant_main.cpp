// A test build of the launcher: the real start-up sequence, with a window run that only
// reports that it was reached, and the box a failed start would show as one line. It
// first reports which build it is and what it was started with, so that a test can
// follow it through a self-update and a restart.
//
// Two variables stand in for what a test cannot wait for: KESTRUNE_TEST_TURN_WAIT_MS
// shortens the wait for another launcher's self-update, and KESTRUNE_TEST_BOX_OPEN names
// a file that the box makes and that the player "closes" by removing it (30 s at most).

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/build_config.hpp"
#include "app/startup.hpp"
#include "platform/platform.hpp"

namespace {

// The descriptors open in this process besides the standard streams.
std::vector<std::string> openDescriptors() {
    std::vector<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const std::string fd = entry.path().filename().string();
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        // The listing's own descriptor points at its folder, which is gone once read.
        if (fd == "0" || fd == "1" || fd == "2" || error || target.string().starts_with("/proc/")) continue;
        fds.push_back(fd + " -> " + target.string());
    }
    return fds;
}

}  // namespace

void holdTheBoxOpen() {
    const char* marker = std::getenv("KESTRUNE_TEST_BOX_OPEN");
    if (marker == nullptr) return;
    { std::ofstream{marker}; }
    for (int i = 0; i < 3000 && std::filesystem::exists(marker); ++i) ::usleep(10'000);
}

int main(int argc, char** argv) {
    using namespace kestrune;
    const auto arguments = platform::commandLineArguments(argc, argv);
    const auto exe = platform::executablePath();
    const nlohmann::json report{
        {"build", std::string(build::buildId)},
        {"args", std::vector<std::string>(arguments.begin() + 1, arguments.end())},
        {"exe", exe ? *exe : std::string()},
        {"pid", ::getpid()},
        {"fds", openDescriptors()},
    };
    (void)platform::writeStandardError("variant " + report.dump() + "\n");
    StartLimits limits;
    if (const char* wait = std::getenv("KESTRUNE_TEST_TURN_WAIT_MS")) {
        limits.updateTurnWait = std::chrono::milliseconds(std::stoll(wait));
    }
    return runLauncher(
        arguments,
        [](const WindowOptions& options, App&) -> Status {
            (void)platform::writeStandardError("window opened: " + options.title + "\n");
            return {};
        },
        [](const StartFailure& failure) {
            // What the player's box would say, on one line.
            nlohmann::json box{{"title", failure.title}, {"text", startFailureText(failure)}};
            (void)platform::writeStandardError("start failure box " + box.dump() + "\n");
            holdTheBoxOpen();
        },
        limits);
}
