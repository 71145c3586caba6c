// Runs one full client install (App::Update) against a distribution server and reports
// how long it took. The log goes to standard error with the time since the start in
// place of the clock, so that each step's share shows.
//
//   install_bench <base-url> <config-home> [app-name]
//
// The client folder is <config-home>/<app-name>, the cache folder (the kept archive)
// <config-home>/cache/<app-name>; the exit status is 0 when the install ran to its end.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/logger.hpp"
#include "core/settings.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <base-url> <config-home> [app-name]\n", argv[0]);
        return 2;
    }
    const std::string baseURL = argv[1];
    ::setenv("XDG_CONFIG_HOME", argv[2], 1);
    // The installed version's archive is kept beside it, in <config-home>/cache.
    ::setenv("XDG_CACHE_HOME", (std::string(argv[2]) + "/cache").c_str(), 1);
    const std::string appName = argc > 3 ? argv[3] : "KestruneBench";

    const auto started = std::chrono::steady_clock::now();
    kestrune::Logger logger(
        kestrune::LogLevel::info, {[](std::string_view line) { return kestrune::platform::writeStandardError(line); }},
        [started] {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
            return fmt::format("+{:.3f}s", elapsed.count());
        },
        [](std::string_view) {});
    kestrune::SettingsStore settings;
    kestrune::App app(logger, baseURL, appName, settings);

    app.Update();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("update_seconds=%.3f downloaded_bytes=%lld done=%lld\n", took.count(),
                static_cast<long long>(app.DownloadedBytes()), static_cast<long long>(app.DownloadedFiles()));
    return app.DownloadedFiles() == 1 ? 0 : 1;
}
