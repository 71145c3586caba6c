#include "core/settings.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

bool isControl(unsigned char c) { return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F; }

bool needsDoubleQuotes(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\'' || c == '\r' || c == '\n' || isControl(c);
    });
}

std::string doubleQuoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (isControl(c)) {
                    out += fmt::format("\\u00{:02X}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string encodeKey(std::string_view key) {
    if (key.empty()) return "''";
    const bool bare = std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (bare) return std::string(key);
    if (needsDoubleQuotes(key)) return doubleQuoted(key);
    return "'" + std::string(key) + "'";
}

std::string encodeString(std::string_view text) {
    if (needsDoubleQuotes(text)) return doubleQuoted(text);
    return "'" + std::string(text) + "'";
}

std::string encodeFloat(double value) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest text that reads back as the same double; TOML wants a point or exponent.
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string encodeTime(const toml::time& time) {
    std::string text = fmt::format("{:02}:{:02}:{:02}", time.hour, time.minute, time.second);
    if (time.nanosecond != 0) {
        std::string fraction = fmt::format("{:09}", time.nanosecond);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text;
}

std::string encodeDate(const toml::date& date) { return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day); }

std::string encodeValue(const toml::node& node);

// Tables inside values nest as inline tables, each key written once: dotted keys or
// section headers would repeat the whole path for every nested table, and the written
// file would grow with the square of the input. The reader's nesting limit keeps inline
// values far below what TOML readers accept (256 levels for toml++).
std::string encodeInlineTable(const toml::table& table) {
    if (table.empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    for (const auto& [key, value] : table) {
        out += (first ? "" : ", ") + encodeKey(key.str()) + " = " + encodeValue(value);
        first = false;
    }
    return out + " }";
}

std::string encodeValue(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return encodeString(*node.value<std::string_view>());
        case toml::node_type::integer: return fmt::format("{}", *node.value<std::int64_t>());
        case toml::node_type::floating_point: return encodeFloat(*node.value<double>());
        case toml::node_type::boolean: return *node.value<bool>() ? "true" : "false";
        case toml::node_type::date: return encodeDate(*node.value<toml::date>());
        case toml::node_type::time: return encodeTime(*node.value<toml::time>());
        case toml::node_type::date_time: {
            const auto stamp = *node.value<toml::date_time>();
            std::string text = encodeDate(stamp.date) + "T" + encodeTime(stamp.time);
            if (stamp.offset) {
                const int minutes = stamp.offset->minutes;
                if (minutes == 0) {
                    text += "Z";
                } else {
                    const int magnitude = minutes < 0 ? -minutes : minutes;
                    text += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
                }
            }
            return text;
        }
        case toml::node_type::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& element : *node.as_array()) {
                out += (first ? "" : ", ") + encodeValue(element);
                first = false;
            }
            return out + "]";
        }
        case toml::node_type::table: return encodeInlineTable(*node.as_table());
        case toml::node_type::none: break;
    }
    return "''";
}

// Keys in byte order, plain values first, then tables; `sections` writes those tables as
// sections (the top level), otherwise they are inline values.
void encodeKeys(std::string& out, const toml::table& table, bool sections) {
    std::vector<std::string_view> keys;
    for (const auto& [key, value] : table) keys.push_back(key.str());
    std::sort(keys.begin(), keys.end());
    for (const auto key : keys) {
        const toml::node& value = *table.get(key);
        if (!value.is_table()) out += encodeKey(key) + " = " + encodeValue(value) + "\n";
    }
    for (const auto key : keys) {
        const toml::node& value = *table.get(key);
        if (!value.is_table()) continue;
        if (sections) {
            out += "\n[" + encodeKey(key) + "]\n";
            encodeKeys(out, *value.as_table(), false);
        } else {
            out += encodeKey(key) + " = " + encodeInlineTable(*value.as_table()) + "\n";
        }
    }
}

// How deep the file's text nests, counted without building anything: every key segment
// (of a section header, a dotted key or a key of an inline table) and every array is one
// level. Strings and comments are skipped as TOML reads them. Answers nothing when the
// text is too deep (`tooDeep` set), or when it is not TOML this scan can follow (the
// reader would refuse it too). An array of tables that a later header reaches into counts once less than it
// nests; readText measures the parsed table as well.
std::optional<std::size_t> scanNesting(std::string_view text, std::size_t limit, bool& tooDeep) {
    std::size_t at = 0;
    std::size_t deepest = 0;
    const auto peek = [&](std::size_t ahead = 0) { return at + ahead < text.size() ? text[at + ahead] : '\0'; };
    const auto atEnd = [&] { return at >= text.size(); };
    const auto skipBlanks = [&] {
        while (!atEnd() && (peek() == ' ' || peek() == '\t')) ++at;
    };
    // Blanks, line ends and comments, as allowed between the elements of an array.
    const auto skipSpace = [&] {
        while (!atEnd()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++at;
            } else if (c == '#') {
                while (!atEnd() && peek() != '\n') ++at;
            } else {
                break;
            }
        }
    };
    const auto skipString = [&]() -> bool {
        const char quote = peek();
        const bool multiLine = peek(1) == quote && peek(2) == quote;
        at += multiLine ? 3 : 1;
        while (!atEnd()) {
            const char c = peek();
            if (c == '\\' && quote == '"') {
                at += 2;
            } else if (c == quote) {
                if (!multiLine) {
                    ++at;
                    return true;
                }
                std::size_t run = 0;
                while (peek(run) == quote) ++run;
                at += run;
                if (run >= 3) return true;  // up to two quotes before the closing three belong to the text
            } else if (!multiLine && c == '\n') {
                return false;
            } else {
                ++at;
            }
        }
        return false;
    };
    // A key of one or more dotted parts; answers how many, or nothing.
    const auto scanKey = [&]() -> std::optional<std::size_t> {
        std::size_t parts = 0;
        while (true) {
            skipBlanks();
            const char c = peek();
            if (c == '"' || c == '\'') {
                if (!skipString()) return std::nullopt;
            } else {
                const std::size_t begin = at;
                while (!atEnd() && std::string_view(".=[]{}\"'#, \t\r\n").find(peek()) == std::string_view::npos) ++at;
                if (at == begin) return std::nullopt;
            }
            ++parts;
            skipBlanks();
            if (peek() != '.') return parts;
            ++at;
        }
    };
    const auto reach = [&](std::size_t depth) {
        deepest = std::max(deepest, depth);
        tooDeep = depth > limit;
        return !tooDeep;
    };

    struct Open {
        bool array;
        std::size_t depth;  // of the array's elements, or of the inline table itself
    };
    std::vector<Open> open;
    // One value at `depth`, and everything nested in it.
    const auto scanValue = [&](std::size_t depth) -> bool {
        bool wantValue = true;
        while (true) {
            if (wantValue) {
                wantValue = false;
                skipBlanks();
                const char c = peek();
                if (c == '[') {
                    ++at;
                    if (!reach(depth + 1)) return false;
                    open.push_back({true, depth + 1});
                    skipSpace();
                    if (peek() == ']') {
                        ++at;
                        open.pop_back();
                    } else {
                        wantValue = true;
                        depth = depth + 1;
                        continue;
                    }
                } else if (c == '{') {
                    ++at;
                    open.push_back({false, depth});
                    skipSpace();
                    if (peek() == '}') {
                        ++at;
                        open.pop_back();
                    } else {
                        const auto parts = scanKey();
                        if (!parts || !reach(depth + *parts)) return false;
                        skipBlanks();
                        if (peek() != '=') return false;
                        ++at;
                        wantValue = true;
                        depth += *parts;
                        continue;
                    }
                } else if (c == '"' || c == '\'') {
                    if (!skipString()) return false;
                } else {
                    // Numbers, booleans, dates and times (which may hold a blank).
                    const std::size_t begin = at;
                    while (!atEnd() && std::string_view(",]}#\r\n").find(peek()) == std::string_view::npos) ++at;
                    if (at == begin) return false;
                }
            }
            // After a value: close what ends here, or go on with the next element or key.
            if (open.empty()) return true;
            skipSpace();
            const Open inner = open.back();
            const char c = peek();
            if (c == (inner.array ? ']' : '}')) {
                ++at;
                open.pop_back();
                continue;
            }
            if (c != ',') return false;
            ++at;
            skipSpace();
            if (peek() == (inner.array ? ']' : '}')) continue;  // a trailing comma
            if (inner.array) {
                depth = inner.depth;
            } else {
                const auto parts = scanKey();
                if (!parts || !reach(inner.depth + *parts)) return false;
                skipBlanks();
                if (peek() != '=') return false;
                ++at;
                depth = inner.depth + *parts;
            }
            wantValue = true;
        }
    };

    std::size_t section = 0;  // the depth of the current section's table
    if (text.starts_with("\xEF\xBB\xBF")) at = 3;  // a byte-order mark, which the reader skips too
    while (true) {
        skipSpace();
        if (atEnd()) return deepest;
        if (peek() == '[') {
            const bool arrayOfTables = peek(1) == '[';
            at += arrayOfTables ? 2 : 1;
            const auto parts = scanKey();
            if (!parts) return std::nullopt;
            section = *parts + (arrayOfTables ? 1 : 0);
            if (!reach(section)) return std::nullopt;
            if (peek() != ']' || (arrayOfTables && peek(1) != ']')) return std::nullopt;
            at += arrayOfTables ? 2 : 1;
        } else {
            const auto parts = scanKey();
            if (!parts || !reach(section + *parts)) return std::nullopt;
            skipBlanks();
            if (peek() != '=') return std::nullopt;
            ++at;
            if (!scanValue(section + *parts)) return std::nullopt;
        }
        // Only blanks and a comment may follow on the line.
        skipBlanks();
        if (peek() == '#') {
            while (!atEnd() && peek() != '\n') ++at;
        }
        if (!atEnd() && peek() != '\n' && !(peek() == '\r' && peek(1) == '\n')) return std::nullopt;
    }
}

// The same count over a parsed table: a table's keys sit one level below it, an array's
// elements one level below the array.
std::size_t nestingOf(const toml::node& node, std::size_t depth) {
    std::size_t deepest = depth;
    if (const auto* table = node.as_table()) {
        for (const auto& [key, value] : *table) deepest = std::max(deepest, nestingOf(value, depth + 1));
    } else if (const auto* array = node.as_array()) {
        deepest = depth + 1;
        for (const auto& element : *array) deepest = std::max(deepest, nestingOf(element, depth + 1));
    }
    return deepest;
}

void lowerInto(toml::table& out, const toml::table& in);

toml::array lowerArray(const toml::array& in) {
    toml::array out;
    for (const auto& element : in) {
        if (const auto* table = element.as_table()) {
            toml::table lowered;
            lowerInto(lowered, *table);
            out.push_back(std::move(lowered));
        } else if (const auto* array = element.as_array()) {
            out.push_back(lowerArray(*array));
        } else {
            out.push_back(element);
        }
    }
    return out;
}

void lowerInto(toml::table& out, const toml::table& in) {
    for (const auto& [key, value] : in) {
        const std::string lowered = toLowerAscii(key.str());
        if (const auto* table = value.as_table()) {
            toml::table inner;
            lowerInto(inner, *table);
            out.insert_or_assign(lowered, std::move(inner));
        } else if (const auto* array = value.as_array()) {
            out.insert_or_assign(lowered, lowerArray(*array));
        } else {
            out.insert_or_assign(lowered, value);
        }
    }
}

void mergeInto(toml::table& target, const toml::table& overlay) {
    for (const auto& [key, value] : overlay) target.insert_or_assign(key.str(), value);
}

}  // namespace

std::string encodeToml(const toml::table& table) {
    std::string out;
    encodeKeys(out, table, true);
    return out;
}

std::optional<std::size_t> settingsNesting(std::string_view text) {
    bool tooDeep = false;
    return scanNesting(text, kSettingsNestingLimit, tooDeep);
}

toml::table lowerCaseKeys(const toml::table& table) {
    toml::table out;
    lowerInto(out, table);
    return out;
}

bool readAsBool(const toml::node& node) {
    if (const auto flag = node.value_exact<bool>()) return *flag;
    if (const auto integer = node.value_exact<std::int64_t>()) return *integer != 0;
    if (const auto real = node.value_exact<double>()) return *real != 0.0;
    if (const auto text = node.value_exact<std::string_view>()) {
        static constexpr std::string_view truthy[] = {"1", "t", "T", "TRUE", "true", "True"};
        return std::find(std::begin(truthy), std::end(truthy), *text) != std::end(truthy);
    }
    return false;
}

std::string readAsText(const toml::node& node) {
    if (const auto text = node.value_exact<std::string_view>()) return std::string(*text);
    if (const auto integer = node.value_exact<std::int64_t>()) return fmt::format("{}", *integer);
    if (const auto real = node.value_exact<double>()) return fmt::format("{}", *real);
    if (const auto flag = node.value_exact<bool>()) return *flag ? "true" : "false";
    return {};
}

void SettingsStore::setFile(std::string path) {
    const std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

std::string SettingsStore::file() const {
    const std::lock_guard lock(mutex_);
    return path_;
}

Status SettingsStore::read() {
    const std::string path = file();
    const auto refuse = [this](Error error) -> Status {
        const std::lock_guard lock(mutex_);
        fileLayer_ = {};
        return error;
    };
    // A regular file only (a FIFO would hold the start, a link to /dev/zero would never
    // end), and no more of it than a settings file can sensibly hold.
    auto file = platform::File::open(path, platform::File::Mode::readRegular);
    if (!file) return refuse(file.error());
    std::string content;
    std::byte buffer[16384];
    while (true) {
        auto got = file->read(buffer);
        if (!got) return refuse(got.error());
        if (*got == 0) break;
        content.append(reinterpret_cast<const char*>(buffer), *got);
        if (content.size() > kSettingsFileLimit) {
            return refuse(Error(fmt::format("read {}: the file is larger than {} bytes", path, kSettingsFileLimit)));
        }
    }
    return readText(content);
}

Status SettingsStore::readText(std::string_view text) {
    const auto refuse = [this](std::string message) -> Status {
        const std::lock_guard lock(mutex_);
        fileLayer_ = {};
        return Error(std::move(message));
    };
    // Nesting is bounded before the reader sees the text: toml++ recurses once per level
    // (a header of 32,000 parts overflowed the stack), and so do lowering and writing.
    const std::string tooDeep =
        fmt::format("While parsing config: keys nest deeper than {} levels", kSettingsNestingLimit);
    bool deeper = false;
    if (!scanNesting(text, kSettingsNestingLimit, deeper)) {
        // A text the scan cannot follow is no TOML either; refused all the same, since
        // the reader would otherwise meet whatever nesting lies beyond that point.
        return refuse(deeper ? tooDeep : "While parsing config: not a TOML document this launcher reads");
    }
    toml::table parsed;
    try {
        parsed = toml::parse(text);
    } catch (const toml::parse_error& failure) {
        return refuse(fmt::format("While parsing config: {} (line {}, column {})", failure.description(),
                                  failure.source().begin.line, failure.source().begin.column));
    }
    if (nestingOf(parsed, 0) > kSettingsNestingLimit) return refuse(tooDeep);
    toml::table lowered = lowerCaseKeys(parsed);
    const std::lock_guard lock(mutex_);
    fileLayer_ = std::move(lowered);
    return {};
}

void SettingsStore::set(std::string_view key, Value value) {
    const std::string lowered = toLowerAscii(key);
    const std::lock_guard lock(mutex_);
    std::visit([&](auto&& v) { setLayer_.insert_or_assign(lowered, v); }, std::move(value));
}

template <class Reader>
auto SettingsStore::lookup(std::string_view key, Reader reader) const {
    const std::string lowered = toLowerAscii(key);
    const std::lock_guard lock(mutex_);
    if (const toml::node* node = setLayer_.get(lowered)) return reader(node);
    return reader(fileLayer_.get(lowered));
}

bool SettingsStore::has(std::string_view key) const {
    return lookup(key, [](const toml::node* node) { return node != nullptr; });
}

std::optional<bool> SettingsStore::getBool(std::string_view key) const {
    return lookup(key, [](const toml::node* node) -> std::optional<bool> {
        if (node == nullptr) return std::nullopt;
        return readAsBool(*node);
    });
}

std::string SettingsStore::getString(std::string_view key) const {
    return lookup(key, [](const toml::node* node) { return node == nullptr ? std::string() : readAsText(*node); });
}

std::string SettingsStore::encode() const {
    const std::lock_guard lock(mutex_);
    toml::table merged = fileLayer_;
    mergeInto(merged, setLayer_);
    return encodeToml(merged);
}

Status SettingsStore::write() { return writeTo(file()); }

Status SettingsStore::writeTo(const std::string& path) {
    // Encoding under the write lock means the last write always carries the newest state.
    const std::lock_guard lock(writeMutex_);
    return platform::writeFileAtomically(path, encode(), 0644);
}

SettingsStore& settingsStore() {
    static SettingsStore store;
    return store;
}

}  // namespace kestrune
