#pragma once

// Swaps the running executable's file for new, verified bytes, with a roll-back when the
// swap fails half-way. Built only on the platform's file primitives, so every platform
// gets the same sequence:
//
//   1. the bytes are in memory; their SHA-256 must equal the expected digest, else
//      "Updated file has wrong checksum. Expected: <hex>, got: <hex>" and no file is touched;
//   2. the target is the running executable (asked of the operating system now);
//   3. the bytes go to ".<name>.new" beside it (rwxr-xr-x), flushed to disk and closed;
//   4. an old ".<name>.old" is deleted (failure ignored);
//   5. the target is renamed to ".<name>.old" (a failure leaves it untouched);
//   6. ".<name>.new" is renamed to the target; if that fails, ".<name>.old" is renamed
//      back (the roll-back). A failed roll-back is ErrorKind::rollback, with the swap's
//      reason as the message and the roll-back's own reason as the detail;
//   7. ".<name>.old" is deleted, or hidden where the platform cannot delete it (Windows
//      refuses to delete the file of a running program; the next update removes it).

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune {

// The primitives the swap runs on. Tests wrap them to make one step fail on real files.
struct ReplacementSteps {
    std::function<Result<std::string>()> targetPath;
    // Creates or empties the file (rwxr-xr-x), writes all of `bytes`, flushes and closes it.
    std::function<Status(const std::string& path, std::string_view bytes)> writeFile;
    std::function<Status(const std::string& from, const std::string& to)> rename;
    std::function<Status(const std::string& path)> remove;
    std::function<Status(const std::string& path)> hide;

    // The platform's own primitives, aimed at the running executable.
    static ReplacementSteps system();
};

// The names used beside a target: ".<file name>.new" and ".<file name>.old".
std::string newFilePath(const std::string& target);
std::string oldFilePath(const std::string& target);

// Replaces the target with `bytes` when their SHA-256 is `expectedDigest` (raw bytes).
Status replaceExecutable(std::string_view bytes, std::string_view expectedDigest,
                         const ReplacementSteps& steps = ReplacementSteps::system());

}  // namespace kestrune
