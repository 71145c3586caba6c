#include "core/zip.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/entry_names.hpp"
#include "core/path.hpp"
#include "core/text.hpp"
#include "core/zip_layout.hpp"

namespace kestrune {

namespace {

// Copies move this much per read and per write.
constexpr std::size_t copyBufferSize = 1 << 20;
// The files read against the kept archive's directory beside an update go through this
// much at a time: a read and its CRC-32 then stay within a processor's own cache.
constexpr std::size_t checkBufferSize = 256 * 1024;
// Read-ahead for libzip's small reads of compressed data.
constexpr std::size_t readAheadSize = 512 * 1024;

// libzip's messages begin with a capital ("Not a zip archive"); ours do not.
std::string zipMessage(const char* text) {
    std::string message = text;
    if (message.size() >= 2 && message[0] >= 'A' && message[0] <= 'Z' && !(message[1] >= 'A' && message[1] <= 'Z')) {
        message[0] = static_cast<char>(message[0] - 'A' + 'a');
    }
    return message;
}

// A libzip source over an open file that reads with positional reads, so that several
// archive handles (one per worker) can share one file handle, and that turns libzip's
// small reads into large ones.
class PositionalSource {
public:
    PositionalSource(platform::File& file, std::uint64_t size) : file_(file), size_(size) { zip_error_init(&error_); }
    ~PositionalSource() { zip_error_fini(&error_); }
    PositionalSource(const PositionalSource&) = delete;
    PositionalSource& operator=(const PositionalSource&) = delete;

    static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        return static_cast<PositionalSource*>(self)->handle(data, length, command);
    }

private:
    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
            case ZIP_SOURCE_OPEN: position_ = 0; return 0;
            case ZIP_SOURCE_READ: return read(static_cast<std::byte*>(data), length);
            case ZIP_SOURCE_CLOSE: return 0;
            case ZIP_SOURCE_STAT: {
                auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
                if (stat == nullptr) return -1;
                zip_stat_init(stat);
                stat->size = size_;
                stat->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR: return zip_error_to_data(&error_, data, length);
            case ZIP_SOURCE_FREE: delete this; return 0;
            case ZIP_SOURCE_SEEK: {
                const zip_int64_t target = zip_source_seek_compute_offset(position_, size_, data, length, &error_);
                if (target < 0) return -1;
                position_ = static_cast<std::uint64_t>(target);
                return 0;
            }
            case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(position_);
            // An empty file is not an archive.
            case ZIP_SOURCE_ACCEPT_EMPTY: return 0;
            case ZIP_SOURCE_SUPPORTS:
                return ZIP_SOURCE_SUPPORTS_SEEKABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
            default: zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
        }
    }

    zip_int64_t read(std::byte* out, zip_uint64_t length) {
        if (position_ >= size_) return 0;
        const std::uint64_t wanted = std::min<std::uint64_t>(length, size_ - position_);
        std::uint64_t done = 0;
        while (done < wanted) {
            if (position_ >= cacheStart_ && position_ < cacheStart_ + cacheLength_) {
                const std::size_t offset = static_cast<std::size_t>(position_ - cacheStart_);
                const std::size_t count =
                    static_cast<std::size_t>(std::min<std::uint64_t>(wanted - done, cacheLength_ - offset));
                std::memcpy(out + done, cache_.data() + offset, count);
                position_ += count;
                done += count;
                continue;
            }
            const bool direct = wanted - done >= readAheadSize;
            if (!direct && cache_.empty()) cache_.resize(readAheadSize);
            const std::span<std::byte> target =
                direct ? std::span(out + done, static_cast<std::size_t>(wanted - done)) : std::span(cache_);
            auto got = file_.readAt(target, position_);
            if (!got) {
                zip_error_set(&error_, ZIP_ER_READ, EIO);
                return -1;
            }
            if (*got == 0) break;  // the file shrank under us
            if (direct) {
                position_ += *got;
                done += *got;
            } else {
                cacheStart_ = position_;
                cacheLength_ = *got;
            }
        }
        return static_cast<zip_int64_t>(done);
    }

    platform::File& file_;
    const std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<std::byte> cache_;
    std::uint64_t cacheStart_ = 0;
    std::size_t cacheLength_ = 0;
    zip_error_t error_;
};

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using EntryStream = std::unique_ptr<zip_file_t, EntryCloser>;

Result<Archive> openArchive(platform::File& file, std::uint64_t size, const std::string& label) {
    zip_error_t error;
    zip_error_init(&error);
    auto* context = new PositionalSource(file, size);
    zip_source_t* source = zip_source_function_create(&PositionalSource::callback, context, &error);
    if (source == nullptr) {
        delete context;
        Error failed(fmt::format("open {}: {}", label, zipMessage(zip_error_strerror(&error))));
        zip_error_fini(&error);
        return failed;
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        zip_source_free(source);  // frees the context too
        Error failed(fmt::format("open {}: {}", label, zipMessage(zip_error_strerror(&error))));
        zip_error_fini(&error);
        return failed;
    }
    zip_error_fini(&error);
    return Archive(archive);
}

// Folder entries: a name ending in "/", or attributes that say so (the Unix file type, or
// the MS-DOS directory bit for archives made on Windows).
bool isDirectoryEntry(zip_t* archive, zip_uint64_t index, std::string_view name) {
    if (name.ends_with('/')) return true;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
    switch (system) {
        case ZIP_OPSYS_UNIX:
        case ZIP_OPSYS_OS_X: return ((attributes >> 16) & 0170000u) == 0040000u;
        case ZIP_OPSYS_DOS:
        case ZIP_OPSYS_WINDOWS_NTFS:
        case ZIP_OPSYS_VFAT: return (attributes & 0x10u) != 0;
        default: return false;
    }
}

// Whether an entry made on a Unix system records its owner-execute bit. Other stored
// permissions are not applied; this one decides whether a client program can start at all
// on a platform that has such bits.
bool isExecutableEntry(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
    if (system != ZIP_OPSYS_UNIX && system != ZIP_OPSYS_OS_X) return false;
    const zip_uint32_t mode = attributes >> 16;
    return (mode & 0170000u) == 0100000u && (mode & 0100u) != 0;
}

bool isAbsoluteName(std::string_view name) {
    if (name.empty()) return false;
    return name.front() == '/' || platform::isPathSeparator(name.front()) || platform::volumeNameLength(name) > 0;
}

// The first path element shared by every entry, scanning in archive order and stopping
// at the first entry whose first element differs; "" when there is none.
std::string commonTopFolder(const std::vector<std::string_view>& names) {
    std::string_view candidate;
    for (const auto name : names) {
        const std::string_view first = name.substr(0, name.find('/'));
        if (candidate.empty()) {
            candidate = first;
        } else if (first != candidate) {
            return {};
        }
    }
    return std::string(candidate);
}

// ---- the archive's structure, read before libzip reads its directory ------------------

// Where each entry's record lies: its local header and its compressed data.
struct Record {
    std::uint64_t offset = 0;          // of the local header
    std::uint64_t compressedSize = 0;  // of the data after it
    std::size_t index = 0;             // in the directory
};

struct Structure {
    std::uint64_t entries = 0;
    std::uint64_t directoryOffset = 0;
    std::uint64_t directorySize = 0;
    std::vector<Record> records;  // in directory order
};

// The end-of-directory record and the directory's own entries, as far as the limits
// and the overlap test need them (24 bytes an entry), read the way an update reads them.
// Nothing when the file is not an archive that can be read this way; libzip then gives the
// reason, or the archive is refused as damaged. Refuses archives beyond the limits before
// their directory is read.
Result<std::optional<Structure>> readStructure(platform::File& file, std::uint64_t size, const std::string& label) {
    ziplayout::FileSource source(file, size, 256 * 1024);
    auto location = ziplayout::findDirectory(source, size);
    if (!location) return std::optional<Structure>();
    if (Status limits = ziplayout::checkLimits(*location, "the archive"); !limits) {
        return limits.error().wrap(fmt::format("open {}", label));
    }
    Structure s;
    s.entries = location->entries;
    s.directoryOffset = location->offset;
    s.directorySize = location->size;
    s.records.reserve(static_cast<std::size_t>(s.entries));
    const Status read = ziplayout::forEachRecord(source, *location, [&](const ziplayout::Record& record) {
        s.records.push_back({record.localHeaderOffset, record.compressedSize, static_cast<std::size_t>(record.index)});
        return Status{};
    });
    if (!read) return std::optional<Structure>();
    return std::optional<Structure>(std::move(s));
}

std::uint64_t le(const std::byte* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<std::uint64_t>(at[i]);
    return value;
}

// Refuses entries whose records share bytes: one record listed many times in the
// directory unpacks many times over (a few KB filling a disk), which no honest archive
// does. Each record runs from its local header to the end of its data and must end
// before the next one and before the directory.
Status checkRecordsApart(Structure& structure, platform::File& file, std::uint64_t size, zip_t* archive) {
    std::vector<Record>& records = structure.records;
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return a.offset < b.offset || (a.offset == b.offset && a.index < b.index);
    });
    ziplayout::FileSource reader(file, size, 256 * 1024);
    auto name = [&](const Record& r) {
        const char* text = zip_get_name(archive, r.index, ZIP_FL_ENC_GUESS);
        return text == nullptr ? std::string("?") : std::string(text);
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        // A local header that cannot be read fails that entry when its turn comes; its
        // fixed 30 bytes count all the same.
        std::uint64_t headerLength = 30;
        if (auto h = reader.at(r.offset, 30); h && le(h->data(), 4) == 0x04034b50) {
            headerLength += le(h->data() + 26, 2) + le(h->data() + 28, 2);
        }
        const std::uint64_t end = r.offset + headerLength + r.compressedSize;
        const std::uint64_t next = i + 1 < records.size() ? records[i + 1].offset : structure.directoryOffset;
        if (end > next || end < r.offset) {
            if (i + 1 < records.size()) {
                const Record& other = records[i + 1];
                const Record& first = r.index < other.index ? r : other;
                const Record& second = r.index < other.index ? other : r;
                return Error(
                    fmt::format("entries \"{}\" and \"{}\" share data in the archive", name(first), name(second)));
            }
            return Error(fmt::format("entry \"{}\" runs into the archive's directory", name(r)));
        }
    }
    std::vector<Record>().swap(records);
    return {};
}

// ---- the plan --------------------------------------------------------------------------

// What becomes of a file entry: whether its file may hold its bytes already.
enum class Action : std::uint8_t {
    check,  // read the file and compare it with the entry; keep it when equal
    keep,   // found equal before: kept unless it changed since (a look at its state)
    write,  // written without a look (it changed since the last extraction, or two entries land on it)
};

// Kept small: an archive at the entry limit has 65,535 of them. Target paths are formed
// again from libzip's names when they are needed rather than held for every entry.
struct PlannedEntry {
    zip_uint64_t index = 0;
    std::uint64_t declaredSize = 0;  // what the central directory says it unpacks to
    std::uint64_t key = 0;           // of its target path (pathKey)
    std::int64_t seenModified = 0;   // of the file found equal, for Action::keep
    std::uint32_t crc = 0;
    Action action = Action::check;
    bool directory = false;
    bool supportedMethod = true;
    bool executable = false;  // made on a Unix system with its owner-execute bit set
};

// A path as a number: the file system's key of it (letter case folded where names are
// compared so), hashed (64-bit FNV-1a). Two entries, or an entry and an earlier
// extraction's file, are taken to land on one file when their numbers agree; what a
// collision could mislead is caught by the look at the file's state before it is kept.
std::uint64_t pathKey(const std::string& path) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : platform::fileNameKey(path)) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Where entries land: the destination joined with the name less the top folder.
struct Landing {
    std::string destination;
    std::string prefix;  // the top folder and "/", or empty

    std::string_view relative(std::string_view name) const {
        if (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
        return name;
    }
    // The top folder's own entry, which lands nowhere.
    bool isTopFolder(std::string_view name) const {
        return !prefix.empty() && name.starts_with(prefix) && name.size() == prefix.size();
    }
    // With the archive handle of the calling thread (libzip converts names lazily).
    std::string target(zip_t* archive, const PlannedEntry& entry) const {
        const char* name = zip_get_name(archive, entry.index, ZIP_FL_ENC_GUESS);
        return joinPath(destination, relative(name == nullptr ? "" : name));
    }
};

Landing landingOf(const std::string& destination, const std::vector<std::string_view>& names) {
    const std::string top = commonTopFolder(names);
    return Landing{destination, top.empty() ? std::string() : top + "/"};
}

// Whether the file at `target` holds an entry's bytes already: a regular file (a link is
// not followed) of the entry's size whose CRC-32 is the entry's. Answers the file's
// state before it was read, so that a later change shows.
std::optional<platform::FileStatus> holdsEntry(const std::string& target, std::uint64_t size, std::uint32_t crc,
                                               std::span<std::byte> buffer) {
    const auto before = platform::fileStatus(target);
    if (!before || before->kind != platform::FileStatus::Kind::regular || before->size != size) return std::nullopt;
    auto file = platform::File::open(target, platform::File::Mode::readRegular);
    if (!file) return std::nullopt;
    uLong sum = crc32_z(0, nullptr, 0);
    std::uint64_t length = 0;
    while (true) {
        auto got = file->read(buffer);
        if (!got) return std::nullopt;
        if (*got == 0) break;
        length += *got;
        if (length > size) return std::nullopt;
        sum = crc32_z(sum, reinterpret_cast<const Bytef*>(buffer.data()), *got);
    }
    if (length != size || sum != crc) return std::nullopt;
    return *before;
}

// The entry's name for messages.
std::string entryName(zip_t* archive, const PlannedEntry& entry) {
    const char* name = zip_get_name(archive, entry.index, ZIP_FL_ENC_GUESS);
    return name == nullptr ? std::string("?") : std::string(name);
}

// Where an entry's bytes come from: the archive, inflated as they are written, or memory
// that a worker filled ahead of the entry's turn.
struct Inflated {
    std::span<const std::byte> data;
    std::optional<Error> openFailure;  // the entry's stream could not be opened
    std::optional<Error> readFailure;  // the data stops here (damaged, or more than declared)
};

// Opens the entry's stream, or says why it cannot be.
Result<EntryStream> openStream(zip_t* archive, const PlannedEntry& entry) {
    if (!entry.supportedMethod) {
        zip_stat_t stat;
        zip_stat_index(archive, entry.index, 0, &stat);
        return Error(fmt::format("open entry \"{}\": unsupported compression method {}", entryName(archive, entry),
                                 stat.comp_method));
    }
    EntryStream stream(zip_fopen_index(archive, entry.index, 0));
    if (!stream) {
        return Error(
            fmt::format("open entry \"{}\": {}", entryName(archive, entry), zipMessage(zip_strerror(archive))));
    }
    return stream;
}

// Reads the next piece of the entry into `buffer`: its length, 0 at the end, or the
// error that stops the data. An entry that inflates past what it declares is cut there:
// the room it was checked against is all it gets.
Result<std::size_t> readPiece(zip_t* archive, const PlannedEntry& entry, zip_file_t* stream,
                              std::span<std::byte> buffer, std::uint64_t done) {
    const zip_int64_t got = zip_fread(stream, buffer.data(), buffer.size());
    if (got < 0) {
        return Error(
            fmt::format("read entry \"{}\": {}", entryName(archive, entry), zipMessage(zip_file_strerror(stream))));
    }
    if (static_cast<std::uint64_t>(got) > entry.declaredSize - done) {
        return Error(fmt::format("read entry \"{}\": more data than the {} bytes it declares",
                                 entryName(archive, entry), entry.declaredSize));
    }
    return static_cast<std::size_t>(got);
}

// Inflates a whole entry into `room` (its declared size), touching nothing on disk.
Inflated inflateAhead(zip_t* archive, const PlannedEntry& entry, std::span<std::byte> room,
                      const std::atomic<bool>& stop) {
    Inflated out;
    auto stream = openStream(archive, entry);
    if (!stream) {
        out.openFailure = stream.error();
        return out;
    }
    std::size_t length = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        // One byte of room past the claim, so that more data than declared shows.
        std::byte spare{};
        const std::span<std::byte> free = length < room.size() ? room.subspan(length) : std::span(&spare, 1);
        auto got = readPiece(archive, entry, stream->get(), free, length);
        if (!got) {
            out.readFailure = got.error();
            break;
        }
        if (*got == 0) break;
        length += *got;
    }
    out.data = room.first(std::min(length, room.size()));
    return out;
}

// Whether what the entries declare fits on the destination's disk, counting the room
// that the files they replace give back. With every entry held to its declared size
// while it is unpacked, an archive can never fill the disk: one that claims more than
// the disk holds is refused before anything is written, and one that claims little and
// inflates to much is cut at what it claimed. A disk whose free space cannot be told is
// not checked.
Status checkSpace(const std::vector<PlannedEntry>& plan, std::size_t limit, const Landing& landing, zip_t* archive) {
    const std::string& destination = landing.destination;
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    const auto add = [](std::uint64_t a, std::uint64_t b) { return a > most - b ? most : a + b; };
    std::uint64_t declared = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        if (!plan[i].directory) declared = add(declared, plan[i].declaredSize);
    }
    std::string existing = destination;
    while (!platform::fileExists(existing) && dirName(existing) != existing) existing = dirName(existing);
    const auto free = platform::freeDiskSpace(existing);
    if (!free || declared <= *free) return {};

    std::uint64_t needed = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        if (plan[i].directory) continue;
        // Only a regular file gives its room back; nothing is opened (a FIFO where a file
        // lands must not hold the plan).
        const auto status = platform::fileStatus(landing.target(archive, plan[i]));
        const std::uint64_t replaced = status ? status->size : 0;
        needed = add(needed, plan[i].declaredSize - std::min(replaced, plan[i].declaredSize));
    }
    if (needed <= *free) return {};
    return Error(fmt::format("not enough disk space to unpack: {} bytes needed, {} free", needed, *free));
}

// Whether a reserved path lies inside the folder `targetKey`, which removing it would
// take along.
std::optional<std::string> reservedInside(const std::string& targetKey, const std::vector<std::string>& reservedKeys,
                                          const std::vector<std::string>& reserved) {
    const std::string folder = targetKey + platform::pathSeparator();
    for (std::size_t i = 0; i < reservedKeys.size(); ++i) {
        if (reservedKeys[i].starts_with(folder)) return baseName(reserved[i]);
    }
    return std::nullopt;
}

// How many archive handles (each holding the whole directory, as libzip reads it) the
// workers may have: one per processor this process may use, at most four, within 24 MiB
// together, at least one. More workers than processors would only take turns: the entry
// whose turn it is then waits for a processor while the others hold inflated entries.
unsigned workerCount(const UnzipOptions& options, const std::vector<PlannedEntry>& plan, std::size_t limit,
                     std::uint64_t directoryBytes) {
    unsigned workers = options.workers;
    if (workers == 0) workers = std::clamp(platform::processorCount(), 1u, 4u);
    const auto files = static_cast<std::size_t>(std::count_if(
        plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(limit), [](const auto& e) { return !e.directory; }));
    // About 300 bytes of libzip's own per entry besides the directory's bytes (measured).
    const std::uint64_t perHandle = 300 * static_cast<std::uint64_t>(plan.size()) + directoryBytes;
    const std::uint64_t affordable = std::max<std::uint64_t>(1, (24u << 20) / std::max<std::uint64_t>(perHandle, 1));
    workers = static_cast<unsigned>(std::min<std::uint64_t>(workers, affordable));
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(workers, files)));
}

// Room for entries inflated ahead of their turn: one block, allocated at the first use
// and handed out in pieces, in the order asked for, around the block like a ring; a
// piece is never split at the block's end. Pieces may come back in any order: the room
// of the oldest one still out is free again once it is back. Entries come back almost in
// the order they were taken (archive order), so nothing is allocated per entry and the
// memory is the block, whatever the archive.
class AheadSpace {
public:
    explicit AheadSpace(std::size_t capacity) : capacity_(capacity) {}

    struct Piece {
        std::size_t offset = 0;
        std::size_t size = 0;
    };

    // A piece of `size` bytes, or nothing when that much is not free now.
    std::optional<Piece> take(std::size_t size) {
        if (size == 0 || size > capacity_) return std::nullopt;
        std::size_t at = 0;
        if (!out_.empty()) {
            const std::size_t head = out_.front().offset;
            const std::size_t tail = out_.back().offset + out_.back().size;
            if (out_.back().offset >= head) {  // [head, tail) is out: room after it, or before head
                if (capacity_ - tail >= size) {
                    at = tail;
                } else if (head >= size) {
                    at = 0;
                } else {
                    return std::nullopt;
                }
            } else if (head - tail >= size) {  // wrapped: only [tail, head) is free
                at = tail;
            } else {
                return std::nullopt;
            }
        }
        if (!block_) block_ = std::make_unique_for_overwrite<std::byte[]>(capacity_);
        out_.push_back({at, size, false});
        return Piece{at, size};
    }

    std::span<std::byte> bytes(const Piece& piece) { return {block_.get() + piece.offset, piece.size}; }

    void give(const Piece& piece) {
        for (auto& held : out_) {
            if (held.offset == piece.offset && !held.back) {
                held.back = true;
                break;
            }
        }
        while (!out_.empty() && out_.front().back) out_.pop_front();
    }

private:
    struct Held {
        std::size_t offset;
        std::size_t size;
        bool back;
    };
    const std::size_t capacity_;
    std::unique_ptr<std::byte[]> block_;
    std::deque<Held> out_;
};

// Entries are unpacked in archive order as far as the disk sees it: only the entry whose
// turn it is (every earlier one done) touches the disk. Other workers meanwhile read the
// files of the entries after it to see whether they hold their bytes already (reads only),
// and inflate entries that must be written into memory, within a budget; whoever finishes
// an entry does the ready ones that follow it. An entry too large for the budget waits
// for its turn and is then inflated straight into its file. So an error leaves exactly
// what unpacking one entry after the other would: every earlier entry done, nothing
// later.
class InOrder {
public:
    InOrder(std::vector<PlannedEntry>& plan, std::size_t limit, const Landing& landing,
            const std::vector<std::string>& reservedKeys, const std::vector<std::string>& reserved)
        : plan_(plan), limit_(limit), landing_(landing), reservedKeys_(reservedKeys), reserved_(reserved) {}

    void work(zip_t* handle) {
        std::vector<std::byte> buffer(copyBufferSize);
        std::unique_lock lock(mutex_);
        while (true) {
            // Not too far ahead of the turn: what waits for it is held in memory.
            turnChanged_.wait(lock,
                              [&] { return next_ >= limit_ || failedAt_ <= next_ || next_ < turn_ + aheadEntries; });
            if (next_ >= limit_ || failedAt_ <= next_) return;
            const std::size_t position = next_++;
            PlannedEntry& entry = plan_[position];
            // Where it lands, worked out here rather than at its turn (which only one worker
            // has at a time), and whether its file holds its bytes already.
            lock.unlock();
            Place place{landing_.target(handle, entry), {}};
            place.key = platform::fileNameKey(place.target);
            if (entry.action == Action::check && !entry.directory) {
                if (const auto seen = holdsEntry(place.target, entry.declaredSize, entry.crc, buffer)) {
                    entry.action = Action::keep;
                    entry.seenModified = seen->modified;
                } else {
                    entry.action = Action::write;
                }
            }
            lock.lock();
            if (failedAt_ < position) return;
            if (position != turn_) {
                // Nothing to hold for a folder or a file kept: its turn only has a look.
                if (entry.directory || entry.action == Action::keep) {
                    ready_.emplace(position, Ready{{}, std::nullopt, std::move(place)});
                    continue;
                }
                if (auto piece = space_.take(static_cast<std::size_t>(
                        std::min<std::uint64_t>(entry.declaredSize, std::numeric_limits<std::size_t>::max())))) {
                    const std::span<std::byte> room = space_.bytes(*piece);
                    lock.unlock();
                    Inflated inflated = inflateAhead(handle, entry, room, stopped_);
                    lock.lock();
                    if (failedAt_ < position) {
                        space_.give(*piece);
                        return;
                    }
                    if (position != turn_) {
                        ready_.emplace(position, Ready{std::move(inflated), piece, std::move(place)});
                        continue;
                    }
                    lock.unlock();
                    const Status done = writeEntry(handle, entry, place, &inflated, buffer);
                    lock.lock();
                    space_.give(*piece);
                    lock.unlock();
                    finish(handle, position, done, buffer);
                    lock.lock();
                    continue;
                }
                // Empty files need no room either, and a file too large waits for its turn.
                if (entry.declaredSize == 0) {
                    ready_.emplace(position, Ready{{}, std::nullopt, std::move(place)});
                    continue;
                }
                turnChanged_.wait(lock, [&] { return turn_ == position || failedAt_ < position; });
                if (failedAt_ < position) return;
            }
            lock.unlock();
            finish(handle, position, writeEntry(handle, entry, place, nullptr, buffer), buffer);
            lock.lock();
        }
    }

    std::optional<Error> error() {
        const std::lock_guard lock(mutex_);
        return error_;
    }

private:
    // Entries inflated ahead of their turn, at most: hundreds of a client's small files,
    // enough to keep the workers busy while one writes.
    static constexpr std::size_t aheadBudget = 8u << 20;
    // Entries taken ahead of the turn, at most: a look at thousands of files while one
    // large entry is written, and a bound on what the ready ones hold (where they land).
    static constexpr std::size_t aheadEntries = 4096;

    // Where an entry lands: its path, and the path as the file system compares names.
    struct Place {
        std::string target;
        std::string key;
    };

    struct Ready {
        Inflated inflated;
        std::optional<AheadSpace::Piece> piece;  // holding `inflated`; none: inflate at the turn
        Place place;
    };

    // Entry `position` (whose turn it was) is done: pass the turn on, doing the ready
    // entries that follow it, until one is not ready yet or fails.
    void finish(zip_t* handle, std::size_t position, Status done, std::vector<std::byte>& buffer) {
        std::unique_lock lock(mutex_);
        while (true) {
            if (!done) {
                failedAt_ = position;
                error_ = done.error();
                stopped_.store(true);
                for (auto& [at, ready] : ready_) {
                    if (ready.piece) space_.give(*ready.piece);
                }
                ready_.clear();
                turnChanged_.notify_all();
                return;
            }
            turn_ = position + 1;
            turnChanged_.notify_all();
            const auto found = ready_.find(turn_);
            if (found == ready_.end()) return;
            Ready ready = std::move(found->second);
            ready_.erase(found);
            position = turn_;
            lock.unlock();
            done = writeEntry(handle, plan_[position], ready.place, ready.piece ? &ready.inflated : nullptr, buffer);
            lock.lock();
            if (ready.piece) space_.give(*ready.piece);
        }
    }

    // Does one entry now, at its turn: a folder made, a file found equal left alone unless
    // it changed since, or the file written, its data read from the archive or, when
    // `ahead` is given, from what was inflated before.
    Status writeEntry(zip_t* handle, const PlannedEntry& entry, const Place& place, const Inflated* ahead,
                      std::vector<std::byte>& buffer) {
        const std::string& target = place.target;
        const std::string& targetKey = place.key;
        if (entry.directory) {
            if (Status made = platform::createDirectories(target, 0755); !made) return made;
            remember(targetKey);
            return {};
        }
        if (entry.action == Action::keep) {
            const auto now = platform::fileStatus(target);
            if (now && now->kind == platform::FileStatus::Kind::regular && now->size == entry.declaredSize &&
                now->modified == entry.seenModified) {
                return entry.executable ? platform::markExecutable(target) : Status{};
            }
            // Changed since it was read: written as any other.
        }

        if (std::string parentKey = dirName(targetKey); !made_.contains(parentKey)) {
            if (Status made = platform::createDirectories(dirName(target), 0755); !made) return made;
            remember(std::move(parentKey));
        }
        EntryStream stream;
        if (ahead == nullptr) {
            auto opened = openStream(handle, entry);
            if (!opened) return opened.error();
            stream = std::move(*opened);
        } else if (ahead->openFailure) {
            return *ahead->openFailure;
        }
        if (Status cleared = clearTheWay(target, targetKey); !cleared) return cleared;

        // Rewritten in place and cut to length afterwards rather than emptied on open: the
        // same file in the end (a failed copy leaves what was copied), but file systems that
        // flush a file emptied on open when it is closed (ext4) do not stall each close.
        auto file = platform::File::open(target, platform::File::Mode::overwrite, 0666);
        if (!file) return file.error();
        Status copied;
        std::uint64_t length = 0;
        if (ahead != nullptr) {
            copied = file->write(ahead->data);
            if (copied) {
                length = ahead->data.size();
                if (ahead->readFailure) copied = *ahead->readFailure;
            }
        } else {
            while (true) {
                auto got = readPiece(handle, entry, stream.get(), buffer, length);
                if (!got) {
                    copied = got.error();
                    break;
                }
                if (*got == 0) break;
                if (Status written = file->write(std::span(buffer.data(), *got)); !written) {
                    copied = written;
                    break;
                }
                length += *got;
            }
        }
        Status cut = file->truncate(length);
        Status closed = file->close();
        if (copied && !cut) copied = cut;
        stream.reset();
        if (!copied) return copied;
        if (!closed) return closed;
        if (entry.executable) return platform::markExecutable(target);
        return {};
    }

    // Whatever stands in a file's place and is no regular file (a folder, a link, a FIFO)
    // goes, so that the file is written there and never through a link; but not a folder
    // this extraction made or used, nor one that holds the launcher's own files.
    Status clearTheWay(const std::string& target, const std::string& targetKey) {
        const auto status = platform::fileStatus(target);
        if (!status) return status.error();
        using Kind = platform::FileStatus::Kind;
        if (status->kind == Kind::missing || status->kind == Kind::regular) return {};
        if (status->kind == Kind::directory) {
            if (made_.contains(targetKey)) return Error(fmt::format("open {}: is a directory", target));
            if (auto hit = reservedInside(targetKey, reservedKeys_, reserved_)) {
                return Error(fmt::format("open {}: is a directory holding the launcher's own \"{}\"", target, *hit));
            }
        }
        return platform::removeAll(target);
    }

    // A folder made or found on the way (its key), with the folders above it up to the
    // destination.
    void remember(std::string folderKey) {
        while (folderKey.size() > landing_.destination.size() && made_.insert(folderKey).second) {
            folderKey = dirName(folderKey);
        }
    }

    std::vector<PlannedEntry>& plan_;
    const std::size_t limit_;
    const Landing& landing_;
    const std::vector<std::string>& reservedKeys_;
    const std::vector<std::string>& reserved_;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::condition_variable turnChanged_;
    std::size_t next_ = 0;
    std::size_t turn_ = 0;
    std::size_t failedAt_ = std::numeric_limits<std::size_t>::max();
    std::optional<Error> error_;
    std::map<std::size_t, Ready> ready_;
    AheadSpace space_{aheadBudget};
    // The keys of folders made or used on the way. Only the entry whose turn it is touches
    // the disk, so one set serves every worker.
    std::unordered_set<std::string> made_;
};

// Decides for each file entry whether its file is read first: not when two entries land
// on one file (each is written in turn, as one after the other would), nor when the
// extraction before left there an entry that this one changes; and not again when that
// extraction's file was found equal to this very entry.
void chooseActions(std::vector<PlannedEntry>& plan, const UnpackedFiles* unpacked) {
    std::vector<std::uint64_t> keys;
    for (const auto& entry : plan) {
        if (!entry.directory) keys.push_back(entry.key);
    }
    std::sort(keys.begin(), keys.end());
    for (auto& entry : plan) {
        if (entry.directory) continue;
        const auto [first, last] = std::equal_range(keys.begin(), keys.end(), entry.key);
        if (last - first > 1) {
            entry.action = Action::write;
            continue;
        }
        if (unpacked == nullptr) continue;
        const UnpackedFiles::Known* known = unpacked->find(entry.key);
        if (known == nullptr) continue;
        if (known->crc != entry.crc || known->size != entry.declaredSize) {
            entry.action = Action::write;
        } else if (known->verdict == UnpackedFiles::Verdict::equal) {
            entry.action = Action::keep;
            entry.seenModified = known->seenModified;
        } else if (known->verdict == UnpackedFiles::Verdict::differs) {
            entry.action = Action::write;
        }
    }
}

Status unzip(platform::File& file, const std::string& label, const std::string& destination,
             const UnzipOptions& options) {
    auto size = file.size();
    if (!size) return size.error();
    auto structure = readStructure(file, *size, label);
    if (!structure) return structure.error();
    auto opened = openArchive(file, *size, label);
    if (!opened) return opened.error();
    Archive archive = std::move(*opened);
    // Every archive libzip reads has a directory that can be read the simple way; one that
    // cannot is damaged in a way libzip overlooked.
    if (!*structure || (*structure)->entries != static_cast<std::uint64_t>(zip_get_num_entries(archive.get(), 0))) {
        return Error(fmt::format("open {}: the archive's directory is damaged", label));
    }
    const std::uint64_t directoryBytes = (*structure)->directorySize;
    if (Status apart = checkRecordsApart(**structure, file, *size, archive.get()); !apart) return apart;

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<std::string_view> names;
    names.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (name == nullptr) return Error(fmt::format("open {}: {}", label, zipMessage(zip_strerror(archive.get()))));
        names.emplace_back(name);
    }

    std::vector<std::string> reservedKeys;
    std::vector<std::string> reservedNames;
    for (const auto& path : options.reserved) {
        reservedKeys.push_back(platform::fileNameKey(cleanPath(path)));
        reservedNames.push_back(baseName(path));
    }

    // Names the system cannot create, or that would write another entry's file (a short
    // alias of a long name beside it), refuse the whole archive: it is not one made for
    // this system, and half of it written would be a broken client.
    const Landing landing = landingOf(destination, names);
    const entrynames::Rules rules = platform::fileNameRules();
    std::vector<entrynames::EntryName> named;
    std::vector<zip_uint64_t> namedIndex;
    named.reserve(names.size());
    for (zip_int64_t i = 0; i < count; ++i) {
        const std::string_view name = names[static_cast<std::size_t>(i)];
        const std::string_view relative = landing.relative(name);
        if (relative.empty() && !landing.prefix.empty() && name.starts_with(landing.prefix)) {
            continue;  // the top folder's own entry
        }
        named.push_back({name, relative, false});
        namedIndex.push_back(static_cast<zip_uint64_t>(i));
    }
    if (auto refused = entrynames::findMisreadName(named, rules)) return Error(refused->message);
    if (auto refused = entrynames::findShortAliasClash(named, rules)) return Error(refused->message);

    // Plan every entry first: where it lands, and the first one that must not be unpacked.
    std::vector<PlannedEntry> plan;
    plan.reserve(named.size());
    std::vector<std::pair<std::string, std::string>> skipped;  // entries on the launcher's own files
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    std::optional<Error> refusal;  // of the entry at `limit`: nothing of it is written
    for (std::size_t k = 0; k < named.size(); ++k) {
        const std::string_view name = named[k].name;
        const std::string_view relative = named[k].relative;
        PlannedEntry entry;
        entry.index = namedIndex[k];
        const std::string target = joinPath(destination, relative);
        // An entry on one of the launcher's own files is left out; the rest installs.
        if (!reservedKeys.empty()) {
            if (auto hit = entrynames::ownNameHit(platform::fileNameKey(target), reservedKeys, reservedNames,
                                                  platform::pathSeparator())) {
                skipped.emplace_back(std::string(name), *hit);
                continue;
            }
        }
        // A short alias that already names another file in the folder would write that file.
        if (rules == entrynames::Rules::windows) {
            std::string prefix = destination;
            std::size_t start = 0;
            while (start <= relative.size()) {
                std::size_t end = start;
                while (end < relative.size() && relative[end] != '/' && !platform::isPathSeparator(relative[end]))
                    ++end;
                const std::string_view element = relative.substr(start, end - start);
                prefix = joinPath(prefix, element);
                if (entrynames::looksLikeShortAlias(element)) {
                    if (auto other = platform::longNameOf(prefix)) {
                        return Error(
                            fmt::format("entry \"{}\" has a short name of \"{}\" in the folder", name, *other));
                    }
                }
                start = end + 1;
            }
        }
        entry.directory = isDirectoryEntry(archive.get(), entry.index, name);
        std::optional<Error> refused;
        // The entry's own name decides whether it is absolute: "C//x" under the top folder
        // "C" is the relative "x", not the root's "/x".
        if (isAbsoluteName(name)) {
            refused = Error(fmt::format("entry \"{}\" has an absolute path", name));
        } else if (!isWithin(destination, target)) {
            refused = Error(fmt::format("entry \"{}\" would land outside the destination", name));
        }
        if (!entry.directory) {
            zip_stat_t stat;
            if (zip_stat_index(archive.get(), entry.index, 0, &stat) == 0) {
                if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0) {
                    entry.supportedMethod = stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE;
                }
                if ((stat.valid & ZIP_STAT_SIZE) != 0) entry.declaredSize = stat.size;
                if ((stat.valid & ZIP_STAT_CRC) != 0) entry.crc = stat.crc;
            }
            entry.executable = isExecutableEntry(archive.get(), entry.index);
            entry.key = pathKey(target);
        }
        if (limit == std::numeric_limits<std::size_t>::max() && (refused || !entry.supportedMethod)) {
            limit = plan.size();
            refusal = std::move(refused);
        }
        plan.push_back(entry);
    }
    std::vector<entrynames::EntryName>().swap(named);
    std::vector<std::string_view>().swap(names);
    limit = std::min(limit, plan.size());

    if (Status room = checkSpace(plan, limit, landing, archive.get()); !room) return room;
    if (options.beforeWriting) {
        std::vector<std::string> files;
        for (std::size_t i = 0; i < limit; ++i) {
            if (!plan[i].directory) files.push_back(landing.target(archive.get(), plan[i]));
        }
        if (Status go = options.beforeWriting(files); !go) return go;
    }
    if (options.onSkipped) {
        for (const auto& [name, own] : skipped) options.onSkipped(name, own);
    }
    chooseActions(plan, options.unpacked);

    const unsigned workers = workerCount(options, plan, limit, directoryBytes);
    InOrder run(plan, limit, landing, reservedKeys, options.reserved);
    if (workers <= 1) {
        run.work(archive.get());
    } else {
        std::vector<Archive> handles;
        for (unsigned i = 1; i < workers; ++i) {
            auto extra = openArchive(file, *size, label);
            if (!extra) break;  // fewer workers then
            handles.push_back(std::move(*extra));
        }
        std::vector<std::jthread> threads;
        for (auto& handle : handles) threads.emplace_back([&run, &handle] { run.work(handle.get()); });
        run.work(archive.get());
    }
    if (auto failed = run.error()) return *failed;

    if (limit < plan.size()) {
        if (refusal) return *refusal;
        // The entry whose method cannot be read: its stream gives the reason.
        auto stream = openStream(archive.get(), plan[limit]);
        if (!stream) return stream.error();
    }
    return {};
}

}  // namespace

// ---- files an earlier extraction left ---------------------------------------------------

UnpackedFiles::UnpackedFiles(const std::string& destination, std::span<const Entry> entries)
    : destination_(destination) {
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    for (const auto& entry : entries) names.push_back(entry.name);
    const Landing landing = landingOf(destination, names);
    std::vector<std::string_view>().swap(names);
    for (const auto& entry : entries) {
        const std::string_view relative = landing.relative(entry.name);
        // Folders, and names the extraction refuses: nothing to read there.
        const entrynames::EntryName named{entry.name, relative, false};
        if (relative.empty() || entry.name.ends_with('/') || isAbsoluteName(entry.name) ||
            entrynames::findMisreadName(std::span(&named, 1), platform::fileNameRules())) {
            continue;
        }
        const std::string target = joinPath(destination, relative);
        if (!isWithin(destination, target)) continue;
        Known known;
        known.key = pathKey(target);
        known.crc = entry.crc;
        known.size = entry.size;
        known_.push_back(known);
        relatives_.push_back({static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(relative.size())});
        names_ += relative;
    }
    // Of entries landing on one file, the last is what the folder holds.
    byKey_.resize(known_.size());
    for (std::uint32_t i = 0; i < byKey_.size(); ++i) byKey_[i] = i;
    std::stable_sort(byKey_.begin(), byKey_.end(),
                     [this](std::uint32_t a, std::uint32_t b) { return known_[a].key < known_[b].key; });
    std::vector<std::uint32_t> last;
    for (std::size_t i = 0; i < byKey_.size(); ++i) {
        if (i + 1 < byKey_.size() && known_[byKey_[i + 1]].key == known_[byKey_[i]].key) {
            known_[byKey_[i]].verdict = Verdict::differs;  // never read: another entry took its place
            continue;
        }
        last.push_back(byKey_[i]);
    }
    byKey_ = std::move(last);
}

void UnpackedFiles::check(std::stop_token stop) {
    std::vector<std::byte> buffer(checkBufferSize);
    for (std::size_t i = 0; i < known_.size() && !stop.stop_requested(); ++i) {
        Known& known = known_[i];
        if (known.verdict != Verdict::unchecked) continue;
        const std::string target =
            joinPath(destination_, std::string_view(names_).substr(relatives_[i].offset, relatives_[i].length));
        if (const auto seen = holdsEntry(target, known.size, known.crc, buffer)) {
            known.verdict = Verdict::equal;
            known.seenModified = seen->modified;
        } else {
            known.verdict = Verdict::differs;
        }
    }
}

const UnpackedFiles::Known* UnpackedFiles::find(std::uint64_t key) const {
    const auto at = std::lower_bound(byKey_.begin(), byKey_.end(), key,
                                     [this](std::uint32_t i, std::uint64_t k) { return known_[i].key < k; });
    if (at == byKey_.end() || known_[*at].key != key) return nullptr;
    return &known_[*at];
}

bool isZipFile(const std::string& path) {
    auto file = platform::File::open(path, platform::File::Mode::readRegular);
    if (!file) return false;
    std::array<std::byte, 4> head{};
    auto got = file->read(head);
    if (!got || *got < 2) return false;
    return head[0] == std::byte{'P'} && head[1] == std::byte{'K'};
}

Status unzipToFolder(const std::string& archivePath, const std::string& destination, const UnzipOptions& options) {
    // An archive is a regular file; anything else fails at once rather than holding the open.
    auto file = platform::File::open(archivePath, platform::File::Mode::readRegular);
    if (!file) return file.error();
    return unzip(*file, archivePath, destination, options);
}

Status unzipToFolder(platform::File& archive, const std::string& destination, const UnzipOptions& options) {
    return unzip(archive, archive.path(), destination, options);
}

}  // namespace kestrune
