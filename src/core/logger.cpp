#include "core/logger.hpp"

#include <optional>

#include "core/text.hpp"

namespace kestrune {

namespace {

bool isBareCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void appendHex(std::string& out, char prefix, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '\\';
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

}  // namespace

std::string_view levelName(LogLevel level) {
    switch (level) {
        case LogLevel::panic: return "panic";
        case LogLevel::fatal: return "fatal";
        case LogLevel::error: return "error";
        case LogLevel::warning: return "warning";
        case LogLevel::info: return "info";
        case LogLevel::debug: return "debug";
        case LogLevel::trace: return "trace";
    }
    return "unknown";
}

LogLevel levelFromSetting(std::string_view value) {
    if (value == "debug") return LogLevel::debug;
    if (value == "info") return LogLevel::info;
    if (value == "warn") return LogLevel::warning;
    if (value == "error") return LogLevel::error;
    return LogLevel::info;
}

std::string quoteLogValue(std::string_view value) {
    bool bare = true;
    for (const char c : value) bare = bare && isBareCharacter(c);
    if (bare) return std::string(value);

    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < value.size()) {
        const auto rune = decodeUtf8(value, i);
        if (!rune) {
            appendHex(out, 'x', static_cast<unsigned char>(value[i]), 2);
            ++i;
            continue;
        }
        const char32_t cp = rune->codePoint;
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (isPrintable(cp)) {
            out.append(value.substr(i, rune->length));
        } else {
            switch (cp) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (cp < 0x20 || cp == 0x7F) {
                        appendHex(out, 'x', cp, 2);
                    } else if (cp < 0x10000) {
                        appendHex(out, 'u', cp, 4);
                    } else {
                        appendHex(out, 'U', cp, 8);
                    }
            }
        }
        i += rune->length;
    }
    out += '"';
    return out;
}

std::optional<std::string> unquoteLogValue(std::string_view quoted) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
        for (const char c : quoted) {
            if (!isBareCharacter(c)) return std::nullopt;
        }
        return std::string(quoted);
    }
    const std::string_view body = quoted.substr(1, quoted.size() - 2);
    std::string out;
    const auto hexValue = [&](std::size_t at, std::size_t digits) -> std::optional<unsigned long> {
        if (at + digits > body.size()) return std::nullopt;
        unsigned long value = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            const char c = body[at + k];
            int v = -1;
            if (c >= '0' && c <= '9') v = c - '0';
            if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
            if (v < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned long>(v);
        }
        return value;
    };
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '"') return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= body.size()) return std::nullopt;
        switch (body[i]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case 'x': {
                const auto v = hexValue(i + 1, 2);
                if (!v) return std::nullopt;
                out += static_cast<char>(*v);
                i += 2;
                break;
            }
            case 'u':
            case 'U': {
                const std::size_t digits = body[i] == 'u' ? 4 : 8;
                const auto v = hexValue(i + 1, digits);
                if (!v || *v > 0x10FFFF) return std::nullopt;
                appendUtf8(out, static_cast<char32_t>(*v));
                i += digits;
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

std::string formatLogLine(std::string_view time, LogLevel level, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 64);
    line += "time=";
    line += quoteLogValue(time);
    line += " level=";
    line += levelName(level);
    if (!message.empty()) {
        line += " msg=";
        line += quoteLogValue(message);
    }
    line += '\n';
    return line;
}

Logger::Logger(LogLevel threshold, std::vector<Destination> destinations, Clock clock, FailureReport reportFailure)
    : threshold_(threshold),
      destinations_(std::move(destinations)),
      clock_(std::move(clock)),
      reportFailure_(std::move(reportFailure)) {}

void Logger::log(LogLevel level, std::string_view message) {
    if (!enabled(level)) return;
    const std::string time = clock_();
    const std::lock_guard lock(mutex_);
    const std::string line = formatLogLine(time, level, message);
    for (const auto& destination : destinations_) {
        if (Status written = destination(line); !written && reportFailure_) {
            reportFailure_(fmt::format("Failed to write to log, {}\n", written.error().message()));
        }
    }
}

void Logger::whileHeld(const std::function<void()>& action) {
    const std::lock_guard lock(mutex_);
    action();
}

}  // namespace kestrune
