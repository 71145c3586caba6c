#pragma once

// The start-time self-update pass: compare the running executable's SHA-256 with the
// checksum published beside it and, on a difference, swap in the published executable
// and restart.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/executable_replacement.hpp"
#include "core/logger.hpp"
#include "core/minisign.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "platform/platform.hpp"

namespace kestrune {

// A file of this name in the working folder marks a development run: no update check.
inline constexpr std::string_view kDevMarkerFile = ".launcher-dev";

struct AppUpdateCheck {
    bool available = false;
    std::string publishedChecksum;  // empty when the check failed
    std::string localChecksum;      // of the file at the executable's path; empty when the check failed
};

// How long the pass may wait on the server before the window opens.
// The checksum file is one line: a longer answer is no checksum (a failed check), and is
// never held in memory whole.
inline constexpr std::int64_t kChecksumBodyLimit = 64 * 1024;
// The checksum file is a line of text: the whole request within this time.
inline constexpr std::chrono::milliseconds kChecksumTimeout{10'000};
// The executable may be large and the line slow, so only silence ends the download, or a
// line too slow to bring the launcher in a bearable time: fewer than this many bytes over
// the last window (about 2 KiB/s; a 100 bytes/s line would hold the window for hours).
inline constexpr std::chrono::milliseconds kDownloadIdleTimeout{10'000};
inline constexpr std::int64_t kDownloadStallBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kDownloadStallWindow{30'000};
// The executable is held in memory until its digest is checked: a published executable
// declaring or bringing more than this is refused before it is taken in.
inline constexpr std::int64_t kExecutableSizeLimit = 512 * 1024 * 1024;

// Launchers started together take turns at the pass. One that waits longer than this
// for another's turn (a launcher stopped in its pass, a download on a crawling line)
// starts without the pass rather than keep the player without a window.
inline constexpr std::chrono::milliseconds kUpdateTurnWait{120'000};

// The defaults are the constants above; tests shorten them.
struct SelfUpdateLimits {
    std::chrono::milliseconds checksumTimeout = kChecksumTimeout;
    std::chrono::milliseconds downloadIdleTimeout = kDownloadIdleTimeout;
    std::int64_t downloadStallBytes = kDownloadStallBytes;
    std::chrono::milliseconds downloadStallWindow = kDownloadStallWindow;
    std::int64_t executableSizeLimit = kExecutableSizeLimit;
};

// What the pass asks of the operating system. Tests replace the steps that would
// otherwise replace or end the test runner itself.
struct SelfUpdateSystem {
    SettingsStore* settings = nullptr;
    // Its targetPath is also where the pass learns the running executable's path.
    ReplacementSteps replacement;
    std::function<Status(const std::string& program, const std::vector<std::string>& args)> replaceProcess;
    std::function<Result<std::int64_t>(const platform::SpawnOptions&)> spawnDetached;
    std::function<void(int code)> exit;
    // Whether the launcher at the executable's path is ours to replace (a launcher the
    // system installed, or one whose replacement the system would refuse, is not).
    std::function<bool(const std::string& executable)> isReplaceable;
    // The SHA-256 of the program this process runs, which after another launcher's
    // update may no longer be the file at its path.
    std::function<Result<std::string>()> imageChecksum;
    // With keys (LAUNCHER_RELEASE_KEYS), a new launcher replaces this one only when its
    // "<name>.minisig" is a valid signature of its bytes by one of them.
    std::vector<minisign::PublicKey> releaseKeys;

    static SelfUpdateSystem system();
};

AppUpdateCheck isAppUpdateAvailable(Logger& logger, const std::string& executableURL);
AppUpdateCheck isAppUpdateAvailable(Logger& logger, const std::string& executableURL, const SelfUpdateLimits& limits,
                                    const SelfUpdateSystem& system);

// Success when the start may go on. After a successful replacement it does not return:
// the new executable runs (in this process where the platform allows, else in a new one)
// and this process has ended with code 0. `arguments` are the program's own, program
// name first; the restarted launcher gets the rest unchanged.
Status doUpdate(Logger& logger, const std::string& executableURL, const std::vector<std::string>& arguments);
Status doUpdate(Logger& logger, const std::string& executableURL, const std::vector<std::string>& arguments,
                const SelfUpdateLimits& limits, const SelfUpdateSystem& system);

// Starts `program` in this process's place, as the restart after an update does, and
// ends this process; returns only failures.
Status restartAs(Logger& logger, const std::string& program, const std::vector<std::string>& arguments,
                 const SelfUpdateSystem& system);

}  // namespace kestrune
