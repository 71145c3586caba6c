// The executable swap of a self-update, done on a real running .exe: a helper program
// (self_swap.cpp) replaces its own file with the probe's bytes through the platform
// layer and restarts itself; the probe, now at its path, reports the arguments it got.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

#include "support.hpp"

namespace kestrune {
namespace {

namespace tw = testing_windows;
using tw::allOf;
using tw::firstOf;
using tw::Records;

std::vector<std::string> tail(std::vector<std::string> values) {
    if (!values.empty()) values.erase(values.begin());
    return values;
}

class SelfReplace : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = dir_ / "Jogos Ação ❄";
        tw::makeDirectories(folder_);
        target_ = folder_ + "\\Kestrune Launcher.exe";
        newFile_ = folder_ + "\\.Kestrune Launcher.exe.new";
        oldFile_ = folder_ + "\\.Kestrune Launcher.exe.old";
        swapper_ = tw::readFile(tw::helperProgram("self_swap.exe"));
        probe_ = tw::readFile(tw::helperProgram("probe.exe"));
        tw::copyFile(tw::helperProgram("self_swap.exe"), target_);
    }

    // Runs the launcher copy at its place with these arguments (already quoted).
    Records runTarget(const std::wstring& arguments, const char* mode) {
        tw::EnvOverride source("KESTRUNE_SWAP_SOURCE", tw::helperProgram("probe.exe"));
        tw::EnvOverride swapMode("KESTRUNE_SWAP_MODE", std::string(mode));
        tw::EnvOverride noReportFile("KESTRUNE_PROBE_REPORT", std::nullopt);
        const tw::Run run = tw::runProgram(target_, L"\"" + tw::widen(target_) + L"\" " + arguments);
        EXPECT_EQ(run.exitCode, 0u) << run.output;
        return tw::parseRecords(run.output);
    }

    tw::TempDir dir_;
    std::string folder_, target_, newFile_, oldFile_, swapper_, probe_;
};

TEST_F(SelfReplace, TheRunningExecutableIsSwappedHiddenAsideAndRestartedWithItsArguments) {
    const Records records = runTarget(L"\"first argument\" \"C:\\Program Files\\Kestrune\\\\\" plain", "swap");
    SCOPED_TRACE(testing::PrintToString(records));

    EXPECT_EQ(firstOf(records, "exe"), target_);
    EXPECT_EQ(firstOf(records, "write-new"), "ok");
    // The file of a running program cannot be deleted, but it can be renamed aside where
    // the one-step replace is refused (wine 8 refuses it; so may Windows).
    EXPECT_NE(firstOf(records, "remove-running"), "ok");
    ASSERT_TRUE(firstOf(records, "one-step").has_value());
    const bool oneStep = firstOf(records, "one-step") == "ok";
    std::printf("one-step replace of the running program: %s\n", firstOf(records, "one-step")->c_str());
    if (!oneStep) {
        EXPECT_EQ(firstOf(records, "move-aside"), "ok");
        EXPECT_EQ(firstOf(records, "move-in"), "ok");
        EXPECT_NE(firstOf(records, "remove-running-old"), "ok");
        EXPECT_EQ(firstOf(records, "hide-old"), "ok");
    }
    EXPECT_EQ(firstOf(records, "replace-process"), "not supported by windows");
    ASSERT_TRUE(firstOf(records, "restart").has_value());
    EXPECT_FALSE(firstOf(records, "restart")->starts_with("error")) << *firstOf(records, "restart");

    // The new executable ran at the old path with the same arguments, blanks and all.
    EXPECT_EQ(allOf(records, "argv"),
              (std::vector<std::string>{target_, "first argument", "C:\\Program Files\\Kestrune\\", "plain"}));
    EXPECT_EQ(firstOf(records, "exe"), target_);
    EXPECT_EQ(allOf(records, "pid").size(), 1u);
    EXPECT_EQ(firstOf(records, "pid"), firstOf(records, "restart"));
    EXPECT_EQ(firstOf(records, "stdin"), "char");

    EXPECT_EQ(tw::readFile(target_), probe_);
    EXPECT_FALSE(tw::exists(newFile_));
    if (!oneStep) {
        ASSERT_TRUE(tw::exists(oldFile_));
        EXPECT_TRUE(tw::attributes(oldFile_) & FILE_ATTRIBUTE_HIDDEN);
        EXPECT_EQ(tw::readFile(oldFile_), swapper_);
    }
}

TEST_F(SelfReplace, TheNextUpdateDeletesTheHiddenOldFileBeforeItsSwap) {
    if (firstOf(runTarget(L"once", "swap"), "one-step") == "ok") GTEST_SKIP() << "no old file where one step replaces";
    ASSERT_TRUE(tw::attributes(oldFile_) & FILE_ATTRIBUTE_HIDDEN);
    // Another published version: the launcher at the path is a swapper again.
    tw::copyFile(tw::helperProgram("self_swap.exe"), target_);
    const Records records = runTarget(L"twice", "swap");
    EXPECT_EQ(firstOf(records, "remove-old"), "ok") << testing::PrintToString(records);
    EXPECT_EQ(firstOf(records, "move-in"), "ok");
    EXPECT_EQ(tail(allOf(records, "argv")), std::vector<std::string>{"twice"});
    EXPECT_EQ(tw::readFile(target_), probe_);
    EXPECT_TRUE(tw::attributes(oldFile_) & FILE_ATTRIBUTE_HIDDEN);
}

TEST_F(SelfReplace, AFailedSecondRenameRollsTheRunningExecutableBack) {
    const Records records = runTarget(L"\"an argument\"", "rollback");
    SCOPED_TRACE(testing::PrintToString(records));
    EXPECT_EQ(firstOf(records, "hold-new"), "ok");
    EXPECT_NE(firstOf(records, "one-step"), "ok") << "refused while the new file is held";
    EXPECT_EQ(firstOf(records, "move-aside"), "ok");
    ASSERT_TRUE(firstOf(records, "move-in").has_value());
    EXPECT_TRUE(firstOf(records, "move-in")->starts_with("rename " + newFile_ + " " + target_ + ": "));
    EXPECT_EQ(firstOf(records, "rollback"), "ok");
    EXPECT_FALSE(firstOf(records, "restart").has_value());

    // The old executable is back at its path; the downloaded bytes stay beside it.
    EXPECT_EQ(tw::readFile(target_), swapper_);
    EXPECT_FALSE(tw::exists(oldFile_));
    EXPECT_EQ(tw::readFile(newFile_), probe_);
}

}  // namespace
}  // namespace kestrune
