// A window for the window tests: the platform's real window and shell, serving the test
// page (tests/window/page) with two objects bound, the real App and a Probe the page
// uses to report back and to make calls that take as long as the test wants.
//
//   window_test_host --scenario NAME [--title TEXT] [--data DIR] [--foreign URL] [--slow URL]
//
// Lines on standard output: "STARTUP <context>" when the start-up hook ran,
// "REPORT <text>" for every Probe.Report of the page, and "NOTICE <text>" for every
// dialog the App's notices open.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "app/app.hpp"
#include "core/logger.hpp"
#include "core/settings.hpp"
#include "platform/platform.hpp"
#include "shell/app_bindings.hpp"
#include "shell/bridge.hpp"
#include "shell/window.hpp"

namespace kestrune::shell {
EmbeddedFiles windowTestPage();
}

namespace {

using namespace kestrune;
using namespace kestrune::shell;

void printLine(const std::string& line) { (void)platform::writeStandardOutput(line + "\n"); }

class Probe {
public:
    explicit Probe(std::string scenario) : scenario_(std::move(scenario)) {}

    std::string Scenario() { return scenario_; }
    void Report(std::string text) { printLine("REPORT " + text); }
    std::string Echo(std::string text) { return text; }
    std::int64_t Add(std::int64_t a, std::int64_t b) { return a + b; }
    // Answers only once Release(name) has been called, so the page decides the order in
    // which calls finish.
    std::string Hold(std::string name) {
        std::unique_lock lock(mutex_);
        if (!released_.wait_for(lock, std::chrono::seconds(20), [&] { return open_[name]; })) return "timed out";
        return name;
    }
    std::string Release(std::string name) {
        {
            const std::lock_guard lock(mutex_);
            open_[name] = true;
        }
        released_.notify_all();
        return name;
    }
    std::string Throw() { throw std::runtime_error("thrown on purpose"); }

private:
    std::string scenario_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::string, bool> open_;
};

std::string jsString(const std::string& text) { return Json(text).dump(); }

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options{{"--title", "Window Test Launcher"}};
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];

    // Calls may still be running when the window closes, so what they use lives as long
    // as the process, which ends without running destructors.
    auto& logger = *new Logger(
        LogLevel::info, {[](std::string_view line) { return platform::writeStandardOutput(line); }},
        [] { return std::string("now"); }, [](std::string_view) {});
    // Everything the App writes goes to the folders the test chose (XDG_*).
    auto& app = *new App(logger, "http://127.0.0.1:9/", "WindowTest");
    auto& probe = *new Probe(options["--scenario"]);
    // The App's notices as the launcher shows them, each also reported for the test.
    app.setUserNotice([](const std::string& text) { showNotice(text); });
    setNoticeHookForTests([](const std::string& text) { printLine("NOTICE " + text); });

    auto bindings = std::make_shared<Bindings>();
    bindApp(*bindings, app);
    bindings->bind("Probe", "Scenario", probe, &Probe::Scenario);
    bindings->bind("Probe", "Report", probe, &Probe::Report);
    bindings->bind("Probe", "Echo", probe, &Probe::Echo);
    bindings->bind("Probe", "Add", probe, &Probe::Add);
    bindings->bind("Probe", "Hold", probe, &Probe::Hold);
    bindings->bind("Probe", "Release", probe, &Probe::Release);
    bindings->bind("Probe", "Throw", probe, &Probe::Throw);
    // Release answers at once, so a page holding every worker of the slow calls can still
    // let them go.
    for (const char* quick : {"Probe.Scenario", "Probe.Report", "Probe.Echo", "Probe.Add", "Probe.Release"})
        bindings->markQuick(quick);

    PageFiles files = PageFiles::fromEmbedded(windowTestPage());
    files.addCopy("config.js", "window.hostConfig = {scenario: " + jsString(options["--scenario"]) + ", foreign: " +
                                   jsString(options["--foreign"]) + ", slow: " + jsString(options["--slow"]) + "};\n");

    WindowSetup setup;
    setup.options.title = options["--title"];
    setup.options.dataDirectory = options["--data"];
    setup.pages = std::make_shared<PageServer>(std::move(files), bridgeTag(*bindings));
    setup.bindings = bindings;
    setup.startup = [&app](ShellContext context) {
        app.startup(context);
        printLine(std::string("STARTUP ") + (context != nullptr ? "context" : "null"));
    };
    setup.icons = windowIcons();

    const Status ran = runPlatformWindow(setup);
    if (!ran) (void)platform::writeStandardError("Error: " + ran.error().message() + "\n");
    platform::exitNow(ran ? 0 : 2);
}
