#include "core/path.hpp"

#include <algorithm>
#include <vector>

#include "platform/platform.hpp"

namespace kestrune {

std::string cleanPath(std::string_view path) {
    const std::size_t volumeLength = platform::volumeNameLength(path);
    const char separator = platform::pathSeparator();
    // A volume written with the other separator ("//host/share") gets this platform's.
    std::string volume(path.substr(0, volumeLength));
    std::replace_if(volume.begin(), volume.end(), platform::isPathSeparator, separator);
    std::string_view rest = path.substr(volumeLength);
    if (rest.empty()) return volume.empty() ? "." : volume;
    const bool rooted = platform::isPathSeparator(rest.front());

    std::vector<std::string_view> elements;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !platform::isPathSeparator(rest[end])) ++end;
        const std::string_view element = rest.substr(start, end - start);
        if (element.empty() || element == ".") {
            // nothing
        } else if (element == "..") {
            if (!elements.empty() && elements.back() != "..") {
                elements.pop_back();
            } else if (!rooted) {
                elements.push_back(element);
            }
        } else {
            elements.push_back(element);
        }
        start = end + 1;
    }

    std::string out = volume;
    if (rooted) out += separator;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += separator;
        out.append(elements[i]);
    }
    if (out.empty()) return ".";
    return out;
}

std::string joinPath(std::string_view first, std::string_view second) {
    if (first.empty() && second.empty()) return {};
    if (first.empty()) return cleanPath(second);
    if (second.empty()) return cleanPath(first);
    std::string joined(first);
    joined += platform::pathSeparator();
    joined.append(second);
    return cleanPath(joined);
}

bool isWithin(std::string_view base, std::string_view target) {
    const std::string cleanBase = cleanPath(base);
    const std::string cleanTarget = cleanPath(target);
    if (cleanTarget == cleanBase) return true;
    if (cleanBase == ".") {
        // Relative to the current folder: anything that does not climb out or start at a root.
        return !(cleanTarget == ".." || cleanTarget.starts_with(std::string("..") + platform::pathSeparator()) ||
                 platform::isPathSeparator(cleanTarget.front()) || platform::volumeNameLength(cleanTarget) > 0);
    }
    std::string prefix = cleanBase;
    if (!platform::isPathSeparator(prefix.back())) prefix += platform::pathSeparator();
    return cleanTarget.starts_with(prefix);
}

std::string baseName(std::string_view path) {
    if (path.empty()) return {};
    // The volume ("C:", "\\host\share") is never the last element: "C:\" is a root.
    path.remove_prefix(platform::volumeNameLength(path));
    std::size_t end = path.size();
    while (end > 0 && platform::isPathSeparator(path[end - 1])) --end;
    if (end == 0) return std::string(1, platform::pathSeparator());
    std::size_t start = end;
    while (start > 0 && !platform::isPathSeparator(path[start - 1])) --start;
    return std::string(path.substr(start, end - start));
}

std::string dirName(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && !platform::isPathSeparator(path[end - 1])) --end;
    const std::size_t volume = platform::volumeNameLength(path);
    if (end < volume) end = volume;
    return cleanPath(path.substr(0, end));
}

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

// "PROGRA~1.TXT": up to eight characters with "~" and digits at their end, an extension of
// at most three. Such a name may be the short alias of a long name already there, and
// writing it would write that file instead.
bool looksLikeShortAlias(std::string_view element) {
    const auto dot = element.find('.');
    const std::string_view base = element.substr(0, dot);
    if (dot != std::string_view::npos) {
        const std::string_view extension = element.substr(dot + 1);
        if (extension.size() > 3 || extension.find('.') != std::string_view::npos) return false;
    }
    if (base.size() > 8) return false;
    const auto tilde = base.rfind('~');
    if (tilde == std::string_view::npos || tilde + 1 == base.size()) return false;
    return std::all_of(base.begin() + static_cast<std::ptrdiff_t>(tilde) + 1, base.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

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
    if (looksLikeShortAlias(element)) return true;
    // The device is named by what comes before the first dot, blanks at its end ignored
    // ("nul .txt" is the device too).
    std::string_view stem = element.substr(0, element.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    std::string upper(stem);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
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

std::string stripExtension(std::string_view fileName) {
    const auto dot = fileName.find_last_of('.');
    return std::string(dot == std::string_view::npos ? fileName : fileName.substr(0, dot));
}

}  // namespace kestrune
