// The self-update pass in this process, against real loopback servers and real files.
// The executable it replaces is a file in a temporary folder, and the steps that would
// replace or end the test runner itself are taken over where a test says so.

#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "app/self_update.hpp"
#include "core/minisign.hpp"
#include "core/sha256.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::set<std::string> folderEntries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::string upperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Answers each request with whatever the test wrote for its path, byte for byte.
class ScriptedServer {
public:
    using Answer = std::function<void(int socket)>;

    ScriptedServer()
        : server_([this](int socket) {
              char buffer[8192];
              const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
              if (got <= 0) return;
              const std::string request(buffer, static_cast<std::size_t>(got));
              const auto start = request.find(' ') + 1;
              const std::string path = request.substr(start, request.find(' ', start) - start);
              Answer answer;
              {
                  const std::lock_guard lock(mutex_);
                  requests_.push_back(path);
                  if (const auto it = answers_.find(path); it != answers_.end()) answer = it->second;
              }
              if (answer) {
                  answer(socket);
              } else {
                  send(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
              }
          }) {}

    static void send(int socket, const std::string& text) {
        (void)!::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    }
    static void waitForHangUp(int socket) {
        char buffer[4096];
        while (::recv(socket, buffer, sizeof buffer, 0) > 0) {
        }
    }
    static Answer ok(std::string body) {
        return [body](int socket) {
            send(socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
        };
    }
    static Answer status(int code, const std::string& reason) {
        return [=](int socket) {
            send(socket, "HTTP/1.1 " + std::to_string(code) + " " + reason +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        };
    }

    void answer(const std::string& path, Answer answer) {
        const std::lock_guard lock(mutex_);
        answers_[path] = std::move(answer);
    }
    std::vector<std::string> requests() {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string url(const std::string& path) const { return server_.url(path); }

private:
    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
    RawServer server_;  // last: its threads use the members above
};

class SelfUpdatePass : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(target_, oldBytes_);
        fs::permissions(target_, fs::perms(0755));
        system_.settings = &settings_;
        system_.replacement.targetPath = [this] { return kestrune::Result<std::string>(target_.string()); };
        // This process must never be replaced or ended by a test.
        system_.replaceProcess = [](const std::string&, const std::vector<std::string>&) {
            return kestrune::Status(kestrune::Error("exec refused in this test"));
        };
        system_.exit = [this](int code) { exitCodes_.push_back(code); };
        // The program this process runs is the file at the target's path, unless a test says otherwise.
        system_.imageChecksum = [this] { return kestrune::sha256Sum(target_.string()); };
    }
    void TearDown() override { releaseStandIns(records_); }

    void publish(const std::string& bytes) {
        server_.answer("/Tallowen", ScriptedServer::ok(bytes));
        server_.answer("/Tallowen.sha256", ScriptedServer::ok(kestrune::sha256Hex(bytes) + "  Tallowen\n"));
    }

    kestrune::Status runPass(const std::vector<std::string>& arguments = {"Tallowen"}) {
        return kestrune::doUpdate(log_.logger(), executableURL(), arguments, limits_, system_);
    }
    std::string executableURL() const { return server_.url("/Tallowen"); }

    TempDir dir_;
    fs::path folder_ = dir_ / "install";
    fs::path target_ = folder_ / "Tallowen";
    fs::path records_ = dir_ / "records";
    std::string oldBytes_ = "#!/bin/sh\n# old build\n";
    ScriptedServer server_;
    CapturedLog log_;
    kestrune::SettingsStore settings_;
    kestrune::SelfUpdateLimits limits_{
        .checksumTimeout = 2s, .downloadIdleTimeout = 1s, .downloadStallBytes = 64, .downloadStallWindow = 2s};
    kestrune::SelfUpdateSystem system_ = kestrune::SelfUpdateSystem::system();
    std::vector<int> exitCodes_;
};

TEST_F(SelfUpdatePass, ReadsTheFirstFieldOfTheChecksumFile) {
    const std::string local = kestrune::sha256Hex(oldBytes_);
    const std::string other = kestrune::sha256Hex("another build");
    struct Case {
        const char* name;
        std::string body;
        bool available;
        std::string published;
        std::string logged = {};  // as the log line shows it; empty: whole
    };
    const Case cases[] = {
        {"checksum tool line", local + "  Tallowen\n", false, local},
        {"binary-mode line", local + " *Tallowen\n", false, local},
        {"digest alone", local, false, local},
        {"leading white space", " \t\r\n" + local + "\n", false, local},
        {"no-break space as separator", local + "\u00a0Tallowen", false, local},
        {"upper case", upperCase(local) + "  Tallowen\n", false, upperCase(local)},
        {"another digest", other + "  Tallowen\n", true, other},
        {"digest with a prefix", "sha256:" + local, true, "sha256:" + local},
        {"shorter text", local.substr(0, 63), true, local.substr(0, 63)},
        {"a field longer than a log line should carry", std::string(5000, 'f'), true, std::string(5000, 'f'),
         std::string(4096, 'f') + "... (904 of 5000 bytes not logged)"},
        {"a file of just the most bytes taken", std::string(kestrune::kChecksumBodyLimit, 'f'), true,
         std::string(kestrune::kChecksumBodyLimit, 'f'),
         std::string(4096, 'f') + "... (61440 of 65536 bytes not logged)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.answer("/Tallowen.sha256", ScriptedServer::ok(c.body));
        CapturedLog log;

        const auto check = kestrune::isAppUpdateAvailable(log.logger(), executableURL(), limits_, system_);

        EXPECT_EQ(check.available, c.available);
        EXPECT_EQ(check.publishedChecksum, c.published);
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{"Local SHA256: " + local,
                                            "Remote SHA256: " + (c.logged.empty() ? c.published : c.logged)}));
    }
}

TEST_F(SelfUpdatePass, FailedChecksIsNoUpdate) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string reasonStart;
    };
    const Case cases[] = {
        {"not found", [&] { server_.answer("/Tallowen.sha256", ScriptedServer::status(404, "Not Found")); },
         "404 Not Found"},
        {"server error", [&] { server_.answer("/Tallowen.sha256", ScriptedServer::status(500, "Oops")); }, "500 Oops"},
        {"empty file", [&] { server_.answer("/Tallowen.sha256", ScriptedServer::ok("")); },
         "the checksum file holds no checksum"},
        {"white space only", [&] { server_.answer("/Tallowen.sha256", ScriptedServer::ok(" \r\n\t ")); },
         "the checksum file holds no checksum"},
        {"cut short",
         [&] {
             server_.answer("/Tallowen.sha256", [](int socket) {
                 ScriptedServer::send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\nabc");
             });
         },
         "transfer closed with 77 bytes remaining to read"},
        {"never answers",
         [&] { server_.answer("/Tallowen.sha256", [](int socket) { ScriptedServer::waitForHangUp(socket); }); },
         "Get \"" + server_.url("/Tallowen.sha256") + "\": "},
        // A checksum file is one line; a longer answer is not read whole.
        {"longer than a checksum file may be",
         [&] {
             server_.answer("/Tallowen.sha256", ScriptedServer::ok(std::string(kestrune::kChecksumBodyLimit + 1, 'f')));
         },
         "the checksum file is longer than 65536 bytes"},
        {"an endless answer of no declared length",
         [&] {
             server_.answer("/Tallowen.sha256", [](int socket) {
                 ScriptedServer::send(socket, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
                 const std::string chunk(16 * 1024, 'f');
                 // Until the client hangs up (or far past anything it should take).
                 for (int sent = 0; sent < 64 * 1024 && ::send(socket, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
                      ++sent) {
                 }
             });
         },
         "the checksum file is longer than 65536 bytes"},
        {"own file unreadable",
         [&] {
             publish("new build");
             fs::remove(target_);
         },
         "open " + target_.string() + ": no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        CapturedLog log;
        const auto start = std::chrono::steady_clock::now();

        const auto check = kestrune::isAppUpdateAvailable(log.logger(), executableURL(), limits_, system_);

        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        EXPECT_FALSE(check.available);
        EXPECT_EQ(check.publishedChecksum, "");
        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, "error");
        EXPECT_TRUE(entries[0].message.starts_with("Error checking for app update: " + c.reasonStart))
            << entries[0].message;
    }
}

TEST_F(SelfUpdatePass, DevSettingSendsNoRequest) {
    publish("new build");
    settings_.set("dev", true);

    const kestrune::Status passed = runPass();

    EXPECT_TRUE(passed);
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"Skipping update check in dev mode"});
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SelfUpdatePass, ALauncherInAFolderNotOursIsNotReplacedAndTheStartGoesOn) {
    publish("new build");
    std::vector<std::string> asked;
    system_.isReplaceable = [&](const std::string& executable) {
        asked.push_back(executable);
        return false;
    };

    const kestrune::Status passed = runPass();

    EXPECT_TRUE(passed) << passed.error().message();
    EXPECT_EQ(asked, std::vector<std::string>{target_.string()});
    const std::string url = executableURL();
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{
                                   "Checking for updates at " + url,
                                   "Local SHA256: " + kestrune::sha256Hex(oldBytes_),
                                   "Remote SHA256: " + kestrune::sha256Hex("new build"),
                                   "Launcher is installed by the system; skipping self-update",
                               }));
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/Tallowen.sha256"}) << "the executable is not fetched";
    EXPECT_EQ(readFile(target_), oldBytes_);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
    EXPECT_TRUE(exitCodes_.empty());
}

// Answers isReplaceableLauncher(target) as the user nobody, in a child process.
bool replaceableAsNobody(const fs::path& target) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(kestrune::isReplaceableLauncher(target.string()) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "could not become nobody";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sets a file attribute with chattr for one scope; false where the file system refuses it.
class ScopedAttribute {
public:
    ScopedAttribute(fs::path path, std::string attribute) : path_(std::move(path)), attribute_(std::move(attribute)) {
        set_ = runProcess({"/usr/bin/chattr", "+" + attribute_, path_.string()}).exitCode == 0;
    }
    ~ScopedAttribute() {
        if (set_) (void)runProcess({"/usr/bin/chattr", "-" + attribute_, path_.string()});
    }
    ScopedAttribute(const ScopedAttribute&) = delete;
    ScopedAttribute& operator=(const ScopedAttribute&) = delete;
    bool set() const { return set_; }

private:
    fs::path path_;
    std::string attribute_;
    bool set_ = false;
};

TEST(ReplaceableLauncher, TheSystemsLaunchersAndRefusedSwapsAreFoundBeforeAnythingIsWritten) {
    // Run as root the pass replaced the package's /usr/bin/Tallowen; in a sticky folder
    // with root's file, or with an immutable file, it wrote a ".new" and failed at every
    // start. All of these are told before anything is written.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: other users' files, /opt, chattr";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    char optTemplate[] = "/opt/kestrune-test-XXXXXX";
    ASSERT_NE(::mkdtemp(optTemplate), nullptr) << "cannot make a folder in /opt";
    const fs::path opt(optTemplate);
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{opt};

    const auto launcherIn = [](const fs::path& folder, unsigned owner, unsigned folderMode = 0755) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(folderMode));
        const fs::path target = folder / "Tallowen";
        writeFile(target, "#!/bin/sh\n");
        fs::permissions(target, fs::perms(0755));
        EXPECT_EQ(::chown(target.c_str(), owner, owner), 0);
        return target;
    };
    struct Case {
        const char* name;
        std::function<fs::path()> arrange;  // the launcher's path
        bool asNobody;
        bool replaceable;
    };
    const Case cases[] = {
        {"root's own file in its own folder", [&] { return launcherIn(dir / "own", 0); }, false, true},
        {"nobody's own file in a folder of nobody's",
         [&] {
             fs::create_directories(dir / "nobody");
             EXPECT_EQ(::chown((dir / "nobody").c_str(), 65534, 65534), 0);
             return launcherIn(dir / "nobody", 65534);
         },
         true, true},
        {"another user's file, run by root", [&] { return launcherIn(dir / "theirs", 65534); }, false, false},
        {"root's file in /opt, run by root", [&] { return launcherIn(opt / "bin", 0); }, false, false},
        {"a link to a file in /opt",
         [&] {
             const fs::path target = launcherIn(opt / "linked", 0);
             fs::create_directories(dir / "link");
             fs::create_symlink(target, dir / "link" / "Tallowen");
             return dir / "link" / "Tallowen";
         },
         false, false},
        {"root's file in a sticky folder anyone may write, run by nobody",
         [&] { return launcherIn(dir / "sticky", 0, 01777); }, true, false},
        {"nobody's file in that sticky folder, with root's \".new\" beside it",
         [&] {
             const fs::path target = launcherIn(dir / "sticky-new", 65534, 01777);
             writeFile(dir / "sticky-new" / ".Tallowen.new", "planted");
             return target;
         },
         true, false},
        {"nobody's file in that sticky folder, nothing of root's beside it",
         [&] { return launcherIn(dir / "sticky-alone", 65534, 01777); }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = c.arrange();
        EXPECT_EQ(c.asNobody ? replaceableAsNobody(target) : kestrune::isReplaceableLauncher(target.string()),
                  c.replaceable);
    }

    // Attributes that refuse the rename to root too, where the file system keeps them.
    struct Attribute {
        const char* name;
        const char* folder;
        const char* attribute;
        bool onTheFolder;
    };
    const Attribute attributes[] = {
        {"an immutable file", "immutable", "i", false},
        {"an append-only file", "append-only", "a", false},
        {"an immutable folder", "frozen", "i", true},
        {"an append-only folder", "append-only-folder", "a", true},
    };
    for (const auto& a : attributes) {
        SCOPED_TRACE(a.name);
        const fs::path target = launcherIn(dir / a.folder, 0);
        const ScopedAttribute attribute(a.onTheFolder ? target.parent_path() : target, a.attribute);
        if (!attribute.set()) {
            std::cout << "[ SKIPPED  ] " << a.name << ": chattr +" << a.attribute
                      << " is refused on this file system\n";
            continue;
        }
        EXPECT_TRUE(kestrune::platform::isUsersOwnFile(target.string()));
        EXPECT_FALSE(kestrune::isReplaceableLauncher(target.string()));
    }
}

TEST(FolderWritable, OursIsAndAMissingOneIsNot) {
    TempDir dir;
    EXPECT_TRUE(kestrune::platform::canWriteFolder(dir.str()));
    EXPECT_FALSE(kestrune::platform::canWriteFolder((dir / "missing").string()));
    // Another user's folder: only where the test does not run as root, which may write anywhere.
    if (::geteuid() != 0) {
        fs::create_directories(dir / "locked");
        fs::permissions(dir / "locked", fs::perms(0555));
        EXPECT_FALSE(kestrune::platform::canWriteFolder((dir / "locked").string()));
        fs::permissions(dir / "locked", fs::perms(0755));
    }
}

TEST_F(SelfUpdatePass, DownloadThatFailsLeavesTheFolderAlone) {
    const std::string newBytes = "#!/bin/sh\n# new build\n";
    struct Case {
        const char* name;
        ScriptedServer::Answer answer;
        std::string failure;  // empty: the pass lets the start go on
    };
    const Case cases[] = {
        {"not published", ScriptedServer::status(404, "Not Found"), ""},
        {"cut short",
         [&](int socket) {
             ScriptedServer::send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + newBytes.substr(0, 10));
         },
         "reading the update: transfer closed with 90 bytes remaining to read"},
        {"stalls in the body",
         [&](int socket) {
             ScriptedServer::send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + newBytes.substr(0, 10));
             ScriptedServer::waitForHangUp(socket);
         },
         "reading the update: nothing received for 1000 ms"},
        {"drips a byte every half second",
         [&](int socket) {
             ScriptedServer::send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
             for (int i = 0; i < 10 && ::send(socket, "#", 1, MSG_NOSIGNAL) == 1; ++i) {
                 std::this_thread::sleep_for(500ms);
             }
         },
         "reading the update: transfer stalled: fewer than 64 bytes in 2 s"},
        // Whole head lines now and then keep the silence limit from striking: the stall
        // limit, which counts body bytes only, ends it.
        {"drips its head",
         [&](int socket) {
             ScriptedServer::send(socket, "HTTP/1.1 200 OK\r\n");
             for (int i = 0; i < 20 && ::send(socket, "X-Drip: a\r\n", 11, MSG_NOSIGNAL) == 11; ++i) {
                 std::this_thread::sleep_for(300ms);
             }
         },
         "Get \"" + server_.url("/Tallowen") + "\": transfer stalled: fewer than 64 bytes in 2 s"},
        {"never answers", [](int socket) { ScriptedServer::waitForHangUp(socket); },
         "Get \"" + server_.url("/Tallowen") + "\": nothing received for 1000 ms"},
        // Refused at the head, before anything is taken in (it used to end the process
        // with an uncaught allocation failure).
        {"declares 9 GB",
         [&](int socket) {
             ScriptedServer::send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 9000000000\r\n\r\n" + newBytes);
         },
         "reading the update: the published executable is larger than 536870912 bytes"},
        {"another build than published", ScriptedServer::ok("#!/bin/sh\n# tampered\n"),
         "Updated file has wrong checksum. Expected: " + kestrune::sha256Hex(newBytes) +
             ", got: " + kestrune::sha256Hex("#!/bin/sh\n# tampered\n")},
    };
    server_.answer("/Tallowen.sha256", ScriptedServer::ok(kestrune::sha256Hex(newBytes) + "  Tallowen\n"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.answer("/Tallowen", c.answer);
        CapturedLog log;

        const kestrune::Status passed =
            kestrune::doUpdate(log.logger(), executableURL(), {"Tallowen"}, limits_, system_);

        if (c.failure.empty()) {
            EXPECT_TRUE(passed);
            EXPECT_EQ(log.messages().back(), "No update available");
        } else {
            ASSERT_FALSE(passed);
            EXPECT_EQ(passed.error().message(), c.failure);
        }
        EXPECT_EQ(readFile(target_), oldBytes_);
        EXPECT_EQ(folderEntries(folder_), std::set<std::string>{"Tallowen"});
        EXPECT_TRUE(exitCodes_.empty());
    }
}

TEST_F(SelfUpdatePass, ALineTooSlowForTheLauncherEndsTheDownload) {
    // 100 bytes a second would bring a 5.5 MB launcher in 15 hours, all before the window
    // opens. The launcher's own rate, over a window shortened to 1 s, gives it up at once.
    const std::string newBytes(100'000, '#');
    server_.answer("/Tallowen.sha256", ScriptedServer::ok(kestrune::sha256Hex(newBytes) + "  Tallowen\n"));
    // The answer may still run after the pass gave up: it owns what it sends.
    server_.answer("/Tallowen", [](int socket) {
        ScriptedServer::send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        for (int i = 0; i < 80 && ::send(socket, "##########", 10, MSG_NOSIGNAL) == 10; ++i) {
            std::this_thread::sleep_for(100ms);
        }
    });
    limits_.downloadStallWindow = 1s;
    limits_.downloadStallBytes = kestrune::kDownloadStallBytes * 1000 / kestrune::kDownloadStallWindow.count();
    const auto start = std::chrono::steady_clock::now();

    const kestrune::Status passed = runPass();

    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().message(), "reading the update: transfer stalled: fewer than " +
                                            std::to_string(limits_.downloadStallBytes) + " bytes in 1 s");
    EXPECT_EQ(readFile(target_), oldBytes_);
}

TEST_F(SelfUpdatePass, AnotherLaunchersUpdateMakesAnOldProgramRestartIntoTheFile) {
    // The file at our path is the published one, but this process still runs the build
    // it was started from: another launcher replaced the file while this one waited.
    publish(oldBytes_);
    system_.imageChecksum = [] { return kestrune::Result<std::string>(kestrune::sha256Hex("the build we run")); };

    const kestrune::Status passed = runPass({"Tallowen", "argument"});

    ASSERT_TRUE(passed) << passed.error().message();
    EXPECT_EQ(exitCodes_, std::vector<int>{0});
    const auto messages = log_.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()),
              (std::vector<std::string>{"Another launcher has updated this one - restarting...", target_.string(),
                                        "Failed to restart: exec refused in this test, attempting regular fork"}));
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/Tallowen.sha256"}) << "nothing downloaded";
    EXPECT_EQ(readFile(target_), oldBytes_);
}

TEST_F(SelfUpdatePass, FailedRollBackIsLoggedWithItsOwnReason) {
    publish("new build");
    const std::string newPath = (folder_ / ".Tallowen.new").string();
    const std::string oldPath = (folder_ / ".Tallowen.old").string();
    system_.replacement.replacesInOneStep = false;  // a roll-back exists only for two renames (Windows)
    system_.replacement.rename = [next = system_.replacement.rename, newPath, oldPath](const std::string& from,
                                                                                       const std::string& to) {
        if (from == newPath) return kestrune::Status(kestrune::Error("swap refused"));
        if (from == oldPath) return kestrune::Status(kestrune::Error("roll-back refused"));
        return next(from, to);
    };

    const kestrune::Status passed = runPass();

    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().message(), "swap refused");
    const auto entries = log_.entries();
    EXPECT_EQ(entries.back(), (LogEntry{"error", "Failed to rollback from bad update: roll-back refused"}));
    EXPECT_TRUE(exitCodes_.empty());
}

TEST_F(SelfUpdatePass, ExecutablePathLostBeforeTheDownloadIsAFailure) {
    publish("new build");
    int calls = 0;
    system_.replacement.targetPath = [this, &calls]() -> kestrune::Result<std::string> {
        if (++calls == 1) return target_.string();
        return kestrune::Error("readlink /proc/self/exe: no such file or directory");
    };

    const kestrune::Status passed = runPass();

    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().message(), "readlink /proc/self/exe: no such file or directory");
    EXPECT_EQ(log_.entries().back(),
              (LogEntry{"error", "Failed to get executable path: readlink /proc/self/exe: no such file or directory"}));
    EXPECT_EQ(readFile(target_), oldBytes_);
}

TEST_F(SelfUpdatePass, RestartFallsBackToANewProcessWithTheSameArguments) {
    // The published build is a stand-in that records how it was started.
    const fs::path standIn = dir_ / "stand-in";
    writeStandIn(standIn, records_);
    publish(readFile(standIn));
    const std::vector<std::string> arguments{"/somewhere/Tallowen", "first", "second argument"};

    const kestrune::Status passed = runPass(arguments);

    ASSERT_TRUE(passed) << passed.error().message();
    const auto records = waitForRecords(records_, 1);
    ASSERT_EQ(records.size(), 1u);
    const StartRecord& record = records.begin()->second;
    EXPECT_EQ(record.at("arg"), (std::vector<std::string>{"first", "second argument"}));
    EXPECT_EQ(record.at("cwd"), std::vector<std::string>{fs::current_path().string()});
    EXPECT_EQ(record.at("stdin"), std::vector<std::string>{"/dev/null"});
    EXPECT_EQ(record.at("stdout"), std::vector<std::string>{fs::read_symlink("/proc/self/fd/1").string()});
    EXPECT_EQ(exitCodes_, std::vector<int>{0});
    const auto messages = log_.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()),
              (std::vector<std::string>{"Update applied successfully - restarting...", target_.string(),
                                        "Failed to restart: exec refused in this test, attempting regular fork"}));
}

TEST_F(SelfUpdatePass, RestartThatCannotStartTheNewBuildIsAFailure) {
    // A new build whose interpreter does not exist: neither replacing this process nor
    // starting a new one can run it, and both attempts are the real ones.
    const std::string broken = "#!/nonexistent/interpreter\n";
    publish(broken);
    system_.replaceProcess = [](const std::string& program, const std::vector<std::string>& args) {
        return kestrune::platform::replaceProcess(program, args);
    };

    const kestrune::Status passed = runPass({"Tallowen", "argument"});

    ASSERT_FALSE(passed);
    const std::string path = target_.string();
    EXPECT_EQ(passed.error().message(), "fork/exec " + path + ": no such file or directory");
    const auto messages = log_.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()),
              (std::vector<std::string>{
                  "Failed to restart: exec " + path + ": no such file or directory, attempting regular fork",
                  "Failed to fork: fork/exec " + path + ": no such file or directory"}));
    EXPECT_EQ(readFile(target_), broken) << "the new build is already in place";
    EXPECT_TRUE(exitCodes_.empty());
}

}  // namespace

TEST_F(SelfUpdatePass, ABuildWithReleaseKeysTakesOnlyASignedLauncher) {
    const auto key = kestrune::minisign::SecretKey::generate();
    const auto stranger = kestrune::minisign::SecretKey::generate();
    system_.releaseKeys = {key.publicKey()};
    const std::string newBytes = "#!/bin/sh\n# new build\n";
    const auto signatureOf = [](const std::string& bytes, const kestrune::minisign::SecretKey& by) {
        return kestrune::minisign::sign(std::as_bytes(std::span(bytes.data(), bytes.size())), by,
                                        kestrune::minisign::trustedComment(1767225600, "Tallowen"), "test");
    };
    struct Case {
        const char* what;
        std::optional<std::string> signature;  // nothing: none published
        std::string error;                     // "" when the launcher is replaced
    };
    const std::vector<Case> cases = {
        {"no signature", std::nullopt, "checking the published launcher: signature Tallowen.minisig: status 404"},
        {"another key's", signatureOf(newBytes, stranger),
         "checking the published launcher: signature Tallowen.minisig: signed by key " +
             kestrune::minisign::keyIdText(stranger.id()) + ", not by a key this launcher trusts (" +
             kestrune::minisign::keyIdText(key.id()) + ")"},
        {"the signature of other bytes", signatureOf(oldBytes_, key),
         "checking the published launcher: signature Tallowen.minisig: the signature does not match the file"},
        {"signed", signatureOf(newBytes, key), ""},
    };
    for (const auto& [what, signature, error] : cases) {
        SCOPED_TRACE(what);
        publish(newBytes);
        if (signature) {
            server_.answer("/Tallowen.minisig", ScriptedServer::ok(*signature));
        }
        const kestrune::Status passed = runPass();
        if (!error.empty()) {
            ASSERT_FALSE(passed);
            EXPECT_EQ(passed.error().message(), error);
            EXPECT_EQ(readFile(target_), oldBytes_) << "nothing swapped";
            EXPECT_EQ(folderEntries(folder_), std::set<std::string>{"Tallowen"}) << "no new file written";
            EXPECT_TRUE(exitCodes_.empty());
            continue;
        }
        ASSERT_TRUE(passed) << passed.error().message();
        EXPECT_EQ(readFile(target_), newBytes);
        const auto messages = log_.messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(),
                            "Published launcher signed by key " + kestrune::minisign::keyIdText(key.id())),
                  messages.end());
        EXPECT_EQ(exitCodes_, std::vector<int>{0});
    }
}
