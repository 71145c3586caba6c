#include "app/installed_files.hpp"

#include <span>
#include <vector>

#include "core/zip_layout.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

// A directory larger than this (four times a large client's) is not read a second time
// beside the update's own reading of it: the extraction then reads the files itself.
constexpr std::uint64_t maxCheckedDirectory = 4u << 20;

bool readExact(platform::File& file, std::uint64_t offset, std::span<std::byte> bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        auto got = file.readAt(bytes.subspan(done), offset + done);
        if (!got || *got == 0) return false;
        done += *got;
    }
    return true;
}

// The kept archive's entries, or nothing when its directory cannot be read.
std::unique_ptr<UnpackedFiles> readKeptDirectory(const std::string& keptArchive, const std::string& clientFolder) {
    auto file = platform::File::open(keptArchive, platform::File::Mode::readRegular);
    if (!file) return nullptr;
    const auto size = file->size();
    if (!size) return nullptr;
    std::uint64_t tailOffset = *size > ziplayout::kMaxEndBytes ? *size - ziplayout::kMaxEndBytes : 0;
    std::optional<ziplayout::DirectoryLocation> location;
    for (int round = 0; round < 3 && !location; ++round) {
        std::vector<std::byte> tail(static_cast<std::size_t>(*size - tailOffset));
        if (!readExact(*file, tailOffset, tail)) return nullptr;
        const auto scan = ziplayout::scanTail(tail, tailOffset, *size);
        if (!scan) return nullptr;
        location = scan->location;
        if (scan->needFrom) tailOffset = *scan->needFrom;
    }
    if (!location || location->size > maxCheckedDirectory) return nullptr;
    std::vector<std::byte> directory(static_cast<std::size_t>(location->size));
    if (!readExact(*file, location->offset, directory)) return nullptr;
    const auto entries = ziplayout::parseDirectory(directory, *location);
    if (!entries) return nullptr;
    std::vector<UnpackedFiles::Entry> listed;
    listed.reserve(entries->size());
    for (const auto& entry : *entries) listed.push_back({entry.name, entry.crc, entry.uncompressedSize});
    return std::make_unique<UnpackedFiles>(clientFolder, listed);
}

}  // namespace

InstalledFilesCheck::InstalledFilesCheck(const std::string& keptArchive, const std::string& clientFolder) {
    if (keptArchive.empty()) return;
    thread_ = std::jthread([this, keptArchive, clientFolder](std::stop_token stop) {
        files_ = readKeptDirectory(keptArchive, clientFolder);
        if (files_) files_->check(stop);
    });
}

const UnpackedFiles* InstalledFilesCheck::finish() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    return files_.get();
}

}  // namespace kestrune
