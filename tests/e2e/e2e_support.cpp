#include "e2e/e2e_support.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/log_capture.hpp"

namespace e2e {

using window_testing::ChildProcess;
using window_testing::Rgb;
using window_testing::runTool;

namespace {

// The page is drawn at opacity 0.95 into a window without a compositor, so the screen
// holds its colours scaled by 0.95: #4dd0e1 shows as (73, 198, 214).
constexpr Rgb kCyan{73, 198, 214};          // online dot and text, the ready box, cyan messages
constexpr Rgb kAmber{228, 182, 61};         // the amber status message (#f0c040)
constexpr Rgb kGrey{80, 104, 116};          // offline dot and text, the latency line (#546e7a)
constexpr Rgb kPlayersGrey{130, 148, 157};  // the player count (#90a4ae)
constexpr Rgb kFillStart{20, 96, 182};      // left end of the progress fill (#1565c0)
constexpr Rgb kClientButton{75, 57, 235};   // "Open client location" (#4e3bf5)
constexpr Rgb kTicked{70, 138, 221};        // WebKit's ticked checkbox
constexpr Rgb kUnticked{243, 243, 245};

// Where each reading is taken: a plain part of a control's background, away from its
// icon and label, or the area that a conditional element occupies.
constexpr Point kVerifySample{60, 260};
constexpr Point kUpdateSample{60, 357};
constexpr Point kPlaySample{60, 369};
constexpr Point kPlayBelowUpdateSample{60, 434};
constexpr Point kGearSample{396, 44};           // inside the cog's fill (#016f4e)
constexpr Box kMessageArea{60, 480, 320, 113};  // status message, progress section, ready box
constexpr Box kStatusArea{60, 598, 320, 60};    // the server status lines
constexpr int kFillLeft = 51;
constexpr int kFillRight = 391;
constexpr Point kClientButtonSample{130, 370};
constexpr Point kCheckboxSample{100, 410};

std::string currentTestName() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr ? info->name() : "outside-a-test";
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
    return out;
}

bool processRuns(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    std::getline(stat, content);
    const auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

// E2E_TRACE=1 prints what each screenshot of a wait showed, for a test that waits in vain.
void trace(const std::string& moment, const Picture& picture) {
    static const bool enabled = std::getenv("E2E_TRACE") != nullptr;
    if (!enabled || picture.width() == 0) return;
    static const auto start = std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::cerr << "[" << ms.count() << " ms] " << moment << ": " << describe(readLauncher(picture)) << " "
              << describe(readSettings(picture)) << "\n";
}

}  // namespace

fs::path artifactPath(const std::string& moment) {
    const fs::path folder = fs::path(ARTIFACTS_DIR) / "e2e";
    fs::create_directories(folder);
    return folder / (currentTestName() + "-" + moment + ".png");
}

void clearArtifacts() {
    const fs::path folder = fs::path(ARTIFACTS_DIR) / "e2e";
    std::error_code error;
    if (!fs::is_directory(folder, error)) return;
    const std::string prefix = currentTestName() + "-";
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().filename().string().starts_with(prefix)) fs::remove(entry.path(), error);
    }
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

// ---- DemoServer -------------------------------------------------------------------------

DemoServer::DemoServer(const DemoServerOptions& options, const fs::path& work) {
    std::vector<std::string> argv = {DEMO_SERVER,
                                     "--port",
                                     std::to_string(kPort),
                                     "--client-exe",
                                     options.clientExe,
                                     "--version",
                                     options.version,
                                     "--data-kib",
                                     std::to_string(options.dataKiB),
                                     "--rate-kib",
                                     std::to_string(options.rateKiB),
                                     "--players",
                                     std::to_string(options.players),
                                     "--status-delay-ms",
                                     std::to_string(options.statusDelayMs),
                                     "--work",
                                     work.string()};
    if (!options.launcher.empty())
        argv.insert(argv.end(), {"--launcher", options.launcher, "--launcher-name", "Tallowen"});
    if (!options.fault.empty()) argv.insert(argv.end(), {"--fault", options.fault});
    if (!options.signingKey.empty()) argv.insert(argv.end(), {"--sign", options.signingKey});
    process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{});
    const auto line = process_->waitForLine("listening on ", 20s);
    if (const auto at = line ? line->find("; control token ") : std::string::npos; at != std::string::npos) {
        token_ = line->substr(at + std::string_view("; control token ").size());
    }
    if (!line) {
        ADD_FAILURE() << "the demo server did not start on port " << kPort
                      << " (another run holding it? configure with another -DLAUNCHER_TEST_PORT=)\n"
                      << joined(argv) << "\n"
                      << process_->err();
    }
}

DemoServer::~DemoServer() {
    process_->signal(SIGTERM);
    if (process_->waitForExit(10s) != 0) ADD_FAILURE() << "the demo server did not stop cleanly\n" << process_->err();
}

void DemoServer::control(const std::string& pathAndQuery) {
    httplib::Client client("127.0.0.1", kPort);
    client.set_read_timeout(60, 0);
    const auto result =
        client.Get(pathAndQuery + (pathAndQuery.find('?') == std::string::npos ? "?" : "&") + "token=" + token_);
    if (!result) {
        ADD_FAILURE() << "demo server control " << pathAndQuery << ": " << httplib::to_string(result.error());
    } else if (result->status != 200) {
        ADD_FAILURE() << "demo server control " << pathAndQuery << ": " << result->status << " " << result->body;
    }
}

std::vector<std::string> DemoServer::requests() {
    std::vector<std::string> lines;
    std::stringstream out(process_->out());
    for (std::string line; std::getline(out, line);) {
        if (line.starts_with("GET ")) lines.push_back(line);
    }
    return lines;
}

std::size_t DemoServer::countRequests(const std::string& prefix) {
    const auto lines = requests();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

std::string DemoServer::output() { return process_->out() + process_->err(); }

// ---- LauncherHome -------------------------------------------------------------------------

LauncherHome::LauncherHome() {
    for (const auto& folder : {root_ / "install", configHome(), cacheHome(), dataHome()})
        fs::create_directories(folder);
    std::error_code ignored;
    if (fs::is_directory(MESA_SHADER_CACHE_SEED, ignored)) {
        fs::copy(MESA_SHADER_CACHE_SEED, cacheHome() / "mesa_shader_cache", fs::copy_options::recursive, ignored);
    }
}

LauncherHome::~LauncherHome() {
    std::error_code ignored;
    if (fs::is_directory(cacheHome() / "mesa_shader_cache", ignored)) {
        fs::create_directories(MESA_SHADER_CACHE_SEED, ignored);
        fs::copy(cacheHome() / "mesa_shader_cache", MESA_SHADER_CACHE_SEED,
                 fs::copy_options::recursive | fs::copy_options::skip_existing, ignored);
    }
}

void LauncherHome::installBuild(const std::string& build) {
    fs::copy_file(build, executable(), fs::copy_options::overwrite_existing);
    fs::permissions(executable(), fs::perms(0755));
}

std::string LauncherHome::log() const {
    std::error_code error;
    if (!fs::exists(logFile(), error)) return {};
    return testing_support::readFile(logFile());
}

std::vector<std::string> LauncherHome::logMessages() const {
    return testing_support::messagesOf(testing_support::parseLogOutput(log()));
}

bool LauncherHome::logHas(const std::string& message) const {
    const auto messages = logMessages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

bool LauncherHome::waitForLog(const std::string& message, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return logHas(message); }, timeout, 100ms);
}

std::string LauncherHome::stamp() const {
    std::error_code error;
    if (!fs::exists(stampFile(), error)) return "(none)";
    return testing_support::readFile(stampFile());
}

// ---- Picture ------------------------------------------------------------------------------

Picture::Picture(int width, int height, std::string rgb, fs::path file)
    : width_(width), height_(height), rgb_(std::move(rgb)), file_(std::move(file)) {}

Rgb Picture::at(Point point) const {
    if (point.x < 0 || point.y < 0 || point.x >= width_ || point.y >= height_) return {};
    const std::size_t offset = (static_cast<std::size_t>(point.y) * width_ + point.x) * 3;
    return {static_cast<unsigned char>(rgb_[offset]), static_cast<unsigned char>(rgb_[offset + 1]),
            static_cast<unsigned char>(rgb_[offset + 2])};
}

int Picture::count(const Box& area, const std::function<bool(const Rgb&)>& matches) const {
    int found = 0;
    for (int y = area.y; y < area.y + area.height; ++y) {
        for (int x = area.x; x < area.x + area.width; ++x) {
            if (matches(at({x, y}))) ++found;
        }
    }
    return found;
}

void Picture::keep(const std::string& moment) const {
    if (!file_.empty()) fs::copy_file(file_, artifactPath(moment), fs::copy_options::overwrite_existing);
}

bool near(const Rgb& colour, const Rgb& target, int tolerance) {
    return std::abs(colour.red - target.red) <= tolerance && std::abs(colour.green - target.green) <= tolerance &&
           std::abs(colour.blue - target.blue) <= tolerance;
}

// ---- reading the views --------------------------------------------------------------------

namespace {

// The width of the progress fill: the longest bright run from the bar's left end, in
// the rows whose left end shows the fill's first colour.
int progressFill(const Picture& picture, std::vector<int>* rows) {
    int widest = -1;
    for (int y = kMessageArea.y; y < kStatusArea.y + kStatusArea.height; ++y) {
        if (!near(picture.at({kFillLeft + 1, y}), kFillStart, 40)) continue;
        int x = kFillLeft;
        while (x < kFillRight) {
            const Rgb colour = picture.at({x, y});
            if (colour.red + colour.green + colour.blue <= 200) break;
            ++x;
        }
        widest = std::max(widest, x - kFillLeft);
        if (rows != nullptr) rows->push_back(y);
    }
    return widest;
}

// Lines of text in an area: runs of rows that hold a bright pixel.
int textLines(const Picture& picture, const Box& area) {
    int lines = 0;
    int gap = 2;
    for (int y = area.y; y < area.y + area.height; ++y) {
        bool ink = false;
        for (int x = area.x; x < area.x + area.width && !ink; ++x) {
            const Rgb colour = picture.at({x, y});
            ink = std::max({colour.red, colour.green, colour.blue}) > 95;
        }
        if (ink && gap >= 2) ++lines;
        gap = ink ? 0 : gap + 1;
    }
    return lines;
}

}  // namespace

LauncherLook readLauncher(const Picture& picture) {
    LauncherLook look;
    const Rgb verify = picture.at(kVerifySample);
    look.launcherView = verify.blue > verify.red + 40 && verify.blue > 80;
    if (!look.launcherView) return look;
    look.verifyEnabled = verify.blue > 130;
    look.settingsEnabled = picture.at(kGearSample).green > 85;
    const Rgb update = picture.at(kUpdateSample);
    look.updateShown = update.red > 120 && update.red > update.blue + 60;
    const Rgb play = picture.at(look.updateShown ? kPlayBelowUpdateSample : kPlaySample);
    look.playEnabled = play.green > 85 && play.green > play.red + 40;

    std::vector<int> fillRows;
    look.progressFill = progressFill(picture, &fillRows);
    const auto outsideFill = [&](int y) {
        return std::none_of(fillRows.begin(), fillRows.end(), [y](int row) { return std::abs(row - y) <= 2; });
    };
    int cyan = 0;
    int amber = 0;
    for (int y = kMessageArea.y; y < kMessageArea.y + kMessageArea.height; ++y) {
        if (!outsideFill(y)) continue;
        for (int x = kMessageArea.x; x < kMessageArea.x + kMessageArea.width; ++x) {
            const Rgb colour = picture.at({x, y});
            cyan += near(colour, kCyan, 45) ? 1 : 0;
            amber += near(colour, kAmber, 45) ? 1 : 0;
        }
    }
    look.readyBox = cyan >= 150;
    look.amberMessage = amber >= 150;

    look.online = picture.count(kStatusArea, [](const Rgb& c) { return near(c, kCyan, 45); }) >= 20;
    look.offline = !look.online && picture.count(kStatusArea, [](const Rgb& c) { return near(c, kGrey, 22); }) >= 20;
    look.playersShown = picture.count(kStatusArea, [](const Rgb& c) { return near(c, kPlayersGrey, 25); }) >= 25;
    look.statusLines = textLines(picture, kStatusArea);
    return look;
}

std::string describe(const LauncherLook& look) {
    if (!look.launcherView) return "{no launcher view}";
    std::ostringstream out;
    out << "{settings " << (look.settingsEnabled ? "enabled" : "disabled") << ", verify "
        << (look.verifyEnabled ? "enabled" : "disabled") << ", update button "
        << (look.updateShown ? "shown" : "absent") << ", play " << (look.playEnabled ? "enabled" : "disabled")
        << ", ready box " << (look.readyBox ? "shown" : "absent") << ", amber message "
        << (look.amberMessage ? "shown" : "absent") << ", progress fill " << look.progressFill << " px, status "
        << (look.online    ? "online"
            : look.offline ? "offline"
                           : "unreadable")
        << ", players " << (look.playersShown ? "shown" : "absent") << ", " << look.statusLines << " status lines}";
    return out.str();
}

SettingsLook readSettings(const Picture& picture) {
    SettingsLook look;
    look.settingsView = near(picture.at(kClientButtonSample), kClientButton, 30);
    if (!look.settingsView) return look;
    look.localTicked = near(picture.at(kCheckboxSample), kTicked, 40);
    look.localUnticked = near(picture.at(kCheckboxSample), kUnticked, 20);
    return look;
}

std::string describe(const SettingsLook& look) {
    if (!look.settingsView) return "{no settings view}";
    return std::string("{settings view, checkbox ") +
           (look.localTicked     ? "ticked"
            : look.localUnticked ? "not ticked"
                                 : "unreadable") +
           "}";
}

// ---- LauncherRun --------------------------------------------------------------------------

LauncherRun::LauncherRun(const LauncherHome& home,
                         const std::map<std::string, std::optional<std::string>>& environment) {
    // The user's folders, all of them in the test's home: nothing lands in the real ones
    // (the data folder holds the wine prefix).
    std::map<std::string, std::string> set{{"XDG_CONFIG_HOME", home.configHome().string()},
                                           {"XDG_CACHE_HOME", home.cacheHome().string()},
                                           {"XDG_DATA_HOME", home.dataHome().string()}};
    std::vector<std::string> unset;
    for (const auto& [name, value] : environment) {
        if (value) {
            set[name] = *value;
        } else {
            set.erase(name);
            unset.push_back(name);
        }
    }
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{home.executable().string()}, set, unset);
}

LauncherRun::~LauncherRun() {
    // The web view's helpers are our children too; they go with the launcher.
    const std::vector<pid_t> helpers = window_testing::descendantsNamed(process_->pid(), "");
    if (!process_->waitForExit(0ms)) {
        process_->signal(SIGKILL);
        process_->waitForExit(10s);
    }
    for (const pid_t helper : helpers) {
        if (processRuns(helper)) ::kill(helper, SIGKILL);
    }
    process_.reset();
}

std::string LauncherRun::window(std::chrono::milliseconds timeout) {
    if (!window_.empty()) return window_;
    const bool found = waitUntil(
        [&] {
            std::stringstream ids(runTool({"xdotool", "search", "--onlyvisible", "--name", "^Tallowen Launcher$"}));
            for (std::string id; std::getline(ids, id);) {
                if (id.empty()) continue;
                // Only our own launcher's window, whatever else the display shows.
                std::string owner;
                try {
                    owner = runTool({"xdotool", "getwindowpid", id});
                } catch (const std::exception&) {
                    continue;
                }
                if (std::stol(owner) == process_->pid()) {
                    window_ = id;
                    return true;
                }
            }
            return process_->waitForExit(0ms).has_value();
        },
        timeout, 100ms);
    if (!found || window_.empty()) {
        ADD_FAILURE() << "the launcher's window did not show\nstdout:\n"
                      << process_->out() << "\nstderr:\n"
                      << process_->err();
    }
    return window_;
}

Picture LauncherRun::look(const std::string& moment) {
    const std::string id = window();
    if (id.empty()) return {};
    const window_testing::Geometry at = window_testing::geometry(id);
    const fs::path file =
        moment.empty() ? shotFolder_.path() / ("shot-" + std::to_string(shots_++) + ".png") : artifactPath(moment);
    runTool({"import", "-window", "root", "-crop",
             std::to_string(at.width) + "x" + std::to_string(at.height) + "+" + std::to_string(at.x) + "+" +
                 std::to_string(at.y),
             "+repage", file.string()});
    std::string rgb = runTool({"convert", file.string(), "-depth", "8", "rgb:-"});
    if (rgb.size() != static_cast<std::size_t>(at.width) * at.height * 3) {
        ADD_FAILURE() << "unexpected screenshot size " << rgb.size() << " for " << at.width << "x" << at.height;
        return {};
    }
    return Picture(at.width, at.height, std::move(rgb), file);
}

std::optional<Picture> LauncherRun::lookUntil(const std::function<bool(const Picture&)>& done,
                                              const std::string& moment, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Picture last;
    for (;;) {
        last = look();
        trace(moment, last);
        if (last.width() > 0 && done(last)) {
            last.keep(moment);
            return last;
        }
        if (std::chrono::steady_clock::now() >= deadline || process_->waitForExit(0ms)) break;
        std::this_thread::sleep_for(100ms);
    }
    if (last.width() > 0) {
        last.keep(moment + "-timed-out");
    }
    return std::nullopt;
}

void LauncherRun::click(Point at) {
    const std::string id = window();
    if (id.empty()) return;
    runTool({"xdotool", "mousemove", "--window", id, std::to_string(at.x), std::to_string(at.y), "click", "1"});
    try {
        runTool(
            {"xdotool", "mousemove", "--window", id, std::to_string(layout::kRest.x), std::to_string(layout::kRest.y)});
    } catch (const std::exception&) {
        // The click closed the window (the exit button): nothing is left to hover.
    }
}

std::optional<int> LauncherRun::waitForExit(std::chrono::milliseconds timeout) {
    return process_->waitForExit(timeout);
}

// ---- demo clients -------------------------------------------------------------------------

std::vector<pid_t> demoClientPids(const fs::path& clientFolder) {
    std::vector<pid_t> pids;
    std::ifstream log(clientFolder / "demo-client.log");
    for (std::string line; std::getline(log, line);) {
        if (!line.starts_with("started pid=")) continue;
        pids.push_back(static_cast<pid_t>(std::stol(line.substr(12))));
    }
    return pids;
}

void killDemoClients(const fs::path& clientFolder) {
    for (const pid_t pid : demoClientPids(clientFolder)) {
        // Only if the pid still names the demo client, not a process that reuses it.
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("Kestrune")) ::kill(pid, SIGKILL);
    }
}

}  // namespace e2e
