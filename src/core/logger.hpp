#pragma once

// The launcher's one levelled logger. Each message becomes one line
//   time="2026-12-15T17:05:35+01:00" level=info msg="Starting update..."
// written under one lock to every destination in turn (standard output, then the log
// file). A destination that refuses a line does not keep it from the others.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/result.hpp"

namespace kestrune {

enum class LogLevel { panic = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, trace = 6 };

std::string_view levelName(LogLevel level);
// The threshold that the settings value `log_level` selects; anything unknown is info.
LogLevel levelFromSetting(std::string_view value);

// A value as it stands in a log line: bare when made only of ASCII letters, digits and
// - . / @ ^ _ +, otherwise double-quoted with escapes so that it stays on one line.
std::string quoteLogValue(std::string_view value);
// The inverse of quoteLogValue; nothing when `quoted` is not a value it could produce.
std::optional<std::string> unquoteLogValue(std::string_view quoted);
// One whole line, line feed included. An empty message leaves its field out.
std::string formatLogLine(std::string_view time, LogLevel level, std::string_view message);

class Logger {
public:
    using Destination = std::function<Status(std::string_view line)>;
    using Clock = std::function<std::string()>;  // the current time, formatted
    using FailureReport = std::function<void(std::string_view)>;

    Logger(LogLevel threshold, std::vector<Destination> destinations, Clock clock, FailureReport reportFailure);

    bool enabled(LogLevel level) const { return static_cast<int>(level) <= static_cast<int>(threshold_); }
    LogLevel threshold() const { return threshold_; }

    void log(LogLevel level, std::string_view message);

    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) {
        write(LogLevel::error, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warning(fmt::format_string<Args...> format, Args&&... args) {
        write(LogLevel::warning, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        write(LogLevel::info, format, std::forward<Args>(args)...);
    }

    // Runs `action` under the lock that every line is written under: for closing a
    // destination's file while other threads may still be logging through it.
    void whileHeld(const std::function<void()>& action);

private:
    template <class... Args>
    void write(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
        // A message above the threshold is not even formatted.
        if (!enabled(level)) return;
        log(level, fmt::format(format, std::forward<Args>(args)...));
    }

    const LogLevel threshold_;
    std::vector<Destination> destinations_;
    Clock clock_;
    FailureReport reportFailure_;
    std::mutex mutex_;
};

}  // namespace kestrune
