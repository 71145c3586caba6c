#pragma once

// The process-wide settings store behind "config.toml". Two layers: the values read from
// the file at start, and the values the program sets, which win. Keys are lower-cased at
// every depth, so lookups ignore letter case. The file is always written whole, in one
// fixed form (sorted keys, tables as sections), and replaced atomically. A file nested
// deeper than kSettingsNestingLimit reads as malformed.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <toml++/toml.h>

#include "core/result.hpp"

namespace kestrune {

// How deep a settings file may nest: every key segment and every array is one level. A
// deeper file is refused before the TOML reader sees it, as a malformed one is.
inline constexpr std::size_t kSettingsNestingLimit = 64;
// A larger settings file reads as unreadable (the start then writes it afresh).
inline constexpr std::size_t kSettingsFileLimit = 1024 * 1024;
// The nesting depth of a settings file's text, counted without parsing it; nothing when
// it is deeper than the limit or is not TOML that the count can follow.
std::optional<std::size_t> settingsNesting(std::string_view text);

// The store's written form of a whole table: plain keys in byte order, then each table as
// a section whose own tables are inline values, so that no path is written twice.
std::string encodeToml(const toml::table& table);
// A copy of `table` with every key, at every depth, lower-cased.
toml::table lowerCaseKeys(const toml::table& table);

// A value read as a boolean: booleans as they are, numbers true when not zero, the texts
// "1 t T TRUE true True" / "0 f F FALSE false False"; anything else false.
bool readAsBool(const toml::node& node);
// A value in its plain text form: texts as they are, numbers in decimal, booleans as
// "true"/"false"; other kinds give empty text.
std::string readAsText(const toml::node& node);

class SettingsStore {
public:
    using Value = std::variant<bool, std::int64_t, std::string>;

    void setFile(std::string path);
    std::string file() const;

    // Replaces the file layer with the file's content. A missing, unreadable or malformed
    // file leaves the layer empty and reports why.
    Status read();
    Status readText(std::string_view text);

    void set(std::string_view key, Value value);

    bool has(std::string_view key) const;
    std::optional<bool> getBool(std::string_view key) const;
    std::string getString(std::string_view key) const;

    // Both layers merged, in the file's form.
    std::string encode() const;
    // Writes the merged store to the set file / to `path` (rw-r--r--).
    Status write();
    Status writeTo(const std::string& path);

private:
    template <class Reader>
    auto lookup(std::string_view key, Reader reader) const;

    mutable std::mutex mutex_;  // guards the layers and the path
    std::mutex writeMutex_;     // one file write at a time, each from the newest state
    std::string path_;
    toml::table fileLayer_;
    toml::table setLayer_;
};

// The one store of this process.
SettingsStore& settingsStore();

}  // namespace kestrune
