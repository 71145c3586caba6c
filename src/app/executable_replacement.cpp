#include "app/executable_replacement.hpp"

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

}  // namespace

ReplacementSteps ReplacementSteps::system() {
    ReplacementSteps steps;
    steps.targetPath = [] { return platform::executablePath(); };
    steps.writeFile = writeExecutableFile;
    steps.rename = [](const std::string& from, const std::string& to) { return platform::renameFile(from, to); };
    steps.remove = [](const std::string& path) { return platform::removeFile(path); };
    steps.hide = [](const std::string& path) { return platform::hideFile(path); };
    return steps;
}

std::string newFilePath(const std::string& target) { return besideTarget(target, ".new"); }
std::string oldFilePath(const std::string& target) { return besideTarget(target, ".old"); }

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
    if (Status movedAside = steps.rename(*target, oldPath); !movedAside) return movedAside;
    if (Status swapped = steps.rename(newPath, *target); !swapped) {
        if (Status restored = steps.rename(oldPath, *target); !restored) {
            return Error(swapped.error().message(), ErrorKind::rollback, restored.error().message());
        }
        return swapped;
    }
    if (Status removed = steps.remove(oldPath); !removed) (void)steps.hide(oldPath);
    return {};
}

}  // namespace kestrune
