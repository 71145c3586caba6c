#pragma once

// Where the bytes of a ZIP archive lie: its end records, its central directory, its local
// headers, read from byte buffers; and the plan that assembles a new archive from the
// entries it shares with an older one. Nothing here opens a file or a connection: the
// archives' bytes come from servers and disks, and every length is checked against the
// buffer it claims to lie in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kestrune::ziplayout {

// An entry as the central directory records it.
struct DirectoryEntry {
    std::string name;
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;
    // The extra fields less the ZIP64 one (which holds offsets that move between archives).
    std::string extra;
};

struct DirectoryLocation {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
};

// A central directory larger than this, or with more entries, is refused: a real
// client's (12,000 entries) is about 1 MiB, and the directory and its entries are held in
// memory (together under 48 MiB at these limits).
inline constexpr std::uint64_t kMaxDirectoryBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxEntries = 250'000;
// The end of central directory record with the longest comment, plus the ZIP64 locator
// and record before it.
inline constexpr std::uint64_t kMaxEndBytes = 22 + 65535 + 20 + 56;

// What the archive's last bytes tell: the directory's place, or from which offset the
// tail must begin to tell it (a long comment, a ZIP64 record further back).
struct TailScan {
    std::optional<DirectoryLocation> location;
    std::optional<std::uint64_t> needFrom;
};

// `tail` holds the archive's bytes from `tailOffset` to its end (`archiveSize`).
Result<TailScan> scanTail(std::span<const std::byte> tail, std::uint64_t tailOffset, std::uint64_t archiveSize);

// The entries of a central directory held whole in `directory`, in directory order.
Result<std::vector<DirectoryEntry>> parseDirectory(std::span<const std::byte> directory,
                                                   const DirectoryLocation& location);

// The length of an entry's local header (30 bytes, the name, the extra fields) from its
// first bytes (at least 30 plus the name's length), after checking its signature and name.
Result<std::uint64_t> localHeaderLength(std::span<const std::byte> header, const DirectoryEntry& entry);

// An entry of the kept archive with where its bytes lie there: the local header, the data
// and any data descriptor, up to `spanEnd` (the next entry's header or the directory).
struct KeptEntry {
    DirectoryEntry entry;
    std::uint64_t headerLength = 0;
    std::uint64_t spanEnd = 0;
};

// A piece of the new archive, in order: bytes fetched from the server, copied from the
// kept archive (at `from`), or taken from the end of the new archive already in memory.
struct Piece {
    enum class Source { fetch, copy, memory };
    Source source = Source::fetch;
    std::uint64_t offset = 0;  // in the new archive
    std::uint64_t length = 0;
    std::uint64_t from = 0;  // in the kept archive, for copies
    bool operator==(const Piece&) const = default;
};

struct Plan {
    std::vector<Piece> pieces;  // cover the new archive from 0 to its size, in order
    std::size_t entries = 0;    // of the new archive
    std::size_t reused = 0;     // entries whose data is copied
    std::uint64_t copiedBytes = 0;
    std::uint64_t fetchedBytes = 0;  // everything not copied (from the server or memory)
};

struct PlanOptions {
    // Copies shorter than this are fetched with their neighbours instead: a range of its
    // own costs more than the bytes.
    std::uint64_t minCopy = 4096;
    // Where the new archive's bytes held in memory begin (its directory and end records).
    std::uint64_t memoryFrom = 0;
};

// Which entries of the new archive keep their bytes from the kept one: those whose name,
// CRC-32, sizes, method and flags are the same. An entry whose local header is the same
// too (same length, version, time and extra fields) is copied whole; otherwise only its
// data (and data descriptor) is, and its header is fetched. The rest is fetched. Fails on
// a directory whose entries overlap or lie outside the archive.
Result<Plan> planAssembly(const std::vector<DirectoryEntry>& entries, const DirectoryLocation& location,
                          std::uint64_t archiveSize, const std::vector<KeptEntry>& kept, const PlanOptions& options);

// The key by which entries of two archives are matched.
bool sameData(const DirectoryEntry& a, const DirectoryEntry& b);

}  // namespace kestrune::ziplayout
