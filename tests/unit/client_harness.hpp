#pragma once

// What the client-maintenance tests share: a logger that keeps its lines, user folders
// of the test's own, and an App pointed at a loopback server.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "core/logger.hpp"
#include "core/settings.hpp"
#include "support/support.hpp"

namespace client_tests {

struct LogLine {
    std::string level;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << line.level << ": " << line.message;
}

// A logger whose only destination keeps the lines it is given, as level and message.
class CapturedLog {
public:
    CapturedLog()
        : logger_(
              kestrune::LogLevel::info, {[this](std::string_view line) {
                  record(line);
                  return kestrune::Status{};
              }},
              [] { return std::string("2026-01-01T00:00:00Z"); }, [](std::string_view) {}) {}

    kestrune::Logger& logger() { return logger_; }

    std::vector<LogLine> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> messages(std::string_view level) const {
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.level == level) found.push_back(line.message);
        }
        return found;
    }
    bool has(std::string_view level, std::string_view message) const {
        for (const auto& line : lines()) {
            if (line.level == level && line.message == message) return true;
        }
        return false;
    }
    // The first message at `level` that begins with `prefix`, if any.
    std::optional<std::string> find(std::string_view level, std::string_view prefix) const {
        for (const auto& line : lines()) {
            if (line.level == level && line.message.starts_with(prefix)) return line.message;
        }
        return std::nullopt;
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        lines_.clear();
    }
    std::string dump() const {
        std::string text;
        for (const auto& line : lines()) text += "  " + line.level + ": " + line.message + "\n";
        return text;
    }

private:
    void record(std::string_view line) {
        // time="..." level=info msg="..."
        LogLine parsed;
        const auto levelAt = line.find(" level=");
        if (levelAt != std::string_view::npos) {
            const auto levelEnd = line.find(' ', levelAt + 7);
            parsed.level = std::string(line.substr(levelAt + 7, levelEnd - levelAt - 7));
            if (auto msgAt = line.find(" msg=", levelAt); msgAt != std::string_view::npos) {
                std::string_view quoted = line.substr(msgAt + 5);
                if (quoted.ends_with('\n')) quoted.remove_suffix(1);
                parsed.message =
                    kestrune::unquoteLogValue(quoted).value_or("<unparsable: " + std::string(quoted) + ">");
            }
        }
        const std::lock_guard lock(mutex_);
        lines_.push_back(std::move(parsed));
    }

    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    kestrune::Logger logger_;
};

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs the test in another working folder for the life of the object.
class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(const std::filesystem::path& folder) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~ScopedWorkingFolder() { std::filesystem::current_path(old_); }
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

private:
    std::filesystem::path old_;
};

// The user's configuration, cache and temporary folders moved into a fresh folder, so
// that the client folder of the application "Kestrune" is <root>/config/Kestrune and its
// cache folder (where the installed version's archive is kept) <root>/cache/Kestrune.
class IsolatedUser {
public:
    IsolatedUser()
        : configEnv_("XDG_CONFIG_HOME", root_.str() + "/config"),
          cacheEnv_("XDG_CACHE_HOME", root_.str() + "/cache"),
          tempEnv_("TMPDIR", root_.str() + "/tmp") {
        std::filesystem::create_directories(root_.path() / "config");
        std::filesystem::create_directories(root_.path() / "tmp");
    }

    std::filesystem::path clientFolder() const { return root_.path() / "config" / "Kestrune"; }
    std::filesystem::path cacheFolder() const { return root_.path() / "cache" / "Kestrune"; }
    std::filesystem::path tempFolder() const { return root_.path() / "tmp"; }
    std::filesystem::path root() const { return root_.path(); }

private:
    testing_support::TempDir root_;
    ScopedEnvironment configEnv_;
    ScopedEnvironment cacheEnv_;
    ScopedEnvironment tempEnv_;
};

// Endpoints for tests: a short manifest limit and pack addresses the test chooses.
inline kestrune::AppEndpoints testEndpoints(std::chrono::milliseconds manifestTimeout = std::chrono::seconds(5)) {
    kestrune::AppEndpoints endpoints;
    endpoints.statusURL = "http://127.0.0.1:9/api/tibia/server/status";
    endpoints.manifestTimeout = manifestTimeout;
    return endpoints;
}

// The port of a loopback server that has been stopped: connections to it are refused.
inline int closedPort() {
    testing_support::LoopbackServer server;
    server.start();
    const int port = server.port();
    server.stop();
    return port;
}

}  // namespace client_tests
