#pragma once

// Swaps the running executable's file for new, verified bytes, so that at every instant
// a runnable launcher stays at its path. Built only on the platform's file primitives:
//
//   1. the bytes are in memory; their SHA-256 must equal the expected digest, else
//      "Updated file has wrong checksum. Expected: <hex>, got: <hex>" and no file is touched;
//   2. the target is the running executable (asked of the operating system now);
//   3. the bytes go to ".<name>.new" beside it (rwxr-xr-x), flushed to disk and closed;
//   4. an old ".<name>.old" is deleted (failure ignored);
//   then, where a running program's file can be replaced in one step (POSIX):
//   5. ".<name>.old" becomes a second name of the target (a hard link, or a copy);
//   6. ".<name>.new" is renamed over the target: one atomic step, the old file or the
//      new one at the path at every instant; the folder is synced after it. A failed
//      rename left the target untouched, and ".<name>.old" is deleted again;
//   where the plain rename cannot (Windows), the same two steps with the platform's
//   one-step replace (a rename with POSIX semantics, Windows 10 1809 and later) when it
//   takes the running program's file, and when it refuses (older Windows, wine, a
//   refused running image), ".<name>.old" is deleted again and:
//   5. the target is renamed to ".<name>.old" (a failure leaves it untouched);
//   6. ".<name>.new" is renamed to the target; if that fails, ".<name>.old" is renamed
//      back (the roll-back). A failed roll-back is ErrorKind::rollback, with the swap's
//      reason as the message and the roll-back's own reason as the detail. A process
//      ended between the two renames leaves ".<name>.new" and ".<name>.old" and no
//      target: the next start of the launcher at its path, or of the ".<name>.old"
//      file itself (cutSwapTarget), completes that swap (finishInterruptedReplacement);
//   7. ".<name>.old" is deleted, or hidden where the platform cannot delete it (Windows
//      refuses to delete the file of a running program; the next update removes it).
//
// Launchers that run at the same time serialize all of this (and the check before it)
// on the lock file ".<name>.lock" beside the target (lockReplacement).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kestrune {

// The primitives the swap runs on. Tests wrap them to make one step fail, or end the
// process at one step, on real files.
struct ReplacementSteps {
    std::function<Result<std::string>()> targetPath;
    // Creates or empties the file (rwxr-xr-x), writes all of `bytes`, flushes and closes it.
    std::function<Status(const std::string& path, std::string_view bytes)> writeFile;
    // Gives `to` the content of `from` without touching `from` (a hard link, or a copy).
    std::function<Status(const std::string& from, const std::string& to)> keepCopy;
    std::function<Status(const std::string& from, const std::string& to)> rename;
    // Where `rename` cannot replace a running program's file (replacesInOneStep false):
    // the platform's one-step replace to try first, empty for none; its failure falls
    // back to the two renames.
    std::function<Status(const std::string& from, const std::string& to)> replaceInOneStep;
    std::function<Status(const std::string& path)> remove;
    std::function<Status(const std::string& path)> hide;
    std::function<Status(const std::string& folder)> syncFolder;
    std::function<bool(const std::string& path)> exists;
    // Whether `rename` may replace the file of a running program (one-step swap).
    bool replacesInOneStep = true;

    // The platform's own primitives, aimed at the running executable.
    static ReplacementSteps system();
};

// The names used beside a target: ".<file name>.new", ".<file name>.old" and
// ".<file name>.lock".
std::string newFilePath(const std::string& target);
std::string oldFilePath(const std::string& target);
std::string lockFilePath(const std::string& target);

// The target whose ".<name>.old" file `path` is (a launcher started from the file that a
// swap cut short left aside), or `path` itself for any other name.
std::string cutSwapTarget(const std::string& path);

// Takes the lock that serializes the self-update of `target` between launchers, waiting
// while another holds it (`onWait` runs first), at most `patience` when given (then an
// error of kind ErrorKind::timedOut). The system releases it when the holder ends,
// however it ends. The lock file is the user's alone.
Result<platform::FileLock> lockReplacement(const std::string& target, const std::function<void()>& onWait = {},
                                           std::optional<std::chrono::milliseconds> patience = std::nullopt);

// Whether the launcher at `target` is the user's to replace: the file (or, while a cut
// swap leaves none at the path, its ".new" or ".old") is the user's own and no system
// folder's (platform::isUsersOwnFile), and the swap's renames over the target and over
// the ".new" and ".old" files beside it would be let through (platform::canReplaceFile:
// the folder writable, no sticky folder's refusal, no immutable or append-only file).
// Asked before anything is written, so that a launcher the system owns is left as it is.
bool isReplaceableLauncher(const std::string& target);

// Replaces the target with `bytes` when their SHA-256 is `expectedDigest` (raw bytes).
Status replaceExecutable(std::string_view bytes, std::string_view expectedDigest,
                         const ReplacementSteps& steps = ReplacementSteps::system());

// Run at start, before anything else: finishes or undoes a replacement of `target` that
// was cut short (a kill, a crash, a power cut). No target but a ".new" file: the swap
// stopped between its two renames, and the new file was complete before the old one was
// moved aside, so it takes the target's place; no target and only ".old": the old file
// goes back. With the target in place a ".new" file is an update that never swapped
// (it is deleted); a ".old" file beside the target stays for the next update to remove,
// as after any update on Windows. Answers what
// was done, empty when nothing was left over.
std::string finishInterruptedReplacement(const std::string& target,
                                         const ReplacementSteps& steps = ReplacementSteps::system());

}  // namespace kestrune
