// The launcher end to end, the way a player uses it: the real launcher (a build aimed at
// the loopback port) in its real window under Xvfb, the demo distribution server on that
// port, mouse clicks at the controls' places (xdotool), and the outcome read from
// screenshots, the launcher's log and the files it keeps. Every test leaves its
// screenshots in artifacts/e2e/.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "core/sha256.hpp"
#include "e2e/e2e_support.hpp"
#include "platform/platform.hpp"

namespace {

using namespace e2e;
using testing_support::readFile;
using testing_support::TempDir;

const std::string kBase = "http://127.0.0.1:" + std::to_string(kPort) + "/";

// Whether `messages` holds the `expected` ones in this order, others between them; an
// expected message ending in "*" matches any message that begins with the rest.
testing::AssertionResult holdsInOrder(const std::vector<std::string>& messages,
                                      const std::vector<std::string>& expected) {
    auto at = messages.begin();
    for (const auto& wanted : expected) {
        const bool prefix = wanted.ends_with("*");
        const std::string text = prefix ? wanted.substr(0, wanted.size() - 1) : wanted;
        at = std::find_if(at, messages.end(), [&](const std::string& message) {
            return prefix ? message.starts_with(text) : message == text;
        });
        if (at == messages.end()) {
            std::string all;
            for (const auto& message : messages) all += "\n  " + message;
            return testing::AssertionFailure() << "no \"" << wanted << "\" in order in the log:" << all;
        }
        ++at;
    }
    return testing::AssertionSuccess();
}

std::size_t countOf(const std::vector<std::string>& messages, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
}

bool fileHasLine(const fs::path& file, const std::string& line) {
    std::ifstream in(file);
    for (std::string got; std::getline(in, got);) {
        if (got == line) return true;
    }
    return false;
}

// What the installed client's files hold, to compare before and after a failed update.
std::map<std::string, std::string> clientDigests(const fs::path& folder) {
    std::map<std::string, std::string> digests;
    for (const auto& name : {"Kestrune.exe", "NOTES.txt", "data/world.dat", "data/readme.txt", "client_version.txt"}) {
        std::error_code error;
        digests[name] = fs::exists(folder / name, error) ? kestrune::sha256Hex(readFile(folder / name)) : "(missing)";
    }
    return digests;
}

class LauncherEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (scripts/test runs these under Xvfb)";
        clearArtifacts();
        home.installBuild(E2E_LAUNCHER);
    }

    void TearDown() override {
        launcher.reset();
        killDemoClients(home.clientFolder());
        server.reset();
    }

    // The demo server; unless told otherwise it publishes the running launcher itself, so
    // the launcher's own check at start finds nothing newer.
    void startServer(DemoServerOptions options = {}) {
        if (options.launcher.empty()) options.launcher = E2E_LAUNCHER;
        server = std::make_unique<DemoServer>(options, work / "server");
    }

    LauncherRun& start(const std::map<std::string, std::optional<std::string>>& environment = {}) {
        launcher = std::make_unique<LauncherRun>(home, environment);
        return *launcher;
    }

    // Screenshots until the launcher view reads as `wanted` says; the last one is kept as
    // the artifact `moment`.
    LauncherLook waitForLauncher(const std::function<bool(const LauncherLook&)>& wanted, const std::string& moment,
                                 std::chrono::milliseconds timeout = 20s) {
        const auto picture =
            launcher->lookUntil([&](const Picture& p) { return wanted(readLauncher(p)); }, moment, timeout);
        if (picture) return readLauncher(*picture);
        const LauncherLook last = readLauncher(launcher->look());
        ADD_FAILURE() << "the launcher never showed \"" << moment << "\"; it shows " << describe(last) << "\nlog:\n"
                      << home.log();
        return last;
    }

    SettingsLook waitForSettings(const std::function<bool(const SettingsLook&)>& wanted, const std::string& moment,
                                 std::chrono::milliseconds timeout = 10s) {
        const auto picture =
            launcher->lookUntil([&](const Picture& p) { return wanted(readSettings(p)); }, moment, timeout);
        if (picture) return readSettings(*picture);
        const SettingsLook last = readSettings(launcher->look());
        ADD_FAILURE() << "the settings view never showed \"" << moment << "\"; it shows " << describe(last);
        return last;
    }

    static bool ready(const LauncherLook& look) {
        return look.launcherView && look.readyBox && look.playEnabled && look.verifyEnabled && !look.updateShown &&
               look.progressFill < 0;
    }

    // Starts the launcher and waits until its client is current and the ready box shows
    // (a first start installs the client on its own).
    void startReady(const std::string& moment,
                    const std::map<std::string, std::optional<std::string>>& environment = {}) {
        start(environment);
        waitForLauncher(ready, moment, 30s);
    }

    // Each press first checks on the screen that the control is at its place and enabled.
    void press(Point at, const std::function<bool(const LauncherLook&)>& enabled, const std::string& what) {
        const LauncherLook look = readLauncher(launcher->look());
        ASSERT_TRUE(enabled(look)) << what << " cannot be pressed now: " << describe(look);
        launcher->click(at);
    }
    void pressVerify() {
        press(
            layout::kVerifyButton, [](const LauncherLook& l) { return l.verifyEnabled; }, "the verify button");
    }
    void pressPlay() {
        press(
            layout::kPlayButton, [](const LauncherLook& l) { return !l.updateShown && l.playEnabled; },
            "the play button");
    }
    void pressUpdate() {
        press(
            layout::kUpdateButton, [](const LauncherLook& l) { return l.updateShown; }, "the update button");
    }
    void pressSettings() {
        press(
            layout::kSettingsButton, [](const LauncherLook& l) { return l.settingsEnabled; }, "the settings button");
    }
    void pressInSettings(Point at, const std::string& what) {
        const SettingsLook look = readSettings(launcher->look());
        ASSERT_TRUE(look.settingsView) << what << " is not there: " << describe(look);
        launcher->click(at);
    }

    // Settings and back: the launcher view starts afresh (a new check and status refresh).
    void reopenLauncherView(const std::string& moment) {
        ASSERT_NO_FATAL_FAILURE(pressSettings());
        waitForSettings([](const SettingsLook& l) { return l.settingsView; }, moment + "-settings");
        ASSERT_NO_FATAL_FAILURE(pressInSettings(layout::kBackButton, "the back button"));
    }

    TempDir work;
    LauncherHome home;
    std::unique_ptr<DemoServer> server;
    std::unique_ptr<LauncherRun> launcher;
};

TEST_F(LauncherEndToEnd, FirstStartInstallsTheClientWithAMovingProgressBar) {
    // About 3 MB at 256 KiB/s: a dozen polls of the page see the download run, even when
    // a cold graphics cache holds back the window's first paint for a few seconds.
    DemoServerOptions options;
    options.dataKiB = 3072;
    options.rateKiB = 256;
    startServer(options);
    LauncherRun& run = start();

    std::vector<int> fills;
    std::optional<LauncherLook> updating;
    std::optional<Picture> lastProgress;
    LauncherLook now;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
        const Picture picture = run.look();
        now = readLauncher(picture);
        if (now.progressFill > 0) {
            if (fills.empty()) picture.keep("progress-first");
            fills.push_back(now.progressFill);
            lastProgress = picture;
            if (!updating) updating = now;
        }
        if (ready(now)) {
            picture.keep("ready");
            break;
        }
    }
    if (lastProgress) lastProgress->keep("progress-last");
    ASSERT_TRUE(ready(now)) << "never ready: " << describe(now) << "\nlog:\n" << home.log();

    // The progress section showed while the settings, verify and play buttons were
    // disabled, and its fill grew over several polls of the page (a poll moves it by
    // about a twelfth of the bar here).
    ASSERT_TRUE(updating) << "the progress section never showed a fill";
    EXPECT_FALSE(updating->settingsEnabled) << describe(*updating);
    EXPECT_FALSE(updating->verifyEnabled) << describe(*updating);
    EXPECT_FALSE(updating->playEnabled) << describe(*updating);
    EXPECT_FALSE(updating->readyBox) << describe(*updating);
    EXPECT_TRUE(std::is_sorted(fills.begin(), fills.end())) << testing::PrintToString(fills);
    EXPECT_GE(fills.back() - fills.front(), 60) << "the fill did not move on: " << testing::PrintToString(fills);

    // Installed and stamped, from the archive the server published.
    EXPECT_EQ(home.stamp(), "1.0.0");
    EXPECT_EQ(readFile(home.clientFolder() / "Kestrune.exe"), readFile(DEMO_CLIENT));
    EXPECT_TRUE(fileHasLine(home.clientFolder() / "NOTES.txt", "Kestrune demo client, version 1.0.0"));
    EXPECT_EQ(fs::file_size(home.clientFolder() / "data" / "world.dat"), 3072u * 1024u);
    EXPECT_FALSE(fs::exists(home.clientFolder() / "update.zip")) << "the downloaded archive is removed";
    EXPECT_FALSE(fs::exists(home.clientFolder() / "Kestrune")) << "the archive's top folder is dropped";
    EXPECT_TRUE(holdsInOrder(home.logMessages(), {
                                                     "Starting update...",
                                                     "Downloading " + kBase + "files/client-1.0.0.zip",
                                                     "Download size: *",
                                                     "Hash verified OK",
                                                     "Extracting to " + home.clientFolder().string(),
                                                     "Update complete! Version 1.0.0",
                                                 }));
    EXPECT_EQ(server->countRequests("GET /files/client-1.0.0.zip 200"), 1u);
}

TEST_F(LauncherEndToEnd, PlayStartsTheClientAndASecondStartFindsItCurrent) {
    startServer();
    startReady("installed");

    ASSERT_NO_FATAL_FAILURE(pressPlay());
    // While the launch cools down, nothing can be started twice.
    waitForLauncher([](const LauncherLook& l) { return !l.playEnabled && !l.verifyEnabled && !l.readyBox; },
                    "launching", 3s);
    ASSERT_TRUE(waitUntil([&] { return !demoClientPids(home.clientFolder()).empty(); }, 15s))
        << "the demo client never wrote its line\nlog:\n"
        << home.log();
    const pid_t client = demoClientPids(home.clientFolder()).front();
    EXPECT_TRUE(home.waitForLog("Client launched, PID: " + std::to_string(client), 5s)) << home.log();
    const std::string line = readFile(home.clientFolder() / "demo-client.log");
    EXPECT_NE(line.find(" cwd=" + home.clientFolder().string() + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" stdout=/dev/null"), std::string::npos) << line;
    EXPECT_NE(line.find(" version=1.0.0 "), std::string::npos) << "the installed client runs: " << line;
    // The demo client's own window, beside the launcher.
    EXPECT_TRUE(window_testing::waitForWindow("Kestrune \\(demo client\\)", 15s));
    window_testing::screenshot(artifactPath("demo-client").string());
    // Three seconds later the launcher is ready again.
    waitForLauncher(ready, "ready-again", 10s);

    // The player closes the launcher with the exit button of the settings view.
    ASSERT_NO_FATAL_FAILURE(pressSettings());
    waitForSettings([](const SettingsLook& l) { return l.settingsView; }, "settings-before-exit");
    ASSERT_NO_FATAL_FAILURE(pressInSettings(layout::kExitButton, "the exit button"));
    EXPECT_EQ(launcher->waitForExit(10s), 0);
    killDemoClients(home.clientFolder());

    // The second start finds the client current: the ready box at once, and no download
    // (an update would start one second after the first status refresh).
    const std::size_t archiveRequests = server->countRequests("GET /files/");
    startReady("second-start");
    std::this_thread::sleep_for(2s);
    const LauncherLook later = readLauncher(launcher->look("second-start-later"));
    EXPECT_TRUE(ready(later)) << describe(later);
    EXPECT_EQ(server->countRequests("GET /files/"), archiveRequests);
    EXPECT_EQ(countOf(home.logMessages(), "Starting update..."), 1u) << home.log();
    EXPECT_EQ(home.stamp(), "1.0.0");
}

// The demo as scripts/run shows it: a launcher that trusts only the demo's release key (made
// at build time) installs the release the demo server signed with that key.
TEST_F(LauncherEndToEnd, ALauncherWithTheDemoKeyInstallsTheSignedRelease) {
    home.installBuild(E2E_LAUNCHER_SIGNED);
    DemoServerOptions options;
    options.launcher = E2E_LAUNCHER_SIGNED;
    options.signingKey = DEMO_KEY;
    startServer(options);
    startReady("signed-ready");
    EXPECT_EQ(home.stamp(), "1.0.0");
    EXPECT_TRUE(holdsInOrder(home.logMessages(), {"Client info signed by key *", "Starting update...",
                                                  "Client info signed by key *", "Update complete! Version 1.0.0"}));
    EXPECT_GE(server->countRequests("GET /client.windows.json.minisig 200"), 2u);
}

TEST_F(LauncherEndToEnd, ManualCheckFindsANewerClientAndInstallsIt) {
    startServer();
    startReady("installed-1.0.0");

    server->control("/control/publish?version=1.1.0");
    server->control("/control/rate?kib=128");  // about 2.5 s, so the progress shows
    ASSERT_NO_FATAL_FAILURE(pressVerify());
    // The amber message and the update button, then (2 s later) the update by itself.
    waitForLauncher([](const LauncherLook& l) { return l.amberMessage && l.updateShown && !l.playEnabled; },
                    "newer-found", 5s);
    waitForLauncher([](const LauncherLook& l) { return l.progressFill > 0 && !l.settingsEnabled; }, "installing", 10s);
    waitForLauncher(ready, "installed-1.1.0", 20s);

    EXPECT_EQ(home.stamp(), "1.1.0");
    EXPECT_TRUE(fileHasLine(home.clientFolder() / "NOTES.txt", "Kestrune demo client, version 1.1.0"));
    EXPECT_TRUE(holdsInOrder(home.logMessages(), {"Update complete! Version 1.0.0", "Starting update...",
                                                  "Downloading " + kBase + "files/client-1.1.0.zip", "Hash verified OK",
                                                  "Update complete! Version 1.1.0"}));
    // The archive of 1.0.0 was kept: the new one is assembled from it and ranges of its own
    // (the client program is the same, the data is not), never downloaded whole.
    const auto messages = home.logMessages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
        return message.starts_with("Reusing ") &&
               message.find(" from the previous archive; fetching ") != std::string::npos;
    })) << home.log();
    EXPECT_EQ(server->countRequests("GET /files/client-1.1.0.zip 200"), 0u);
    EXPECT_GE(server->countRequests("GET /files/client-1.1.0.zip 206"), 2u);
}

TEST_F(LauncherEndToEnd, DroppedDownloadOffersTheUpdateAgainAndKeepsTheOldClient) {
    startServer();
    startReady("installed-1.0.0");
    const auto before = clientDigests(home.clientFolder());

    // A newer client whose download breaks off halfway.
    server->control("/control/publish?version=1.1.0");
    server->control("/control/fault?name=drop");
    server->control("/control/rate?kib=128");
    ASSERT_NO_FATAL_FAILURE(pressVerify());
    waitForLauncher([](const LauncherLook& l) { return !l.settingsEnabled && !l.updateShown; }, "updating", 10s);
    ASSERT_TRUE(home.waitForLog("Starting update...", 5s));
    // The page leaves the updating state and offers the update again, under an amber
    // message (which fades in).
    const LauncherLook failed = waitForLauncher(
        [](const LauncherLook& l) {
            return l.settingsEnabled && l.updateShown && l.progressFill < 0 && l.verifyEnabled && l.amberMessage;
        },
        "failed", 15s);
    EXPECT_FALSE(failed.playEnabled) << describe(failed);
    EXPECT_FALSE(failed.readyBox) << describe(failed);

    const auto messages = home.logMessages();
    EXPECT_EQ(countOf(messages, "Download copy failed: "), 1u) << home.log();
    EXPECT_EQ(countOf(messages, "Update complete! Version 1.1.0"), 0u);
    EXPECT_EQ(home.stamp(), "1.0.0");
    EXPECT_EQ(clientDigests(home.clientFolder()), before) << "the installed client is untouched";
    EXPECT_FALSE(fs::exists(home.clientFolder() / "update.zip"));

    // With the server mended, the offered update goes through.
    server->control("/control/fault?name=");
    ASSERT_NO_FATAL_FAILURE(pressUpdate());
    waitForLauncher(ready, "retried", 20s);
    EXPECT_EQ(home.stamp(), "1.1.0");
    EXPECT_TRUE(fileHasLine(home.clientFolder() / "NOTES.txt", "Kestrune demo client, version 1.1.0"));
}

TEST_F(LauncherEndToEnd, SettingsCheckboxWritesTheSettingAndBackReturns) {
    startServer();
    startReady("launcher");

    ASSERT_NO_FATAL_FAILURE(pressSettings());
    waitForSettings([](const SettingsLook& l) { return l.localUnticked; }, "settings");
    // Opening the view sends the stored value back once.
    EXPECT_TRUE(waitUntil([&] { return fileHasLine(home.settingsFile(), "enablelocal = false"); }, 5s))
        << readFile(home.settingsFile());

    ASSERT_NO_FATAL_FAILURE(pressInSettings(layout::kLocalCheckbox, "the checkbox"));
    waitForSettings([](const SettingsLook& l) { return l.localTicked; }, "ticked");
    EXPECT_TRUE(waitUntil([&] { return fileHasLine(home.settingsFile(), "enablelocal = true"); }, 5s))
        << readFile(home.settingsFile());
    EXPECT_TRUE(fileHasLine(home.settingsFile(), "base_url = '" + kBase + "'")) << "the rest of the file stays";

    ASSERT_NO_FATAL_FAILURE(pressInSettings(layout::kBackButton, "the back button"));
    waitForLauncher(ready, "back");

    // The view reads the stored setting when it opens again.
    ASSERT_NO_FATAL_FAILURE(pressSettings());
    waitForSettings([](const SettingsLook& l) { return l.localTicked; }, "reopened");
    EXPECT_TRUE(fileHasLine(home.settingsFile(), "enablelocal = true"));
}

TEST_F(LauncherEndToEnd, StatusLineShowsPlayersAndLatencyThenOfflineWhenTheServerStopsAnswering) {
    DemoServerOptions options;
    options.statusDelayMs = 30;
    options.players = 42;
    startServer(options);
    startReady("installed");

    const LauncherLook online = waitForLauncher(
        [](const LauncherLook& l) { return l.online && l.playersShown && l.statusLines == 2; }, "online");
    EXPECT_TRUE(home.logHas(R"(Server status response: {"online":true,"players_online":42})")) << home.log();

    // The player count comes from the server: with nobody on, the line has none.
    server->control("/control/status?players=0");
    ASSERT_NO_FATAL_FAILURE(reopenLauncherView("no-players"));
    ASSERT_TRUE(home.waitForLog(R"(Server status response: {"online":true,"players_online":0})", 10s));
    waitForLauncher([](const LauncherLook& l) { return l.online && !l.playersShown && l.statusLines == 2; },
                    "online-no-players");

    // The server stops answering: once the probe has given up the line reads offline,
    // without players or latency.
    server->control("/control/status?players=42&answer=0");
    const std::size_t errorsBefore = countOf(home.logMessages(), "Error fetching server status: ");
    ASSERT_NO_FATAL_FAILURE(reopenLauncherView("stopped"));
    ASSERT_TRUE(
        waitUntil([&] { return countOf(home.logMessages(), "Error fetching server status: ") > errorsBefore; }, 15s))
        << home.log();
    const LauncherLook offline = waitForLauncher(
        [](const LauncherLook& l) { return l.offline && !l.playersShown && l.statusLines == 1; }, "offline", 5s);
    EXPECT_TRUE(ready(offline)) << "the client stays ready: " << describe(offline);
    server->control("/control/status?answer=1");
    (void)online;
}

TEST_F(LauncherEndToEnd, NewerLauncherReplacesItselfBeforeTheWindowOpens) {
    DemoServerOptions options;
    options.launcher = E2E_LAUNCHER_NEWER;
    startServer(options);
    const std::string older = readFile(E2E_LAUNCHER);
    const std::string newer = readFile(E2E_LAUNCHER_NEWER);
    ASSERT_NE(kestrune::sha256Hex(older), kestrune::sha256Hex(newer));

    LauncherRun& run = start();
    const std::string window = run.window();
    ASSERT_FALSE(window.empty());
    // When the window shows, the replacement has already happened: the process runs the
    // newer file, in place (same pid), and the log says so before anything of the window.
    EXPECT_TRUE(home.logHas("Update applied successfully - restarting...")) << home.log();
    EXPECT_EQ(readFile(home.executable()), newer);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(run.pid()) + "/exe"), home.executable());
    EXPECT_EQ(fs::file_size(fs::path("/proc/" + std::to_string(run.pid()) + "/exe")), newer.size());
    EXPECT_EQ(window_testing::runTool({"xdotool", "search", "--name", "^Tallowen Launcher$"}), window + "\n")
        << "one window only";
    waitForLauncher([](const LauncherLook& l) { return l.launcherView; }, "newer-launcher");

    const std::string olderSum = kestrune::sha256Hex(older);
    const std::string newerSum = kestrune::sha256Hex(newer);
    const std::string checking = "Checking for updates at " + kBase + "Tallowen";
    EXPECT_TRUE(holdsInOrder(home.logMessages(), {
                                                     checking,
                                                     "Local SHA256: " + olderSum,
                                                     "Remote SHA256: " + newerSum,
                                                     "Original executable: " + home.executable().string(),
                                                     "Applying update",
                                                     "Update applied successfully - restarting...",
                                                     checking,
                                                     "Local SHA256: " + newerSum,
                                                     "Remote SHA256: " + newerSum,
                                                 }));
    EXPECT_EQ(countOf(home.logMessages(), "Applying update"), 1u) << "the newer launcher does not update again";
    EXPECT_EQ(server->countRequests("GET /Tallowen 200"), 1u);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(home.executable().parent_path())) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"Tallowen", ".Tallowen.lock"}))
        << "nothing left beside the launcher but the self-update's lock file";
}

// ---- the Windows client, through wine ------------------------------------------------------

// The client the distribution server publishes is a Windows program; on Linux the
// launcher starts it through wine, in a prefix of its own in the user's data folder.
class WindowsClient : public LauncherEndToEnd {
protected:
    void SetUp() override {
        LauncherEndToEnd::SetUp();
        if (IsSkipped()) return;
        if (std::string(WINDOWS_DEMO_CLIENT).empty()) GTEST_SKIP() << "no mingw-w64 to cross-build the Windows client";
        DemoServerOptions options;
        options.clientExe = WINDOWS_DEMO_CLIENT;
        startServer(options);
    }

    void TearDown() override {
        // Wine's server for the prefix outlives the client for a few seconds: stopped
        // before the prefix goes.
        if (fs::is_directory(prefix() / "drive_c") && !kestrune::platform::findProgram("wineserver").empty()) {
            testing_support::ProcessOptions options;
            options.environment = {{"WINEPREFIX", prefix().string()}};
            (void)testing_support::runProcess({"wineserver", "-k"}, options);
            options.timeout = 20s;
            (void)testing_support::runProcess({"wineserver", "-w"}, options);
        }
        LauncherEndToEnd::TearDown();
    }

    fs::path prefix() const { return home.dataHome() / "Tallowen" / "wine"; }

    // The lines of the Windows client's "demo-client.log", without wine's carriage returns.
    std::vector<std::string> clientLines() const {
        std::vector<std::string> lines;
        std::ifstream in(home.clientFolder() / "demo-client.log");
        for (std::string line; std::getline(in, line);) {
            if (line.ends_with('\r')) line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(WindowsClient, PlayStartsItThroughWineInItsFolderUnderTheLaunchersPrefix) {
    const std::string wine = kestrune::platform::findProgram("wine");
    if (wine.empty()) GTEST_SKIP() << "wine is not installed";
    // A careful user's overrides: no Mono or Gecko installer waits for a click while wine
    // makes the new prefix, and no menu entries.
    startReady("installed", {{"WINEPREFIX", std::nullopt},
                             {"WINEDEBUG", std::nullopt},
                             {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"}});
    ASSERT_EQ(readFile(home.clientFolder() / "Kestrune.exe").substr(0, 2), "MZ");

    ASSERT_NO_FATAL_FAILURE(pressPlay());
    // Wine makes the prefix on its first start: about 10 s here.
    ASSERT_TRUE(waitUntil([&] { return clientLines().size() >= 2; }, 90s, 200ms))
        << "the Windows client never wrote its lines\nlog:\n"
        << home.log();
    std::string windowsFolder = "Z:" + home.clientFolder().string();
    std::replace(windowsFolder.begin(), windowsFolder.end(), '/', '\\');
    EXPECT_EQ(clientLines(),
              (std::vector<std::string>{"started in " + windowsFolder, "WINEPREFIX=" + prefix().string()}));
    EXPECT_TRUE(holdsInOrder(
        home.logMessages(),
        {"Starting Kestrune.exe with " + wine + ", wine prefix " + prefix().string(), "Client launched, PID: *"}));
    EXPECT_TRUE(fs::is_directory(prefix() / "drive_c")) << "wine made its prefix there";
    waitForLauncher(ready, "ready-again", 10s);
}

TEST_F(WindowsClient, WithoutWinePlayLogsItAndShowsADialogOverTheWindow) {
    // No wine on the search path (nor anything else).
    const fs::path emptyBin = work / "empty-bin";
    fs::create_directories(emptyBin);
    startReady("installed", {{"PATH", emptyBin.string()}});
    const std::string window = launcher->window();

    ASSERT_NO_FATAL_FAILURE(pressPlay());
    const std::string expected =
        "Kestrune.exe is a Windows program and wine was not found (install wine, or set wine in config.toml)";
    EXPECT_TRUE(home.waitForLog("Failed to launch: " + expected, 5s)) << home.log();

    // The dialog: a second window of the launcher's title, standing over its window.
    std::string dialog;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& id : window_testing::findWindows("Tallowen Launcher")) {
                if (id != window) dialog = id;
            }
            return !dialog.empty();
        },
        10s))
        << "no dialog showed";
    const std::string transient = window_testing::runTool({"xprop", "-id", dialog, "WM_TRANSIENT_FOR"});
    EXPECT_NE(transient.find("window id # " + window_testing::hexId(window)), std::string::npos) << transient;
    window_testing::screenshot(artifactPath("dialog").string());
    EXPECT_FALSE(fs::exists(prefix())) << "no prefix without wine";

    // The player closes it; the launcher goes on.
    window_testing::runTool({"xdotool", "windowfocus", "--sync", dialog});
    window_testing::runTool({"xdotool", "key", "Return"});
    ASSERT_TRUE(waitUntil(
        [&] { return window_testing::findWindows("Tallowen Launcher") == std::vector<std::string>{window}; }, 5s))
        << "the dialog did not close";
    waitForLauncher(ready, "ready-again", 10s);
}

}  // namespace
