// Swapping an executable file for new bytes: on real files in a temporary folder, with
// single steps made to fail where the file system offers no way to fail them on demand.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "app/executable_replacement.hpp"
#include "core/sha256.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using kestrune::ErrorKind;
using kestrune::ReplacementSteps;
using kestrune::Status;

namespace {

std::string rawDigest(std::string_view bytes) {
    kestrune::Sha256 hasher;
    hasher.update(bytes);
    const auto digest = hasher.finish();
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::set<std::string> folderEntries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

unsigned currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

class ExecutableReplacement : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(target_, "old build");
        fs::permissions(target_, fs::perms(0755));
        steps_.targetPath = [this] { return kestrune::Result<std::string>(target_.string()); };
    }

    Status replace(std::string_view bytes = "new build") {
        return kestrune::replaceExecutable(bytes, rawDigest(bytes), steps_);
    }

    // Makes renames from `from` fail with `reason`; others go to the file system.
    void failRenamesFrom(const fs::path& from, std::string reason) {
        steps_.rename = [next = steps_.rename, from = from.string(), reason](const std::string& source,
                                                                             const std::string& destination) {
            if (source == from) return Status(kestrune::Error(reason));
            return next(source, destination);
        };
    }

    TempDir dir_;
    fs::path target_ = dir_ / "Tallowen";
    fs::path new_ = dir_ / ".Tallowen.new";
    fs::path old_ = dir_ / ".Tallowen.old";
    ReplacementSteps steps_ = ReplacementSteps::system();
};

TEST_F(ExecutableReplacement, SwapsInTheNewBytesAndLeavesNothingBeside) {
    writeFile(old_, "left from the last update");
    writeFile(new_, "left from a failed update");
    fs::permissions(new_, fs::perms(0600));

    const Status replaced = replace();

    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(readFile(target_), "new build");
    EXPECT_EQ(fileMode(target_), 0755u & ~currentUmask());
    EXPECT_EQ(folderEntries(dir_.path()), std::set<std::string>{"Tallowen"});
}

TEST_F(ExecutableReplacement, WrongChecksumTouchesNoFile) {
    const std::string expected = rawDigest("published build");
    struct Case {
        const char* name;
        std::string digest;
        std::string hex;
    };
    const Case cases[] = {
        {"another digest", expected, kestrune::sha256Hex("published build")},
        {"a digest of the wrong length", std::string("\xab\xcd", 2), "abcd"},
        {"no digest", "", ""},
    };
    for (const auto& c : cases) {
        const Status replaced = kestrune::replaceExecutable("new build", c.digest, steps_);
        ASSERT_FALSE(replaced) << c.name;
        EXPECT_EQ(replaced.error().message(),
                  "Updated file has wrong checksum. Expected: " + c.hex + ", got: " + kestrune::sha256Hex("new build"))
            << c.name;
        EXPECT_EQ(readFile(target_), "old build");
        EXPECT_EQ(folderEntries(dir_.path()), std::set<std::string>{"Tallowen"});
    }
}

TEST_F(ExecutableReplacement, NewFileThatCannotBeWrittenLeavesTheTargetAlone) {
    fs::create_directories(new_ / "occupied");

    const Status replaced = replace();

    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), "open " + new_.string() + ": is a directory");
    EXPECT_EQ(readFile(target_), "old build");
    EXPECT_FALSE(fs::exists(old_));
}

TEST_F(ExecutableReplacement, TargetThatCannotBeMovedAsideStaysInPlace) {
    // A folder that is not empty under the ".old" name can neither be deleted nor replaced.
    fs::create_directories(old_ / "occupied");

    const Status replaced = replace();

    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), "rename " + target_.string() + " " + old_.string() + ": is a directory");
    EXPECT_EQ(readFile(target_), "old build");
    EXPECT_EQ(readFile(new_), "new build") << "the written file is left behind";
}

TEST_F(ExecutableReplacement, FailedSwapRollsBack) {
    failRenamesFrom(new_, "swap refused");

    const Status replaced = replace();

    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), "swap refused");
    EXPECT_EQ(replaced.error().kind(), ErrorKind::generic);
    EXPECT_EQ(readFile(target_), "old build");
    EXPECT_FALSE(fs::exists(old_));
    EXPECT_EQ(readFile(new_), "new build");
}

TEST_F(ExecutableReplacement, FailedRollBackIsAFailureOfItsOwnKind) {
    failRenamesFrom(new_, "swap refused");
    failRenamesFrom(old_, "roll-back refused");

    const Status replaced = replace();

    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().kind(), ErrorKind::rollback);
    EXPECT_EQ(replaced.error().message(), "swap refused");
    EXPECT_EQ(replaced.error().detail(), "roll-back refused");
    EXPECT_FALSE(fs::exists(target_)) << "nothing is left at the executable's path";
    EXPECT_EQ(readFile(old_), "old build");
}

TEST_F(ExecutableReplacement, OldFileThatCannotBeDeletedIsHidden) {
    std::vector<std::string> hidden;
    steps_.remove = [next = steps_.remove, old = old_.string()](const std::string& path) {
        if (path == old) return Status(kestrune::Error("file in use"));
        return next(path);
    };
    steps_.hide = [&hidden](const std::string& path) {
        hidden.push_back(path);
        return Status{};
    };

    const Status replaced = replace();

    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(readFile(target_), "new build");
    EXPECT_EQ(hidden, std::vector<std::string>{old_.string()});
}

}  // namespace
