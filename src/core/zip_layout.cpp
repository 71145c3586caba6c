#include "core/zip_layout.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace kestrune::ziplayout {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint64_t kEndLength = 22;
constexpr std::uint64_t kLocatorLength = 20;
constexpr std::uint64_t kZip64EndLength = 56;
constexpr std::uint64_t kDirectoryHeaderLength = 46;
constexpr std::uint16_t kDescriptorFlag = 0x0008;
constexpr std::uint16_t kZip64FieldId = 0x0001;

std::uint64_t readLE(std::span<const std::byte> bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return value;
}

std::string_view asText(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Walks the extra fields: `visit(id, data)` for each whole field; a short or cut field at
// the end is handed over as it stands (id 0xFFFFFFFF), so that no byte is left out of a
// comparison.
template <class Visit>
void forEachExtraField(std::span<const std::byte> extra, Visit&& visit) {
    std::size_t field = 0;
    while (field < extra.size()) {
        if (extra.size() - field < 4) {
            visit(0xFFFFFFFFu, extra.subspan(field));
            return;
        }
        const auto id = static_cast<std::uint32_t>(readLE(extra, field, 2));
        const std::size_t length = static_cast<std::size_t>(readLE(extra, field + 2, 2));
        if (extra.size() - field - 4 < length) {
            visit(0xFFFFFFFFu, extra.subspan(field));
            return;
        }
        visit(id, extra.subspan(field, 4 + length));
        field += 4 + length;
    }
}

// The extra fields less the ZIP64 one, which holds offsets and sizes the records give
// elsewhere and whose presence depends on where an entry lies.
std::string extraWithoutZip64(std::span<const std::byte> extra) {
    std::string kept;
    forEachExtraField(extra, [&](std::uint32_t id, std::span<const std::byte> field) {
        if (id != kZip64FieldId) kept.append(asText(field));
    });
    return kept;
}

// The values of the ZIP64 field, in its order, for the 32-bit fields that hold all ones.
struct Zip64Wants {
    std::uint64_t* uncompressed = nullptr;
    std::uint64_t* compressed = nullptr;
    std::uint64_t* offset = nullptr;
};
// False when a wanted value is missing (no ZIP64 field, or a short one).
bool takeZip64(std::span<const std::byte> extra, const Zip64Wants& wants) {
    if (wants.uncompressed == nullptr && wants.compressed == nullptr && wants.offset == nullptr) return true;
    bool found = false;
    bool whole = false;
    forEachExtraField(extra, [&](std::uint32_t id, std::span<const std::byte> field) {
        if (id != kZip64FieldId || found) return;
        found = true;
        std::size_t at = 4;
        const auto take = [&](std::uint64_t* into) {
            if (into == nullptr) return true;
            if (field.size() - at < 8) return false;
            *into = readLE(field, at, 8);
            at += 8;
            return true;
        };
        whole = take(wants.uncompressed) && take(wants.compressed) && take(wants.offset);
    });
    return whole;
}

// What a local header must repeat of its central record.
struct CentralSummary {
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::string_view name;
    std::string extra;  // less the ZIP64 field
};

CentralSummary summaryOf(const Record& record) {
    const std::size_t nameLength = record.name.size();
    const std::size_t extraLength = static_cast<std::size_t>(readLE(record.bytes, 30, 2));
    return {record.versionNeeded,
            record.flags,
            record.method,
            record.time,
            record.date,
            record.crc,
            record.compressedSize,
            record.uncompressedSize,
            record.name,
            extraWithoutZip64(record.bytes.subspan(kDirectoryHeaderLength + nameLength, extraLength))};
}

bool agrees(const LocalHeader& header, const CentralSummary& central) {
    if (header.name != central.name || header.versionNeeded != central.versionNeeded || header.flags != central.flags ||
        header.method != central.method || header.time != central.time || header.date != central.date)
        return false;
    const bool sameValues = header.crc == central.crc && header.compressedSize == central.compressedSize &&
                            header.uncompressedSize == central.uncompressedSize;
    const bool deferred = (central.flags & kDescriptorFlag) != 0 && header.crc == 0 && header.compressedSize == 0 &&
                          header.uncompressedSize == 0;
    if (!sameValues && !deferred) return false;
    return extraWithoutZip64(std::as_bytes(std::span(header.extra.data(), header.extra.size()))) == central.extra;
}

}  // namespace

Result<std::span<const std::byte>> MemorySource::at(std::uint64_t offset, std::size_t length) {
    if (offset < offset_ || offset - offset_ > bytes_.size() || length > bytes_.size() - (offset - offset_))
        return Error(fmt::format("bytes {}-{} are not at hand", offset, offset + length));
    return bytes_.subspan(static_cast<std::size_t>(offset - offset_), length);
}

Result<std::span<const std::byte>> FileSource::at(std::uint64_t offset, std::size_t length) {
    if (offset > size_ || length > size_ - offset)
        return Error(fmt::format("{} ends before byte {}", file_.path(), offset + length));
    if (offset < start_ || offset + length > start_ + filled_) {
        // Near the last window (a directory read in order): a whole window ahead; far
        // from it (a header here, another there): what is asked and a little more.
        const bool near = filled_ > 0 && offset >= start_ && offset - start_ < 2 * windowSize_;
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max<std::size_t>(length, near ? windowSize_ : 4096), size_ - offset));
        window_.resize(std::max(window_.size(), want));
        start_ = offset;
        filled_ = 0;
        while (filled_ < want) {
            auto got = file_.readAt(std::span(window_).subspan(filled_, want - filled_), start_ + filled_);
            if (!got) {
                filled_ = 0;
                return got.error();
            }
            if (*got == 0) {
                if (filled_ >= length) break;
                const std::uint64_t end = start_ + filled_;
                filled_ = 0;
                return Error(fmt::format("{} ends before byte {}", file_.path(), end + 1));
            }
            filled_ += *got;
        }
    }
    return std::span<const std::byte>(window_).subspan(static_cast<std::size_t>(offset - start_), length);
}

Result<TailScan> scanTail(std::span<const std::byte> tail, std::uint64_t tailOffset, std::uint64_t archiveSize) {
    if (tailOffset + tail.size() != archiveSize) return Error("the tail does not reach the end of the archive");
    const std::uint64_t wantFrom = archiveSize > kMaxEndBytes ? archiveSize - kMaxEndBytes : 0;
    // The record whose comment runs exactly to the end, searched from the end.
    std::optional<std::size_t> end;
    if (tail.size() >= kEndLength) {
        const std::size_t lowest = tail.size() > kEndLength + 65535 ? tail.size() - kEndLength - 65535 : 0;
        for (std::size_t at = tail.size() - kEndLength + 1; at-- > lowest;) {
            if (readLE(tail, at, 4) == kEndSignature && at + kEndLength + readLE(tail, at + 20, 2) == tail.size()) {
                end = at;
                break;
            }
        }
    }
    if (!end) {
        if (tailOffset > wantFrom) return TailScan{std::nullopt, wantFrom};
        return Error("no end of central directory record");
    }
    const std::size_t at = *end;
    const std::uint64_t disk = readLE(tail, at + 4, 2);
    const std::uint64_t directoryDisk = readLE(tail, at + 6, 2);
    DirectoryLocation location{readLE(tail, at + 16, 4), readLE(tail, at + 12, 4), readLE(tail, at + 10, 2)};
    std::uint64_t directoryLimit = tailOffset + at;  // the directory ends before this

    const bool hasLocator = at >= kLocatorLength && readLE(tail, at - kLocatorLength, 4) == kZip64LocatorSignature;
    if (!hasLocator && at < kLocatorLength && tailOffset > 0) {
        // The locator, if there is one, lies before the tail.
        return TailScan{std::nullopt, std::min(wantFrom, tailOffset + at >= kLocatorLength + kZip64EndLength
                                                             ? tailOffset + at - kLocatorLength - kZip64EndLength
                                                             : 0)};
    }
    if (hasLocator) {
        const std::size_t locator = at - kLocatorLength;
        const std::uint64_t recordOffset = readLE(tail, locator + 8, 8);
        const std::uint64_t locatorOffset = tailOffset + locator;
        if (readLE(tail, locator + 4, 4) != 0 || readLE(tail, locator + 16, 4) > 1)
            return Error("archives on several disks are not read");
        if (recordOffset > locatorOffset || locatorOffset - recordOffset < kZip64EndLength)
            return Error("the ZIP64 locator points past itself");
        // The record lies right before its locator; room for an extensible data sector, no
        // more: a locator must not send the reader to the start of a large archive.
        if (locatorOffset - recordOffset > kMaxEndBytes)
            return Error("the ZIP64 end record lies far before its locator");
        if (recordOffset < tailOffset) return TailScan{std::nullopt, recordOffset};
        const std::size_t record = static_cast<std::size_t>(recordOffset - tailOffset);
        if (readLE(tail, record, 4) != kZip64EndSignature) return Error("no ZIP64 end of central directory record");
        if (readLE(tail, record + 16, 4) != 0 || readLE(tail, record + 20, 4) != 0)
            return Error("archives on several disks are not read");
        location.entries = readLE(tail, record + 32, 8);
        location.size = readLE(tail, record + 40, 8);
        location.offset = readLE(tail, record + 48, 8);
        directoryLimit = recordOffset;
    } else if (disk != 0 || directoryDisk != 0) {
        // Without a ZIP64 record saturated counts are what they say (Python's zipfile
        // writes 65,535 entries that way); a disk number is never 0 by saturation.
        return Error("archives on several disks are not read");
    }
    if (location.offset > directoryLimit || location.size > directoryLimit - location.offset)
        return Error("the central directory lies outside the archive");
    if (location.entries > location.size / kDirectoryHeaderLength)
        return Error("the central directory is too small for its entries");
    return TailScan{location, std::nullopt};
}

Result<DirectoryLocation> findDirectory(ByteSource& source, std::uint64_t archiveSize, std::uint64_t firstRead) {
    if (archiveSize < kEndLength) return Error("no end of central directory record");
    std::uint64_t from = archiveSize - std::min(archiveSize, std::max(firstRead, kEndLength));
    for (int round = 0; round < 4; ++round) {
        auto tail = source.at(from, static_cast<std::size_t>(archiveSize - from));
        if (!tail) return tail.error();
        auto scan = scanTail(*tail, from, archiveSize);
        if (!scan) return scan.error();
        if (scan->location) return *scan->location;
        if (!scan->needFrom || *scan->needFrom >= from) break;
        from = *scan->needFrom;
    }
    return Error("the end records are not where they say");
}

Status checkLimits(const DirectoryLocation& location, std::string_view subject) {
    if (location.entries > kMaxEntries)
        return Error(
            fmt::format("{} has {} entries, more than the {} allowed", subject, location.entries, kMaxEntries));
    if (location.size > kMaxDirectoryBytes)
        return Error(fmt::format("{}'s directory takes {} bytes, more than the {} allowed", subject, location.size,
                                 kMaxDirectoryBytes));
    return {};
}

Result<Record> readRecord(ByteSource& source, std::uint64_t at, std::uint64_t directoryEnd, std::uint64_t index) {
    if (at > directoryEnd || directoryEnd - at < kDirectoryHeaderLength)
        return Error(fmt::format("central directory entry {} is damaged", index));
    auto fixed = source.at(at, kDirectoryHeaderLength);
    if (!fixed) return fixed.error();
    if (readLE(*fixed, 0, 4) != kDirectorySignature)
        return Error(fmt::format("central directory entry {} is damaged", index));
    const std::size_t nameLength = static_cast<std::size_t>(readLE(*fixed, 28, 2));
    const std::size_t extraLength = static_cast<std::size_t>(readLE(*fixed, 30, 2));
    const std::size_t commentLength = static_cast<std::size_t>(readLE(*fixed, 32, 2));
    const std::uint64_t diskStart = readLE(*fixed, 34, 2);
    const std::size_t length = kDirectoryHeaderLength + nameLength + extraLength + commentLength;
    if (directoryEnd - at < length)
        return Error(fmt::format("central directory entry {} runs past the directory", index));
    auto whole = source.at(at, length);
    if (!whole) return whole.error();
    const std::span<const std::byte> bytes = *whole;

    Record record;
    record.index = index;
    record.at = at;
    record.bytes = bytes;
    record.versionNeeded = static_cast<std::uint16_t>(readLE(bytes, 6, 2));
    record.flags = static_cast<std::uint16_t>(readLE(bytes, 8, 2));
    record.method = static_cast<std::uint16_t>(readLE(bytes, 10, 2));
    record.time = static_cast<std::uint16_t>(readLE(bytes, 12, 2));
    record.date = static_cast<std::uint16_t>(readLE(bytes, 14, 2));
    record.crc = static_cast<std::uint32_t>(readLE(bytes, 16, 4));
    record.compressedSize = readLE(bytes, 20, 4);
    record.uncompressedSize = readLE(bytes, 24, 4);
    record.localHeaderOffset = readLE(bytes, 42, 4);
    record.name = asText(bytes.subspan(kDirectoryHeaderLength, nameLength));
    Zip64Wants wants;
    if (record.uncompressedSize == 0xFFFFFFFF) wants.uncompressed = &record.uncompressedSize;
    if (record.compressedSize == 0xFFFFFFFF) wants.compressed = &record.compressedSize;
    if (record.localHeaderOffset == 0xFFFFFFFF) wants.offset = &record.localHeaderOffset;
    if (!takeZip64(bytes.subspan(kDirectoryHeaderLength + nameLength, extraLength), wants))
        return Error(fmt::format("central directory entry {} lacks its ZIP64 field", index));
    if (diskStart != 0 && diskStart != 0xFFFF) return Error("archives on several disks are not read");
    return record;
}

bool sameData(const Record& a, const Record& b) {
    return a.name == b.name && a.crc == b.crc && a.compressedSize == b.compressedSize &&
           a.uncompressedSize == b.uncompressedSize && a.method == b.method && a.flags == b.flags;
}

bool sameRecord(const Record& a, const Record& b) {
    // Made by, version, flags, method, time, date, CRC-32, both sizes; then the disk, the
    // attributes; the name and the comment; the extra fields but ZIP64's.
    const auto extraOf = [](const Record& r) {
        const std::size_t nameLength = r.name.size();
        return r.bytes.subspan(kDirectoryHeaderLength + nameLength, static_cast<std::size_t>(readLE(r.bytes, 30, 2)));
    };
    const auto commentOf = [](const Record& r) {
        const std::size_t skip =
            kDirectoryHeaderLength + r.name.size() + static_cast<std::size_t>(readLE(r.bytes, 30, 2));
        return asText(r.bytes.subspan(skip));
    };
    return sameData(a, b) && asText(a.bytes.subspan(4, 16)) == asText(b.bytes.subspan(4, 16)) &&
           asText(a.bytes.subspan(34, 8)) == asText(b.bytes.subspan(34, 8)) && commentOf(a) == commentOf(b) &&
           extraWithoutZip64(extraOf(a)) == extraWithoutZip64(extraOf(b));
}

Result<LocalHeader> readLocalHeader(ByteSource& source, std::uint64_t offset, std::uint64_t limit) {
    if (offset > limit || limit - offset < kLocalHeaderLength)
        return Error(fmt::format("no local header at byte {}", offset));
    auto fixed = source.at(offset, kLocalHeaderLength);
    if (!fixed) return fixed.error();
    if (readLE(*fixed, 0, 4) != kLocalSignature) return Error(fmt::format("no local header at byte {}", offset));
    const std::size_t nameLength = static_cast<std::size_t>(readLE(*fixed, 26, 2));
    const std::size_t extraLength = static_cast<std::size_t>(readLE(*fixed, 28, 2));
    LocalHeader header;
    header.versionNeeded = static_cast<std::uint16_t>(readLE(*fixed, 4, 2));
    header.flags = static_cast<std::uint16_t>(readLE(*fixed, 6, 2));
    header.method = static_cast<std::uint16_t>(readLE(*fixed, 8, 2));
    header.time = static_cast<std::uint16_t>(readLE(*fixed, 10, 2));
    header.date = static_cast<std::uint16_t>(readLE(*fixed, 12, 2));
    header.crc = static_cast<std::uint32_t>(readLE(*fixed, 14, 4));
    header.compressedSize = readLE(*fixed, 18, 4);
    header.uncompressedSize = readLE(*fixed, 22, 4);
    header.length = kLocalHeaderLength + nameLength + extraLength;
    if (limit - offset < header.length)
        return Error(fmt::format("the local header at byte {} runs into the next entry", offset));
    auto whole = source.at(offset, static_cast<std::size_t>(header.length));
    if (!whole) return whole.error();
    header.name = std::string(asText(whole->subspan(kLocalHeaderLength, nameLength)));
    header.extra = std::string(asText(whole->subspan(kLocalHeaderLength + nameLength, extraLength)));
    // A local ZIP64 field holds both sizes, whichever is saturated.
    if (header.compressedSize == 0xFFFFFFFF || header.uncompressedSize == 0xFFFFFFFF) {
        std::uint64_t uncompressed = header.uncompressedSize;
        std::uint64_t compressed = header.compressedSize;
        if (takeZip64(whole->subspan(kLocalHeaderLength + nameLength, extraLength), {&uncompressed, &compressed})) {
            header.uncompressedSize = uncompressed;
            header.compressedSize = compressed;
        }
    }
    return header;
}

bool headerAgrees(const LocalHeader& header, const Record& record) { return agrees(header, summaryOf(record)); }

std::optional<std::uint64_t> descriptorLength(std::span<const std::byte> bytes, const Record& record) {
    struct Form {
        bool signature;
        std::size_t width;
    };
    std::optional<std::uint64_t> found;
    for (const Form form : {Form{true, 4}, Form{false, 4}, Form{true, 8}, Form{false, 8}}) {
        const std::size_t length = (form.signature ? 4 : 0) + 4 + 2 * form.width;
        if (bytes.size() < length) continue;
        std::size_t at = 0;
        if (form.signature) {
            if (readLE(bytes, 0, 4) != kDescriptorSignature) continue;
            at = 4;
        }
        if (readLE(bytes, at, 4) != record.crc || readLE(bytes, at + 4, form.width) != record.compressedSize ||
            readLE(bytes, at + 4 + form.width, form.width) != record.uncompressedSize)
            continue;
        if (length == bytes.size()) return length;
        if (!found) found = length;
    }
    return found;
}

Result<Directory> Directory::read(std::span<const std::byte> bytes, const DirectoryLocation& location) {
    if (bytes.size() != location.size) return Error("the central directory is not whole");
    if (location.entries > bytes.size() / kDirectoryHeaderLength)
        return Error("the central directory is too small for its entries");
    if (Status limits = checkLimits(location, "the archive"); !limits) return limits.error();
    Directory directory;
    directory.bytes_ = bytes;
    directory.location_ = location;
    const auto count = static_cast<std::size_t>(location.entries);
    directory.at_.reserve(count);
    directory.offset_.reserve(count);
    std::vector<std::string_view> names;
    names.reserve(count);
    MemorySource source(bytes, location.offset);
    if (Status read =
            forEachRecord(source, location,
                          [&](const Record& record) {
                              directory.at_.push_back(static_cast<std::uint32_t>(record.at - location.offset));
                              directory.offset_.push_back(record.localHeaderOffset);
                              names.push_back(record.name);
                              return Status{};
                          });
        !read)
        return read.error();
    directory.byName_.resize(count);
    directory.byOffset_.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        directory.byName_[i] = directory.byOffset_[i] = static_cast<std::uint32_t>(i);
    std::ranges::stable_sort(directory.byName_, {}, [&](std::uint32_t i) { return names[i]; });
    std::ranges::stable_sort(directory.byOffset_, {}, [&](std::uint32_t i) { return directory.offset_[i]; });
    return directory;
}

Record Directory::record(std::size_t index) const {
    MemorySource source(bytes_, location_.offset);
    // Every record was read once when the index was made: this cannot fail.
    return readRecord(source, location_.offset + at_[index], location_.offset + location_.size, index).value();
}

std::vector<std::size_t> Directory::named(std::string_view name) const {
    const auto nameOf = [&](std::uint32_t i) {
        const auto fixed = bytes_.subspan(at_[i]);
        return asText(fixed.subspan(kDirectoryHeaderLength, static_cast<std::size_t>(readLE(fixed, 28, 2))));
    };
    // (std::equal_range: clang 14 cannot take libstdc++'s ranges one apart.)
    const auto first = std::lower_bound(byName_.begin(), byName_.end(), name,
                                        [&](std::uint32_t i, std::string_view key) { return nameOf(i) < key; });
    const auto last = std::upper_bound(first, byName_.end(), name,
                                       [&](std::string_view key, std::uint32_t i) { return key < nameOf(i); });
    std::vector<std::size_t> found(first, last);
    std::ranges::sort(found);
    return found;
}

Result<std::vector<KeptEntry>> readKept(ByteSource& kept, std::uint64_t keptSize, const Directory& fresh) {
    auto location = findDirectory(kept, keptSize);
    if (!location) return location.error();
    if (Status limits = checkLimits(*location, "it"); !limits) return limits.error();

    // First the directory, in order: where every entry begins (an entry's bytes end where
    // the next one's begin), and what the shared ones' local headers must repeat.
    struct Shared {
        KeptEntry entry;
        CentralSummary central;
    };
    std::vector<Shared> shared;
    std::vector<std::uint64_t> starts;
    starts.reserve(static_cast<std::size_t>(location->entries));
    std::vector<bool> matched(fresh.size(), false);
    if (Status read = forEachRecord(kept, *location,
                                    [&](const Record& record) {
                                        starts.push_back(record.localHeaderOffset);
                                        for (const std::size_t i : fresh.named(record.name)) {
                                            if (matched[i]) continue;
                                            const Record other = fresh.record(i);
                                            if (!sameData(other, record)) continue;
                                            matched[i] = true;
                                            Shared item;
                                            item.entry.entry = static_cast<std::uint32_t>(i);
                                            item.entry.headerOffset = record.localHeaderOffset;
                                            item.entry.sameRecord = sameRecord(other, record);
                                            item.central = summaryOf(record);
                                            item.central.name = {};  // the record's bytes go with the window
                                            shared.push_back(std::move(item));
                                            break;
                                        }
                                        return Status{};
                                    });
        !read)
        return read.error();
    std::ranges::sort(starts);

    // Then the shared entries' local headers and descriptors, in the order they lie.
    std::ranges::sort(shared, {}, [](const Shared& s) { return s.entry.headerOffset; });
    std::vector<KeptEntry> found;
    found.reserve(shared.size());
    for (auto& item : shared) {
        KeptEntry& entry = item.entry;
        const Record record = fresh.record(entry.entry);  // the same name, CRC-32, sizes, method and flags
        if (entry.headerOffset >= location->offset)
            return Error(fmt::format("entry \"{}\" lies in the directory", record.name));
        const auto next = std::ranges::upper_bound(starts, entry.headerOffset);
        const std::uint64_t spanEnd = next != starts.end() ? std::min(*next, location->offset) : location->offset;
        auto header = readLocalHeader(kept, entry.headerOffset, spanEnd);
        if (!header) return header.error().wrap(fmt::format("entry \"{}\"", record.name));
        if (header->name != record.name)
            return Error(fmt::format("the local header of entry \"{}\" names another entry", record.name));
        entry.dataOffset = entry.headerOffset + header->length;
        if (spanEnd - entry.dataOffset < record.compressedSize)
            return Error(fmt::format("entry \"{}\" overlaps the next one or the directory", record.name));
        const std::uint64_t dataEnd = entry.dataOffset + record.compressedSize;
        item.central.name = record.name;
        entry.headerAgrees = agrees(*header, item.central);
        if ((record.flags & kDescriptorFlag) != 0) {
            auto bytes = kept.at(dataEnd, static_cast<std::size_t>(std::min<std::uint64_t>(24, spanEnd - dataEnd)));
            if (!bytes) return bytes.error();
            if (auto length = descriptorLength(*bytes, record)) entry.end = dataEnd + *length;
        } else {
            entry.end = dataEnd;
        }
        found.push_back(entry);
    }
    return found;
}

namespace {

void append(std::vector<Piece>& pieces, Piece piece) {
    if (piece.length == 0) return;
    if (!pieces.empty()) {
        Piece& last = pieces.back();
        const bool follows = last.offset + last.length == piece.offset;
        if (follows && last.source == piece.source &&
            (piece.source != Piece::Source::copy || last.from + last.length == piece.from)) {
            last.length += piece.length;
            return;
        }
    }
    pieces.push_back(piece);
}

// The totals, and which reused entries still have all their data copied.
void recount(Plan& plan, std::uint64_t archiveSize) {
    plan.copiedBytes = 0;
    for (const auto& piece : plan.pieces) {
        if (piece.source == Piece::Source::copy) plan.copiedBytes += piece.length;
    }
    plan.fetchedBytes = archiveSize - plan.copiedBytes;
    std::size_t at = 0;
    std::erase_if(plan.reused, [&](const Plan::Reuse& reuse) {
        while (at < plan.pieces.size() && plan.pieces[at].offset + plan.pieces[at].length <= reuse.offset) ++at;
        for (std::size_t k = at; k < plan.pieces.size() && plan.pieces[k].offset < reuse.offset + reuse.length; ++k) {
            if (plan.pieces[k].source != Piece::Source::copy) return true;
        }
        return false;
    });
}

}  // namespace

Result<Plan> planAssembly(const Directory& fresh, std::uint64_t archiveSize, const std::vector<KeptEntry>& kept,
                          const PlanOptions& options) {
    const DirectoryLocation& location = fresh.location();
    if (location.offset > archiveSize || location.size > archiveSize - location.offset)
        return Error("the central directory lies outside the archive");
    std::vector<std::int32_t> keptOf(fresh.size(), -1);
    bool allAgree = true;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (kept[k].entry >= fresh.size()) return Error("a kept entry names no entry of the new archive");
        keptOf[kept[k].entry] = static_cast<std::int32_t>(k);
        allAgree = allAgree && kept[k].headerAgrees;
    }

    Plan plan;
    plan.entries = fresh.size();
    std::vector<Piece> raw;
    const auto fetch = [&](std::uint64_t offset, std::uint64_t length) {
        append(raw, {Piece::Source::fetch, offset, length, 0});
    };
    const auto& order = fresh.byOffset();
    fetch(0, order.empty() ? location.offset : std::min(fresh.localHeaderOffset(order.front()), location.offset));
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Record entry = fresh.record(order[i]);
        const std::uint64_t start = entry.localHeaderOffset;
        const std::uint64_t next = i + 1 < order.size() ? fresh.localHeaderOffset(order[i + 1]) : location.offset;
        if (next < start || next - start < kLocalHeaderLength + entry.name.size() ||
            next - start - kLocalHeaderLength - entry.name.size() < entry.compressedSize)
            return Error(fmt::format("entry \"{}\" overlaps the next one or the directory", entry.name));
        bool reused = false;
        if (const std::int32_t k = keptOf[order[i]]; k >= 0 && kept[static_cast<std::size_t>(k)].end) {
            const KeptEntry& old = kept[static_cast<std::size_t>(k)];
            const std::uint64_t data = entry.compressedSize;
            const std::uint64_t descriptor = *old.end - old.dataOffset - data;
            const std::uint64_t keptSpan = *old.end - old.headerOffset;
            if (allAgree && old.headerAgrees && old.sameRecord && keptSpan == next - start) {
                // The records vouch for the header and the descriptor: all of it is copied.
                append(raw, {Piece::Source::copy, start, next - start, old.headerOffset});
                plan.reused.push_back({order[i], start + (old.dataOffset - old.headerOffset), data});
                reused = true;
            } else if (data > 0 && next - start >= kLocalHeaderLength + entry.name.size() + data + descriptor) {
                // The header (and the descriptor) at the exact range the sizes leave them;
                // the fetched header's own length must say the same.
                const std::uint64_t header = next - start - data - descriptor;
                fetch(start, header);
                plan.headerChecks.push_back({start, header, static_cast<std::uint16_t>(entry.name.size())});
                append(raw, {Piece::Source::copy, start + header, data, old.dataOffset});
                fetch(start + header + data, descriptor);
                plan.reused.push_back({order[i], start + header, data});
                ++plan.headersFetched;
                reused = true;
            }
        }
        if (!reused) fetch(start, next - start);
    }
    fetch(location.offset, archiveSize - location.offset);

    // What lies in memory is taken from there: those bytes came from the server.
    const std::uint64_t memoryFrom = options.memoryFrom.value_or(archiveSize);
    for (Piece piece : raw) {
        if (piece.offset + piece.length > memoryFrom) {
            if (piece.offset < memoryFrom) {
                Piece before = piece;
                before.length = memoryFrom - piece.offset;
                append(plan.pieces, before);
                piece.from += before.length;
                piece.offset = memoryFrom;
                piece.length -= before.length;
            }
            piece.source = Piece::Source::memory;
            piece.from = 0;
        }
        append(plan.pieces, piece);
    }
    std::ranges::sort(plan.reused, {}, &Plan::Reuse::offset);
    plan.headersFetched = static_cast<std::size_t>(
        std::ranges::count_if(plan.headerChecks, [&](const HeaderCheck& check) { return check.offset < memoryFrom; }));
    std::erase_if(plan.headerChecks, [&](const HeaderCheck& check) { return check.offset >= memoryFrom; });
    recount(plan, archiveSize);
    return plan;
}

void coalesce(Plan& plan, std::uint64_t gapLimit, std::uint64_t budget) {
    auto& pieces = plan.pieces;
    // Runs of copies with a fetched piece on either side.
    struct Gap {
        std::size_t first;
        std::size_t last;
        std::uint64_t bytes;
    };
    std::vector<Gap> gaps;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].source != Piece::Source::copy || pieces[i - 1].source != Piece::Source::fetch) continue;
        std::size_t j = i;
        std::uint64_t bytes = 0;
        while (j < pieces.size() && pieces[j].source == Piece::Source::copy) bytes += pieces[j++].length;
        if (j < pieces.size() && pieces[j].source == Piece::Source::fetch && bytes < gapLimit)
            gaps.push_back({i, j - 1, bytes});
        i = j;
    }
    std::ranges::stable_sort(gaps, {}, &Gap::bytes);
    std::uint64_t used = 0;
    bool changed = false;
    for (const Gap& gap : gaps) {
        if (gap.bytes > budget - used) break;
        used += gap.bytes;
        for (std::size_t k = gap.first; k <= gap.last; ++k) {
            pieces[k].source = Piece::Source::fetch;
            pieces[k].from = 0;
        }
        changed = true;
    }
    if (changed) {
        std::vector<Piece> merged;
        merged.reserve(pieces.size());
        for (const Piece& piece : pieces) append(merged, piece);
        pieces = std::move(merged);
    }
    const std::uint64_t size = pieces.empty() ? 0 : pieces.back().offset + pieces.back().length;
    recount(plan, size);
}

std::uint64_t bytesToFetch(const Plan& plan) {
    std::uint64_t bytes = 0;
    for (const auto& piece : plan.pieces) {
        if (piece.source == Piece::Source::fetch) bytes += piece.length;
    }
    return bytes;
}

}  // namespace kestrune::ziplayout
