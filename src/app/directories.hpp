#pragma once

// The per-user folders named after the application name. The configuration folder holds
// "config.toml" and doubles as the client folder; the cache folder holds the log.

#include <string>
#include <string_view>

namespace kestrune {

// These two end the process with exit code 1, after a time-stamped line on standard
// error, when the operating system cannot name the user's folder.
std::string configDirectory(std::string_view appName);
std::string cacheDirectory(std::string_view appName);

}  // namespace kestrune
