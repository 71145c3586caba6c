#pragma once

// A stand-in for a program the launcher starts (the game client, the file manager, a
// restarted launcher): a shell script that writes how it was started into
// `<records>/<pid>` and then stays alive until `<records>/release` exists or the folder is
// gone (at most 20 s),
// so a test can see that its starter did not wait for it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace testing_support {

// key -> values, in the order the script wrote them ("arg" repeats).
using StartRecord = std::map<std::string, std::vector<std::string>>;

inline void writeStandIn(const std::filesystem::path& path, const std::filesystem::path& records) {
    std::filesystem::create_directories(records);
    const std::string dir = records.string();
    writeFile(path,
              "#!/bin/sh\n"
              "PATH=/usr/bin:/bin\n"
              "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
              "{\n"
              "  echo \"cwd=$(pwd -P)\"\n"
              "  echo \"argc=$#\"\n"
              "  for a in \"$@\"; do echo \"arg=$a\"; done\n"
              "  echo \"stdin=$in\"; echo \"stdout=$out\"; echo \"stderr=$err\"\n"
              "  echo \"ppid=$PPID\"\n"
              "  echo \"mark=$KESTRUNE_TEST_MARK\"\n"
              "  env | sed 's/^/env=/'\n"
              "  grep -E '^Sig(Blk|Ign):' /proc/$$/status | tr -d '\\t' | sed 's/:/=/'\n"
              "  for fd in /proc/$$/fd/*; do echo \"open=$(readlink \"$fd\")\"; done\n"
              "} > '" +
                  dir +
                  "'/.$$\n"
                  "mv '" +
                  dir + "'/.$$ '" + dir +
                  "'/$$\n"
                  "i=0\n"
                  "while [ -d '" +
                  dir + "' ] && [ ! -e '" + dir +
                  "'/release ] && [ $i -lt 400 ]; do\n"
                  "  sleep 0.05; i=$((i+1))\n"
                  "done\n");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

inline std::vector<pid_t> recordedPids(const std::filesystem::path& records) {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator(records)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

inline StartRecord readRecord(const std::filesystem::path& file) {
    StartRecord record;
    const std::string text = readFile(file);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        const auto eq = line.find('=');
        if (eq != std::string::npos) record[line.substr(0, eq)].push_back(line.substr(eq + 1));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return record;
}

// The value of an environment variable the stand-in had; nothing when it was unset.
inline std::optional<std::string> recordedEnv(const StartRecord& record, const std::string& name) {
    const auto found = record.find("env");
    if (found == record.end()) return std::nullopt;
    for (const auto& entry : found->second) {
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

// Waits until `count` stand-ins have written their records.
inline std::map<pid_t, StartRecord> waitForRecords(const std::filesystem::path& records, std::size_t count,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (recordedPids(records).size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::map<pid_t, StartRecord> found;
    for (const pid_t pid : recordedPids(records)) found[pid] = readRecord(records / std::to_string(pid));
    return found;
}

// Whether a process still runs (an unreaped zombie counts as ended).
inline bool processRuns(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    if (!std::filesystem::exists(stat)) return false;
    try {
        const std::string text = readFile(stat);
        const auto close = text.rfind(')');
        return close == std::string::npos || text.substr(close + 2, 1) != "Z";
    } catch (...) {
        return false;
    }
}

// Lets every stand-in of `records` end, and waits (briefly) until they have.
inline void releaseStandIns(const std::filesystem::path& records) {
    if (!std::filesystem::exists(records)) return;
    writeFile(records / "release", "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (const pid_t pid : recordedPids(records)) {
        while (processRuns(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// Sets (or, with nothing, removes) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace testing_support
