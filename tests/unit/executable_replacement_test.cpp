// Swapping an executable file for new bytes: on real files in a temporary folder, with
// single steps made to fail where the file system offers no way to fail them on demand.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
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

TEST_F(ExecutableReplacement, TargetThatCannotBeKeptAsOldStaysInPlace) {
    // A folder that is not empty under the ".old" name can neither be deleted nor replaced.
    fs::create_directories(old_ / "occupied");
    const std::pair<bool, std::string> modes[] = {
        {true, "open " + old_.string() + ": is a directory"},
        {false, "rename " + target_.string() + " " + old_.string() + ": is a directory"},
    };
    for (const auto& [oneStep, message] : modes) {
        SCOPED_TRACE(oneStep ? "one step" : "two renames");
        steps_.replacesInOneStep = oneStep;

        const Status replaced = replace();

        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().message(), message);
        EXPECT_EQ(readFile(target_), "old build");
        EXPECT_EQ(readFile(new_), "new build") << "the written file is left behind";
    }
}

TEST_F(ExecutableReplacement, TheOldFileKeepsASecondNameUntilTheSwap) {
    // Seen from inside the swap: the old build has its ".old" name before the new one
    // takes the path, and the target is never missing.
    std::vector<std::string> seen;
    steps_.rename = [&, next = steps_.rename](const std::string& from, const std::string& to) {
        seen.push_back(fs::exists(target_) ? readFile(target_) : "<none>");
        seen.push_back(fs::exists(old_) ? readFile(old_) : "<none>");
        return next(from, to);
    };

    const Status replaced = replace();

    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(seen, (std::vector<std::string>{"old build", "old build"})) << "one rename, over the target";
    EXPECT_EQ(readFile(target_), "new build");
    EXPECT_EQ(folderEntries(dir_.path()), std::set<std::string>{"Tallowen"});
}

TEST_F(ExecutableReplacement, FailedSwapLeavesTheTargetAsItWas) {
    failRenamesFrom(new_, "swap refused");
    for (const bool oneStep : {true, false}) {
        SCOPED_TRACE(oneStep ? "one step" : "two renames, rolled back");
        steps_.replacesInOneStep = oneStep;

        const Status replaced = replace();

        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().message(), "swap refused");
        EXPECT_EQ(replaced.error().kind(), ErrorKind::generic);
        EXPECT_EQ(readFile(target_), "old build");
        EXPECT_FALSE(fs::exists(old_));
        EXPECT_EQ(readFile(new_), "new build");
    }
}

TEST_F(ExecutableReplacement, FailedRollBackIsAFailureOfItsOwnKind) {
    steps_.replacesInOneStep = false;  // only two renames can fail half-way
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
    steps_.replacesInOneStep = false;  // as on Windows, where it happens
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

TEST_F(ExecutableReplacement, WhereRenameCannotReplaceARunningProgramTheOneStepReplaceComesFirst) {
    // Windows: a rename with POSIX semantics where the system takes it; where it refuses
    // (older systems, wine, the file of a running program), the two renames as before.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "one-step replace refused" : "one-step replace taken");
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
        writeFile(target_, "old build");
        steps_.replacesInOneStep = false;
        std::vector<std::string> calls;
        steps_.replaceInOneStep = [&, refused](const std::string& from, const std::string& to) {
            calls.push_back("replace " + fs::path(from).filename().string() + " " + fs::path(to).filename().string() +
                            (fs::exists(old_) ? " (old kept: " + readFile(old_) + ")" : ""));
            if (refused) return Status(kestrune::Error("invalid parameter"));
            return kestrune::platform::renameFile(from, to);
        };
        steps_.rename = [&, next = ReplacementSteps::system().rename](const std::string& from, const std::string& to) {
            calls.push_back("rename " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
            return next(from, to);
        };

        const Status replaced = replace();

        ASSERT_TRUE(replaced) << replaced.error().message();
        EXPECT_EQ(readFile(target_), "new build");
        EXPECT_EQ(folderEntries(dir_.path()), std::set<std::string>{"Tallowen"});
        std::vector<std::string> expected{"replace .Tallowen.new Tallowen (old kept: old build)"};
        if (refused) {
            expected.push_back("rename Tallowen .Tallowen.old");
            expected.push_back("rename .Tallowen.new Tallowen");
        }
        EXPECT_EQ(calls, expected);
    }
}

TEST(CutSwapTarget, TheOldFileOfASwapNamesItsTarget) {
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/k/.Tallowen.exe.old", "/opt/k/Tallowen.exe"},
        {"/opt/k/.Tallowen.old", "/opt/k/Tallowen"},
        {"/opt/k/Tallowen", "/opt/k/Tallowen"},
        {"/opt/k/.Tallowen", "/opt/k/.Tallowen"},
        {"/opt/k/Tallowen.old", "/opt/k/Tallowen.old"},
        {"/opt/k/..old", "/opt/k/..old"},
        {"/opt/k/.old", "/opt/k/.old"},
    };
    for (const auto& [path, target] : cases) EXPECT_EQ(kestrune::cutSwapTarget(path), target) << path;
}

// A start after an interrupted replacement: every set of files a swap can leave behind.
TEST_F(ExecutableReplacement, AStartFinishesOrUndoesAnInterruptedSwap) {
    struct Case {
        const char* name;
        std::optional<std::string> target, newFile, oldFile;
        std::string expectedTarget;
        std::string report;
        bool oldFileStays = false;  // until the next update removes it
    };
    const Case cases[] = {
        {"nothing left over", "old build", std::nullopt, std::nullopt, "old build", ""},
        {"killed while writing the new file", "old build", "new bu", std::nullopt, "old build",
         "An interrupted update was undone: its unfinished file was removed"},
        {"killed before the swap, an old file kept", "old build", "new build", "old build", "old build",
         "An interrupted update was undone: its unfinished file was removed", true},
        {"killed between the two renames", std::nullopt, "new build", "old build", "new build",
         "An interrupted update was finished: the new launcher is in place", true},
        {"killed after a failed swap, before the roll-back", std::nullopt, std::nullopt, "old build", "old build",
         "An interrupted update was undone: the old launcher is back in place"},
        {"killed after the swap", "new build", std::nullopt, "old build", "new build", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
        if (c.target) writeFile(target_, *c.target);
        if (c.newFile) writeFile(new_, *c.newFile);
        if (c.oldFile) writeFile(old_, *c.oldFile);

        EXPECT_EQ(kestrune::finishInterruptedReplacement(target_.string(), steps_), c.report);

        EXPECT_EQ(readFile(target_), c.expectedTarget);
        std::set<std::string> expected{"Tallowen"};
        if (c.oldFileStays) expected.insert(".Tallowen.old");
        EXPECT_EQ(folderEntries(dir_.path()), expected);
    }
}

// The swap in a process of its own (tests/faults/swap_child.cpp), killed with SIGKILL at
// each of its steps in turn, on every sequence: one rename over the target (POSIX), two
// renames (Windows, where a running program's file cannot be replaced), and the one-step
// replace tried and refused before the two renames (Windows 10 refusing it, wine). The
// target is a script that prints which build it is.
class InterruptedSwap : public testing::TestWithParam<std::string> {
protected:
    std::string runTarget() {
        const auto ran = runProcess({target_.string()});
        return ran.exitCode == 0 ? ran.out : "<cannot run: " + ran.err + ">";
    }

    TempDir dir_;
    fs::path target_ = dir_ / "Tallowen";
    fs::path update_ = dir_ / "published";
};

TEST_P(InterruptedSwap, EveryStepLeavesALauncherThatTheNextStartCompletes) {
    const bool oneStep = GetParam() == "one-step";
    int completedAt = -1;
    for (int step = 0; step < 20 && completedAt < 0; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
        writeFile(target_, "#!/bin/sh\necho old\n");
        fs::permissions(target_, fs::perms(0755));
        writeFile(dir_ / ".Tallowen.old", "left from the last update");
        writeFile(update_, "#!/bin/sh\necho new\n");

        const auto child =
            runProcess({SWAP_CHILD, target_.string(), update_.string(), std::to_string(step), GetParam()});
        if (child.exitCode == 0) {
            completedAt = step;
            EXPECT_EQ(runTarget(), "new\n");
        } else {
            ASSERT_EQ(child.exitCode, 128 + SIGKILL) << child.out << child.err;
        }
        if (oneStep) {
            const std::string build = runTarget();
            EXPECT_TRUE(build == "old\n" || build == "new\n")
                << "a runnable launcher at its path at every instant: " << build;
        }

        // The next start, before anything else.
        (void)kestrune::finishInterruptedReplacement(target_.string(), kestrune::ReplacementSteps::system());
        const std::string build = runTarget();
        EXPECT_TRUE(build == "old\n" || build == "new\n") << build;
        // Only a ".old" file may stay: the next update removes it.
        std::set<std::string> entries = folderEntries(dir_.path());
        entries.erase(".Tallowen.old");
        EXPECT_EQ(entries, (std::set<std::string>{"Tallowen", "published"}));
    }
    EXPECT_GT(completedAt, 3) << "the swap has steps to be killed at";
}

INSTANTIATE_TEST_SUITE_P(Sequences, InterruptedSwap,
                         testing::Values(std::string("one-step"), std::string("two-renames"),
                                         std::string("refused-one-step")),
                         [](const testing::TestParamInfo<std::string>& sequence) {
                             if (sequence.param == "one-step") return std::string("OneRename");
                             if (sequence.param == "two-renames") return std::string("TwoRenames");
                             return std::string("RefusedOneStepThenTwoRenames");
                         });

}  // namespace
