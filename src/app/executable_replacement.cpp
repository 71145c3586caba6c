#include "app/executable_replacement.hpp"

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "core/path.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

std::string besideTarget(const std::string& target, std::string_view suffix) {
    return joinPath(dirName(target), "." + baseName(target) + std::string(suffix));
}

Status writeExecutableFile(const std::string& path, std::string_view bytes) {
    // A leftover file keeps its old mode through truncation; a fresh one gets ours.
    (void)platform::removeFile(path);
    auto file = platform::File::open(path, platform::File::Mode::truncate, 0755);
    if (!file) return file.error();
    if (Status written = file->write(bytes); !written) return written;
    // On disk before it is renamed into place: a crash must not leave an empty launcher.
    if (Status synced = file->sync(); !synced) return synced;
    return file->close();
}

Status copyOf(const std::string& from, const std::string& to);

// A second name where the file system has links, else a copy flushed to disk.
Status keepCopyOf(const std::string& from, const std::string& to) {
    if (platform::linkFile(from, to)) return {};
    return copyOf(from, to);
}

Status copyOf(const std::string& from, const std::string& to) {
    auto source = platform::File::open(from, platform::File::Mode::readRegular);
    if (!source) return source.error();
    (void)platform::removeFile(to);
    auto copy = platform::File::open(to, platform::File::Mode::truncate, 0755);
    if (!copy) return copy.error();
    std::array<std::byte, 64 * 1024> buffer{};
    while (true) {
        auto got = source->read(buffer);
        if (!got) return got.error();
        if (*got == 0) break;
        if (Status written = copy->write(std::span(buffer.data(), *got)); !written) return written;
    }
    if (Status synced = copy->sync(); !synced) return synced;
    return copy->close();
}

void removeOrHide(const std::string& path, const ReplacementSteps& steps) {
    if (Status removed = steps.remove(path); !removed) (void)steps.hide(path);
}

}  // namespace

ReplacementSteps ReplacementSteps::system() {
    ReplacementSteps steps;
    steps.targetPath = [] { return platform::executablePath(); };
    steps.writeFile = writeExecutableFile;
    steps.keepCopy = keepCopyOf;
    // Windows (and wine) refuse to delete any name of a running program's file, and wine
    // "renames" such a file over another name of itself without removing either: a
    // second name of it could be neither cleared away nor moved over. A copy can.
    if (!platform::replacesRunningProgramAtomically()) steps.keepCopy = copyOf;
    steps.rename = [](const std::string& from, const std::string& to) { return platform::renameFile(from, to); };
    steps.remove = [](const std::string& path) { return platform::removeFile(path); };
    steps.hide = [](const std::string& path) { return platform::hideFile(path); };
    steps.syncFolder = [](const std::string& folder) { return platform::syncFolder(folder); };
    steps.exists = [](const std::string& path) { return platform::fileExists(path); };
    steps.replacesInOneStep = platform::replacesRunningProgramAtomically();
    if (!steps.replacesInOneStep) {
        steps.replaceInOneStep = [](const std::string& from, const std::string& to) {
            return platform::replaceFileInOneStep(from, to);
        };
    }
    return steps;
}

std::string newFilePath(const std::string& target) { return besideTarget(target, ".new"); }
std::string oldFilePath(const std::string& target) { return besideTarget(target, ".old"); }
std::string lockFilePath(const std::string& target) { return besideTarget(target, ".lock"); }

std::string cutSwapTarget(const std::string& path) {
    const std::string name = baseName(path);
    constexpr std::string_view suffix = ".old";
    if (name.size() <= 1 + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return path;
    return joinPath(dirName(path), name.substr(1, name.size() - 1 - suffix.size()));
}

Result<platform::FileLock> lockReplacement(const std::string& target, const std::function<void()>& onWait,
                                           std::optional<std::chrono::milliseconds> patience) {
    return platform::FileLock::acquire(lockFilePath(target), onWait, patience);
}

bool isReplaceableLauncher(const std::string& target) {
    const std::string newPath = newFilePath(target);
    const std::string oldPath = oldFilePath(target);
    std::string file = target;
    if (!platform::fileExists(file)) file = platform::fileExists(newPath) ? newPath : oldPath;
    if (!platform::isUsersOwnFile(file)) return false;
    // A ".new" or ".old" left there by someone else (a sticky folder keeps it from us)
    // would stop the swap as surely as the target itself.
    return platform::canReplaceFile(target) && platform::canReplaceFile(newPath) && platform::canReplaceFile(oldPath);
}

Status replaceExecutable(std::string_view bytes, std::string_view expectedDigest, const ReplacementSteps& steps) {
    Sha256 hasher;
    hasher.update(bytes);
    const auto digest = hasher.finish();
    const std::string_view computed(reinterpret_cast<const char*>(digest.data()), digest.size());
    if (computed != expectedDigest) {
        return Error(fmt::format("Updated file has wrong checksum. Expected: {}, got: {}", toHex(expectedDigest),
                                 toHex(computed)));
    }

    auto target = steps.targetPath();
    if (!target) return target.error();
    const std::string newPath = newFilePath(*target);
    const std::string oldPath = oldFilePath(*target);

    if (Status written = steps.writeFile(newPath, bytes); !written) return written;
    (void)steps.remove(oldPath);
    if (steps.replacesInOneStep) {
        // The old file keeps a name of its own before the new one takes the path, so there
        // is always a launcher at the path and the old one stays at hand.
        if (Status kept = steps.keepCopy(*target, oldPath); !kept) return kept;
        if (Status swapped = steps.rename(newPath, *target); !swapped) {
            (void)steps.remove(oldPath);
            return swapped;
        }
        // The swap is done whether or not the folder can be flushed; this only makes it
        // survive a power cut before the restart.
        (void)steps.syncFolder(dirName(*target));
        removeOrHide(oldPath, steps);
        return {};
    }

    if (steps.replaceInOneStep) {
        // As above, where the platform can replace a running program's file in one step.
        if (Status kept = steps.keepCopy(*target, oldPath); kept) {
            if (Status swapped = steps.replaceInOneStep(newPath, *target); swapped) {
                removeOrHide(oldPath, steps);
                return {};
            }
            // Refused: the two renames move the target itself aside.
            (void)steps.remove(oldPath);
        }
    }
    if (Status movedAside = steps.rename(*target, oldPath); !movedAside) return movedAside;
    if (Status swapped = steps.rename(newPath, *target); !swapped) {
        if (Status restored = steps.rename(oldPath, *target); !restored) {
            return Error(swapped.error().message(), ErrorKind::rollback, restored.error().message());
        }
        return swapped;
    }
    removeOrHide(oldPath, steps);
    return {};
}

std::string finishInterruptedReplacement(const std::string& target, const ReplacementSteps& steps) {
    const std::string newPath = newFilePath(target);
    const std::string oldPath = oldFilePath(target);
    const bool hasNew = steps.exists(newPath);
    const bool hasOld = steps.exists(oldPath);
    if (!hasNew && !hasOld) return {};

    std::string done;
    if (!steps.exists(target)) {
        const std::string& from = hasNew ? newPath : oldPath;
        if (Status moved = steps.rename(from, target); !moved) {
            return fmt::format("An interrupted update could not be finished: {}", moved.error().message());
        }
        (void)steps.syncFolder(dirName(target));
        done = hasNew ? "An interrupted update was finished: the new launcher is in place"
                      : "An interrupted update was undone: the old launcher is back in place";
    } else if (hasNew) {
        (void)steps.remove(newPath);
        done = "An interrupted update was undone: its unfinished file was removed";
    }
    // A ".old" beside a launcher is what every finished update leaves on Windows (the old
    // program was still running): the next update removes it, as always.
    return done;
}

}  // namespace kestrune
