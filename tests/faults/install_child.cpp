// One client install in a process of its own, for faults that need one: a file-size
// limit, another user, a small file system of its own. Prints the launcher's log lines
// and then, if it is still alive, the counters, on standard output.
//
//   install_child BASE_URL [--file-size-limit BYTES] [--stall BYTES MILLISECONDS]
//
// The client folder is "Kestrune" in $XDG_CONFIG_HOME, as for the launcher.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/logger.hpp"
#include "core/settings.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    using namespace kestrune;
    if (argc < 2) {
        std::fputs("usage: install_child BASE_URL [--file-size-limit BYTES] [--stall BYTES MILLISECONDS]\n", stderr);
        return 2;
    }
    AppEndpoints endpoints;
    endpoints.statusURL = "http://127.0.0.1:9/api/tibia/server/status";
    for (int i = 2; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--file-size-limit" && i + 1 < argc) {
            const rlimit limit{std::stoull(argv[i + 1]), std::stoull(argv[i + 1])};
            // A write past the limit then fails with EFBIG, as one on a full disk fails,
            // instead of ending the process.
            ::signal(SIGXFSZ, SIG_IGN);
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
            ++i;
        } else if (option == "--stall" && i + 2 < argc) {
            endpoints.downloadStallBytes = std::stoll(argv[i + 1]);
            endpoints.downloadStallWindow = std::chrono::milliseconds(std::stoll(argv[i + 2]));
            i += 2;
        } else {
            std::fprintf(stderr, "install_child: unknown option %s\n", argv[i]);
            return 2;
        }
    }

    Logger logger(
        LogLevel::info, {[](std::string_view line) { return platform::writeStandardOutput(line); }},
        [] { return platform::localTimeRfc3339(std::chrono::system_clock::now()); },
        [](std::string_view failure) { (void)platform::writeStandardError(failure); });
    SettingsStore settings;
    App app(logger, argv[1], "Kestrune", settings, endpoints);
    app.Update();
    (void)platform::writeStandardOutput(fmt::format("alive downloaded={} total={} files={}\n", app.DownloadedBytes(),
                                                    app.TotalBytes(), app.DownloadedFiles()));
    return 0;
}
