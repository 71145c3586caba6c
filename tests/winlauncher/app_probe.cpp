// Drives the launcher's App under wine the way the page does, for launcher_test.sh:
//   app_probe update BASE_URL [RELEASE_KEY]
//                                 installs or updates the client (trusting only releases
//                                 signed by RELEASE_KEY when given); while it runs, one line
//                                 "progress <downloaded> <total> <files>/<total files>" each
//                                 time the counters move, then "done version=<v>"
//   app_probe play BASE_URL       starts the installed client
//   app_probe status STATUS_URL   "status online=<0|1> players=<n>"
// The App's log lines go to standard output. The user folders are the process's own
// (%AppData%, %LocalAppData%); the application name is "Tallowen".

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/logger.hpp"
#include "core/minisign.hpp"
#include "platform/platform.hpp"

namespace {

using namespace kestrune;

int usage() {
    (void)platform::writeStandardError(
        "usage: app_probe update BASE_URL [RELEASE_KEY] | play BASE_URL | status STATUS_URL\n");
    return 2;
}

void say(const std::string& line) { (void)platform::writeStandardOutput(line + "\n"); }

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = platform::commandLineArguments(argc, argv);
    if (arguments.size() != 3 && !(arguments.size() == 4 && arguments[1] == "update")) return usage();
    const std::string& command = arguments[1];
    const std::string& url = arguments[2];

    Logger logger(
        LogLevel::info, {[](std::string_view line) { return platform::writeStandardOutput(line); }},
        [] { return platform::localTimeRfc3339(std::chrono::system_clock::now()); },
        [](std::string_view report) { (void)platform::writeStandardError(report); });
    AppEndpoints endpoints = builtInEndpoints();
    if (command == "status") endpoints.statusURL = url;
    if (arguments.size() == 4) {
        auto key = minisign::parsePublicKey(arguments[3]);
        if (!key) return usage();
        endpoints.releaseKeys = {*key};
    }
    App app(logger, command == "status" ? std::string("http://127.0.0.1:9/") : url, "Tallowen", settingsStore(),
            endpoints);

    if (command == "update") {
        std::atomic<bool> finished{false};
        std::thread watcher([&] {
            std::string last;
            while (!finished.load()) {
                const std::string now = fmt::format("progress {} {} {}/{}", app.DownloadedBytes(), app.TotalBytes(),
                                                    app.DownloadedFiles(), app.TotalFiles());
                if (now != last) say(now);
                last = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        app.Update();
        finished = true;
        watcher.join();
        say(fmt::format("done version={}", app.Version()));
        return 0;
    }
    if (command == "play") {
        app.Play(false);
        say("played");
        return 0;
    }
    if (command == "status") {
        const ServerStatus status = app.GetServerStatus();
        say(fmt::format("status online={} players={}", status.Online ? 1 : 0, status.Players));
        return 0;
    }
    return usage();
}
