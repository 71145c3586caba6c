// The real window under Xvfb: the platform's shell serving the test page, driven with
// xdotool and looked at with xwininfo and screenshots. scripts/test starts the X server
// (scripts/lib/xvfb.sh).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/support.hpp"
#include "window_support.hpp"

namespace {

using namespace window_testing;
using Json = nlohmann::json;
using testing_support::LoopbackServer;
using testing_support::TempDir;

// Unique to this run, so that no other window on the display can be taken for ours.
const std::string kTitle = "Window Test " + std::to_string(::getpid()) + " Launcher";

class Window : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (scripts/test runs these under Xvfb)";
    }

    // Starts the host on a scenario of the test page.
    void start(const std::string& scenario, const std::map<std::string, std::string>& extra = {},
               std::map<std::string, std::string> environment = {}) {
        std::vector<std::string> argv = {
            WINDOW_TEST_HOST, "--scenario", scenario, "--title", kTitle, "--data", (home / "webview").string()};
        for (const auto& [name, value] : extra) argv.insert(argv.end(), {name, value});
        environment["XDG_CONFIG_HOME"] = (home / "config").string();
        environment["XDG_CACHE_HOME"] = (home / "cache").string();
        host = std::make_unique<ChildProcess>(argv, environment);
    }

    Json report(int skip = 0) {
        const auto line = host->waitForLine("REPORT ", 20s, skip);
        if (!line) {
            ADD_FAILURE() << "no report from the page\nstdout:\n" << host->out() << "\nstderr:\n" << host->err();
            return nullptr;
        }
        return Json::parse(*line, nullptr, false).is_discarded() ? Json(*line) : Json::parse(*line);
    }

    std::string shownWindow() {
        const auto window = waitForWindow(kTitle);
        if (!window) ADD_FAILURE() << "the window never showed\nstderr:\n" << host->err();
        return window.value_or("");
    }

    void TearDown() override {
        if (!host) return;
        host->signal(SIGTERM);
        const auto code = host->waitForExit(20s);
        EXPECT_EQ(code, 0) << "stderr:\n" << host->err();
    }

    TempDir home;
    std::unique_ptr<ChildProcess> host;
};

TEST_F(Window, OpensCentredAtItsSizeOnlyOnceThePageHasLoaded) {
    // The page's load stays open until the test lets the slow picture through.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> asked{false};
    LoopbackServer server;
    server.routes().Get("/slow.png", [&](const httplib::Request&, httplib::Response& response) {
        asked = true;
        released.wait();
        response.set_content("not really a picture", "image/png");
    });
    server.start();
    start("idle", {{"--slow", server.url("/slow.png")}});

    for (int i = 0; i < 400 && !asked; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(asked) << "the page never asked for its picture\nstderr:\n" << host->err();
    ASSERT_TRUE(host->waitForLine("STARTUP ", 10s)) << "the start-up hook ran, with the window's handle";
    EXPECT_EQ(host->waitForLine("STARTUP ", 0s), "context");
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(findWindow(kTitle, false)) << "no window while the page is loading";

    release.set_value();
    const std::string window = shownWindow();
    ASSERT_FALSE(window.empty());
    const Geometry shown = geometry(window);
    const Geometry display = screen();
    EXPECT_TRUE(shown.viewable);
    EXPECT_EQ(shown.width, 440);
    EXPECT_EQ(shown.height, 700);
    EXPECT_NEAR(shown.x, (display.width - 440) / 2, 1);
    EXPECT_NEAR(shown.y, (display.height - 700) / 2, 1);
    // The title is ours whatever the page calls itself.
    EXPECT_EQ(runTool({"xdotool", "getwindowname", window}), kTitle + "\n");
    // What the window asks of a window manager: one size only, no decorations, our icon
    // (GTK hands on the sizes it picks from the seven).
    const std::string hints = runTool({"xprop", "-id", window, "WM_NORMAL_HINTS"});
    EXPECT_NE(hints.find("program specified minimum size: 440 by 700"), std::string::npos) << hints;
    EXPECT_NE(hints.find("program specified maximum size: 440 by 700"), std::string::npos) << hints;
    EXPECT_EQ(runTool({"xprop", "-id", window, "-notype", "_MOTIF_WM_HINTS"}),
              "_MOTIF_WM_HINTS = 0x2, 0x0, 0x0, 0x0, 0x0\n");
    const std::string icon = runTool({"xprop", "-id", window, "-notype", "_NET_WM_ICON"});
    std::smatch size;
    int icons = 0;
    for (auto at = icon.cbegin(); std::regex_search(at, icon.cend(), size, std::regex(R"(Icon \((\d+) x (\d+)\))"));
         at = size.suffix().first) {
        ++icons;
        EXPECT_EQ(size[1], size[2]);
        EXPECT_TRUE(std::set<std::string>({"256", "128", "64", "48", "32", "24", "16"}).count(size[1])) << size[0];
    }
    EXPECT_GT(icons, 0) << icon;
}

TEST_F(Window, TwoAtOnceEachOpenTheirOwnWindowOverOneProfile) {
    start("idle");
    const std::string second = kTitle + " Too";
    ChildProcess other(
        {WINDOW_TEST_HOST, "--scenario", "idle", "--title", second, "--data", (home / "webview").string()},
        {{"XDG_CONFIG_HOME", (home / "config").string()}, {"XDG_CACHE_HOME", (home / "cache").string()}});
    EXPECT_FALSE(shownWindow().empty());
    EXPECT_TRUE(waitForWindow(second)) << other.err();
    // The web view keeps its data in the folder it was given.
    EXPECT_TRUE(std::filesystem::is_directory(home / "webview"));
    other.signal(SIGTERM);
    EXPECT_EQ(other.waitForExit(20s), 0) << other.err();
}

TEST_F(Window, MeasuresItsSizeInLogicalPixels) {
    // At twice the usual density (192 DPI) the window is twice as many pixels across.
    start("idle", {}, {{"GDK_SCALE", "2"}});
    const std::string window = shownWindow();
    ASSERT_FALSE(window.empty());
    const Geometry shown = geometry(window);
    EXPECT_EQ(shown.width, 880);
    EXPECT_EQ(shown.height, 1400);
}

TEST_F(Window, CallsMakeTheRoundTripFromThePage) {
    start("calls");
    const Json got = report();
    const std::string parse = "error parsing arguments: ";
    EXPECT_EQ(got.value("revision", Json()), (Json{{"value", 0}}));
    EXPECT_TRUE(got["os"]["value"].is_string()) << got.dump();
    EXPECT_EQ(got["totalFiles"], (Json{{"value", 1}}));
    EXPECT_EQ(got["echo"], (Json{{"value", "héllo ✓ \"quoted\""}}));
    EXPECT_EQ(got["add"], (Json{{"value", 42}}));
    EXPECT_EQ(got["toggleText"], (Json{{"error", parse + "argument 1: cannot decode string \"yes\" as a boolean"}}));
    EXPECT_EQ(got["toggleNone"], (Json{{"error", parse + "expected 1 argument, got 0"}}));
    EXPECT_EQ(got["write"], (Json{{"value", 5}}));
    const Json& status = got["status"]["value"];
    EXPECT_TRUE(status.is_object() && status["online"].is_boolean() && status["players"].is_number_integer() &&
                status["ping"].is_number_integer())
        << got.dump();
    // The page's own files through the scheme: GET only, missing files, folders.
    EXPECT_EQ(got["post"], 405);
    EXPECT_EQ(got["missing"], 404);
    EXPECT_EQ(got["folder"], 500);
    // The bridge comes first in the head, before the page's own scripts.
    EXPECT_EQ(got["firstInHead"], "<script>");
    EXPECT_TRUE(host->waitForError("ERR | " + parse + "argument 1: cannot decode string \"yes\" as a boolean\n"));
    EXPECT_TRUE(host->waitForError("ERR | " + parse + "expected 1 argument, got 0\n"));
}

TEST_F(Window, SlowCallsRunTogetherAndAnswerInTheOrderTheyFinish) {
    start("concurrent");
    EXPECT_EQ(report(), (Json{{"order", {"b", "a"}}}));
}

TEST_F(Window, AFaultInAnOperationLeavesTheCallUnansweredAndTheWindowRunning) {
    start("faults");
    EXPECT_EQ(report(), (Json{{"after", "after the fault"}}));
    EXPECT_TRUE(host->waitForError("ERR | method 'Probe.Throw' failed: thrown on purpose\n"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host->out().find("REPORT throw"), std::string::npos) << "the failed call got no answer";
}

TEST_F(Window, RefusesMessagesFromOtherOrigins) {
    // A frame of another origin posts to the shell's handler what the bridge would post,
    // and reports back when it has.
    LoopbackServer server;
    server.routes().Get("/frame.html", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"(<!doctype html><script>
            const handler = window.webkit.messageHandlers.kestrune;
            const call = (name, args, key) => JSON.stringify({key, origin: location.origin, kind: "call", name, args, id: name + "-1"});
            handler.postMessage(call("Probe.Report", ["forged"], "0".repeat(32)));
            handler.postMessage(call("App.Exit", [], undefined));
            handler.postMessage({origin: location.origin, kind: "drag"});
            let reach;
            try { reach = typeof parent.backend; } catch (error) { reach = error.name; }
            parent.postMessage("posted, the top's bridge: " + reach, "*");
        </script>)",
                             "text/html");
    });
    server.start();
    start("foreign", {{"--foreign", server.url("")}});

    const Json got = report();
    EXPECT_EQ(got["foreign"], "posted, the top's bridge: SecurityError");
    EXPECT_EQ(got["nested"], "nested refused: bound functions are only available in the launcher's top document");
    EXPECT_EQ(got["top"], "still works");
    const std::string blocked = "ERR | Blocked request from unauthorized origin: " + server.url("") + "\n";
    ASSERT_TRUE(host->waitForError(blocked));
    std::this_thread::sleep_for(300ms);
    const std::string err = host->err();
    std::size_t count = 0;
    for (auto at = err.find(blocked); at != std::string::npos; at = err.find(blocked, at + 1)) ++count;
    EXPECT_EQ(count, 3U) << err;
    EXPECT_EQ(host->out().find("REPORT forged"), std::string::npos);
    EXPECT_FALSE(host->waitForExit(0ms)) << "the forged Exit did not run";
}

TEST_F(Window, PageScriptsCannotTakeTheKeyNorReuseOneAfterAReload) {
    start("keys");
    EXPECT_EQ(report(), (Json{{"load", 1}, {"stolen", 0}, {"echo", "through the bridge"}}));
    EXPECT_EQ(report(1), (Json{{"load", 2}, {"stolen", 0}, {"echo", "through the bridge"}}));
    EXPECT_EQ(host->out().find("REPORT an earlier key worked"), std::string::npos) << host->out();
}

TEST_F(Window, StaysOnThePageOrigin) {
    LoopbackServer server;
    std::mutex mutex;
    std::vector<std::string> asked;
    server.routes().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        const std::lock_guard lock(mutex);
        asked.push_back(request.path);
        response.set_content("<p>elsewhere</p>", "text/html");
    });
    server.start();
    start("navigate", {{"--foreign", server.url("")}});
    EXPECT_EQ(report(), (Json{{"still", "app://localhost/"}}));
    const std::lock_guard lock(mutex);
    for (const auto& path : asked) {
        EXPECT_NE(path, "/away") << "a link to another origin is refused before anything is fetched";
        EXPECT_NE(path, "/popup") << "no new windows";
    }
}

TEST_F(Window, DragsByTheDragPropertyAndClicksOtherwise) {
    start("drag");
    ASSERT_EQ(report(), "ready");
    const std::string window = shownWindow();
    ASSERT_FALSE(window.empty());
    const Geometry before = geometry(window);

    // Press on the body (a drag handle) and move: the window follows.
    runTool({"xdotool", "mousemove", std::to_string(before.x + 220), std::to_string(before.y + 500)});
    runTool({"xdotool", "mousedown", "1"});
    for (int step = 1; step <= 8; ++step) {
        runTool({"xdotool", "mousemove", std::to_string(before.x + 220 + 10 * step),
                 std::to_string(before.y + 500 + 5 * step)});
        std::this_thread::sleep_for(40ms);
    }
    runTool({"xdotool", "mouseup", "1"});
    const Geometry dragged = waitForMove(window, before);
    EXPECT_NEAR(dragged.x - before.x, 80, 12);
    EXPECT_NEAR(dragged.y - before.y, 40, 12);

    // Pressing and moving on an element that opts out moves nothing.
    runTool({"xdotool", "mousemove", std::to_string(dragged.x + 300), std::to_string(dragged.y + 200)});
    runTool({"xdotool", "mousedown", "1"});
    runTool({"xdotool", "mousemove", std::to_string(dragged.x + 350), std::to_string(dragged.y + 260)});
    std::this_thread::sleep_for(300ms);
    runTool({"xdotool", "mouseup", "1"});
    std::this_thread::sleep_for(300ms);
    const Geometry still = geometry(window);
    EXPECT_EQ(still.x, dragged.x);
    EXPECT_EQ(still.y, dragged.y);

    // Zoom by wheel and by keys stays off.
    runTool({"xdotool", "mousemove", std::to_string(still.x + 220), std::to_string(still.y + 500)});
    runTool({"xdotool", "keydown", "ctrl", "click", "--repeat", "3", "4", "keyup", "ctrl"});
    runTool({"xdotool", "key", "--window", window, "ctrl+plus", "ctrl+plus", "ctrl+equal"});

    // A press and release without a move is a click, even on a drag handle.
    runTool({"xdotool", "mousemove", std::to_string(still.x + 80), std::to_string(still.y + 140)});
    runTool({"xdotool", "click", "1"});
    EXPECT_EQ(report(1), (Json{{"clicked", true}, {"innerWidth", 440}, {"innerHeight", 700}, {"devicePixelRatio", 1}}));
    const Geometry clicked = geometry(window);
    EXPECT_EQ(clicked.x, still.x);
    EXPECT_EQ(clicked.y, still.y);
}

TEST_F(Window, OpensNoContextMenu) {
    start("paint");
    ASSERT_EQ(report(), "painted");
    const std::string window = shownWindow();
    ASSERT_FALSE(window.empty());
    const auto visibleWindows = [] {
        return runTool({"xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--name", ""});
    };
    const std::string before = visibleWindows();
    const Geometry area = geometry(window);
    runTool({"xdotool", "mousemove", std::to_string(area.x + 200), std::to_string(area.y + 500), "click", "3"});
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(visibleWindows(), before) << "a right click opens no menu";
    runTool({"xdotool", "key", "Escape"});
}

TEST_F(Window, ShowsThePageOverTheBackgroundColour) {
    start("paint");
    ASSERT_EQ(report(), "painted");
    const std::string window = shownWindow();
    ASSERT_FALSE(window.empty());
    const Geometry area = geometry(window);

    const std::filesystem::path artifacts = ARTIFACTS_DIR;
    std::filesystem::create_directories(artifacts);
    const std::string whole = (home / "screen.png").string();
    const std::string shot = (artifacts / "window.png").string();
    // Painting trails the load a little: wait until the page's marker is on screen.
    Rgb marker;
    for (int attempt = 0; attempt < 50; ++attempt) {
        screenshot(whole);
        crop(whole, shot, area);
        marker = pixel(shot, 50, 50);
        if (marker == Rgb{255, 136, 0}) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(describe(marker), describe({255, 136, 0})) << "the page's marker";
    // Where the page is transparent, the window's background shows.
    EXPECT_EQ(describe(pixel(shot, 300, 600)), describe({13, 25, 51}));
    EXPECT_EQ(describe(pixel(shot, 439, 699)), describe({13, 25, 51}));
    EXPECT_TRUE(std::filesystem::file_size(shot) > 0);
}

TEST_F(Window, AnInterruptOrTerminationClosesTheWindowInOrder) {
    for (const int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(number));
        start("idle");
        ASSERT_FALSE(shownWindow().empty());
        host->signal(number);
        EXPECT_EQ(host->waitForExit(20s), 0);
        EXPECT_TRUE(host->err().find("\nCtrl+C detected. Shutting down...\n") != std::string::npos) << host->err();
        EXPECT_FALSE(findWindow(kTitle, false));
        host.reset();
    }
}

TEST_F(Window, ClosesWhileACallStillRuns) {
    start("holding");
    ASSERT_EQ(report(), "holding");
    ASSERT_FALSE(shownWindow().empty());
    host->signal(SIGTERM);
    EXPECT_EQ(host->waitForExit(20s), 0) << host->err();
    EXPECT_EQ(host->out().find("held call answered"), std::string::npos);
    host.reset();
}

// The environment a process was started with, one "NAME=value" entry each.
std::vector<std::string> environmentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> entries;
    for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
    return entries;
}

TEST_F(Window, TheWebProcessPaintsWithTheProcessorUnlessTheUserSaysOtherwise) {
    const struct {
        std::map<std::string, std::string> environment;
        std::string expected;
    } cases[] = {
        {{}, "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"},
        {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, "WEBKIT_SKIA_ENABLE_CPU_RENDERING=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        start("idle", {}, c.environment);
        ASSERT_FALSE(shownWindow().empty());
        const auto web = descendantsNamed(host->pid(), "WebKitWebProces");
        ASSERT_FALSE(web.empty()) << "no web process below the host";
        for (const pid_t pid : web) {
            const auto environment = environmentOf(pid);
            EXPECT_NE(std::find(environment.begin(), environment.end(), c.expected), environment.end());
        }
        TearDown();
        host.reset();
    }
}

TEST_F(Window, ANoticeOfTheAppOpensADialogOverTheWindowAndCallsGoOn) {
    // A Windows client and no wine to start it with: the App tells the player.
    testing_support::writeFile(home / "config" / "WindowTest" / "Kestrune.exe", "MZ Windows program");
    std::filesystem::create_directories(home / "empty-bin");
    start("play", {}, {{"PATH", (home / "empty-bin").string()}});
    const std::string window = shownWindow();
    ASSERT_FALSE(window.empty());

    EXPECT_EQ(host->waitForLine("NOTICE ", 20s),
              "Kestrune.exe is a Windows program and wine was not found (install wine, or set wine in config.toml)");
    EXPECT_EQ(report(), "played") << "the call is answered while the dialog is open";
    std::optional<std::string> dialog;
    for (int tries = 0; tries < 100 && !dialog; ++tries) {
        for (const auto& id : findWindows(kTitle)) {
            if (id != window) dialog = id;
        }
        if (!dialog) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(dialog) << "no second window of the launcher's title";
    EXPECT_NE(runTool({"xprop", "-id", *dialog, "WM_TRANSIENT_FOR"}).find(hexId(window)), std::string::npos)
        << "the dialog stands over the launcher's window";
}

TEST_F(Window, AWebProcessCrashShowsTheErrorAndEndsWithMinusOne) {
    start("idle");
    ASSERT_FALSE(shownWindow().empty());
    const auto web = descendantsNamed(host->pid(), "WebKitWebProces");
    ASSERT_FALSE(web.empty()) << "no web process below the host";
    for (const pid_t pid : web) ::kill(pid, SIGKILL);

    const auto dialog = waitForWindow("Error");
    ASSERT_TRUE(dialog) << host->err();
    EXPECT_FALSE(host->waitForExit(500ms)) << "the dialog waits for the user";
    runTool({"xdotool", "windowfocus", "--sync", *dialog});
    runTool({"xdotool", "key", "Return"});
    EXPECT_EQ(host->waitForExit(20s), 255);
    host.reset();
}

}  // namespace
