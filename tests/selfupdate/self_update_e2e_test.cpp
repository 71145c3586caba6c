// The self-update pass end to end: real launcher executables (two builds that differ only
// in their build id) started as child processes, against a loopback server on the port
// the test builds were configured with.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/sha256.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr int kPort = LAUNCHER_TEST_PORT;
const std::string kBase = "http://127.0.0.1:" + std::to_string(kPort) + "/";

// Publishes files on the fixed port and remembers every request path. Held, it keeps
// every answer back until it is let go (30 s at most).
class PublishingServer {
public:
    PublishingServer() {
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(mutex_);
            requests_.push_back(request.path);
            let_go_.wait_for(lock, std::chrono::seconds(30), [this] { return !held_; });
            const auto it = files_.find(request.path);
            if (it == files_.end()) {
                response.status = 404;
                response.set_content("404 page not found", "text/plain");
                return;
            }
            response.set_content(it->second, "application/octet-stream");
        });
    }
    ~PublishingServer() {
        hold(false);
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }

    void hold(bool held) {
        {
            const std::lock_guard lock(mutex_);
            held_ = held;
        }
        let_go_.notify_all();
    }

    void publish(const std::string& path, const std::string& content) {
        const std::lock_guard lock(mutex_);
        files_[path] = content;
    }
    std::vector<std::string> requests() {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    bool start() {
        if (!server_.bind_to_port("127.0.0.1", kPort)) return false;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable let_go_;
    bool held_ = false;
    std::map<std::string, std::string> files_;
    std::vector<std::string> requests_;
};

// What one test build reported when it started.
struct VariantStart {
    std::string build;
    std::vector<std::string> args;
    std::string exe;
    long pid = 0;
    std::vector<std::string> fds;
};

std::vector<VariantStart> variantStarts(const std::string& err) {
    std::vector<VariantStart> starts;
    std::size_t at = 0;
    while ((at = err.find("variant {", at)) != std::string::npos) {
        const auto end = err.find('\n', at);
        const auto report = nlohmann::json::parse(err.substr(at + 8, end - at - 8));
        starts.push_back({report["build"], report["args"], report["exe"], report["pid"], report["fds"]});
        at = end;
    }
    return starts;
}

// The title and text of the box a failed start showed (variant_main.cpp writes it).
std::optional<std::pair<std::string, std::string>> startFailureBox(const std::string& err) {
    const auto at = err.find("start failure box {");
    if (at == std::string::npos) return std::nullopt;
    const auto end = err.find('\n', at);
    const auto box = nlohmann::json::parse(err.substr(at + 18, end - at - 18));
    return std::pair{box["title"].get<std::string>(), box["text"].get<std::string>()};
}

std::set<std::string> folderEntries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

class SelfUpdateEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& dir : {install_, config_, cache_, work_}) fs::create_directories(dir);
        oldBytes_ = readFile(LAUNCHER_VARIANT_OLD);
        newBytes_ = readFile(LAUNCHER_VARIANT_NEW);
        ASSERT_NE(kestrune::sha256Hex(oldBytes_), kestrune::sha256Hex(newBytes_));
        writeFile(launcher_, oldBytes_);
        fs::permissions(launcher_, fs::perms(0755));
        launcher_ = fs::canonical(launcher_);
    }

    void startServer() {
        ASSERT_TRUE(server_.start()) << "port " << kPort
                                     << " is taken; configure the build with another -DLAUNCHER_TEST_PORT=";
    }

    // The newer build, published the way checksum tools write it.
    void publishNewBuild() {
        server_.publish("/Tallowen", newBytes_);
        server_.publish("/Tallowen.sha256", kestrune::sha256Hex(newBytes_) + "  Tallowen\n");
    }

    ProcessResult runLauncher(const std::vector<std::string>& args = {}, std::vector<std::string> prefix = {},
                              const std::map<std::string, std::optional<std::string>>& environment = {}) {
        return runLauncherAt(launcher_, args, std::move(prefix), environment);
    }
    ProcessResult runLauncherAt(const fs::path& launcher, const std::vector<std::string>& args = {},
                                std::vector<std::string> prefix = {},
                                const std::map<std::string, std::optional<std::string>>& environment = {}) {
        std::vector<std::string> argv = std::move(prefix);
        argv.push_back(launcher.string());
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.environment = {{"XDG_CONFIG_HOME", config_.string()},
                               {"XDG_CACHE_HOME", cache_.string()},
                               {"DISPLAY", std::nullopt},
                               {"WAYLAND_DISPLAY", std::nullopt}};
        for (const auto& [name, value] : environment) options.environment[name] = value;
        options.workingDirectory = work_.string();
        options.timeout = std::chrono::seconds(60);
        return runProcess(argv, options);
    }

    // Waits until `done` holds, 20 s at most.
    static bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    std::string checkingLine() const { return "Checking for updates at " + kBase + "Tallowen"; }

    TempDir root_;
    fs::path install_ = root_ / "install";
    fs::path config_ = root_ / "config";
    fs::path cache_ = root_ / "cache";
    fs::path work_ = root_ / "work";
    fs::path launcher_ = install_ / "Tallowen";
    std::string oldBytes_;
    std::string newBytes_;
    PublishingServer server_;
};

TEST_F(SelfUpdateEndToEnd, ReplacesItselfAndRestartsInPlaceWithTheSameArguments) {
    startServer();
    publishNewBuild();
    const std::vector<std::string> args{"first", "second argument"};

    const ProcessResult run = runLauncher(args);

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto starts = variantStarts(run.err);
    ASSERT_EQ(starts.size(), 2u) << run.err;
    EXPECT_EQ(starts[0].build, "old");
    EXPECT_EQ(starts[1].build, "new");
    EXPECT_EQ(starts[0].args, args);
    EXPECT_EQ(starts[1].args, args);
    EXPECT_EQ(starts[1].exe, launcher_.string());
    EXPECT_EQ(starts[1].pid, starts[0].pid) << "the restart replaces the process in place";
    for (const auto& fd : starts[1].fds) {
        EXPECT_NE(std::find(starts[0].fds.begin(), starts[0].fds.end(), fd), starts[0].fds.end())
            << fd << ": the old process's own descriptors do not stay open in the new one";
    }
    EXPECT_NE(run.err.find("window opened"), std::string::npos);

    EXPECT_EQ(readFile(launcher_), newBytes_);
    EXPECT_EQ(fileMode(launcher_) & 0100, 0100u) << "the new launcher is executable";
    EXPECT_EQ(folderEntries(install_), (std::set<std::string>{"Tallowen", ".Tallowen.lock"}))
        << "no .new or .old left behind; the lock file stays";
    EXPECT_EQ(fileMode(install_ / ".Tallowen.lock"), 0600u) << "no other user may hold it";

    const std::string oldSum = kestrune::sha256Hex(oldBytes_);
    const std::string newSum = kestrune::sha256Hex(newBytes_);
    const std::vector<std::string> expected{
        checkingLine(),
        "Local SHA256: " + oldSum,
        "Remote SHA256: " + newSum,
        "Original executable: " + launcher_.string(),
        "Applying update",
        "Update applied successfully - restarting...",
        launcher_.string(),
        checkingLine(),
        "Local SHA256: " + newSum,
        "Remote SHA256: " + newSum,
    };
    EXPECT_EQ(messagesOf(parseLogOutput(run.out)), expected);
    EXPECT_EQ(messagesOf(parseLogOutput(readFile(cache_ / "Tallowen" / "launcher.log"))), expected);
    EXPECT_EQ(server_.requests(), (std::vector<std::string>{"/Tallowen.sha256", "/Tallowen", "/Tallowen.sha256"}));
}

TEST_F(SelfUpdateEndToEnd, AStartFirstClearsWhatAnInterruptedSwapLeftBehind) {
    // Killed after the new file was written, before it was swapped in: the running build
    // stays, and nothing of the cut-short update is left beside it but the ".old" file of
    // the update before, which the next update removes.
    writeFile(install_ / ".Tallowen.new", newBytes_.substr(0, newBytes_.size() / 2));
    writeFile(install_ / ".Tallowen.old", oldBytes_);
    writeFile(work_ / ".launcher-dev", "");

    const ProcessResult run = runLauncher();

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("window opened"), std::string::npos);
    EXPECT_EQ(readFile(launcher_), oldBytes_);
    EXPECT_EQ(folderEntries(install_), (std::set<std::string>{"Tallowen", ".Tallowen.old", ".Tallowen.lock"}));
    EXPECT_EQ(messagesOf(parseLogOutput(run.out)),
              (std::vector<std::string>{"An interrupted update was undone: its unfinished file was removed",
                                        "Skipping update check in dev mode"}));
}

TEST_F(SelfUpdateEndToEnd, ALauncherStartedAsTheOldFileOfACutSwapFinishesItAndRestartsAsItsTarget) {
    // Windows' two renames cut between them leave no file at the launcher's path: a
    // shortcut finds nothing, and the hidden ".Tallowen.old" started by hand called itself
    // ".Tallowen" and made folders of that name. It is the launcher "Tallowen" instead.
    fs::remove(launcher_);
    writeFile(install_ / ".Tallowen.old", oldBytes_);
    writeFile(install_ / ".Tallowen.new", newBytes_);
    fs::permissions(install_ / ".Tallowen.old", fs::perms(0755));
    fs::permissions(install_ / ".Tallowen.new", fs::perms(0755));
    writeFile(work_ / ".launcher-dev", "");
    const fs::path started = install_ / ".Tallowen.old";

    const ProcessResult run = runProcess({started.string(), "an argument"}, [&] {
        ProcessOptions options;
        options.environment = {{"XDG_CONFIG_HOME", config_.string()}, {"XDG_CACHE_HOME", cache_.string()}};
        options.workingDirectory = work_.string();
        return options;
    }());

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto starts = variantStarts(run.err);
    ASSERT_EQ(starts.size(), 2u) << run.err;
    EXPECT_EQ(starts[0].build, "old");
    EXPECT_EQ(starts[1].build, "new");
    EXPECT_EQ(starts[1].exe, launcher_.string());
    EXPECT_EQ(starts[1].args, std::vector<std::string>{"an argument"});
    EXPECT_NE(run.err.find("window opened: Tallowen Launcher\n"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(launcher_), newBytes_);
    EXPECT_EQ(folderEntries(install_), (std::set<std::string>{"Tallowen", ".Tallowen.old", ".Tallowen.lock"}));
    EXPECT_EQ(folderEntries(config_), std::set<std::string>{"Tallowen"});
    const auto messages = messagesOf(parseLogOutput(run.out));
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "An interrupted update was finished: the new launcher is in place");
    EXPECT_EQ(messages[1], "Started as " + started.string() + ": restarting as " + launcher_.string());
}

TEST_F(SelfUpdateEndToEnd, DevelopmentSwitchesSkipEveryRequest) {
    startServer();
    publishNewBuild();
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"dev = true in the settings", [&] { writeFile(config_ / "Tallowen" / "config.toml", "dev = true\n"); }},
        {"dev = 'true' as text", [&] { writeFile(config_ / "Tallowen" / "config.toml", "Dev = 'true'\n"); }},
        {"marker file in the working folder", [&] { writeFile(work_ / ".launcher-dev", ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config_ / "Tallowen");
        fs::remove(work_ / ".launcher-dev");
        c.arrange();

        const ProcessResult run = runLauncher();

        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(messagesOf(parseLogOutput(run.out)), std::vector<std::string>{"Skipping update check in dev mode"});
        EXPECT_NE(run.err.find("window opened"), std::string::npos);
        EXPECT_EQ(readFile(launcher_), oldBytes_);
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SelfUpdateEndToEnd, ChecksumsThatMatchOrCannotBeFetchedLetTheStartGoOn) {
    startServer();
    server_.publish("/Tallowen", newBytes_);
    struct Case {
        const char* name;
        std::optional<std::string> checksumFile;  // nothing: 404
        std::string lastLine;
    };
    const std::string oldSum = kestrune::sha256Hex(oldBytes_);
    std::string upper = oldSum;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Case> cases{
        {"checksum file missing", std::nullopt, "Error checking for app update: 404 Not Found"},
        {"our own checksum in upper case", upper + " *Tallowen\n", "Remote SHA256: " + upper},
        {"empty checksum file", "", "Error checking for app update: the checksum file holds no checksum"},
        {"white space only", " \t\r\n", "Error checking for app update: the checksum file holds no checksum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.checksumFile) server_.publish("/Tallowen.sha256", *c.checksumFile);

        const ProcessResult run = runLauncher();

        EXPECT_EQ(run.exitCode, 0) << run.err;
        const auto entries = parseLogOutput(run.out);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.front().message, checkingLine());
        EXPECT_EQ(entries.back().message, c.lastLine);
        EXPECT_NE(run.err.find("window opened"), std::string::npos);
        EXPECT_EQ(variantStarts(run.err).size(), 1u);
        EXPECT_EQ(readFile(launcher_), oldBytes_);
    }
    for (const auto& path : server_.requests()) EXPECT_EQ(path, "/Tallowen.sha256");
}

TEST_F(SelfUpdateEndToEnd, FailuresOfTheUpdateEndTheStartAndLeaveTheFolderAlone) {
    startServer();
    const std::string newSum = kestrune::sha256Hex(newBytes_);
    const std::string otherSum = kestrune::sha256Hex("something else");
    struct Case {
        const char* name;
        std::string checksumFile;
        std::string failure;
    };
    const std::vector<Case> cases{
        {"odd length", "abc  Tallowen\n", "Failed to update: decoding the published checksum: odd length hex string"},
        {"not hexadecimal", "zz" + newSum.substr(2) + "  Tallowen\n",
         "Failed to update: decoding the published checksum: invalid hex digit 'z' at offset 0"},
        {"download does not match", otherSum + "  Tallowen\n",
         "Failed to update: Updated file has wrong checksum. Expected: " + otherSum + ", got: " + newSum},
    };
    server_.publish("/Tallowen", newBytes_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.publish("/Tallowen.sha256", c.checksumFile);

        const ProcessResult run = runLauncher();

        EXPECT_EQ(run.exitCode, 1) << run.err;
        const auto entries = parseLogOutput(run.out);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back(), (LogEntry{"error", c.failure}));
        EXPECT_EQ(run.err.find("window opened"), std::string::npos);
        EXPECT_EQ(readFile(launcher_), oldBytes_);
        EXPECT_EQ(folderEntries(install_), (std::set<std::string>{"Tallowen", ".Tallowen.lock"}));
        // Started from the desktop, the player would see nothing else: a box tells of it.
        const auto box = startFailureBox(run.err);
        ASSERT_TRUE(box.has_value()) << run.err;
        EXPECT_EQ(box->first, "Tallowen Launcher");
        EXPECT_EQ(box->second, "The launcher could not start.\n\n" + c.failure +
                                   "\n\nThe details are in the log file:\n" +
                                   (cache_ / "Tallowen" / "launcher.log").string());
    }
}

TEST_F(SelfUpdateEndToEnd, UnpublishedExecutableMeansNoUpdate) {
    startServer();
    server_.publish("/Tallowen.sha256", kestrune::sha256Hex(newBytes_) + "  Tallowen\n");

    const ProcessResult run = runLauncher();

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(parseLogOutput(run.out).back(), (LogEntry{"info", "No update available"}));
    EXPECT_NE(run.err.find("window opened"), std::string::npos);
    EXPECT_EQ(readFile(launcher_), oldBytes_);
    EXPECT_EQ(server_.requests(), (std::vector<std::string>{"/Tallowen.sha256", "/Tallowen"}));
}

// A launcher that the package manager installed (under /usr): its folder is not the
// user's, so the swap is skipped and the start goes on with it, instead of failing at
// every start.
TEST_F(SelfUpdateEndToEnd, FolderThatCannotBeWrittenSkipsTheSwapAndTheWindowOpens) {
    startServer();
    publishNewBuild();
    std::vector<std::string> prefix;
    if (::geteuid() == 0) {
        // Root writes anywhere: run the launcher as an unprivileged user instead.
        for (const auto& dir : {root_.path(), config_, cache_, work_}) {
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }
        fs::permissions(root_.path(), fs::perms(0755));
        prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    } else {
        fs::permissions(install_, fs::perms(0555));
    }

    const ProcessResult run = runLauncher({}, prefix);

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("window opened"), std::string::npos) << run.err;
    EXPECT_EQ(parseLogOutput(run.out).back(),
              (LogEntry{"info", "Launcher is installed by the system; skipping self-update"}));
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/Tallowen.sha256"}) << "nothing fetched to swap in";
    EXPECT_EQ(readFile(launcher_), oldBytes_);
    EXPECT_EQ(folderEntries(install_), std::set<std::string>{"Tallowen"});
}

TEST_F(SelfUpdateEndToEnd, ServerThatNeverAnswersHoldsTheStartOnlyBriefly) {
    // Connections complete in the kernel's backlog, but nobody ever reads or answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(kPort);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "port " << kPort;
    ASSERT_EQ(::listen(listener, 16), 0);

    const auto started = std::chrono::steady_clock::now();
    const ProcessResult run = runLauncher();
    const auto took = std::chrono::steady_clock::now() - started;
    ::close(listener);

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("window opened"), std::string::npos);
    EXPECT_LT(took, std::chrono::seconds(30));
    const auto last = parseLogOutput(run.out).back();
    EXPECT_EQ(last.level, "error");
    EXPECT_TRUE(last.message.starts_with("Error checking for app update: Get \"" + kBase + "Tallowen.sha256\": "))
        << last.message;
}

TEST_F(SelfUpdateEndToEnd, ALauncherWhoseFileIsReplacedRightAfterItsStartKeepsItsName) {
    // Another launcher's swap lands between our exec and our first look at our own path:
    // the system then names our file "Tallowen (deleted)", which used to become the
    // application name (window "Tallowen (deleted) Launcher", a second client folder).
    // The launcher is held right after its exec (ptrace), its file replaced, then let go.
    startServer();
    publishNewBuild();
    const fs::path out = root_ / "stdout";
    const fs::path err = root_ / "stderr";
    testing_support::ExecArgs exec({launcher_.string(), "held"}, {{"XDG_CONFIG_HOME", config_.string()},
                                                                  {"XDG_CACHE_HOME", cache_.string()},
                                                                  {"DISPLAY", std::nullopt},
                                                                  {"WAYLAND_DISPLAY", std::nullopt}});
    const pid_t child = ::fork();
    if (child == 0) {
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        if (::chdir(work_.c_str()) != 0 || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
        ::execve(exec.program(), exec.argv(), exec.envp());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 125) GTEST_SKIP() << "ptrace is not allowed here";
    ASSERT_TRUE(WIFSTOPPED(status)) << "stopped after its exec";
    writeFile(install_ / ".Tallowen.new", newBytes_);
    fs::permissions(install_ / ".Tallowen.new", fs::perms(0755));
    fs::rename(install_ / ".Tallowen.new", launcher_);
    ASSERT_EQ(::ptrace(PTRACE_DETACH, child, nullptr, nullptr), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(out) << readFile(err);
    const auto starts = variantStarts(readFile(err));
    ASSERT_EQ(starts.size(), 2u) << readFile(err);
    EXPECT_EQ(starts[0].build, "old");
    EXPECT_EQ(starts[0].exe, launcher_.string()) << "the path it was started from";
    EXPECT_EQ(starts[1].build, "new") << "its program was the old one: it restarts into the file";
    EXPECT_NE(readFile(err).find("window opened: Tallowen Launcher\n"), std::string::npos) << readFile(err);
    EXPECT_EQ(folderEntries(config_), std::set<std::string>{"Tallowen"});
    EXPECT_EQ(folderEntries(install_), (std::set<std::string>{"Tallowen", ".Tallowen.lock"}));
    EXPECT_EQ(server_.requests(), (std::vector<std::string>{"/Tallowen.sha256", "/Tallowen.sha256"}))
        << "nothing downloaded: the file at its path is the published one";
}

TEST_F(SelfUpdateEndToEnd, LaunchersStartedTogetherAllEndWithTheNewBuild) {
    // Two launchers may run at once. Started together while a newer build is published,
    // one replaces the file and the others wait for it, find the new build in place and
    // restart into it (their own program is still the old one): every one reaches its
    // window as the new build, under its own name, and nothing is left beside the file.
    startServer();
    publishNewBuild();
    int round = 0;
    for (const int launchers : {2, 3}) {
        for (const int spacingMs : {0, 20, 50, 150}) {
            for (int repeat = 0; repeat < 3; ++repeat, ++round) {
                SCOPED_TRACE(std::to_string(launchers) + " launchers, " + std::to_string(spacingMs) +
                             " ms apart, round " + std::to_string(repeat));
                writeFile(launcher_, oldBytes_);
                fs::permissions(launcher_, fs::perms(0755));
                std::vector<ProcessResult> runs(static_cast<std::size_t>(launchers));
                std::vector<std::thread> threads;
                for (int i = 0; i < launchers; ++i) {
                    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(spacingMs));
                    threads.emplace_back([&, i] { runs[static_cast<std::size_t>(i)] = runLauncher({"round"}); });
                }
                for (auto& thread : threads) thread.join();

                for (const auto& run : runs) {
                    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
                    const auto starts = variantStarts(run.err);
                    ASSERT_FALSE(starts.empty()) << run.err;
                    EXPECT_EQ(starts.back().build, "new") << run.err;
                    EXPECT_EQ(starts.back().exe, launcher_.string());
                    EXPECT_EQ(starts.back().args, std::vector<std::string>{"round"});
                    EXPECT_NE(run.err.find("window opened: Tallowen Launcher\n"), std::string::npos) << run.err;
                    EXPECT_FALSE(startFailureBox(run.err).has_value()) << run.err;
                }
                EXPECT_EQ(readFile(launcher_), newBytes_);
                EXPECT_EQ(folderEntries(install_), (std::set<std::string>{"Tallowen", ".Tallowen.lock"}));
                EXPECT_EQ(folderEntries(config_), std::set<std::string>{"Tallowen"}) << "one client folder, one name";
                EXPECT_EQ(folderEntries(cache_), std::set<std::string>{"Tallowen"});
                if (HasFailure()) return;  // one round tells all
            }
        }
    }
    EXPECT_EQ(round, 24);
}

TEST_F(SelfUpdateEndToEnd, ALauncherStoppedInItsPassHoldsTheNextOneOnlyForABoundedWait) {
    // A launcher stopped (SIGSTOP) while it held the turn kept every later start waiting
    // without a window, for as long as it stayed stopped. The next one now waits its
    // bounded time (shortened here), says so, and opens its window without the pass.
    startServer();
    server_.publish("/Tallowen.sha256", kestrune::sha256Hex(oldBytes_) + "  Tallowen\n");
    server_.hold(true);
    const fs::path pidFile = root_ / "first.pid";
    ProcessResult first;
    std::thread firstRun([&] {
        first = runLauncher({}, {"/bin/sh", "-c", "echo $$ > '" + pidFile.string() + "'; exec \"$0\" \"$@\""});
    });
    ASSERT_TRUE(waitFor([&] { return !server_.requests().empty(); })) << "the first launcher's check";
    const pid_t holder = std::stoi(readFile(pidFile));
    ASSERT_EQ(::kill(holder, SIGSTOP), 0);

    const ProcessResult second = runLauncher({}, {}, {{"KESTRUNE_TEST_TURN_WAIT_MS", "1500"}});

    ::kill(holder, SIGCONT);
    server_.hold(false);
    firstRun.join();
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_NE(second.err.find("window opened: Tallowen Launcher\n"), std::string::npos) << second.err;
    EXPECT_EQ(parseLogOutput(second.out),
              (std::vector<LogEntry>{
                  {"info", "Another launcher is updating; waiting for it to finish"},
                  {"warning", "Another launcher is still updating after 1.5 s; starting without the self-update"},
              }));
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/Tallowen.sha256"}) << "the second asked nothing";
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_NE(first.err.find("window opened"), std::string::npos) << first.err;
    EXPECT_EQ(readFile(launcher_), oldBytes_);
    EXPECT_EQ(folderEntries(install_), (std::set<std::string>{"Tallowen", ".Tallowen.lock"}));
}

TEST_F(SelfUpdateEndToEnd, ALauncherShowingItsFailureBoxHoldsNoOtherLauncher) {
    // A start that failed in its pass showed its box while it still held the turn: a
    // second launcher waited for as long as the box stayed open.
    startServer();
    server_.publish("/Tallowen", newBytes_);
    server_.publish("/Tallowen.sha256", kestrune::sha256Hex("something else") + "  Tallowen\n");
    const fs::path box = root_ / "box-open";
    ProcessResult first;
    std::thread firstRun([&] { first = runLauncher({}, {}, {{"KESTRUNE_TEST_BOX_OPEN", box.string()}}); });
    ASSERT_TRUE(waitFor([&] { return fs::exists(box); })) << "the first launcher's box";
    server_.publish("/Tallowen.sha256", kestrune::sha256Hex(oldBytes_) + "  Tallowen\n");

    const ProcessResult second = runLauncher({}, {}, {{"KESTRUNE_TEST_TURN_WAIT_MS", "20000"}});

    const bool boxStillOpen = fs::exists(box);
    fs::remove(box);
    firstRun.join();
    EXPECT_TRUE(boxStillOpen) << "the second launcher ran while the box was open";
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_NE(second.err.find("window opened"), std::string::npos) << second.err;
    EXPECT_EQ(messagesOf(parseLogOutput(second.out)),
              (std::vector<std::string>{checkingLine(), "Local SHA256: " + kestrune::sha256Hex(oldBytes_),
                                        "Remote SHA256: " + kestrune::sha256Hex(oldBytes_)}))
        << "no wait for the first launcher";
    EXPECT_EQ(first.exitCode, 1) << first.out << first.err;
    EXPECT_TRUE(startFailureBox(first.err).has_value()) << first.err;
}

// A launcher that is not the user's to replace (another user's file, one in a system
// folder) or whose swap the system would refuse (a sticky folder's file of root's, an
// immutable file) is left as it is, whoever runs it: the pass says so before anything is
// written, takes no lock beside it, and the window opens.
TEST_F(SelfUpdateEndToEnd, ALauncherTheSystemOwnsOrWouldNotLetGoIsLeftAsItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: other users' files, /opt, chattr";
    startServer();
    publishNewBuild();
    ASSERT_EQ(::chown(work_.c_str(), 65534, 65534), 0);
    fs::permissions(root_.path(), fs::perms(0755));
    char optTemplate[] = "/opt/kestrune-test-XXXXXX";
    ASSERT_NE(::mkdtemp(optTemplate), nullptr) << "cannot make a folder in /opt";
    const fs::path opt(optTemplate);
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{opt};
    fs::permissions(opt, fs::perms(0755));
    const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

    struct Case {
        const char* name;
        fs::path launcher;
        unsigned owner;
        unsigned folderMode;
        const char* attribute;  // chattr, "" for none
        bool byNobody;
    };
    const Case cases[] = {
        {"another user's launcher, run by root", root_ / "theirs" / "Tallowen", 65534, 0755, "", false},
        {"root's launcher in /opt, run by root", opt / "Tallowen", 0, 0755, "", false},
        {"root's launcher in a sticky folder anyone may write, run by nobody", root_ / "sticky" / "Tallowen", 0, 01777,
         "", true},
        {"an immutable launcher, run by root", root_ / "immutable" / "Tallowen", 0, 0755, "i", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = c.launcher.parent_path();
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(c.folderMode));
        writeFile(c.launcher, oldBytes_);
        fs::permissions(c.launcher, fs::perms(0755));
        ASSERT_EQ(::chown(c.launcher.c_str(), c.owner, c.owner), 0);
        if (*c.attribute != '\0' &&
            runProcess({"/usr/bin/chattr", std::string("+") + c.attribute, c.launcher.string()}).exitCode != 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": chattr is refused on this file system\n";
            continue;
        }
        const std::size_t asked = server_.requests().size();
        // Folders of the row's own: what root makes there nobody could write.
        const fs::path user = root_ / ("user of " + folder.filename().string());
        for (const auto& dir : {user, user / "config", user / "cache"}) {
            fs::create_directories(dir);
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }

        const ProcessResult run = runLauncherAt(
            c.launcher, {}, c.byNobody ? asNobody : std::vector<std::string>{},
            {{"XDG_CONFIG_HOME", (user / "config").string()}, {"XDG_CACHE_HOME", (user / "cache").string()}});

        if (*c.attribute != '\0')
            (void)runProcess({"/usr/bin/chattr", std::string("-") + c.attribute, c.launcher.string()});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_NE(run.err.find("window opened"), std::string::npos) << run.err;
        ASSERT_FALSE(parseLogOutput(run.out).empty()) << run.out;
        EXPECT_EQ(parseLogOutput(run.out).back(),
                  (LogEntry{"info", "Launcher is installed by the system; skipping self-update"}));
        EXPECT_TRUE(readFile(c.launcher) == oldBytes_) << "the launcher was replaced";
        EXPECT_EQ(folderEntries(folder), std::set<std::string>{"Tallowen"}) << "no lock, no .new, no .old";
        const auto requests = server_.requests();
        EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(asked), requests.end()),
                  std::vector<std::string>{"/Tallowen.sha256"})
            << "nothing fetched to swap in";
    }
}

}  // namespace
