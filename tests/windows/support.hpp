#pragma once

// Helpers for the Windows tests: scratch folders, environment
// overrides, files, and running a helper program with its output captured. They call
// Windows directly, never the platform layer under test.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records.hpp"
#include "wide_text.hpp"

namespace kestrune::testing_windows {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // The folder, or a path inside it, as UTF-8 with backslashes.
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view relative) const { return path_ + "\\" + std::string(relative); }

private:
    std::string path_;
};

// Sets (or with nullopt removes) a variable of this process's environment, which
// children inherit; the old state comes back at the end of the scope.
class EnvOverride {
public:
    EnvOverride(std::string name, std::optional<std::string> value);
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string name_;
    std::optional<std::wstring> old_;
};

void writeFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// GetFileAttributesW; INVALID_FILE_ATTRIBUTES when the path is missing.
std::uint32_t attributes(const std::string& path);
void makeDirectories(const std::string& path);
void copyFile(const std::string& from, const std::string& to);

// The path of a helper program built beside the test executable ("probe.exe").
std::string helperProgram(std::string_view name);

// Waits for the process to end (one that was not waited for by its starter), so that
// its files can be removed.
void waitForExit(std::int64_t pid);

// Waits for a file to appear; false after the timeout.
bool waitForFile(const std::string& path, int timeoutMilliseconds = 30000);

struct Run {
    std::uint32_t exitCode = 0;
    std::string output;  // standard output of the program and of any child that kept it
};
// Runs `application` with the literal command line (its own quoting), standard input on
// NUL and standard output captured until every holder of it has ended.
Run runProgram(const std::string& application, const std::wstring& commandLine);

// The records of a report file written by the probe.
Records readReport(const std::string& path);

}  // namespace kestrune::testing_windows
