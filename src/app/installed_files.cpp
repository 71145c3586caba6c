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

// The kept archive's entries, or nothing when its directory cannot be read.
std::unique_ptr<UnpackedFiles> readKeptDirectory(const std::string& keptArchive, const std::string& clientFolder) {
    auto file = platform::File::open(keptArchive, platform::File::Mode::readRegular);
    if (!file) return nullptr;
    const auto size = file->size();
    if (!size) return nullptr;
    ziplayout::FileSource source(*file, *size);
    const auto location = ziplayout::findDirectory(source, *size);
    if (!location || location->size > maxCheckedDirectory) return nullptr;
    // The directory held whole while the entries are taken from it: their names point into it.
    std::vector<std::byte> directory(static_cast<std::size_t>(location->size));
    for (std::size_t done = 0; done < directory.size();) {
        auto got = file->readAt(std::span(directory).subspan(done), location->offset + done);
        if (!got || *got == 0) return nullptr;
        done += *got;
    }
    ziplayout::MemorySource held(directory, location->offset);
    std::vector<UnpackedFiles::Entry> listed;
    listed.reserve(static_cast<std::size_t>(location->entries));
    const Status read = ziplayout::forEachRecord(held, *location, [&](const ziplayout::Record& record) {
        listed.push_back({record.name, record.crc, record.uncompressedSize});
        return Status{};
    });
    if (!read) return nullptr;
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
