#pragma once

// The client files the last install left, as the kept archive's directory records them,
// read against the client folder on a thread of their own while an update fetches the
// new archive: the extraction then leaves alone, without reading them again, the files
// found equal to entries the new archive holds unchanged.

#include <memory>
#include <string>
#include <thread>

#include "core/zip.hpp"

namespace kestrune {

class InstalledFilesCheck {
public:
    // Starts reading `keptArchive`'s directory and then the files in `clientFolder`;
    // without a kept archive (an empty path, a missing or unreadable file) there is
    // nothing to check.
    InstalledFilesCheck(const std::string& keptArchive, const std::string& clientFolder);
    InstalledFilesCheck(const InstalledFilesCheck&) = delete;
    InstalledFilesCheck& operator=(const InstalledFilesCheck&) = delete;

    // Stops the check where it got to and answers what it found (nothing without a kept
    // archive): what the extraction takes as UnzipOptions::unpacked.
    const UnpackedFiles* finish();

private:
    std::unique_ptr<UnpackedFiles> files_;
    std::jthread thread_;
};

}  // namespace kestrune
