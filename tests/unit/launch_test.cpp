// Starting the client and opening its folder: a stand-in client in a temporary client
// folder and a stand-in file manager on a test search path, started for real.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "app/app.hpp"
#include "core/settings.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in.hpp"
#include "support/support.hpp"
#include "unit/client_harness.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using client_tests::ScopedWorkingFolder;

namespace {

class ClientLaunch : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(config_); }
    void TearDown() override { releaseStandIns(records_); }

    void installClient() { writeStandIn(clientFolder() / "Kestrune.exe", records_); }
    fs::path clientFolder() const { return config_ / "Tallowen"; }

    // The pid that "Client launched, PID: %d" names, if the log holds exactly that line.
    std::optional<pid_t> launchedPid(const std::vector<LogEntry>& entries) const {
        const std::string prefix = "Client launched, PID: ";
        if (entries.size() != 1 || entries[0].level != "info" || !entries[0].message.starts_with(prefix)) return {};
        return std::stoi(entries[0].message.substr(prefix.size()));
    }

    TempDir dir_;
    fs::path config_ = dir_ / "config";
    fs::path records_ = dir_ / "records";
    ScopedEnv configHome_{"XDG_CONFIG_HOME", config_.string()};
    ScopedEnv mark_{"KESTRUNE_TEST_MARK", "passed through"};
};

TEST_F(ClientLaunch, EveryPlayEntryStartsTheClientDetachedInItsFolder) {
    installClient();
    const std::pair<const char*, std::function<void(kestrune::App&)>> entries[] = {
        {"PlayDirect", [](kestrune::App& app) { app.PlayDirect(); }},
        {"Play(true)", [](kestrune::App& app) { app.Play(true); }},
        {"Play(false)", [](kestrune::App& app) { app.Play(false); }},
    };
    for (const auto& [name, play] : entries) {
        SCOPED_TRACE(name);
        fs::remove_all(records_);
        fs::create_directories(records_);
        CapturedLog log;
        kestrune::App app(log.logger(), "http://127.0.0.1:9/", "Tallowen");

        play(app);

        const auto pid = launchedPid(log.entries());
        ASSERT_TRUE(pid) << testing::PrintToString(log.entries());
        // Nothing of ours is left to wait for: not the client, not a zombie in between.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        // The call came back while the client still runs.
        EXPECT_EQ(::kill(*pid, 0), 0);

        const auto records = waitForRecords(records_, 1);
        ASSERT_EQ(records.count(*pid), 1u) << "the logged PID is the client's";
        const StartRecord& record = records.at(*pid);
        EXPECT_EQ(record.at("cwd"), std::vector<std::string>{fs::canonical(clientFolder()).string()});
        EXPECT_EQ(record.at("argc"), std::vector<std::string>{"0"});
        EXPECT_EQ(record.at("stdin"), std::vector<std::string>{"/dev/null"});
        EXPECT_EQ(record.at("stdout"), std::vector<std::string>{"/dev/null"});
        EXPECT_EQ(record.at("stderr"), std::vector<std::string>{"/dev/null"});
        EXPECT_NE(record.at("ppid"), std::vector<std::string>{std::to_string(::getpid())});
        EXPECT_EQ(record.at("mark"), std::vector<std::string>{"passed through"}) << "environment unchanged";
        releaseStandIns(records_);
    }
}

TEST_F(ClientLaunch, TwoLaunchesStartTwoClients) {
    installClient();
    CapturedLog log;
    kestrune::App app(log.logger(), "http://127.0.0.1:9/", "Tallowen");

    app.PlayDirect();
    app.PlayDirect();

    const auto records = waitForRecords(records_, 2);
    EXPECT_EQ(records.size(), 2u);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        const pid_t pid = std::stoi(entry.message.substr(entry.message.rfind(' ') + 1));
        EXPECT_EQ(records.count(pid), 1u) << entry;
    }
}

TEST_F(ClientLaunch, ClientThatIsMissingOrCannotStartIsOnlyLogged) {
    const fs::path program = clientFolder() / "Kestrune.exe";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected;
    };
    const Case cases[] = {
        {"no client installed", [] {}, "error: Executable not found: " + program.string()},
        {"client folder missing", [&] { fs::remove_all(clientFolder()); },
         "error: Executable not found: " + program.string()},
        {"not executable",
         [&] {
             writeFile(program, "#!/bin/sh\n");
             fs::permissions(program, fs::perms(0644));
         },
         "error: Failed to launch: fork/exec " + program.string() + ": permission denied"},
        {"a folder in its place", [&] { fs::create_directories(program); },
         "error: Failed to launch: fork/exec " + program.string() + ": permission denied"},
        // Opened without waiting for the check of its first bytes: a FIFO held the call.
        {"a FIFO in its place", [&] { ASSERT_EQ(::mkfifo(program.c_str(), 0755), 0); },
         "error: Failed to launch: fork/exec " + program.string() + ": permission denied"},
        {"interpreter missing",
         [&] {
             writeFile(program, "#!/nonexistent/interpreter\n");
             fs::permissions(program, fs::perms(0755));
         },
         "error: Failed to launch: fork/exec " + program.string() + ": no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(clientFolder());
        fs::create_directories(clientFolder());
        c.arrange();
        CapturedLog log;
        kestrune::App app(log.logger(), "http://127.0.0.1:9/", "Tallowen");

        app.PlayDirect();

        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(testing::PrintToString(log.entries()[0]), c.expected);
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    }
}

TEST_F(ClientLaunch, UnknownClientFolderLooksInTheWorkingFolder) {
    // Without any user folder the client folder is empty text: the launch looks for
    // "Kestrune.exe" where the launcher runs, and the file manager gets an empty argument.
    ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv noHome("HOME", std::nullopt);
    const fs::path bin = dir_ / "bin";
    writeStandIn(bin / "xdg-open", records_);
    ScopedEnv path("PATH", bin.string());
    CapturedLog log;
    kestrune::App app(log.logger(), "http://127.0.0.1:9/", "Tallowen");

    app.PlayDirect();
    app.OpenClientLocation();

    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_TRUE(messages[0].starts_with("Error getting config directory: "));
    EXPECT_EQ(messages[1], messages[0]);
    EXPECT_EQ(messages[2], "Executable not found: Kestrune.exe");
    EXPECT_EQ(messages[3], messages[0]);
    const auto records = waitForRecords(records_, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.begin()->second.at("arg"), std::vector<std::string>{""});
}

TEST_F(ClientLaunch, FileManagerGetsTheFolderAsOneArgument) {
    ScopedEnv configHome("XDG_CONFIG_HOME", (dir_ / "user config").string());
    const fs::path bin = dir_ / "bin";
    writeStandIn(bin / "xdg-open", records_);
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    CapturedLog log;
    kestrune::App app(log.logger(), "http://127.0.0.1:9/", "My Launcher");

    testing::internal::CaptureStdout();
    app.OpenClientLocation();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "Opening client location\n");
    const auto records = waitForRecords(records_, 1);
    ASSERT_EQ(records.size(), 1u);
    const StartRecord& record = records.begin()->second;
    EXPECT_EQ(record.at("argc"), std::vector<std::string>{"1"});
    EXPECT_EQ(record.at("arg"), std::vector<std::string>{(dir_ / "user config" / "My Launcher").string()});
    EXPECT_EQ(record.at("stdout"), std::vector<std::string>{"/dev/null"});
    EXPECT_TRUE(log.entries().empty()) << "nothing of this reaches the log";
    EXPECT_FALSE(fs::exists(dir_ / "user config")) << "the folder is not created";
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(ClientLaunch, MissingFileManagerIsIgnored) {
    ScopedEnv path("PATH", (dir_ / "empty").string());
    CapturedLog log;
    kestrune::App app(log.logger(), "http://127.0.0.1:9/", "Tallowen");

    testing::internal::CaptureStdout();
    app.OpenClientLocation();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Opening client location\n");
    EXPECT_TRUE(log.entries().empty());
}

// ---- a Windows client, through wine ---------------------------------------------------

class WindowsClientLaunch : public ClientLaunch {
protected:
    void SetUp() override {
        ClientLaunch::SetUp();
        fs::create_directories(clientFolder());
        // What the client archive holds on Linux: the Windows program, which the system
        // cannot start itself.
        writeFile(clientFolder() / "Kestrune.exe", std::string("MZ\x90\0\3\0\0\0", 8) + "PE program");
    }

    fs::path program() const { return clientFolder() / "Kestrune.exe"; }
    fs::path bin() const { return dir_ / "bin"; }

    TempDir data_;
    ScopedEnv dataHome_{"XDG_DATA_HOME", data_.str()};
    ScopedEnv prefix_{"WINEPREFIX", std::nullopt};
    ScopedEnv debug_{"WINEDEBUG", std::nullopt};
    ScopedEnv overrides_{"WINEDLLOVERRIDES", std::nullopt};
};

TEST_F(WindowsClientLaunch, StartsThroughWineInTheClientFolderWithTheLaunchersPrefix) {
    const fs::path ownPrefix = data_ / "Tallowen" / "wine";
    struct Case {
        const char* name;
        std::string setting;  // the `wine` key as the file holds it, "" for none
        std::map<std::string, std::optional<std::string>> environment;
        std::string runner;  // the path the info line names
        std::string prefix;
        std::string debug;
        std::string overrides;
        bool ownPrefixMade;
    };
    const Case cases[] = {
        {"wine on the search path",
         "",
         {},
         (bin() / "wine").string(),
         ownPrefix.string(),
         "-all",
         "winemenubuilder.exe=d",
         true},
        {"the setting names a program on the search path (any letter case of the key)",
         "WINE = 'wine-ge'\n",
         {},
         (bin() / "wine-ge").string(),
         ownPrefix.string(),
         "-all",
         "winemenubuilder.exe=d",
         true},
        {"the setting names a path",
         "wine = '" + (dir_ / "proton dist" / "wine").string() + "'\n",
         {},
         (dir_ / "proton dist" / "wine").string(),
         ownPrefix.string(),
         "-all",
         "winemenubuilder.exe=d",
         true},
        {"the player's own prefix, debug channels and overrides stand",
         "",
         {{"WINEPREFIX", (dir_ / "my prefix").string()}, {"WINEDEBUG", "+loaddll"}, {"WINEDLLOVERRIDES", "d3d11=n"}},
         (bin() / "wine").string(),
         (dir_ / "my prefix").string(),
         "+loaddll",
         "d3d11=n",
         false},
        {"no XDG data folder: the one under the home folder",
         "",
         {{"XDG_DATA_HOME", std::nullopt}, {"HOME", (dir_ / "home").string()}},
         (bin() / "wine").string(),
         (dir_ / "home" / ".local/share/Tallowen/wine").string(),
         "-all",
         "winemenubuilder.exe=d",
         true},
    };
    writeStandIn(bin() / "wine", records_);
    writeStandIn(bin() / "wine-ge", records_);
    writeStandIn(dir_ / "proton dist" / "wine", records_);
    ScopedEnv path("PATH", bin().string() + ":/usr/bin:/bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(records_);
        fs::create_directories(records_);
        fs::remove_all(data_.path() / "Tallowen");
        std::vector<std::unique_ptr<ScopedEnv>> environment;
        for (const auto& [name, value] : c.environment) environment.push_back(std::make_unique<ScopedEnv>(name, value));
        kestrune::SettingsStore settings;
        ASSERT_TRUE(settings.readText(c.setting));
        CapturedLog log;
        kestrune::App app(log.logger(), "http://127.0.0.1:9/", "Tallowen", settings);
        std::vector<std::string> notices;
        app.setUserNotice([&](const std::string& text) { notices.push_back(text); });

        app.PlayDirect();

        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), 2u) << testing::PrintToString(entries);
        EXPECT_EQ(testing::PrintToString(entries[0]),
                  "info: Starting Kestrune.exe with " + c.runner + ", wine prefix " + c.prefix);
        const auto pid = launchedPid({entries[1]});
        ASSERT_TRUE(pid) << testing::PrintToString(entries);
        const auto records = waitForRecords(records_, 1);
        ASSERT_EQ(records.count(*pid), 1u) << "the logged PID is wine's";
        const StartRecord& record = records.at(*pid);
        EXPECT_EQ(record.at("cwd"), std::vector<std::string>{fs::canonical(clientFolder()).string()});
        EXPECT_EQ(record.at("arg"), std::vector<std::string>{program().string()}) << "wine gets the client's path";
        EXPECT_EQ(record.at("stdout"), std::vector<std::string>{"/dev/null"});
        EXPECT_EQ(recordedEnv(record, "WINEPREFIX"), c.prefix);
        EXPECT_EQ(recordedEnv(record, "WINEDEBUG"), c.debug);
        EXPECT_EQ(recordedEnv(record, "WINEDLLOVERRIDES"), c.overrides);
        EXPECT_EQ(record.at("mark"), std::vector<std::string>{"passed through"}) << "the rest of the environment";
        EXPECT_EQ(fs::is_directory(c.prefix), c.ownPrefixMade);
        EXPECT_TRUE(notices.empty());
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        releaseStandIns(records_);
    }
}

TEST_F(WindowsClientLaunch, WithoutWineTheLogAndTheDialogSaySoAndNothingStarts) {
    const std::string expected =
        "Kestrune.exe is a Windows program and wine was not found (install wine, or set wine in config.toml)";
    fs::create_directories(bin());
    // A wine in the working folder, and in a folder below it, is never the one taken.
    writeStandIn(dir_ / "wine", records_);
    writeStandIn(dir_ / "sub" / "wine", records_);
    const ScopedWorkingFolder inside(dir_.path());
    const std::pair<const char*, std::string> cases[] = {
        {"no wine on the search path", bin().string()},
        {"an empty entry (the working folder)", bin().string() + "::"},
        {"the working folder by name", ".:" + bin().string()},
        {"a folder below it", "sub"},
    };
    for (const auto& [name, search] : cases) {
        SCOPED_TRACE(name);
        ScopedEnv path("PATH", search);
        CapturedLog log;
        kestrune::App app(log.logger(), "http://127.0.0.1:9/", "Tallowen");
        std::vector<std::string> notices;
        app.setUserNotice([&](const std::string& text) { notices.push_back(text); });

        app.PlayDirect();

        EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to launch: " + expected});
        EXPECT_EQ(log.entries().at(0).level, "error");
        EXPECT_EQ(notices, std::vector<std::string>{expected});
        EXPECT_FALSE(fs::exists(data_ / "Tallowen")) << "no prefix without wine";
        EXPECT_TRUE(recordedPids(records_).empty()) << "nothing started";
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    }
}

TEST_F(WindowsClientLaunch, AWineSettingOrPrefixThatCannotServeSaysWhyAndNothingStarts) {
    // A relative `wine` ran a program of the working folder, a relative WINEPREFIX made
    // wine end at once while the log said "Client launched", and a setting naming a file
    // that cannot run said "wine was not found".
    writeStandIn(bin() / "wine", records_);
    writeStandIn(dir_ / "wine", records_);
    writeStandIn(dir_ / "tools" / "wine", records_);
    writeFile(dir_ / "plain" / "wine", "#!/bin/sh\n");
    fs::permissions(dir_ / "plain" / "wine", fs::perms(0644));
    fs::create_directories(dir_ / "folder" / "wine");
    const ScopedWorkingFolder inside(dir_.path());
    ScopedEnv path("PATH", bin().string());
    const std::string missing = (dir_ / "missing" / "wine").string();
    const std::string plain = (dir_ / "plain" / "wine").string();
    const std::string folder = (dir_ / "folder" / "wine").string();
    struct Case {
        const char* name;
        std::string setting;
        std::optional<std::string> prefix;  // WINEPREFIX
        std::string reason;
    };
    const Case cases[] = {
        {"a name that is no program on the search path", "wine = 'wine-missing'\n", std::nullopt,
         "The wine set in config.toml (\"wine-missing\") is not a program on the search path"},
        {"a path that does not exist", "wine = '" + missing + "'\n", std::nullopt,
         "The wine set in config.toml cannot be run: stat " + missing + ": no such file or directory"},
        {"a file without execute permission", "wine = '" + plain + "'\n", std::nullopt,
         "The wine set in config.toml cannot be run: " + plain + ": not executable (permission denied)"},
        {"a folder", "wine = '" + folder + "'\n", std::nullopt,
         "The wine set in config.toml cannot be run: " + folder + ": is a folder"},
        {"a relative path", "wine = 'tools/wine'\n", std::nullopt,
         "The wine set in config.toml (\"tools/wine\") is a relative path: set its full path, or a program name on "
         "the search path"},
        {"the working folder's wine", "wine = './wine'\n", std::nullopt,
         "The wine set in config.toml (\"./wine\") is a relative path: set its full path, or a program name on "
         "the search path"},
        {"a path under the home folder, unexpanded", "wine = '~/wine'\n", std::nullopt,
         "The wine set in config.toml (\"~/wine\") is a relative path: set its full path, or a program name on "
         "the search path"},
        {"a relative WINEPREFIX", "", "prefix",
         "WINEPREFIX is set to a relative path (\"prefix\"); wine needs a full path (or none, for the launcher's own "
         "prefix)"},
        {"WINEPREFIX in the working folder", "", "./.wine",
         "WINEPREFIX is set to a relative path (\"./.wine\"); wine needs a full path (or none, for the launcher's "
         "own prefix)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv prefix("WINEPREFIX", c.prefix);
        kestrune::SettingsStore settings;
        ASSERT_TRUE(settings.readText(c.setting));
        CapturedLog log;
        kestrune::App app(log.logger(), "http://127.0.0.1:9/", "Tallowen", settings);
        std::vector<std::string> notices;
        app.setUserNotice([&](const std::string& text) { notices.push_back(text); });

        app.PlayDirect();

        ASSERT_EQ(log.entries().size(), 1u) << testing::PrintToString(log.entries());
        EXPECT_EQ(testing::PrintToString(log.entries()[0]), "error: Failed to launch: " + c.reason);
        EXPECT_EQ(notices, std::vector<std::string>{c.reason}) << "the player is told why";
        EXPECT_FALSE(fs::exists(data_ / "Tallowen")) << "no prefix made";
        EXPECT_TRUE(recordedPids(records_).empty()) << "nothing started";
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    }
}

TEST_F(ClientLaunch, ANativeClientStartsDirectlyWhateverTheWineSetting) {
    installClient();
    const fs::path bin = dir_ / "bin";
    writeStandIn(bin / "wine", records_);
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    kestrune::SettingsStore settings;
    ASSERT_TRUE(settings.readText("wine = 'wine'\n"));
    CapturedLog log;
    kestrune::App app(log.logger(), "http://127.0.0.1:9/", "Tallowen", settings);

    app.PlayDirect();

    const auto pid = launchedPid(log.entries());
    ASSERT_TRUE(pid) << testing::PrintToString(log.entries());
    const auto records = waitForRecords(records_, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.count(*pid), 1u);
    EXPECT_EQ(records.at(*pid).at("argc"), std::vector<std::string>{"0"}) << "the client itself, not wine";
    EXPECT_FALSE(recordedEnv(records.at(*pid), "WINEPREFIX"));
}

}  // namespace
