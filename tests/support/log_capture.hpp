#pragma once

// Reading the launcher's log lines back: from a child's captured standard output, or from
// a Logger whose only destination is kept in memory.

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.hpp"

namespace testing_support {

struct LogEntry {
    std::string level;
    std::string message;
    bool operator==(const LogEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogEntry& entry) {
    return out << entry.level << ": " << entry.message;
}

// The entries of every line of `text` in the launcher's log form; other lines are skipped.
inline std::vector<LogEntry> parseLogOutput(std::string_view text) {
    std::vector<LogEntry> entries;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with("time=")) continue;
        const auto levelAt = line.find(" level=");
        if (levelAt == std::string_view::npos) continue;
        std::string_view rest = line.substr(levelAt + 7);
        const auto blank = rest.find(' ');
        LogEntry entry{std::string(rest.substr(0, blank)), {}};
        if (blank != std::string_view::npos && rest.substr(blank).starts_with(" msg=")) {
            entry.message = kestrune::unquoteLogValue(rest.substr(blank + 5)).value_or("<unreadable>");
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

inline std::vector<std::string> messagesOf(const std::vector<LogEntry>& entries) {
    std::vector<std::string> messages;
    for (const auto& entry : entries) messages.push_back(entry.message);
    return messages;
}

// A logger at level info that keeps its lines in memory.
class CapturedLog {
public:
    CapturedLog()
        : logger_(
              kestrune::LogLevel::info, {[this](std::string_view line) {
                  const std::lock_guard lock(mutex_);
                  text_ += line;
                  return kestrune::Status{};
              }},
              [] { return std::string("2026-01-01T00:00:00Z"); }, [](std::string_view) {}) {}

    kestrune::Logger& logger() { return logger_; }
    std::vector<LogEntry> entries() const {
        const std::lock_guard lock(mutex_);
        return parseLogOutput(text_);
    }
    std::vector<std::string> messages() const { return messagesOf(entries()); }

private:
    mutable std::mutex mutex_;
    std::string text_;
    kestrune::Logger logger_;
};

}  // namespace testing_support
