// Runs one full client install (App::Update) against a distribution server and reports
// how long it took and what it wrote. The log goes to standard error with the time since
// the start in place of the clock, so that each step's share shows.
//
//   install_bench <base-url> <config-home> [app-name]
//
// The client folder is <config-home>/<app-name>, the cache folder (the kept archive)
// <config-home>/cache/<app-name>; the exit status is 0 when the install ran to its end.
// Besides the time it prints the bytes this process had the kernel write (Linux's
// /proc/self/io write_bytes): in all, and from the "Extracting to" line to the end (the
// client's files, the kept archive's record and the stamp).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/logger.hpp"
#include "core/settings.hpp"
#include "platform/platform.hpp"

namespace {

// Bytes this process has caused to be written to storage so far; -1 where the system
// does not tell.
long long writtenBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") return value;
    }
    return -1;
}

}  // namespace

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
    long long beforeExtracting = -1;
    kestrune::Logger logger(
        kestrune::LogLevel::info,
        {[&beforeExtracting](std::string_view line) {
            if (line.find("msg=\"Extracting to ") != std::string_view::npos) beforeExtracting = writtenBytes();
            return kestrune::platform::writeStandardError(line);
        }},
        [started] {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
            return fmt::format("+{:.3f}s", elapsed.count());
        },
        [](std::string_view) {});
    kestrune::SettingsStore settings;
    kestrune::App app(logger, baseURL, appName, settings);

    app.Update();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const long long written = writtenBytes();
    std::printf("update_seconds=%.3f downloaded_bytes=%lld done=%lld written_bytes=%lld extraction_written_bytes=%lld\n",
                took.count(), static_cast<long long>(app.DownloadedBytes()),
                static_cast<long long>(app.DownloadedFiles()), written,
                beforeExtracting < 0 || written < 0 ? -1 : written - beforeExtracting);
    return app.DownloadedFiles() == 1 ? 0 : 1;
}
