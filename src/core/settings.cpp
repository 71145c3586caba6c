#include "core/settings.hpp"

#include <algorithm>
#include <cmath>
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

// Nested tables as dotted keys ({ a.b = 1 }), not as inline tables within inline tables:
// readers limit how deep inline values nest, and a table built from dotted keys or
// section headers may be far deeper than that.
void appendInlineEntries(std::vector<std::string>& parts, const toml::table& table, const std::string& prefix) {
    for (const auto& [key, value] : table) {
        const std::string name = prefix + encodeKey(key.str());
        if (const auto* inner = value.as_table(); inner != nullptr && !inner->empty()) {
            appendInlineEntries(parts, *inner, name + ".");
        } else {
            parts.push_back(name + " = " + encodeValue(value));
        }
    }
}

std::string encodeInlineTable(const toml::table& table) {
    std::vector<std::string> parts;
    appendInlineEntries(parts, table, "");
    if (parts.empty()) return "{}";
    std::string out = "{ ";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : ", ") + parts[i];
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

bool isArrayOfTables(const toml::node& node) {
    const auto* array = node.as_array();
    return array != nullptr && array->is_array_of_tables();
}

void encodeSection(std::string& out, const toml::table& table, const std::string& header, bool arrayElement = false) {
    // Keys in byte order: plain keys first, then every table as a section of its own and
    // every array of tables as one [[section]] per element, so that what the user wrote
    // with section headers never turns into deeply nested inline values.
    std::vector<std::string_view> keys;
    for (const auto& [key, value] : table) keys.push_back(key.str());
    std::sort(keys.begin(), keys.end());
    if (!header.empty()) out += arrayElement ? "\n[[" + header + "]]\n" : "\n[" + header + "]\n";
    for (const auto key : keys) {
        const toml::node& value = *table.get(key);
        if (!value.is_table() && !isArrayOfTables(value)) out += encodeKey(key) + " = " + encodeValue(value) + "\n";
    }
    for (const auto key : keys) {
        const toml::node& value = *table.get(key);
        const std::string path = header.empty() ? encodeKey(key) : header + "." + encodeKey(key);
        if (value.is_table()) {
            encodeSection(out, *value.as_table(), path);
        } else if (isArrayOfTables(value)) {
            for (const auto& element : *value.as_array()) encodeSection(out, *element.as_table(), path, true);
        }
    }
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
    encodeSection(out, table, "");
    return out;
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
    auto file = platform::File::open(path, platform::File::Mode::read);
    if (!file) {
        const std::lock_guard lock(mutex_);
        fileLayer_ = {};
        return file.error();
    }
    std::string content;
    std::byte buffer[16384];
    while (true) {
        auto got = file->read(buffer);
        if (!got) {
            const std::lock_guard lock(mutex_);
            fileLayer_ = {};
            return got.error();
        }
        if (*got == 0) break;
        content.append(reinterpret_cast<const char*>(buffer), *got);
    }
    return readText(content);
}

Status SettingsStore::readText(std::string_view text) {
    toml::table parsed;
    try {
        parsed = toml::parse(text);
    } catch (const toml::parse_error& failure) {
        const std::lock_guard lock(mutex_);
        fileLayer_ = {};
        return Error(fmt::format("While parsing config: {} (line {}, column {})", failure.description(),
                                 failure.source().begin.line, failure.source().begin.column));
    }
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
