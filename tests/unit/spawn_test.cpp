// Starting detached processes through the platform layer, with real child processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "platform/platform.hpp"
#include "support/stand_in.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
namespace platform = kestrune::platform;

namespace {

class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
    ~ScopedWorkingFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

class DetachedSpawn : public ::testing::Test {
protected:
    void TearDown() override { releaseStandIns(records_); }

    StartRecord startAndRecord(const platform::SpawnOptions& options) {
        const auto pid = platform::spawnDetached(options);
        if (!pid) {
            ADD_FAILURE() << pid.error().message();
            return {};
        }
        auto records = waitForRecords(records_, 1);
        if (records.count(static_cast<pid_t>(*pid)) != 1) {
            ADD_FAILURE() << "no record from " << *pid;
            return {};
        }
        return records.at(static_cast<pid_t>(*pid));
    }

    TempDir dir_;
    fs::path records_ = dir_ / "records";
};

TEST_F(DetachedSpawn, RelativeProgramIsTakenFromTheCallersFolder) {
    writeStandIn(dir_ / "tools" / "tool", records_);
    fs::create_directories(dir_ / "elsewhere");
    ScopedWorkingFolder here(dir_.path());

    platform::SpawnOptions options;
    options.program = "tools/tool";
    options.args = {"a b", "", "--x=\"y\" $HOME; *"};
    options.workingDirectory = (dir_ / "elsewhere").string();
    const StartRecord record = startAndRecord(options);

    EXPECT_EQ(record.at("cwd"), std::vector<std::string>{fs::canonical(dir_ / "elsewhere").string()});
    EXPECT_EQ(record.at("arg"), options.args) << "passed as they are, no shell in between";
}

TEST_F(DetachedSpawn, BlockedAndIgnoredSignalsAreNotPassedOn) {
    writeStandIn(dir_ / "tool", records_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigset_t oldMask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldPipe {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);

    platform::SpawnOptions options;
    options.program = (dir_ / "tool").string();
    const StartRecord record = startAndRecord(options);

    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ASSERT_EQ(record.count("SigBlk"), 1u);
    const auto bit = [](const std::string& mask, int signal) {
        return (std::stoull(mask, nullptr, 16) >> (signal - 1)) & 1;
    };
    EXPECT_EQ(bit(record.at("SigBlk")[0], SIGTERM), 0u);
    EXPECT_EQ(bit(record.at("SigIgn")[0], SIGPIPE), 0u);
}

TEST_F(DetachedSpawn, OnlyTheStandardStreamsArePassedOn) {
    writeStandIn(dir_ / "tool", records_);
    // Opened the way libcurl opens its sockets: without close-on-exec.
    const fs::path ours = dir_ / "ours";
    writeFile(ours, "");
    const int fd = ::open(ours.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    platform::SpawnOptions options;
    options.program = (dir_ / "tool").string();
    const StartRecord record = startAndRecord(options);
    ::close(fd);

    ASSERT_GE(record.count("open"), 1u);
    for (const auto& target : record.at("open")) EXPECT_NE(target, ours.string());
}

TEST_F(DetachedSpawn, InheritedOutputKeepsOurStreamsButNotOurInput) {
    writeStandIn(dir_ / "tool", records_);
    platform::SpawnOptions options;
    options.program = (dir_ / "tool").string();
    options.nullStreams = false;
    options.inheritOutput = true;
    const StartRecord record = startAndRecord(options);

    EXPECT_EQ(record.at("stdin"), std::vector<std::string>{"/dev/null"});
    EXPECT_EQ(record.at("stdout"), std::vector<std::string>{fs::read_symlink("/proc/self/fd/1").string()});
    EXPECT_EQ(record.at("stderr"), std::vector<std::string>{fs::read_symlink("/proc/self/fd/2").string()});
}

TEST_F(DetachedSpawn, ProgramsThatCannotStartAreFailures) {
    writeFile(dir_ / "plain", "not a program");
    writeFile(dir_ / "script", "#!/bin/sh\n");
    fs::permissions(dir_ / "script", fs::perms(0755));
    struct Case {
        const char* name;
        platform::SpawnOptions options;
        std::string failure;
    };
    const std::string missing = (dir_ / "missing").string();
    const std::string plain = (dir_ / "plain").string();
    const std::string script = (dir_ / "script").string();
    const auto spawnOf = [](std::string program, std::string workingDirectory = {}, bool searchPath = false) {
        platform::SpawnOptions options;
        options.program = std::move(program);
        options.workingDirectory = std::move(workingDirectory);
        options.searchPath = searchPath;
        return options;
    };
    const Case cases[] = {
        {"missing program", spawnOf(missing), "fork/exec " + missing + ": no such file or directory"},
        {"not executable", spawnOf(plain), "fork/exec " + plain + ": permission denied"},
        {"working folder missing", spawnOf(script, missing), "fork/exec " + script + ": no such file or directory"},
        {"not on the search path", spawnOf("kestrune-no-such-program", {}, true),
         "exec: \"kestrune-no-such-program\": executable file not found in $PATH"},
    };
    for (const auto& c : cases) {
        const auto started = platform::spawnDetached(c.options);
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(started.error().message(), c.failure) << c.name;
    }
}

// An empty entry of PATH is not the working folder: a program dropped there is not found.
TEST_F(DetachedSpawn, EmptyAndRelativeSearchPathEntriesAreSkipped) {
    // Each of these entries means the working folder or a folder below it, where anyone
    // who can drop a file named like the program would have it run.
    for (const fs::path& copy : {dir_ / "kestrune-only-here", dir_ / "bin" / "kestrune-only-here"}) {
        writeFile(copy, "#!/bin/sh\n");
        fs::permissions(copy, fs::perms(0755));
    }
    const ScopedWorkingFolder inside(dir_.path());
    const char* old = std::getenv("PATH");
    const std::string saved = old != nullptr ? old : "";
    for (const std::string& path :
         std::vector<std::string>{":/usr/bin", "/usr/bin:", "/usr/bin::/bin", ":", ".", "./", "/usr/bin:.", "bin",
                                  "./bin:/usr/bin", "../" + dir_.path().filename().string()}) {
        SCOPED_TRACE("PATH=" + path);
        ::setenv("PATH", path.c_str(), 1);
        platform::SpawnOptions options;
        options.program = "kestrune-only-here";
        options.searchPath = true;
        const auto started = platform::spawnDetached(options);
        const std::string found = platform::findProgram("kestrune-only-here");
        ::setenv("PATH", saved.c_str(), 1);
        ASSERT_FALSE(started) << "started from the working folder";
        EXPECT_EQ(started.error().message(), "exec: \"kestrune-only-here\": executable file not found in $PATH");
        EXPECT_EQ(found, "");
    }
    if (old == nullptr) ::unsetenv("PATH");
}

}  // namespace
