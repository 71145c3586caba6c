#pragma once

// The start-time self-update pass: compare the running executable's SHA-256 with the
// checksum published beside it and, on a difference, swap in the published executable
// and restart.

#include <string>
#include <vector>

#include "core/logger.hpp"
#include "core/result.hpp"

namespace kestrune {

struct AppUpdateCheck {
    bool available = false;
    std::string publishedChecksum;  // empty when the check failed
};

AppUpdateCheck isAppUpdateAvailable(Logger& logger, const std::string& executableURL);

// Success when the start may go on. After a successful replacement it does not return:
// the new executable runs and this process has ended with code 0.
Status doUpdate(Logger& logger, const std::string& executableURL, const std::vector<std::string>& arguments);

}  // namespace kestrune
