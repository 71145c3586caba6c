#pragma once

// ZIP archives written header by header, for the layouts the launcher must read but that
// libzip does not write on request: ZIP64 records at any size, data descriptors, chosen
// times, bytes before the first entry. Entries are stored (not compressed).

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zip_builder {

struct Entry {
    std::string name;
    std::string data;
    bool descriptor = false;  // general-purpose flag bit 3: sizes and CRC after the data
    std::uint16_t time = 0x6000;
    std::uint16_t date = 0x5a21;
};

struct Options {
    bool zip64 = false;  // ZIP64 fields for every entry and ZIP64 end records
    std::string comment;
};

inline void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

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

        std::string localExtra;
        if (options.zip64) {
            put(localExtra, 0x0001, 2);
            put(localExtra, 16, 2);
            put(localExtra, entry.descriptor ? 0 : size, 8);
            put(localExtra, entry.descriptor ? 0 : size, 8);
        }
        put(archive, 0x04034b50, 4);
        put(archive, version, 2);
        put(archive, flags, 2);
        put(archive, 0, 2);  // stored
        put(archive, entry.time, 2);
        put(archive, entry.date, 2);
        put(archive, entry.descriptor ? 0 : crc, 4);
        put(archive, options.zip64 ? saturated : (entry.descriptor ? 0 : size), 4);
        put(archive, options.zip64 ? saturated : (entry.descriptor ? 0 : size), 4);
        put(archive, entry.name.size(), 2);
        put(archive, localExtra.size(), 2);
        archive += entry.name + localExtra + entry.data;
        if (entry.descriptor) {
            put(archive, 0x08074b50, 4);
            put(archive, crc, 4);
            put(archive, size, options.zip64 ? 8 : 4);
            put(archive, size, options.zip64 ? 8 : 4);
        }

        std::string centralExtra;
        if (options.zip64) {
            put(centralExtra, 0x0001, 2);
            put(centralExtra, 24, 2);
            put(centralExtra, size, 8);
            put(centralExtra, size, 8);
            put(centralExtra, offset, 8);
        }
        put(directory, 0x02014b50, 4);
        put(directory, (3 << 8) | version, 2);  // made by: Unix
        put(directory, version, 2);
        put(directory, flags, 2);
        put(directory, 0, 2);
        put(directory, entry.time, 2);
        put(directory, entry.date, 2);
        put(directory, crc, 4);
        put(directory, options.zip64 ? saturated : size, 4);
        put(directory, options.zip64 ? saturated : size, 4);
        put(directory, entry.name.size(), 2);
        put(directory, centralExtra.size(), 2);
        put(directory, 0, 2);  // comment
        put(directory, 0, 2);  // disk
        put(directory, 0, 2);  // internal attributes
        put(directory, static_cast<std::uint64_t>(0100644) << 16, 4);
        put(directory, options.zip64 ? saturated : offset, 4);
        directory += entry.name + centralExtra;
    }
    const std::uint64_t directoryOffset = archive.size();
    archive += directory;
    if (options.zip64) {
        const std::uint64_t recordOffset = archive.size();
        put(archive, 0x06064b50, 4);
        put(archive, 44, 8);  // the record's size after this field
        put(archive, (3 << 8) | 45, 2);
        put(archive, 45, 2);
        put(archive, 0, 4);
        put(archive, 0, 4);
        put(archive, entries.size(), 8);
        put(archive, entries.size(), 8);
        put(archive, directory.size(), 8);
        put(archive, directoryOffset, 8);
        put(archive, 0x07064b50, 4);
        put(archive, 0, 4);
        put(archive, recordOffset, 8);
        put(archive, 1, 4);
    }
    put(archive, 0x06054b50, 4);
    put(archive, 0, 2);
    put(archive, 0, 2);
    put(archive, options.zip64 ? 0xFFFF : entries.size(), 2);
    put(archive, options.zip64 ? 0xFFFF : entries.size(), 2);
    put(archive, options.zip64 ? saturated : directory.size(), 4);
    put(archive, options.zip64 ? saturated : directoryOffset, 4);
    put(archive, options.comment.size(), 2);
    archive += options.comment;
    return archive;
}

}  // namespace zip_builder
