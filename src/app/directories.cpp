#include "app/directories.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/path.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

template <class Lookup>
std::string userDirectoryOrExit(std::string_view appName, Lookup lookup, std::string_view what) {
    auto base = lookup();
    if (!base) {
        (void)platform::writeStandardError(fmt::format("{} Error getting {} directory: {}\n",
                                                       platform::localTimeStamp(std::chrono::system_clock::now()),
                                                       what, base.error().message()));
        platform::exitNow(1);
    }
    return joinPath(*base, appName);
}

}  // namespace

std::string configDirectory(std::string_view appName) {
    return userDirectoryOrExit(appName, platform::userConfigDir, "config");
}

std::string cacheDirectory(std::string_view appName) {
    return userDirectoryOrExit(appName, platform::userCacheDir, "cache");
}

}  // namespace kestrune
