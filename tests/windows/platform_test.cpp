// The Windows platform layer's identity, user folders and file operations on a real
// file system (wine's, in the test run), with non-ASCII and long names.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <cstddef>
#include <regex>

#include "core/path.hpp"
#include "platform/platform.hpp"
#include "support.hpp"

namespace kestrune {
namespace {

namespace tw = testing_windows;
using platform::File;

const char* const nonAscii = "Ação ❄";

std::string readAll(File& file) {
    std::string content;
    std::byte buffer[7];  // small on purpose: several reads per file
    while (true) {
        auto got = file.read(buffer);
        EXPECT_TRUE(got.ok()) << got.error().message();
        if (!got || *got == 0) return content;
        content.append(reinterpret_cast<const char*>(buffer), *got);
    }
}

TEST(WindowsIdentity, NamesAndSeparators) {
    EXPECT_EQ(platform::osName(), "windows");
    EXPECT_EQ(platform::executableSuffix(), ".exe");
    EXPECT_EQ(platform::fileManagerProgram(), "explorer");
    EXPECT_EQ(platform::pathSeparator(), '\\');
    EXPECT_TRUE(platform::isPathSeparator('\\'));
    EXPECT_TRUE(platform::isPathSeparator('/'));
    EXPECT_FALSE(platform::isPathSeparator(':'));
    EXPECT_EQ(platform::replaceProcess("C:\\x.exe", {"a"}).error().message(), "not supported by windows");
}

TEST(WindowsUserDirectories, ComeFromAppDataAndLocalAppDataUnchanged) {
    const std::string roaming = std::string("C:\\Users\\") + nonAscii + "\\AppData\\Roaming";
    const std::string local = std::string("C:\\Users\\") + nonAscii + "\\AppData\\Local\\";
    tw::EnvOverride appData("AppData", roaming);
    tw::EnvOverride localAppData("LocalAppData", local);
    auto config = platform::userConfigDir();
    auto cache = platform::userCacheDir();
    ASSERT_TRUE(config.ok()) << config.error().message();
    ASSERT_TRUE(cache.ok()) << cache.error().message();
    EXPECT_EQ(*config, roaming);
    EXPECT_EQ(*cache, local);
    EXPECT_EQ(joinPath(*config, "Tallowen"), roaming + "\\Tallowen");
}

TEST(WindowsUserDirectories, UnsetOrEmptyVariablesAreUnknown) {
    const std::tuple<const char*, std::optional<std::string>, const char*> cases[] = {
        {"AppData", std::nullopt, "%AppData% is not defined"},
        {"AppData", "", "%AppData% is not defined"},
        {"LocalAppData", std::nullopt, "%LocalAppData% is not defined"},
        {"LocalAppData", "", "%LocalAppData% is not defined"},
    };
    for (const auto& [name, value, message] : cases) {
        SCOPED_TRACE(std::string(name) + (value ? " empty" : " unset"));
        tw::EnvOverride variable(name, value);
        const auto dir = std::string(name) == "AppData" ? platform::userConfigDir() : platform::userCacheDir();
        ASSERT_FALSE(dir.ok());
        EXPECT_EQ(dir.error().message(), message);
    }
}

TEST(WindowsUserDirectories, TempDirExistsWithoutATrailingSeparator) {
    const std::string temp = platform::tempDir();
    ASSERT_FALSE(temp.empty());
    EXPECT_NE(temp.back(), '\\');
    EXPECT_TRUE(tw::attributes(temp) & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(WindowsLocalTime, StampsAgreeAndHaveTheirShapes) {
    const auto now = std::chrono::system_clock::now();
    const std::string rfc3339 = platform::localTimeRfc3339(now);
    const std::string stamp = platform::localTimeStamp(now);
    EXPECT_TRUE(std::regex_match(rfc3339, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << rfc3339;
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"))) << stamp;
    std::string dashed = stamp;
    std::replace(dashed.begin(), dashed.end(), '/', '-');
    dashed[10] = 'T';
    EXPECT_EQ(rfc3339.substr(0, 19), dashed);
    // The system's own clock in the local zone agrees to the minute.
    SYSTEMTIME local{};
    ::GetLocalTime(&local);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%04u/%02u/%02u %02u:%02u", local.wYear, local.wMonth, local.wDay,
                  local.wHour, local.wMinute);
    const std::string later = platform::localTimeStamp(std::chrono::system_clock::now());
    EXPECT_EQ(later.substr(0, 16), expected);
}

TEST(WindowsFiles, FileExistsIsFalseOnlyForAMissingPathOrFolder) {
    tw::TempDir dir;
    tw::writeFile(dir / "file", "x");
    tw::makeDirectories(dir / nonAscii);
    tw::writeFile(dir / (std::string(nonAscii) + "\\inner.txt"), "x");
    const std::pair<std::string, bool> cases[] = {
        {dir / "file", true},
        {dir / nonAscii, true},
        {dir / (std::string(nonAscii) + "/inner.txt"), true},
        {dir / (std::string(nonAscii) + "\\..\\file"), true},
        {dir / "missing", false},
        {dir / "missing\\child.txt", false},
        {"", false},
        // Failures other than "does not exist" count as existing.
        {dir / "bad<name>?", true},
        {dir / std::string("nul\0byte", 8), true},
    };
    for (const auto& [path, exists] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(platform::fileExists(path), exists);
    }
}

TEST(WindowsFiles, CreateDirectoriesMakesParentsAndAcceptsAnExistingFolder) {
    tw::TempDir dir;
    const std::string path = dir / (std::string(nonAscii) + "\\a/b\\c\\");
    ASSERT_TRUE(platform::createDirectories(path).ok());
    EXPECT_TRUE(tw::attributes(dir / (std::string(nonAscii) + "\\a\\b\\c")) & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(platform::createDirectories(path).ok());
    EXPECT_TRUE(platform::createDirectories(dir.path()).ok());

    tw::writeFile(dir / "plain", "x");
    const Status onFile = platform::createDirectories(dir / "plain\\sub");
    ASSERT_FALSE(onFile.ok());
    EXPECT_EQ(onFile.error().message(), "mkdir " + (dir / "plain") + ": not a directory");
    const Status empty = platform::createDirectories("");
    ASSERT_FALSE(empty.ok());
    EXPECT_TRUE(empty.error().message().starts_with("mkdir : ")) << empty.error().message();
}

TEST(WindowsFiles, ModesCreateTruncateAppendAndRead) {
    tw::TempDir dir;
    const std::string path = dir / (std::string(nonAscii) + ".txt");
    {
        auto file = File::open(path, File::Mode::truncate, 0644);
        ASSERT_TRUE(file.ok()) << file.error().message();
        ASSERT_TRUE(file->write("first line\n").ok());
        ASSERT_TRUE(file->sync().ok());
        ASSERT_TRUE(file->close().ok());
        EXPECT_FALSE(file->isOpen());
    }
    {
        auto file = File::open(path, File::Mode::append);
        ASSERT_TRUE(file.ok()) << file.error().message();
        ASSERT_TRUE(file->write("second line\n").ok());
    }
    {
        auto file = File::open(path, File::Mode::read);
        ASSERT_TRUE(file.ok()) << file.error().message();
        EXPECT_EQ(readAll(*file), "first line\nsecond line\n");
    }
    {
        auto file = File::open(path, File::Mode::truncate, 0644);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->write("short").ok());
    }
    EXPECT_EQ(tw::readFile(path), "short");

    // Appends from two handles both land at the end, as for a log two processes share.
    {
        auto first = File::open(path, File::Mode::append);
        auto second = File::open(path, File::Mode::append);
        ASSERT_TRUE(first.ok() && second.ok());
        ASSERT_TRUE(first->write("|one").ok());
        ASSERT_TRUE(second->write("|two").ok());
        ASSERT_TRUE(first->write("|three").ok());
    }
    EXPECT_EQ(tw::readFile(path), "short|one|two|three");

    // A hidden file (the ".old" of an update) can still be emptied and rewritten.
    ASSERT_TRUE(platform::hideFile(path).ok());
    {
        auto file = File::open(path, File::Mode::truncate, 0755);
        ASSERT_TRUE(file.ok()) << file.error().message();
        ASSERT_TRUE(file->write("again").ok());
    }
    EXPECT_EQ(tw::readFile(path), "again");

    const auto missing = File::open(dir / "missing.txt", File::Mode::read);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().message().starts_with("open " + (dir / "missing.txt") + ": "))
        << missing.error().message();
}

TEST(WindowsFiles, OverwriteInPlaceThenCutToLength) {
    tw::TempDir dir;
    const std::string path = dir / "client.dat";
    tw::writeFile(path, "0123456789");
    {
        auto file = File::open(path, File::Mode::overwrite, 0666);
        ASSERT_TRUE(file.ok()) << file.error().message();
        ASSERT_TRUE(file->write("abc").ok());
        ASSERT_TRUE(file->truncate(3).ok());
        ASSERT_TRUE(file->write("d").ok());  // writing goes on where it stood
        ASSERT_TRUE(file->close().ok());
    }
    EXPECT_EQ(tw::readFile(path), "abcd");
    auto created = File::open(dir / "new.dat", File::Mode::overwrite, 0666);
    ASSERT_TRUE(created.ok()) << created.error().message();
    ASSERT_TRUE(created->write("fresh").ok());
    auto size = created->size();
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, 5u);
}

TEST(WindowsFiles, PositionalReadsFromSeveralThreadsShareOneHandle) {
    tw::TempDir dir;
    const std::string path = dir / "archive.zip";
    std::string content;
    for (int i = 0; i < 4096; ++i) content += static_cast<char>('a' + i % 26);
    tw::writeFile(path, content);
    auto file = File::open(path, File::Mode::read);
    ASSERT_TRUE(file.ok());
    std::vector<std::thread> readers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (std::uint64_t offset = static_cast<std::uint64_t>(t); offset < 4000; offset += 97) {
                std::byte buffer[50];
                auto got = file->readAt(buffer, offset);
                if (!got.ok() || *got != 50 ||
                    std::string(reinterpret_cast<const char*>(buffer), 50) != content.substr(offset, 50)) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(mismatches.load(), 0);
    std::byte past[8];
    auto end = file->readAt(past, 5000);
    ASSERT_TRUE(end.ok()) << end.error().message();
    EXPECT_EQ(*end, 0u);
}

TEST(WindowsFiles, PermissionsWithoutTheOwnersWriteBitMakeANewFileReadOnly) {
    tw::TempDir dir;
    ASSERT_TRUE(File::open(dir / "ro", File::Mode::truncate, 0444).ok());
    ASSERT_TRUE(File::open(dir / "rw", File::Mode::truncate, 0644).ok());
    EXPECT_TRUE(tw::attributes(dir / "ro") & FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(tw::attributes(dir / "rw") & FILE_ATTRIBUTE_READONLY);
}

TEST(WindowsFiles, PrivateTempRefusesAFileWithAnotherNameLinkedToIt) {
    tw::TempDir dir;
    const std::string temp = dir / "download.zip";
    tw::writeFile(dir / "planted", "someone else's bytes");
    ASSERT_TRUE(::CreateHardLinkW(tw::widen(temp).c_str(), tw::widen(dir / "planted").c_str(), nullptr));
    const auto refused = File::open(temp, File::Mode::privateTemp, 0600);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "open " + temp + ": file exists and is not ours");
    EXPECT_EQ(tw::readFile(dir / "planted"), "someone else's bytes");

    // A file of our own, left from an earlier run, is emptied and reused.
    tw::writeFile(dir / "ours.zip", "stale");
    {
        auto file = File::open(dir / "ours.zip", File::Mode::privateTemp, 0600);
        ASSERT_TRUE(file.ok()) << file.error().message();
        ASSERT_TRUE(file->write("fresh").ok());
    }
    EXPECT_EQ(tw::readFile(dir / "ours.zip"), "fresh");
    auto created = File::open(dir / "new.zip", File::Mode::privateTemp, 0600);
    ASSERT_TRUE(created.ok()) << created.error().message();
}

TEST(WindowsFiles, PrivateTempRefusesAFileAnotherUserOwns) {
    tw::TempDir dir;
    const std::string temp = dir / "download.zip";
    tw::writeFile(temp, "planted");
    // Give the file to the local system account, as another user's plant would be.
    PSID system = nullptr;
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    ASSERT_TRUE(::AllocateAndInitializeSid(&authority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
    std::wstring wide = tw::widen(temp);
    const DWORD set = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, system, nullptr,
                                              nullptr, nullptr);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const bool given = set == ERROR_SUCCESS &&
                       ::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                               nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
                       owner != nullptr && ::EqualSid(owner, system);
    ::LocalFree(descriptor);
    ::FreeSid(system);
    // Wine takes the owner from the Unix file and ignores one it is given.
    if (!given) GTEST_SKIP() << "this system does not let us give a file away";

    const auto refused = File::open(temp, File::Mode::privateTemp, 0600);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "open " + temp + ": file exists and is not ours");
    EXPECT_EQ(tw::readFile(temp), "planted");
}

TEST(WindowsFiles, RenameReplacesRemoveDeletesAndHideMarksHidden) {
    tw::TempDir dir;
    const std::string from = dir / (std::string(nonAscii) + " new");
    const std::string to = dir / (std::string(nonAscii) + " target");
    tw::writeFile(from, "new");
    tw::writeFile(to, "old");
    ASSERT_TRUE(platform::renameFile(from, to).ok());
    EXPECT_FALSE(tw::exists(from));
    EXPECT_EQ(tw::readFile(to), "new");

    ASSERT_TRUE(platform::hideFile(to).ok());
    EXPECT_TRUE(tw::attributes(to) & FILE_ATTRIBUTE_HIDDEN);
    ASSERT_TRUE(platform::removeFile(to).ok());
    EXPECT_FALSE(tw::exists(to));

    const Status missing = platform::renameFile(from, to);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().message().starts_with("rename " + from + " " + to + ": ")) << missing.error().message();
    EXPECT_FALSE(platform::removeFile(to).ok());
    EXPECT_FALSE(platform::hideFile(to).ok());
}

// A helper process holding `path` open for `milliseconds`, sharing everything or only
// reads; started once the file is open.
class Holder {
public:
    Holder(const std::string& path, const char* share, int milliseconds) : marker_(path + ".held") {
        platform::SpawnOptions options;
        options.program = tw::helperProgram("holder.exe");
        options.args = {path, share, std::to_string(milliseconds)};
        auto started = platform::spawnDetached(options);
        EXPECT_TRUE(started.ok()) << started.error().message();
        pid_ = started.valueOr(0);
        for (int i = 0; i < 500 && !tw::exists(marker_); ++i) ::Sleep(10);
        EXPECT_TRUE(tw::exists(marker_)) << "the holder did not open the file";
    }
    ~Holder() {
        if (pid_ != 0) tw::waitForExit(pid_);
        ::DeleteFileW(tw::widen(marker_).c_str());
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

private:
    std::string marker_;
    std::int64_t pid_ = 0;
};

TEST(WindowsFiles, ARunningProgramIsInUseAFileReadWithFullSharingIsNot) {
    tw::TempDir dir;
    const std::string path = dir / (std::string(nonAscii) + " data.dat");
    EXPECT_FALSE(platform::isFileInUse(path)) << "missing";
    tw::writeFile(path, "data");
    EXPECT_FALSE(platform::isFileInUse(path)) << "closed";
    {
        auto held = File::open(path, File::Mode::read);
        ASSERT_TRUE(held.ok()) << held.error().message();
        EXPECT_FALSE(platform::isFileInUse(path)) << "read by us, writes shared";
    }
    {
        // An indexer in another process: reads, shares everything.
        const Holder indexer(path, "all", 1500);
        EXPECT_FALSE(platform::isFileInUse(path)) << "held with full sharing";
        EXPECT_TRUE(platform::filesInUse({path}, std::chrono::seconds(2)).empty());
    }
    {
        // A scanner that denies writes for a moment: in use, then free within the patience.
        const Holder scanner(path, "read", 600);
        EXPECT_TRUE(platform::isFileInUse(path)) << "held without write sharing";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(platform::filesInUse({path}, std::chrono::seconds(2)).empty());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    {
        // One that holds longer than the patience: refused.
        const Holder scanner(path, "read", 2500);
        EXPECT_EQ(platform::filesInUse({path}, std::chrono::milliseconds(300)), std::vector<std::string>{path});
    }
    EXPECT_FALSE(platform::isFileInUse(path)) << "closed again";
    EXPECT_EQ(tw::readFile(path), "data") << "the test changes nothing";

    // A running program stays in use however long one waits.
    const auto self = platform::executablePath();
    ASSERT_TRUE(self.ok());
    EXPECT_TRUE(platform::isFileInUse(*self)) << "the running program";
    EXPECT_EQ(platform::filesInUse({path, *self}, std::chrono::milliseconds(200)), std::vector<std::string>{*self});
}

TEST(WindowsFiles, NamesDifferingInLetterCaseAreOneFile) {
    // The key folds case as the file system does, non-ASCII letters included.
    tw::TempDir dir;
    const std::string upper = dir / "\xC3\x89T\xC3\x89.bin";  // "ÉTÉ.bin"
    const std::string lower = dir / "\xC3\xA9t\xC3\xA9.bin";  // "été.bin"
    EXPECT_EQ(platform::fileNameKey(upper), platform::fileNameKey(lower));
    EXPECT_NE(platform::fileNameKey(dir / "a.bin"), platform::fileNameKey(dir / "b.bin"));
    tw::writeFile(upper, "upper");
    EXPECT_TRUE(tw::exists(lower)) << "the file system agrees: one file";
    EXPECT_EQ(tw::readFile(lower), "upper");
}

TEST(WindowsFiles, LinkGivesASecondNameAndARunningProgramIsReplacedInTwoSteps) {
    tw::TempDir dir;
    const std::string first = dir / (std::string(nonAscii) + " first");
    const std::string second = dir / (std::string(nonAscii) + " second");
    tw::writeFile(first, "content");
    ASSERT_TRUE(platform::linkFile(first, second).ok());
    EXPECT_EQ(tw::readFile(second), "content");
    const Status taken = platform::linkFile(first, second);
    ASSERT_FALSE(taken.ok());
    EXPECT_TRUE(taken.error().message().starts_with("link " + first + " " + second + ": ")) << taken.error().message();
    EXPECT_TRUE(platform::syncFolder(dir.path()).ok());
    EXPECT_FALSE(platform::replacesRunningProgramAtomically());
}

TEST(WindowsFiles, TheOneStepReplaceReplacesOrRefusesAndTouchesNothing) {
    // Windows 10 1809 and later take a rename with POSIX semantics; older systems and
    // wine 8 refuse the information class as an invalid parameter. Either way a refusal
    // leaves both files as they were, so that the two renames can follow.
    tw::TempDir dir;
    const std::string from = dir / (std::string(nonAscii) + " new");
    const std::string to = dir / (std::string(nonAscii) + " target");
    tw::writeFile(from, "new");
    tw::writeFile(to, "old");
    const Status replaced = platform::replaceFileInOneStep(from, to);
    if (replaced) {
        EXPECT_FALSE(tw::exists(from));
        EXPECT_EQ(tw::readFile(to), "new");
    } else {
        EXPECT_TRUE(replaced.error().message().starts_with("rename " + from + " " + to + ": "))
            << replaced.error().message();
        EXPECT_EQ(tw::readFile(from), "new");
        EXPECT_EQ(tw::readFile(to), "old");
    }
    // The file of this running program: replaced (where the system allows it) or refused,
    // never lost.
    const auto self = platform::executablePath();
    ASSERT_TRUE(self.ok());
    const std::string copy = dir / "copy of the test program";
    ASSERT_TRUE(::CopyFileW(tw::widen(*self).c_str(), tw::widen(copy).c_str(), FALSE));
    const Status overRunning = platform::replaceFileInOneStep(copy, *self);
    EXPECT_TRUE(tw::exists(*self));
    std::printf("one-step replace of a plain file: %s; of the running program: %s\n",
                replaced ? "ok" : replaced.error().message().c_str(),
                overRunning ? "ok" : overRunning.error().message().c_str());
}

TEST(WindowsFiles, AFileLockIsExclusiveAndHidden) {
    tw::TempDir dir;
    const std::string path = dir / (std::string(nonAscii) + " .lock");
    auto first = platform::FileLock::acquire(path);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(tw::attributes(path) & FILE_ATTRIBUTE_HIDDEN);
    std::atomic<bool> waited{false};
    std::atomic<bool> taken{false};
    std::thread second([&] {
        auto lock = platform::FileLock::acquire(path, [&] { waited = true; });
        EXPECT_TRUE(lock.ok()) << lock.error().message();
        taken = true;
    });
    for (int i = 0; i < 200 && !waited; ++i) ::Sleep(10);
    ::Sleep(100);
    EXPECT_TRUE(waited);
    EXPECT_FALSE(taken) << "held by the first";
    first->release();
    second.join();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(tw::exists(path)) << "left in place";
}

// The access list on a file: its entries as (allowed, SID) pairs.
struct AccessList {
    bool read = false;
    std::vector<std::pair<bool, std::vector<std::byte>>> entries;
};

AccessList accessListOf(const std::string& path) {
    AccessList list;
    const std::wstring wide = tw::widen(path);
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        return list;
    }
    list.read = true;
    for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(acl, i, &ace)) continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        const auto* bytes = static_cast<const std::byte*>(sid);
        list.entries.emplace_back(header->AceType == ACCESS_ALLOWED_ACE_TYPE,
                                  std::vector<std::byte>(bytes, bytes + ::GetLengthSid(sid)));
    }
    ::LocalFree(descriptor);
    return list;
}

std::vector<std::byte> currentUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::byte> buffer(size);
    const bool read = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    if (!read) return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const std::byte*>(sid);
    return {bytes, bytes + ::GetLengthSid(sid)};
}

TEST(WindowsFiles, AFileLockIsTheUsersAloneAndItsWaitCanBeBounded) {
    // Anyone who can open the lock file can hold the lock, and every launcher with it.
    // A lock file the lock makes names this user alone; a plain file made beside it
    // shows what the folder gives others. Wine keeps no access list of its own: it maps
    // the list to Unix permissions (rwxr-x---, for a plain file rw-r--r--) and describes
    // a file from those, always with an entry for the system; what it keeps is that
    // nobody else is let in (no entry for Everyone).
    tw::TempDir dir;
    const std::string made = dir / "made.lock";
    const std::string plain = dir / "plain.txt";
    tw::writeFile(plain, "");
    const auto user = currentUserSid();
    ASSERT_FALSE(user.empty());
    std::vector<std::byte> system(SECURITY_MAX_SID_SIZE);
    DWORD systemSize = static_cast<DWORD>(system.size());
    ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &systemSize));
    system.resize(systemSize);
    const auto othersIn = [&](const AccessList& list) {
        int others = 0;
        for (const auto& [allowed, sid] : list.entries) others += allowed && sid != user && sid != system ? 1 : 0;
        return others;
    };
    {
        auto lock = platform::FileLock::acquire(made);
        ASSERT_TRUE(lock.ok()) << lock.error().message();
    }
    const AccessList lockList = accessListOf(made);
    ASSERT_TRUE(lockList.read);
    EXPECT_EQ(othersIn(lockList), 0) << "only this user (and the system) may open it";
    EXPECT_TRUE(std::any_of(lockList.entries.begin(), lockList.entries.end(),
                            [&](const auto& entry) { return entry.first && entry.second == user; }))
        << "this user may";
    EXPECT_GT(othersIn(accessListOf(plain)), 0) << "a plain file beside it lets others in";

    // A lock still held after the patience given is an error of its own kind.
    auto first = platform::FileLock::acquire(made);
    ASSERT_TRUE(first.ok()) << first.error().message();
    int waits = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto second = platform::FileLock::acquire(
        made, [&] { ++waits; }, std::chrono::milliseconds(300));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), ErrorKind::timedOut);
    EXPECT_EQ(second.error().message(), "lock " + made + ": still held by another process after 300 ms");
    EXPECT_EQ(waits, 1);
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the wait ended";
    first->release();
    EXPECT_TRUE(platform::FileLock::acquire(made, {}, std::chrono::milliseconds(300)).ok());
}

TEST(WindowsFiles, ReadingARegularFileRefusesDevicesAndFolders) {
    tw::TempDir dir;
    const std::string file = dir / "config.toml";
    tw::writeFile(file, "a = 1\n");
    EXPECT_TRUE(File::open(file, File::Mode::readRegular).ok());
    for (const std::string& path : {std::string("NUL"), std::string("\\\\.\\NUL"), dir.path()}) {
        const auto opened = File::open(path, File::Mode::readRegular);
        EXPECT_FALSE(opened.ok()) << path;
    }
}

TEST(WindowsFiles, NamesWindowsWouldWriteElsewhereAreMisread) {
    const std::string tooLong(256, 'a');
    for (const std::string name :
         {"CON", "nul.txt", "Com1.dll", "lpt9", "a.", "a ", "a:b", "CONIN$", "conout$", "COM\xC2\xB2", "q?.txt", "a<b",
          "a>b", "a\"b", "a|b", "a*b", "bell\x07", tooLong.c_str()}) {
        EXPECT_TRUE(platform::isMisreadFileName(name)) << name;
    }
    // A name shaped like a short alias is a name like any other here; the extraction asks
    // whether it stands for another file (longNameOf).
    for (const char* name :
         {"Kestrune.exe", "console.txt", ".hidden", "..", ".", "backup~.txt", "PROGRAM~1.TXT", "PROGRA~1.TXT"}) {
        EXPECT_FALSE(platform::isMisreadFileName(name)) << name;
    }
}

TEST(WindowsFiles, AShortAliasTellsTheLongNameItStandsFor) {
    tw::TempDir dir;
    const std::string longPath = dir / "Long file name.txt";
    tw::writeFile(longPath, "long");
    wchar_t shortPath[MAX_PATH];
    const std::wstring wide(longPath.begin(), longPath.end());
    const DWORD length = ::GetShortPathNameW(wide.c_str(), shortPath, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::wstring shortWide(shortPath, length);
    const std::string alias(shortWide.begin(), shortWide.end());  // ASCII: the folder and the alias
    ASSERT_NE(baseName(alias), "Long file name.txt");
    EXPECT_EQ(platform::longNameOf(alias).value_or(""), "Long file name.txt");
    EXPECT_FALSE(platform::longNameOf(longPath)) << "its own name";
    EXPECT_FALSE(platform::longNameOf(dir / "LONG FILE NAME.TXT")) << "its name in another letter case";
    EXPECT_FALSE(platform::longNameOf(dir / "MISSIN~1.TXT")) << "no file";
}

TEST(WindowsFiles, NamesWindowsCannotCreateFailWhenWritten) {
    // What the names above do when a file of that name is written: fail, or write a device
    // or another name; none creates the file as named.
    tw::TempDir dir;
    for (const char* name : {"q?.txt", "a<b", "a|b", "a*b", "a\"b"}) {
        const auto file = File::open(dir / name, File::Mode::truncate);
        EXPECT_FALSE(file.ok()) << name;
    }
    tw::writeFile(dir / "trailing.", "x");
    EXPECT_TRUE(tw::exists(dir / "trailing")) << "the dot is dropped: another name";
}

TEST(WindowsFiles, AtomicWriteReplacesTheFileAndLeavesNothingBehind) {
    tw::TempDir dir;
    const std::string folder = dir / nonAscii;
    tw::makeDirectories(folder);
    const std::string path = folder + "\\config.toml";
    ASSERT_TRUE(platform::writeFileAtomically(path, "base_url = 'x'\n", 0644).ok());
    EXPECT_EQ(tw::readFile(path), "base_url = 'x'\n");
    ASSERT_TRUE(platform::writeFileAtomically(path, "enablelocal = true\n", 0644).ok());
    EXPECT_EQ(tw::readFile(path), "enablelocal = true\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tw::widen(folder))) ++entries;
    EXPECT_EQ(entries, 1u);

    // A target that cannot be replaced keeps its place; the temporary file goes.
    tw::makeDirectories(folder + "\\taken");
    ASSERT_FALSE(platform::writeFileAtomically(folder + "\\taken", "x", 0644).ok());
    entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tw::widen(folder))) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST(WindowsFiles, FreeDiskSpaceIsTheCallersShare) {
    tw::TempDir dir;
    const std::string folder = dir / nonAscii;
    tw::makeDirectories(folder);
    const auto free = platform::freeDiskSpace(folder);
    ASSERT_TRUE(free.ok()) << free.error().message();
    ULARGE_INTEGER available{};
    ASSERT_TRUE(::GetDiskFreeSpaceExW(tw::widen(dir.path()).c_str(), &available, nullptr, nullptr));
    const std::uint64_t expected = available.QuadPart;
    EXPECT_LT(*free > expected ? *free - expected : expected - *free, std::uint64_t{64} << 20);
    const auto missing = platform::freeDiskSpace(folder + "\\missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().message().starts_with("statfs " + folder + "\\missing: ")) << missing.error().message();
}

TEST(WindowsFiles, FileStatusTellsWhatStandsAtAPathAndRemoveAllTakesItWhole) {
    tw::TempDir dir;
    const std::string file = dir / (std::string(nonAscii) + ".dat");
    const std::string folder = dir / (std::string(nonAscii) + " folder");
    tw::writeFile(file, "12345");
    tw::makeDirectories(folder + "\\inner");
    tw::writeFile(folder + "\\inner\\" + nonAscii + ".txt", "x");
    tw::writeFile(folder + "\\read-only.txt", "r");
    ASSERT_TRUE(::SetFileAttributesW(tw::widen(folder + "\\read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY));

    using Kind = platform::FileStatus::Kind;
    struct Row {
        std::string path;
        Kind kind;
        std::uint64_t size;
    };
    for (const auto& row : std::vector<Row>{{file, Kind::regular, 5},
                                            {folder, Kind::directory, 0},
                                            {dir / "missing", Kind::missing, 0},
                                            {dir / "missing\\deeper", Kind::missing, 0},
                                            {file + "\\below a file", Kind::missing, 0}}) {
        const auto status = platform::fileStatus(row.path);
        ASSERT_TRUE(status.ok()) << row.path << ": " << status.error().message();
        EXPECT_EQ(status->kind, row.kind) << row.path;
        EXPECT_EQ(status->size, row.size) << row.path;
    }
    // A write shows in the time of the last write.
    const auto before = platform::fileStatus(file);
    ::Sleep(20);
    tw::writeFile(file, "54321");
    EXPECT_NE(platform::fileStatus(file)->modified, before->modified);

    ASSERT_TRUE(platform::removeAll(folder).ok());
    EXPECT_FALSE(tw::exists(folder));
    ASSERT_TRUE(platform::removeAll(file).ok());
    EXPECT_FALSE(tw::exists(file));
    EXPECT_TRUE(platform::removeAll(dir / "missing").ok()) << "nothing there is no error";
}

TEST(WindowsProcess, ProcessorCountIsWhatTheAffinityAllows) {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system));
    EXPECT_GE(platform::processorCount(), 1u);
    EXPECT_LE(platform::processorCount(), ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    const DWORD_PTR lowest = process & (~process + 1);
    if (process != lowest && ::SetProcessAffinityMask(::GetCurrentProcess(), lowest)) {
        EXPECT_EQ(platform::processorCount(), 1u);
        ::SetProcessAffinityMask(::GetCurrentProcess(), process);
    }
}

TEST(WindowsFiles, LongPathsWork) {
    tw::TempDir dir;
    std::string deep = dir.path();
    for (char c = 'a'; c <= 'f'; ++c) deep += "\\" + std::string(50, c) + nonAscii;
    ASSERT_GT(deep.size(), 300u);
    ASSERT_TRUE(platform::createDirectories(deep).ok());
    EXPECT_TRUE(platform::fileExists(deep));
    const std::string file = deep + "\\..\\" + std::string(50, 'f') + nonAscii + "\\client_version.txt";
    {
        auto opened = File::open(file, File::Mode::truncate, 0644);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        ASSERT_TRUE(opened->write("1.2.3").ok());
    }
    EXPECT_TRUE(platform::fileExists(deep + "\\client_version.txt"));
    EXPECT_FALSE(platform::fileExists(deep + "\\missing.txt"));
    ASSERT_TRUE(platform::renameFile(deep + "\\client_version.txt", deep + "\\renamed.txt").ok());
    ASSERT_TRUE(platform::writeFileAtomically(deep + "\\config.toml", "x = 1\n", 0644).ok());
    {
        auto read = File::open(deep + "/renamed.txt", File::Mode::read);
        ASSERT_TRUE(read.ok()) << read.error().message();
        EXPECT_EQ(readAll(*read), "1.2.3");
    }
    ASSERT_TRUE(platform::removeFile(deep + "\\renamed.txt").ok());
    EXPECT_FALSE(platform::fileExists(deep + "\\renamed.txt"));
}

}  // namespace
}  // namespace kestrune
