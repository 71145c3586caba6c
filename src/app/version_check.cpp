// Whether the installed client differs from the published one, and the published version.

#include <cstddef>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/http.hpp"
#include "core/path.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

// A regular file, opened without waiting: a FIFO or a device in the stamp's place reads
// as no stamp rather than holding or flooding the check.
Result<std::string> readWholeFile(const std::string& path) {
    auto file = platform::File::open(path, platform::File::Mode::readRegular);
    if (!file) return file.error();
    std::string content;
    std::vector<std::byte> buffer(4096);
    while (true) {
        auto got = file->read(buffer);
        if (!got) return got.error();
        if (*got == 0) return content;
        content.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
}

}  // namespace

bool App::NeedsUpdate() {
    ClientInfo remote;
    if (Status fetched = fetchClientInfo(&remote); !fetched) {
        logger_.error("Error checking update: {}", fetched.error().message());
        // Without the server an installed client counts as current and stays playable.
        return !platform::fileExists(joinPath(appDirectory(), "Kestrune.exe"));
    }
    const std::string stampPath = joinPath(appDirectory(), "client_version.txt");
    if (!platform::fileExists(stampPath)) {
        logger_.info("No local version file - needs update");
        return true;
    }
    auto stamp = readWholeFile(stampPath);
    if (!stamp) return true;
    const std::string_view local = trimWhiteSpace(*stamp);
    // The stamp holds what a manifest gave: both are bounded like a body.
    logger_.info("Local version: {}, Remote version: {}", http::bodyForLog(local), http::bodyForLog(remote.Version));
    return local != remote.Version;
}

std::string App::Version() {
    ClientInfo remote;
    if (Status fetched = fetchClientInfo(&remote); !fetched) {
        logger_.error("Error fetching version: {}", fetched.error().message());
        return "?";
    }
    return remote.Version;
}

}  // namespace kestrune
