#include "core/entry_names.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kestrune::entrynames {

namespace {

// UTF-16 units of a UTF-8 text, the unit in which Windows limits a name (an invalid byte
// turns into one replacement character).
std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
        units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

std::string upperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Base and extension of a name split at its last dot ("" extension without one).
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

// Characters a short name may hold besides letters and digits.
bool isShortNameCharacter(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

// A name that is a valid short name as it stands: Windows gives it no alias of its own.
bool isValidShortName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (std::count(name.begin(), name.end(), '.') > 1) return false;
    const auto [base, extension] = splitExtension(name);
    if (base.empty() || base.size() > 8 || extension.size() > 3) return false;
    if (name.find('.') != std::string_view::npos && extension.empty()) return false;
    return std::all_of(base.begin(), base.end(), isShortNameCharacter) &&
           std::all_of(extension.begin(), extension.end(), isShortNameCharacter);
}

// What Windows makes a short name from: upper case, blanks and every dot but the last
// removed, leading dots dropped, characters a short name cannot hold as "_".
std::pair<std::string, std::string> shortNameBasis(std::string_view longName) {
    while (!longName.empty() && longName.front() == '.') longName.remove_prefix(1);
    const auto [base, extension] = splitExtension(longName);
    const auto convert = [](std::string_view part) {
        std::string out;
        for (std::size_t i = 0; i < part.size(); ++i) {
            const char c = part[i];
            if (c == ' ' || c == '.') continue;
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x80) {
                // One "_" for a whole multi-byte character.
                if ((byte & 0xC0) != 0x80) out += '_';
                continue;
            }
            out += isShortNameCharacter(c) ? c : '_';
        }
        return upperAscii(out);
    };
    return {convert(base), convert(extension)};
}

// The path's elements, split at "/" (archive names) or "\\" (Windows paths).
std::vector<std::string_view> elements(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
        out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// ".update.lock": the lock two launchers updating one client folder take turns on;
// "client-archive.zip.partial": the kept archive's copy on its way to another volume;
// "client-archive.zip.old": the kept archive an update replaced, until it is removed.
constexpr std::array<std::string_view, 5> kClientFolderOwnNames = {"config.toml", ".config.toml.*",
                                                                   "client_version.txt", "update.zip", ".update.lock"};
constexpr std::array<std::string_view, 6> kCacheFolderOwnNames = {
    "launcher.log",           "client-archive.zip",      "client-archive.json", "client-archive.zip.partial",
    "client-archive.zip.old", "client-manifest-time.txt"};

}  // namespace

bool isWindowsMisreadName(std::string_view element) {
    // "." and ".." are steps of the path, which cleaning resolves, not names.
    if (element.empty() || element == "." || element == "..") return false;
    // Characters no Windows name may hold (":" would also open a drive or a data stream).
    for (const char c : element) {
        if (static_cast<unsigned char>(c) < 0x20) return true;
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return true;
    }
    if (element.back() == '.' || element.back() == ' ') return true;
    if (utf16Length(element) > 255) return true;
    // The device is named by what comes before the first dot, blanks at its end ignored
    // ("nul .txt" is the device too).
    std::string_view stem = element.substr(0, element.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    const std::string upper = upperAscii(stem);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$") {
        return true;
    }
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")))
        return upper[3] >= '1' && upper[3] <= '9';
    // Windows counts the superscript digits one to three (UTF-8 C2 B9, C2 B2, C2 B3) as well.
    if (upper.size() == 5 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] == '\xC2') {
        return upper[4] == '\xB9' || upper[4] == '\xB2' || upper[4] == '\xB3';
    }
    return false;
}

bool looksLikeShortAlias(std::string_view element) {
    const auto dot = element.find('.');
    const std::string_view base = element.substr(0, dot);
    if (dot != std::string_view::npos) {
        const std::string_view extension = element.substr(dot + 1);
        if (extension.size() > 3 || extension.find('.') != std::string_view::npos) return false;
    }
    if (base.size() > 8) return false;
    const auto tilde = base.find('~');
    return tilde != std::string_view::npos && tilde > 0 && tilde + 1 < base.size();
}

bool mayBeShortAliasOf(std::string_view alias, std::string_view longName) {
    if (!looksLikeShortAlias(alias) || isValidShortName(longName)) return false;
    const auto [aliasBase, aliasExtension] = splitExtension(alias);
    const auto [basis, extension] = shortNameBasis(longName);
    if (upperAscii(aliasExtension) != extension.substr(0, 3)) return false;
    const std::string head = upperAscii(aliasBase.substr(0, std::min<std::size_t>(2, aliasBase.find('~'))));
    return basis.starts_with(head);
}

std::string windowsNameKey(std::string_view path) {
    std::string key;
    key.reserve(path.size());
    std::size_t offset = 0;
    while (offset < path.size()) {
        const auto rune = decodeUtf8(path, offset);
        if (!rune) {
            key += path[offset++];
            continue;
        }
        appendUtf8(key, simpleUpperCase(rune->codePoint));
        offset += rune->length;
    }
    return key;
}

std::string nameKey(Rules rules, std::string_view path) {
    return rules == Rules::windows ? windowsNameKey(path) : std::string(path);
}

std::span<const std::string_view> clientFolderOwnNames() { return kClientFolderOwnNames; }
std::span<const std::string_view> cacheFolderOwnNames() { return kCacheFolderOwnNames; }

std::optional<Refusal> findMisreadName(std::span<const EntryName> entries, Rules rules) {
    if (rules != Rules::windows) return std::nullopt;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (const auto element : elements(entries[i].relative)) {
            if (isWindowsMisreadName(element)) {
                return Refusal{
                    i, fmt::format("entry \"{}\" has a name this system cannot create as it is", entries[i].name)};
            }
        }
    }
    return std::nullopt;
}

std::optional<Refusal> findShortAliasClash(std::span<const EntryName> entries, Rules rules) {
    if (rules != Rules::windows) return std::nullopt;
    // Every folder's elements (by its key), as the entries name them, the folders on the way
    // included.
    std::map<std::string, std::vector<std::string_view>> children;
    for (const auto& entry : entries) {
        const auto parts = elements(entry.relative);
        std::string parent;
        for (const auto part : parts) {
            if (part.empty()) continue;
            auto& siblings = children[parent];
            if (std::find(siblings.begin(), siblings.end(), part) == siblings.end()) siblings.push_back(part);
            parent += windowsNameKey(part);
            parent += '/';
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string parent;
        for (const auto part : elements(entries[i].relative)) {
            if (part.empty()) continue;
            if (looksLikeShortAlias(part)) {
                for (const auto sibling : children[parent]) {
                    if (sibling != part && mayBeShortAliasOf(part, sibling)) {
                        return Refusal{i, fmt::format("entry \"{}\" has a short name that may stand for \"{}\" "
                                                      "beside it",
                                                      entries[i].name, sibling)};
                    }
                }
            }
            parent += windowsNameKey(part);
            parent += '/';
        }
    }
    return std::nullopt;
}

std::optional<Refusal> findNameCollision(std::span<const EntryName> entries, Rules rules) {
    if (rules != Rules::windows) return std::nullopt;
    std::unordered_map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string_view relative = entries[i].relative;
        while (relative.ends_with('/')) relative.remove_suffix(1);
        if (relative.empty()) continue;
        const auto [at, fresh] = seen.emplace(windowsNameKey(relative), i);
        if (!fresh && entries[at->second].relative != entries[i].relative) {
            return Refusal{i, fmt::format("entries \"{}\" and \"{}\" name one file on Windows",
                                          entries[at->second].name, entries[i].name)};
        }
    }
    return std::nullopt;
}

std::optional<std::string> ownNameHit(std::string_view key, std::span<const std::string> ownKeys,
                                      std::span<const std::string> ownNames, char separator) {
    for (std::size_t i = 0; i < ownKeys.size() && i < ownNames.size(); ++i) {
        const std::string& own = ownKeys[i];
        if (own.ends_with('*')) {
            // Any name that begins with the given text (or a folder of such a name, which
            // would block it as much).
            if (key.starts_with(std::string_view(own).substr(0, own.size() - 1))) return ownNames[i];
            continue;
        }
        if (key == own || (key.size() > own.size() && key.starts_with(own) && key[own.size()] == separator)) {
            return ownNames[i];
        }
    }
    return std::nullopt;
}

std::string ownNameMessage(std::string_view entry, std::string_view ownName) {
    return fmt::format("entry \"{}\" would overwrite the launcher's own \"{}\"", entry, ownName);
}

}  // namespace kestrune::entrynames
