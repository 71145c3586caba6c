#pragma once

// Helpers of the end-to-end tests: the demo distribution server and the launcher as child
// processes, the launcher's folders, and what a person sees in its window, read from
// screenshots.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "window/window_support.hpp"

namespace e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The port the test builds of the launcher were built to talk to.
constexpr int kPort = LAUNCHER_TEST_PORT;

// Where the tests leave their screenshots: artifacts/e2e/<test>-<moment>.png.
fs::path artifactPath(const std::string& moment);
// Removes what an earlier run of the current test left there.
void clearArtifacts();

// Polls `done` until it holds or the time is up.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = 50ms);

// ---- the demo distribution server ------------------------------------------------------

struct DemoServerOptions {
    std::string version = "1.0.0";
    int dataKiB = 256;       // incompressible data in the archive
    int rateKiB = 0;         // 0: as fast as the loopback goes
    int statusDelayMs = 25;  // so that the launcher measures a latency above 0 ms
    long long players = 42;
    std::string launcher;                 // published as "Tallowen" when given
    std::string clientExe = DEMO_CLIENT;  // shipped as "Kestrune.exe"
    std::string fault;
    std::string signingKey;  // the release signed with this secret key when given
};

class DemoServer {
public:
    DemoServer(const DemoServerOptions& options, const fs::path& work);
    ~DemoServer();  // stops it, and kills it if it does not stop
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    // A control request ("/control/fault?name=drop"), with the server's token; fails the
    // test unless answered 200.
    void control(const std::string& pathAndQuery);
    // The requests answered so far, as "GET /path STATUS".
    std::vector<std::string> requests();
    std::size_t countRequests(const std::string& prefix);
    std::string output();

private:
    std::unique_ptr<window_testing::ChildProcess> process_;
    std::string token_;  // printed at start; every control request carries it
};

// ---- the launcher's folders --------------------------------------------------------------

// One user's launcher: its executable (a copy of a test build, named Tallowen as the
// product's), its configuration folder (which holds the client) and its cache folder.
//
// Mesa compiles the web view's shaders on the first start of a user and keeps them in the
// user's cache folder; a fresh one costs several seconds before the page first paints.
// Each home starts with the shaders earlier tests left (as a user's machine would have
// them), and gives back what it adds.
class LauncherHome {
public:
    LauncherHome();
    ~LauncherHome();
    LauncherHome(const LauncherHome&) = delete;
    LauncherHome& operator=(const LauncherHome&) = delete;
    void installBuild(const std::string& build);

    fs::path executable() const { return root_ / "install" / "Tallowen"; }
    fs::path configHome() const { return root_ / "config"; }
    fs::path cacheHome() const { return root_ / "cache"; }
    fs::path dataHome() const { return root_ / "data"; }
    fs::path clientFolder() const { return configHome() / "Tallowen"; }
    fs::path settingsFile() const { return clientFolder() / "config.toml"; }
    fs::path stampFile() const { return clientFolder() / "client_version.txt"; }
    fs::path logFile() const { return cacheHome() / "Tallowen" / "launcher.log"; }

    std::string log() const;
    std::vector<std::string> logMessages() const;
    bool logHas(const std::string& message) const;
    bool waitForLog(const std::string& message, std::chrono::milliseconds timeout = 20s) const;
    // The stamp, or "(none)" when there is none.
    std::string stamp() const;

private:
    testing_support::TempDir root_;
};

// ---- what the window shows -------------------------------------------------------------------

struct Point {
    int x = 0;
    int y = 0;
};

struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A screenshot of the launcher's window, its pixels at hand.
class Picture {
public:
    Picture() = default;
    Picture(int width, int height, std::string rgb, fs::path file);

    window_testing::Rgb at(Point point) const;
    int count(const Box& area, const std::function<bool(const window_testing::Rgb&)>& matches) const;
    int width() const { return width_; }
    int height() const { return height_; }
    const fs::path& file() const { return file_; }
    // Keeps this screenshot as the artifact `moment`.
    void keep(const std::string& moment) const;

private:
    int width_ = 0;
    int height_ = 0;
    std::string rgb_;
    fs::path file_;
};

// Whether two colours differ by at most `tolerance` in each channel.
bool near(const window_testing::Rgb& colour, const window_testing::Rgb& target, int tolerance);

// The launcher view as a person reads it.
struct LauncherLook {
    bool launcherView = false;  // else the settings view (or nothing painted yet)
    bool settingsEnabled = false;
    bool verifyEnabled = false;
    bool updateShown = false;
    bool playEnabled = false;
    bool readyBox = false;
    bool amberMessage = false;
    int progressFill = -1;  // width of the progress bar's fill in pixels; -1: no fill seen
    bool online = false;
    bool offline = false;
    bool playersShown = false;
    int statusLines = 0;  // 2 with the latency line
};
LauncherLook readLauncher(const Picture& picture);
std::string describe(const LauncherLook& look);

struct SettingsLook {
    bool settingsView = false;
    bool localTicked = false;
    bool localUnticked = false;
};
SettingsLook readSettings(const Picture& picture);
std::string describe(const SettingsLook& look);

// Places in the window (440 x 700, logical pixels at scale 1) where a person clicks,
// measured on the page's layout in Chromium's harness and in screenshots of the real
// window. Each click first checks from the screenshot that the control is there.
namespace layout {
constexpr Point kSettingsButton{396, 44};  // 48 x 48 at (372, 20)
constexpr Point kVerifyButton{220, 281};   // full panel width at y 245..318
// The play button sits right below the verify button (y 331..408), or below the update
// button (y 331..383) when that shows (y 396..473).
constexpr Point kPlayButton{220, 369};
constexpr Point kUpdateButton{220, 357};
constexpr Point kPlayButtonBelowUpdate{220, 434};
// The settings view.
constexpr Point kBackButton{408, 32};      // 48 x 48 in the top-right corner
constexpr Point kExitButton{32, 32};       // 48 x 48 in the top-left corner
constexpr Point kLocalCheckbox{107, 416};  // 26 x 26 at (94, 403), drawn at twice its size
// Nothing here reacts to the pointer in either view.
constexpr Point kRest{8, 692};
}  // namespace layout

// ---- the launcher, running ------------------------------------------------------------------

class LauncherRun {
public:
    // `environment`: further changes to the test's environment (nothing: unset).
    explicit LauncherRun(const LauncherHome& home,
                         const std::map<std::string, std::optional<std::string>>& environment = {});
    ~LauncherRun();  // kills the launcher and its web processes if they still run
    LauncherRun(const LauncherRun&) = delete;
    LauncherRun& operator=(const LauncherRun&) = delete;

    pid_t pid() const { return process_->pid(); }
    window_testing::ChildProcess& process() { return *process_; }

    // The launcher's window; fails the test when it does not show.
    std::string window(std::chrono::milliseconds timeout = 30s);
    // A screenshot of the window, kept as an artifact when `moment` is given.
    Picture look(const std::string& moment = "");
    // Screenshots until `done` holds for one, kept as an artifact under `moment`.
    std::optional<Picture> lookUntil(const std::function<bool(const Picture&)>& done, const std::string& moment,
                                     std::chrono::milliseconds timeout = 20s);
    // A left click at a place of the window, then the pointer rests where nothing reacts
    // to it, so that no hover style colours the next screenshot.
    void click(Point at);
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

private:
    std::unique_ptr<window_testing::ChildProcess> process_;
    testing_support::TempDir shotFolder_;
    std::string window_;
    int shots_ = 0;
};

// Demo clients started from a client folder (the pids in its "demo-client.log"); kills
// those that still run.
std::vector<pid_t> demoClientPids(const fs::path& clientFolder);
void killDemoClients(const fs::path& clientFolder);

}  // namespace e2e
