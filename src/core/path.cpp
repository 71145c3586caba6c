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

std::string stripExtension(std::string_view fileName) {
    const auto dot = fileName.find_last_of('.');
    return std::string(dot == std::string_view::npos ? fileName : fileName.substr(0, dot));
}

}  // namespace kestrune
