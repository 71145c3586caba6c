#pragma once

// ZIP archives written header by header, for the layouts the launcher must read but that
// libzip does not write on request: ZIP64 records at any size, data descriptors, chosen
// times, bytes before the first entry. Entries are stored (not compressed).

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace zip_builder {

struct Entry {
    std::string name;
    std::string data;
    bool descriptor = false;  // general-purpose flag bit 3: sizes and CRC after the data
    std::uint16_t time = 0x6000;
    std::uint16_t date = 0x5a21;
    // Extra fields of the local header and of the central record, as Info-ZIP writes
    // them differently ("UT" with the access time in the local header only).
    std::string localExtra = {};
    std::string centralExtra = {};
    bool descriptorSignature = true;  // the optional signature before a data descriptor
};

// An extended timestamp field ("UT") holding the modification time, and the access time
// when given.
inline std::string timestampField(std::uint32_t modified, std::optional<std::uint32_t> accessed = std::nullopt) {
    std::string field;
    testing_support::putLE(field, 0x5455, 2);
    testing_support::putLE(field, accessed ? 9 : 5, 2);
    testing_support::putLE(field, accessed ? 3 : 1, 1);
    testing_support::putLE(field, modified, 4);
    if (accessed) testing_support::putLE(field, *accessed, 4);
    return field;
}

struct Options {
    bool zip64 = false;  // ZIP64 fields for every entry and ZIP64 end records
    std::string comment;
};

using testing_support::putLE;

inline std::string build(const std::vector<Entry>& entries, const Options& options = {}) {
    constexpr std::uint64_t saturated = 0xFFFFFFFF;
    std::string archive;
    std::string directory;
    for (const auto& entry : entries) {
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        const std::uint64_t size = entry.data.size();
        const std::uint64_t offset = archive.size();
        const std::uint16_t flags = static_cast<std::uint16_t>(0x0800 | (entry.descriptor ? 0x0008 : 0));
        const std::uint16_t version = options.zip64 ? 45 : 20;

        std::string localExtra = entry.localExtra;
        if (options.zip64) {
            putLE(localExtra, 0x0001, 2);
            putLE(localExtra, 16, 2);
            putLE(localExtra, entry.descriptor ? 0 : size, 8);
            putLE(localExtra, entry.descriptor ? 0 : size, 8);
        }
        putLE(archive, 0x04034b50, 4);
        putLE(archive, version, 2);
        putLE(archive, flags, 2);
        putLE(archive, 0, 2);  // stored
        putLE(archive, entry.time, 2);
        putLE(archive, entry.date, 2);
        putLE(archive, entry.descriptor ? 0 : crc, 4);
        putLE(archive, options.zip64 ? saturated : (entry.descriptor ? 0 : size), 4);
        putLE(archive, options.zip64 ? saturated : (entry.descriptor ? 0 : size), 4);
        putLE(archive, entry.name.size(), 2);
        putLE(archive, localExtra.size(), 2);
        archive += entry.name + localExtra + entry.data;
        if (entry.descriptor) {
            if (entry.descriptorSignature) putLE(archive, 0x08074b50, 4);
            putLE(archive, crc, 4);
            putLE(archive, size, options.zip64 ? 8 : 4);
            putLE(archive, size, options.zip64 ? 8 : 4);
        }

        std::string centralExtra = entry.centralExtra;
        if (options.zip64) {
            putLE(centralExtra, 0x0001, 2);
            putLE(centralExtra, 24, 2);
            putLE(centralExtra, size, 8);
            putLE(centralExtra, size, 8);
            putLE(centralExtra, offset, 8);
        }
        putLE(directory, 0x02014b50, 4);
        putLE(directory, (3 << 8) | version, 2);  // made by: Unix
        putLE(directory, version, 2);
        putLE(directory, flags, 2);
        putLE(directory, 0, 2);
        putLE(directory, entry.time, 2);
        putLE(directory, entry.date, 2);
        putLE(directory, crc, 4);
        putLE(directory, options.zip64 ? saturated : size, 4);
        putLE(directory, options.zip64 ? saturated : size, 4);
        putLE(directory, entry.name.size(), 2);
        putLE(directory, centralExtra.size(), 2);
        putLE(directory, 0, 2);  // comment
        putLE(directory, 0, 2);  // disk
        putLE(directory, 0, 2);  // internal attributes
        putLE(directory, static_cast<std::uint64_t>(0100644) << 16, 4);
        putLE(directory, options.zip64 ? saturated : offset, 4);
        directory += entry.name + centralExtra;
    }
    const std::uint64_t directoryOffset = archive.size();
    archive += directory;
    testing_support::appendEndRecords(archive, {.entries = entries.size(),
                                                .directoryOffset = directoryOffset,
                                                .directorySize = directory.size(),
                                                .zip64 = options.zip64,
                                                .saturateAll = true,
                                                .comment = options.comment});
    return archive;
}

}  // namespace zip_builder
