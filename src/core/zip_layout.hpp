#pragma once

// Where the bytes of a ZIP archive lie: its end records, its central directory, its local
// headers and data descriptors; and the plan that assembles a new archive from the
// entries it shares with an older one. The one reader of these records: the extraction's
// checks read a file through it, an update reads a server's bytes and the kept archive.
// Every length comes from a file or a server and is checked against the bytes it claims
// to lie in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kestrune::ziplayout {

// What an archive may hold at most, for every reader of one. 65,535 entries is all a ZIP
// holds without its 64-bit extension, five times a large game client; the directory's
// bound leaves each of them 256 bytes. Both are checked before the directory is read.
inline constexpr std::uint64_t kMaxEntries = 65'535;
inline constexpr std::uint64_t kMaxDirectoryBytes = 16ull << 20;
// The end of central directory record with the longest comment, plus the ZIP64 locator
// and record before it.
inline constexpr std::uint64_t kMaxEndBytes = 22 + 65535 + 20 + 56;

struct DirectoryLocation {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
    bool operator==(const DirectoryLocation&) const = default;
};

// Bytes of an archive by their offset in it: a buffer in memory, or a window over a file.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // `length` bytes at `offset`, valid until the next call. Fails for bytes the source
    // does not hold (past the end) or cannot read.
    virtual Result<std::span<const std::byte>> at(std::uint64_t offset, std::size_t length) = 0;
};

// Bytes held in memory: the archive's from `offset` on.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::byte> bytes, std::uint64_t offset = 0)
        : bytes_(bytes), offset_(offset) {}
    Result<std::span<const std::byte>> at(std::uint64_t offset, std::size_t length) override;

private:
    std::span<const std::byte> bytes_;
    std::uint64_t offset_;
};

// A file of `size` bytes read through a window of positional reads: many short reads
// of headers cost one read of the file each time they leave the window.
class FileSource final : public ByteSource {
public:
    FileSource(platform::File& file, std::uint64_t size, std::size_t window = 64 * 1024)
        : file_(file), size_(size), windowSize_(window) {}
    Result<std::span<const std::byte>> at(std::uint64_t offset, std::size_t length) override;
    std::uint64_t size() const { return size_; }

private:
    platform::File& file_;
    const std::uint64_t size_;
    const std::size_t windowSize_;
    std::vector<std::byte> window_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

// What the archive's last bytes tell: the directory's place, or from which offset the
// tail must begin to tell it (a long comment, a ZIP64 record further back).
struct TailScan {
    std::optional<DirectoryLocation> location;
    std::optional<std::uint64_t> needFrom;
};

// `tail` holds the archive's bytes from `tailOffset` to its end (`archiveSize`). An end
// record whose counts are saturated (0xFFFF entries) without a ZIP64 record means what it
// says: Python's zipfile writes 65,535 entries so.
Result<TailScan> scanTail(std::span<const std::byte> tail, std::uint64_t tailOffset, std::uint64_t archiveSize);

// The directory of an archive of `archiveSize` bytes from its end records, read through
// `source`: its last `firstRead` bytes, then further back where a long comment or a ZIP64
// record needs it. The directory is checked to lie inside the archive before the end
// records and to have room for its entries; its limits are checkLimits'.
Result<DirectoryLocation> findDirectory(ByteSource& source, std::uint64_t archiveSize,
                                        std::uint64_t firstRead = kMaxEndBytes);

// The limits above, in the words both readers use: "<subject> has N entries, more than
// the 65535 allowed", "<subject>'s directory takes N bytes, more than the … allowed".
Status checkLimits(const DirectoryLocation& location, std::string_view subject);

// A central directory record as stored, with the ZIP64 field's values taken in. `name`
// and `bytes` point into the source's bytes.
struct Record {
    std::uint64_t index = 0;  // in the directory
    std::uint64_t at = 0;     // where the record lies in the archive
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;
    std::string_view name;
    std::span<const std::byte> bytes;  // the whole record: fixed part, name, extra fields, comment
};

// The record at `at`, which must end by `directoryEnd`.
Result<Record> readRecord(ByteSource& source, std::uint64_t at, std::uint64_t directoryEnd, std::uint64_t index);
// Every record of the directory at `location`, in directory order. Stops at the first
// failure of reading or of `visit`.
template <class Visit>
Status forEachRecord(ByteSource& source, const DirectoryLocation& location, Visit&& visit) {
    std::uint64_t at = location.offset;
    for (std::uint64_t index = 0; index < location.entries; ++index) {
        auto record = readRecord(source, at, location.offset + location.size, index);
        if (!record) return record.error();
        at += record->bytes.size();
        if (Status visited = visit(*record); !visited) return visited;
    }
    return {};
}

// Whether two records say the same of their entries' data: name, CRC-32, sizes, method and
// flags, the key by which entries of two archives are matched.
bool sameData(const Record& a, const Record& b);
// Whether two records are the same in every field but where their local headers lie
// (the ZIP64 field is compared by the values it holds).
bool sameRecord(const Record& a, const Record& b);

// A local header as stored, with the ZIP64 field's sizes taken in.
struct LocalHeader {
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t length = 0;  // 30 bytes, the name, the extra fields
    std::string name;
    std::string extra;
};
inline constexpr std::uint64_t kLocalHeaderLength = 30;

// The local header at `offset`; it must end by `limit`.
Result<LocalHeader> readLocalHeader(ByteSource& source, std::uint64_t offset, std::uint64_t limit);
// Whether a local header says what its central record says: the same name, versions,
// flags, method, times, CRC-32 and sizes (or, with a data descriptor, zeros for those),
// and the same extra fields but the ZIP64 one. Info-ZIP's do not (its local "UT" field
// holds the access time too, its "ux" field the owner); 7-Zip's and Python's do.
bool headerAgrees(const LocalHeader& header, const Record& record);

// The data descriptor that follows an entry's data, in its four forms (with or without its
// signature, with 32- or 64-bit sizes): its length when `bytes`, the bytes after the data,
// begin with one holding the record's CRC-32 and sizes. The form that fills `bytes`
// exactly comes first.
std::optional<std::uint64_t> descriptorLength(std::span<const std::byte> bytes, const Record& record);

// A central directory held whole in memory, with a small index of its records: 20 bytes
// an entry beside the directory's own bytes (which the caller keeps alive).
class Directory {
public:
    // `bytes` are the directory's own, location.size of them.
    static Result<Directory> read(std::span<const std::byte> bytes, const DirectoryLocation& location);

    std::size_t size() const { return at_.size(); }
    const DirectoryLocation& location() const { return location_; }
    // Entry `index`, in directory order (read again from the bytes, checked once already).
    Record record(std::size_t index) const;
    std::uint64_t localHeaderOffset(std::size_t index) const { return offset_[index]; }
    // The entries of that name, in directory order.
    std::vector<std::size_t> named(std::string_view name) const;
    // The entries by where their local headers lie.
    const std::vector<std::uint32_t>& byOffset() const { return byOffset_; }

private:
    std::span<const std::byte> bytes_;
    DirectoryLocation location_;
    std::vector<std::uint32_t> at_;  // each record's place in `bytes_`
    std::vector<std::uint64_t> offset_;
    std::vector<std::uint32_t> byName_;
    std::vector<std::uint32_t> byOffset_;
};

// An entry of the kept archive that the new one has too (the same name, CRC-32, sizes,
// method and flags), with where its bytes lie there and what its records vouch for.
struct KeptEntry {
    std::uint32_t entry = 0;  // the new archive's entry, by its index in the directory
    std::uint64_t headerOffset = 0;
    std::uint64_t dataOffset = 0;
    // Where its data descriptor ends (where the data ends, without one). Nothing for a
    // descriptor that was not found with its record's values.
    std::optional<std::uint64_t> end;
    bool sameRecord = false;    // its central record is the new one in every field but the offset
    bool headerAgrees = false;  // its local header says what its central record says
    bool operator==(const KeptEntry&) const = default;
};

// Reads the kept archive (its end records, its directory, and the local headers and
// descriptors of the entries the new archive shares with it) through `kept`. Fails when
// the kept archive cannot be read as the archive it claims to be.
Result<std::vector<KeptEntry>> readKept(ByteSource& kept, std::uint64_t keptSize, const Directory& fresh);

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

// A local header fetched where nothing vouches for it: the data copied after it lands
// where the new archive has it only when the fetched bytes are a local header of exactly
// this length, which the writer checks as they arrive.
struct HeaderCheck {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint16_t nameLength = 0;
    bool operator==(const HeaderCheck&) const = default;
};

struct Plan {
    std::vector<Piece> pieces;              // cover the new archive from 0 to its size, in order
    std::vector<HeaderCheck> headerChecks;  // by offset
    // The entries whose data is copied, by their index in the new directory (sorted), with
    // where that data lies in the new archive.
    struct Reuse {
        std::uint32_t entry = 0;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    std::vector<Reuse> reused;
    std::size_t entries = 0;         // of the new archive
    std::size_t headersFetched = 0;  // local headers of reused entries fetched
    std::uint64_t copiedBytes = 0;
    std::uint64_t fetchedBytes = 0;  // everything not copied (from the server or memory)
};

struct PlanOptions {
    // Copies shorter than this between two fetched pieces are fetched with them: a range
    // of its own costs more than the bytes.
    std::uint64_t minCopy = 4096;
    // Where the new archive's bytes held in memory begin (its directory and end records);
    // nothing: none are.
    std::optional<std::uint64_t> memoryFrom;
};

// Which bytes of the new archive (of `archiveSize` bytes, directory `fresh`) come from the
// kept one, with no byte guessed:
// - an entry of the kept archive whose local header agrees with its central record, in an
//   archive whose every shared entry's header does, with a central record the same as the
//   new one's and a span of the same length, is copied whole (header, data, descriptor):
//   the records vouch for every byte;
// - any other shared entry has its data copied and its local header (and descriptor)
//   fetched, at the exact range the offsets and sizes give, with a HeaderCheck;
// - everything else is fetched.
// Fails on a directory whose entries overlap or lie outside the archive.
Result<Plan> planAssembly(const Directory& fresh, std::uint64_t archiveSize, const std::vector<KeptEntry>& kept,
                          const PlanOptions& options = {});

// Fetches the copies lying between two fetched pieces that are shorter than `gapLimit`,
// shortest first, while the bytes so fetched stay within `budget`: fewer ranges where a
// request costs more than those bytes. The entries whose data is then no longer copied
// leave `reused`.
void coalesce(Plan& plan, std::uint64_t gapLimit, std::uint64_t budget);

// The fetched pieces' bytes (what the server still has to send).
std::uint64_t bytesToFetch(const Plan& plan);

}  // namespace kestrune::ziplayout
