// Starting processes on Windows: the command line a child receives (quoting table,
// round-tripped through a real child that reports its argv), its standard streams,
// the handles it inherits, its folders, and the search for bare program names.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>

#include "core/path.hpp"
#include "platform/platform.hpp"
#include "support.hpp"

namespace kestrune {
namespace {

namespace tw = testing_windows;
using platform::SpawnOptions;
using tw::allOf;
using tw::firstOf;
using tw::Records;

const char* const nonAscii = "Ação ❄";

SpawnOptions spawnOptions(std::string program, std::vector<std::string> args = {}) {
    SpawnOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    return options;
}

SpawnOptions searched(std::string name, std::vector<std::string> args = {}) {
    SpawnOptions options = spawnOptions(std::move(name), std::move(args));
    options.searchPath = true;
    return options;
}

std::vector<std::string> tail(std::vector<std::string> values) {
    if (!values.empty()) values.erase(values.begin());
    return values;
}

// Starts the probe through spawnDetached and reads its report file.
class Spawned : public ::testing::Test {
protected:
    Records spawnAndReport(const SpawnOptions& options) {
        static std::atomic<int> counter{0};
        const std::string report = dir_ / ("report-" + std::to_string(counter++) + ".txt");
        tw::EnvOverride reportTo("KESTRUNE_PROBE_REPORT", report);
        const auto pid = platform::spawnDetached(options);
        EXPECT_TRUE(pid.ok()) << pid.error().message();
        if (!pid) return {};
        EXPECT_TRUE(tw::waitForFile(report)) << "the child wrote no report";
        tw::waitForExit(*pid);
        Records records = tw::readReport(report);
        EXPECT_EQ(firstOf(records, "pid"), std::to_string(*pid));
        return records;
    }

    // A copy of the probe at a path with blanks and non-ASCII letters.
    std::string probeCopy(const std::string& relative) {
        const std::string path = dir_ / relative;
        tw::makeDirectories(dirName(path));
        tw::copyFile(tw::helperProgram("probe.exe"), path);
        return path;
    }

    tw::TempDir dir_;
};

struct QuotingCase {
    std::vector<std::string> args;
    std::string commandLineTail;  // what follows the quoted program name and a blank
};

TEST_F(Spawned, ArgumentsReachTheChildUnchangedThroughWindowsQuoting) {
    const std::string program = probeCopy(std::string(nonAscii) + "\\probe copy.exe");
    const QuotingCase cases[] = {
        {{"plain"}, "plain"},
        {{"two words"}, "\"two words\""},
        {{""}, "\"\""},
        {{"a", "", "b"}, "a \"\" b"},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"\""}, "\"\\\"\""},
        {{"C:\\Program Files\\"}, "\"C:\\Program Files\\\\\""},
        {{"C:\\dir\\"}, "C:\\dir\\"},
        {{"\\\\host\\share\\"}, "\\\\host\\share\\"},
        {{"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},
        {{"\\"}, "\\"},
        {{" "}, "\" \""},
        {{"tab\there", "line\nbreak"}, "\"tab\there\" \"line\nbreak\""},
        {{nonAscii, "日本語"}, "\"Ação ❄\" 日本語"},
        {{"%PATH%", "a&b|c<d>e^f", "'single'"}, "%PATH% a&b|c<d>e^f 'single'"},
        {{"--flag=value with blank", "-x"}, "\"--flag=value with blank\" -x"},
    };
    for (const auto& row : cases) {
        std::string trace;
        for (const auto& arg : row.args) trace += "[" + arg + "]";
        SCOPED_TRACE(trace);
        const Records records = spawnAndReport(spawnOptions(program, row.args));
        // The C runtime's parser and CommandLineToArgvW (what the platform layer reads) agree.
        EXPECT_EQ(tail(allOf(records, "argv")), row.args);
        EXPECT_EQ(tail(allOf(records, "args")), row.args);
        EXPECT_EQ(firstOf(records, "cmdline"), "\"" + program + "\" " + row.commandLineTail);
        EXPECT_EQ(firstOf(records, "exe"), program);
    }
}

TEST_F(Spawned, NoArgumentsGiveJustTheProgramName) {
    const std::string program = probeCopy("plain\\probe.exe");
    const Records records = spawnAndReport(spawnOptions(program));
    EXPECT_EQ(allOf(records, "argv"), std::vector<std::string>{program});
    EXPECT_EQ(firstOf(records, "cmdline"), program);
}

TEST_F(Spawned, TheChildsStreamsAreOnNulAndItIsNotWaitedFor) {
    const std::string go = dir_ / "go";
    tw::EnvOverride waitFor("KESTRUNE_PROBE_WAIT", go);
    const std::string report = dir_ / "report.txt";
    tw::EnvOverride reportTo("KESTRUNE_PROBE_REPORT", report);

    const auto pid = platform::spawnDetached(spawnOptions(tw::helperProgram("probe.exe")));
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    // The child is still waiting for the go file: the start did not wait for it.
    ::Sleep(200);
    EXPECT_FALSE(tw::exists(report));
    tw::writeFile(go, "");
    ASSERT_TRUE(tw::waitForFile(report));
    tw::waitForExit(*pid);

    const Records records = tw::readReport(report);
    EXPECT_EQ(firstOf(records, "pid"), std::to_string(*pid));
    for (const char* stream : {"stdin", "stdout", "stderr"}) {
        EXPECT_EQ(firstOf(records, stream), "char") << stream;  // the NUL device, not a console
    }
    EXPECT_EQ(firstOf(records, "stdin-read"), "0");
}

TEST_F(Spawned, TheChildInheritsNoHandleButItsStreams) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // An inheritable handle that some other task of the launcher might hold open.
    const HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    tw::EnvOverride handle("KESTRUNE_PROBE_HANDLE", std::to_string(reinterpret_cast<std::uintptr_t>(event)));
    const Records records = spawnAndReport(spawnOptions(tw::helperProgram("probe.exe")));
    ::CloseHandle(event);
    EXPECT_EQ(firstOf(records, "inherited-handle"), "invalid");
}

TEST_F(Spawned, InheritOutputKeepsStandardOutputAndPutsInputOnNul) {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    const HANDLE ownOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
    SpawnOptions options = spawnOptions(tw::helperProgram("probe.exe"), {"out"});
    options.nullStreams = false;
    options.inheritOutput = true;
    const auto pid = platform::spawnDetached(options);
    ::SetStdHandle(STD_OUTPUT_HANDLE, ownOutput);
    ::CloseHandle(writeEnd);
    ASSERT_TRUE(pid.ok()) << pid.error().message();

    std::string output;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
    ::CloseHandle(readEnd);
    const Records records = tw::parseRecords(output);
    EXPECT_EQ(tail(allOf(records, "argv")), std::vector<std::string>{"out"});
    EXPECT_EQ(firstOf(records, "pid"), std::to_string(*pid));
    EXPECT_EQ(firstOf(records, "stdout"), "pipe");
    EXPECT_EQ(firstOf(records, "stdin"), "char");
    EXPECT_EQ(firstOf(records, "stdin-read"), "0");
}

TEST_F(Spawned, WorkingFolderIsTheChildsAndAProgramPathIsTheCallers) {
    const std::string home = dir_ / (std::string(nonAscii) + " home");
    tw::makeDirectories(home);
    const std::string launcherFolder = dir_ / "launcher";
    probeCopy("launcher\\Kestrune.exe");

    // As when the client folder is unknown: a bare name, not searched for, is taken
    // from the caller's current folder even when the child starts elsewhere.
    wchar_t previous[MAX_PATH * 4];
    ::GetCurrentDirectoryW(MAX_PATH * 4, previous);
    ASSERT_TRUE(::SetCurrentDirectoryW(tw::widen(launcherFolder).c_str()));
    SpawnOptions options = spawnOptions("Kestrune.exe");
    options.workingDirectory = home;
    const Records records = spawnAndReport(options);
    ::SetCurrentDirectoryW(previous);

    EXPECT_EQ(firstOf(records, "cwd"), home);
    EXPECT_EQ(firstOf(records, "exe"), launcherFolder + "\\Kestrune.exe");
    EXPECT_EQ(allOf(records, "argv"), std::vector<std::string>{"Kestrune.exe"});
}

TEST_F(Spawned, ABareNameIsSearchedInTheAbsoluteEntriesOfPathOnly) {
    const std::string tools = dir_ / (std::string(nonAscii) + " tools");
    probeCopy(std::string(nonAscii) + " tools\\kprobe.exe");
    probeCopy("relative\\kprobe2.exe");
    tw::writeFile(tools + "\\tool.bat", "@echo off\r\n");
    tw::EnvOverride path("PATH", "relative;\"" + tools + "\";C:\\windows\\system32");

    for (const char* name : {"kprobe", "kprobe.exe", "KPROBE.EXE"}) {
        SCOPED_TRACE(name);
        const Records records = spawnAndReport(searched(name, {"x y"}));
        EXPECT_EQ(allOf(records, "argv"), (std::vector<std::string>{name, "x y"}));
        EXPECT_EQ(dirName(firstOf(records, "exe").value_or("")), tools);
    }

    wchar_t previous[MAX_PATH * 4];
    ::GetCurrentDirectoryW(MAX_PATH * 4, previous);
    ASSERT_TRUE(::SetCurrentDirectoryW(tw::widen(dir_.path()).c_str()));
    const auto relative = platform::spawnDetached(searched("kprobe2"));
    const auto batch = platform::spawnDetached(searched("tool"));
    ::SetCurrentDirectoryW(previous);
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error().message(), "exec: \"kprobe2\": executable file not found in %PATH%");
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error().message(), "exec: \"tool\": executable file not found in %PATH%");
}

TEST_F(Spawned, FailuresToStartAreReportedAndStartNothing) {
    const std::string missing = dir_ / "missing.exe";
    const auto notThere = platform::spawnDetached(spawnOptions(missing));
    ASSERT_FALSE(notThere.ok());
    EXPECT_TRUE(notThere.error().message().starts_with("fork/exec " + missing + ": ")) << notThere.error().message();

    tw::writeFile(dir_ / "not a program.exe", "MZ but not really");
    const auto notAProgram = platform::spawnDetached(spawnOptions(dir_ / "not a program.exe"));
    EXPECT_FALSE(notAProgram.ok());

    SpawnOptions elsewhere = spawnOptions(tw::helperProgram("probe.exe"));
    elsewhere.workingDirectory = dir_ / "nowhere";
    const auto noFolder = platform::spawnDetached(elsewhere);
    EXPECT_FALSE(noFolder.ok());

    // A NUL would cut the command line short and hand the child other arguments.
    const std::string report = dir_ / "report.txt";
    tw::EnvOverride reportTo("KESTRUNE_PROBE_REPORT", report);
    const auto cut =
        platform::spawnDetached(spawnOptions(tw::helperProgram("probe.exe"), {std::string("safe\0--evil", 11)}));
    ASSERT_FALSE(cut.ok());
    ::Sleep(300);
    EXPECT_FALSE(tw::exists(report));
}

}  // namespace
}  // namespace kestrune
