// The platform layer's file operations on a real file system.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <filesystem>

#include "platform/platform.hpp"
#include "support/support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(FileExists, FalseOnlyWhenThePathOrAFolderOnTheWayIsMissing) {
    TempDir dir;
    writeFile(dir / "file", "x");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "loop-a", dir / "loop-b");
    fs::create_symlink(dir / "loop-b", dir / "loop-a");
    const std::pair<std::string, bool> cases[] = {
        {(dir / "file").string(), true},
        {(dir / "folder").string(), true},
        {(dir / "missing").string(), false},
        {(dir / "missing" / "child").string(), false},
        {(dir / "dangling").string(), false},
        // Failures other than "does not exist" count as existing.
        {(dir / "file" / "child").string(), true},
        {(dir / "loop-a").string(), true},
        {(dir / std::string(5000, 'x')).string(), true},
    };
    for (const auto& [path, exists] : cases) {
        SCOPED_TRACE(path.substr(0, 120));
        EXPECT_EQ(platform::fileExists(path), exists);
    }
}

TEST(FileExists, TrueInsideAFolderTheUserMayNotRead) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    TempDir dir;
    writeFile(dir / "locked" / "inner", "x");
    fs::permissions(dir / "locked", fs::perms::none);
    EXPECT_TRUE(platform::fileExists((dir / "locked" / "inner").string()));
    EXPECT_TRUE(platform::fileExists((dir / "locked" / "absent").string()));
}

TEST(CreateDirectories, MakesParentsWithTheModeAndAcceptsAnExistingFolder) {
    TempDir dir;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const auto path = dir / "a" / "b" / "c";
    ASSERT_TRUE(platform::createDirectories(path.string(), 0755).ok());
    EXPECT_EQ(testing_support::fileMode(dir / "a"), 0755u & ~mask);
    EXPECT_EQ(testing_support::fileMode(path), 0755u & ~mask);
    EXPECT_TRUE(platform::createDirectories(path.string(), 0755).ok());
    writeFile(dir / "plain", "x");
    const Status onFile = platform::createDirectories((dir / "plain" / "sub").string(), 0755);
    ASSERT_FALSE(onFile.ok());
    EXPECT_NE(onFile.error().message().find("not a directory"), std::string::npos) << onFile.error().message();
}

TEST(AtomicWrite, KeepsTheModeOfAnExistingFile) {
    TempDir dir;
    const auto path = dir / "config.toml";
    writeFile(path, "old");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(platform::writeFileAtomically(path.string(), "new", 0644).ok());
    EXPECT_EQ(testing_support::readFile(path), "new");
    EXPECT_EQ(testing_support::fileMode(path), 0600u);
}

TEST(FileLock, IsExclusiveAndReleasedWhenItsHolderDies) {
    // A launcher killed during its self-update must not keep the others waiting.
    TempDir dir;
    const std::string path = (dir / ".Tallowen.lock").string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        auto lock = platform::FileLock::acquire(path);
        (void)!::write(ready[1], lock ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    std::atomic<bool> waited{false};
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        auto lock = platform::FileLock::acquire(path, [&] { waited = true; });
        EXPECT_TRUE(lock.ok()) << lock.error().message();
        taken = true;
    });
    for (int i = 0; i < 200 && !waited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(waited);
    EXPECT_FALSE(taken) << "held by the other process";
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(fs::is_regular_file(path)) << "left in place";
    ::close(ready[0]);
    ::close(ready[1]);

    // Nothing but a regular file is taken for one (nor waited on, a FIFO).
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto refused = platform::FileLock::acquire(fifo);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "open " + fifo + ": not a regular file");
}

TEST(FileLock, IsTheUsersAloneAndItsWaitCanBeBounded) {
    // flock needs no more than a descriptor for reading: a lock file others could read
    // let any user (or a launcher stopped in its pass) hold every later start, without end.
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const std::string path = (dir / ".Tallowen.lock").string();
    const std::string earlier = (dir / ".Other.lock").string();
    writeFile(earlier, "");
    fs::permissions(earlier, fs::perms(0644));  // as launchers made it before
    for (const std::string& file : {path, earlier}) {
        SCOPED_TRACE(file);
        auto lock = platform::FileLock::acquire(file);
        ASSERT_TRUE(lock.ok()) << lock.error().message();
        EXPECT_EQ(testing_support::fileMode(file), 0600u);
    }
    if (::geteuid() == 0) {
        // The user nobody can neither open it nor so hold it.
        const auto other = testing_support::runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                        "--clear-groups", "/usr/bin/flock", "-n", path, "true"});
        EXPECT_NE(other.exitCode, 0) << other.err;
        EXPECT_NE(other.err.find("Permission denied"), std::string::npos) << other.err;
    }

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        auto lock = platform::FileLock::acquire(path);
        (void)!::write(ready[1], lock ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    int waits = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto given = platform::FileLock::acquire(
        path, [&] { ++waits; }, std::chrono::milliseconds(300));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(given.ok());
    EXPECT_EQ(given.error().kind(), ErrorKind::timedOut);
    EXPECT_EQ(given.error().message(), "lock " + path + ": still held by another process after 300 ms");
    EXPECT_EQ(waits, 1);
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the wait ended";
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    const auto taken = platform::FileLock::acquire(path, {}, std::chrono::milliseconds(300));
    EXPECT_TRUE(taken.ok()) << taken.error().message();
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(FreeDiskSpace, IsWhatThisUserMayStillWrite) {
    TempDir dir;
    const auto free = platform::freeDiskSpace(dir.str());
    ASSERT_TRUE(free.ok()) << free.error().message();
    const auto available = fs::space(dir.path()).available;
    // Others write to the same disk meanwhile.
    EXPECT_LT(*free > available ? *free - available : available - *free, std::uintmax_t{64} << 20);

    const auto missing = platform::freeDiskSpace((dir / "missing").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "statvfs " + (dir / "missing").string() + ": no such file or directory");
}

}  // namespace
}  // namespace kestrune
