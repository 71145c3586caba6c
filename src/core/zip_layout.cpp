#include "core/zip_layout.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

namespace kestrune::ziplayout {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint64_t kEndLength = 22;
constexpr std::uint64_t kLocatorLength = 20;
constexpr std::uint64_t kZip64EndLength = 56;
constexpr std::uint64_t kDirectoryHeaderLength = 46;
constexpr std::uint64_t kLocalHeaderLength = 30;

std::uint64_t readLE(std::span<const std::byte> bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return value;
}

}  // namespace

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
    const bool needsZip64 = location.entries == 0xFFFF || location.size == 0xFFFFFFFF ||
                            location.offset == 0xFFFFFFFF || disk == 0xFFFF || directoryDisk == 0xFFFF;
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
        if (recordOffset < tailOffset) return TailScan{std::nullopt, recordOffset};
        const std::size_t record = static_cast<std::size_t>(recordOffset - tailOffset);
        if (readLE(tail, record, 4) != kZip64EndSignature) return Error("no ZIP64 end of central directory record");
        if (readLE(tail, record + 16, 4) != 0 || readLE(tail, record + 20, 4) != 0)
            return Error("archives on several disks are not read");
        location.entries = readLE(tail, record + 32, 8);
        location.size = readLE(tail, record + 40, 8);
        location.offset = readLE(tail, record + 48, 8);
        directoryLimit = recordOffset;
    } else if (needsZip64) {
        return Error("the end record needs a ZIP64 record that is missing");
    } else if (disk != 0 || directoryDisk != 0) {
        return Error("archives on several disks are not read");
    }
    if (location.offset > directoryLimit || location.size > directoryLimit - location.offset)
        return Error("the central directory lies outside the archive");
    if (location.size > kMaxDirectoryBytes)
        return Error(fmt::format("the central directory is too large ({} bytes)", location.size));
    if (location.entries > location.size / kDirectoryHeaderLength)
        return Error("the central directory is too small for its entries");
    if (location.entries > kMaxEntries)
        return Error(fmt::format("the central directory has too many entries ({})", location.entries));
    return TailScan{location, std::nullopt};
}

Result<std::vector<DirectoryEntry>> parseDirectory(std::span<const std::byte> directory,
                                                   const DirectoryLocation& location) {
    if (directory.size() != location.size) return Error("the central directory is not whole");
    if (location.entries > directory.size() / kDirectoryHeaderLength)
        return Error("the central directory is too small for its entries");
    if (location.entries > kMaxEntries || directory.size() > kMaxDirectoryBytes)
        return Error("the central directory is too large");
    std::vector<DirectoryEntry> entries;
    entries.reserve(static_cast<std::size_t>(location.entries));
    std::size_t at = 0;
    for (std::uint64_t index = 0; index < location.entries; ++index) {
        if (directory.size() - at < kDirectoryHeaderLength || readLE(directory, at, 4) != kDirectorySignature)
            return Error(fmt::format("central directory entry {} is damaged", index));
        DirectoryEntry entry;
        entry.versionNeeded = static_cast<std::uint16_t>(readLE(directory, at + 6, 2));
        entry.flags = static_cast<std::uint16_t>(readLE(directory, at + 8, 2));
        entry.method = static_cast<std::uint16_t>(readLE(directory, at + 10, 2));
        entry.time = static_cast<std::uint16_t>(readLE(directory, at + 12, 2));
        entry.date = static_cast<std::uint16_t>(readLE(directory, at + 14, 2));
        entry.crc = static_cast<std::uint32_t>(readLE(directory, at + 16, 4));
        entry.compressedSize = readLE(directory, at + 20, 4);
        entry.uncompressedSize = readLE(directory, at + 24, 4);
        const std::size_t nameLength = static_cast<std::size_t>(readLE(directory, at + 28, 2));
        const std::size_t extraLength = static_cast<std::size_t>(readLE(directory, at + 30, 2));
        const std::size_t commentLength = static_cast<std::size_t>(readLE(directory, at + 32, 2));
        const std::uint64_t diskStart = readLE(directory, at + 34, 2);
        entry.localHeaderOffset = readLE(directory, at + 42, 4);
        const std::size_t variable = nameLength + extraLength + commentLength;
        if (directory.size() - at - kDirectoryHeaderLength < variable)
            return Error(fmt::format("central directory entry {} runs past the directory", index));
        const auto* name = reinterpret_cast<const char*>(directory.data() + at + kDirectoryHeaderLength);
        entry.name.assign(name, nameLength);

        // The ZIP64 field holds, in this order, the values whose own field is saturated.
        const bool wantUncompressed = entry.uncompressedSize == 0xFFFFFFFF;
        const bool wantCompressed = entry.compressedSize == 0xFFFFFFFF;
        const bool wantOffset = entry.localHeaderOffset == 0xFFFFFFFF;
        const bool wantDisk = diskStart == 0xFFFF;
        bool zip64Read = false;
        const auto extra = directory.subspan(at + kDirectoryHeaderLength + nameLength, extraLength);
        std::size_t field = 0;
        while (field < extra.size()) {
            if (extra.size() - field < 4) {
                entry.extra.append(reinterpret_cast<const char*>(extra.data() + field), extra.size() - field);
                break;
            }
            const std::uint64_t id = readLE(extra, field, 2);
            const std::size_t length = static_cast<std::size_t>(readLE(extra, field + 2, 2));
            if (extra.size() - field - 4 < length) {
                entry.extra.append(reinterpret_cast<const char*>(extra.data() + field), extra.size() - field);
                break;
            }
            if (id == 0x0001 && !zip64Read) {
                zip64Read = true;
                std::size_t value = field + 4;
                const std::size_t valueEnd = value + length;
                const auto take = [&](std::uint64_t& into) -> bool {
                    if (valueEnd - value < 8) return false;
                    into = readLE(extra, value, 8);
                    value += 8;
                    return true;
                };
                if ((wantUncompressed && !take(entry.uncompressedSize)) ||
                    (wantCompressed && !take(entry.compressedSize)) || (wantOffset && !take(entry.localHeaderOffset)))
                    return Error(fmt::format("central directory entry {} has a short ZIP64 field", index));
            } else {
                entry.extra.append(reinterpret_cast<const char*>(extra.data() + field), 4 + length);
            }
            field += 4 + length;
        }
        if ((wantUncompressed || wantCompressed || wantOffset) && !zip64Read)
            return Error(fmt::format("central directory entry {} lacks its ZIP64 field", index));
        if (diskStart != 0 && !wantDisk) return Error("archives on several disks are not read");
        entries.push_back(std::move(entry));
        at += kDirectoryHeaderLength + variable;
    }
    return entries;
}

Result<std::uint64_t> localHeaderLength(std::span<const std::byte> header, const DirectoryEntry& entry) {
    if (header.size() < kLocalHeaderLength + entry.name.size() || readLE(header, 0, 4) != kLocalSignature)
        return Error(fmt::format("no local header for entry \"{}\"", entry.name));
    const std::uint64_t nameLength = readLE(header, 26, 2);
    const std::uint64_t extraLength = readLE(header, 28, 2);
    if (nameLength != entry.name.size() ||
        std::memcmp(header.data() + kLocalHeaderLength, entry.name.data(), entry.name.size()) != 0)
        return Error(fmt::format("the local header of entry \"{}\" names another entry", entry.name));
    return kLocalHeaderLength + nameLength + extraLength;
}

bool sameData(const DirectoryEntry& a, const DirectoryEntry& b) {
    return a.name == b.name && a.crc == b.crc && a.compressedSize == b.compressedSize &&
           a.uncompressedSize == b.uncompressedSize && a.method == b.method && a.flags == b.flags;
}

namespace {

std::string dataKey(const DirectoryEntry& entry) {
    return fmt::format("{}\n{}/{}/{}/{}/{}", entry.name, entry.crc, entry.compressedSize, entry.uncompressedSize,
                       entry.method, entry.flags);
}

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

}  // namespace

Result<Plan> planAssembly(const std::vector<DirectoryEntry>& entries, const DirectoryLocation& location,
                          std::uint64_t archiveSize, const std::vector<KeptEntry>& kept, const PlanOptions& options) {
    if (location.offset > archiveSize || location.size > archiveSize - location.offset)
        return Error("the central directory lies outside the archive");
    std::unordered_map<std::string, const KeptEntry*> keptByData;
    keptByData.reserve(kept.size());
    for (const auto& entry : kept) keptByData.emplace(dataKey(entry.entry), &entry);

    std::vector<const DirectoryEntry*> order;
    order.reserve(entries.size());
    for (const auto& entry : entries) order.push_back(&entry);
    std::ranges::stable_sort(order, {}, &DirectoryEntry::localHeaderOffset);

    // Pieces before merging and the memory split; each reused entry gives one copy.
    std::vector<Piece> raw;
    std::size_t reused = 0;
    const auto fetch = [&](std::uint64_t offset, std::uint64_t length) {
        raw.push_back({Piece::Source::fetch, offset, length, 0});
    };
    if (!order.empty()) fetch(0, order.front()->localHeaderOffset);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const DirectoryEntry& entry = *order[i];
        const std::uint64_t start = entry.localHeaderOffset;
        const std::uint64_t next = i + 1 < order.size() ? order[i + 1]->localHeaderOffset : location.offset;
        if (next < start || next - start < kLocalHeaderLength + entry.name.size() ||
            next - start - kLocalHeaderLength - entry.name.size() < entry.compressedSize)
            return Error(fmt::format("entry \"{}\" overlaps the next one or the directory", entry.name));
        const auto found = keptByData.find(dataKey(entry));
        bool copied = false;
        if (found != keptByData.end()) {
            const KeptEntry& old = *found->second;
            const std::uint64_t headerEnd = old.entry.localHeaderOffset + old.headerLength;
            if (old.spanEnd >= headerEnd && old.spanEnd - headerEnd >= entry.compressedSize) {
                const std::uint64_t descriptor = old.spanEnd - headerEnd - entry.compressedSize;
                const bool descriptorFits = (entry.flags & 0x08) != 0 ? descriptor == 12 || descriptor == 16 ||
                                                                            descriptor == 20 || descriptor == 24
                                                                      : descriptor == 0;
                const std::uint64_t keptSpan = old.spanEnd - old.entry.localHeaderOffset;
                if (descriptorFits && next - start == keptSpan && entry.versionNeeded == old.entry.versionNeeded &&
                    entry.time == old.entry.time && entry.date == old.entry.date && entry.extra == old.entry.extra) {
                    raw.push_back({Piece::Source::copy, start, next - start, old.entry.localHeaderOffset});
                    copied = true;
                } else if (descriptorFits) {
                    // The header differs: it is fetched, and the data ends where the next
                    // entry begins, less a descriptor like the kept one's.
                    const std::uint64_t tailLength = entry.compressedSize + descriptor;
                    if (next - start >= kLocalHeaderLength + entry.name.size() + tailLength) {
                        const std::uint64_t dataStart = next - tailLength;
                        fetch(start, dataStart - start);
                        raw.push_back({Piece::Source::copy, dataStart, tailLength, headerEnd});
                        copied = true;
                    }
                }
            }
        }
        if (!copied) fetch(start, next - start);
    }
    if (order.empty()) fetch(0, location.offset);
    fetch(location.offset, archiveSize - location.offset);

    Plan plan;
    plan.entries = entries.size();
    for (Piece piece : raw) {
        if (piece.source == Piece::Source::copy && piece.length < options.minCopy) piece.source = Piece::Source::fetch;
        // What lies in memory is taken from there: those bytes came from the server.
        if (piece.offset + piece.length > options.memoryFrom) {
            if (piece.offset < options.memoryFrom) {
                Piece before = piece;
                before.length = options.memoryFrom - piece.offset;
                if (before.source == Piece::Source::copy) ++reused;
                append(plan.pieces, before);
                piece.from += before.length;
                piece.offset = options.memoryFrom;
                piece.length -= before.length;
            }
            piece.source = Piece::Source::memory;
        } else if (piece.source == Piece::Source::copy) {
            ++reused;
        }
        append(plan.pieces, piece);
    }
    plan.reused = reused;
    for (const auto& piece : plan.pieces) {
        if (piece.source == Piece::Source::copy) plan.copiedBytes += piece.length;
    }
    plan.fetchedBytes = archiveSize - plan.copiedBytes;
    return plan;
}

}  // namespace kestrune::ziplayout
