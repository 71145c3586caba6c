#include "core/zip.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/path.hpp"
#include "core/text.hpp"

namespace kestrune {

namespace {

// Copies move this much per read and per write.
constexpr std::size_t copyBufferSize = 1 << 20;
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

// Whether an element of the name would not be written under that name here (a device, a
// name the system shortens): the file would go somewhere the containment test never saw.
bool hasMisreadElement(std::string_view name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && name[end] != '/' && !platform::isPathSeparator(name[end])) ++end;
        if (platform::isMisreadFileName(name.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

// The first path element shared by every entry, scanning in archive order and stopping
// at the first entry whose first element differs; "" when there is none.
std::string commonTopFolder(const std::vector<std::string>& names) {
    std::string candidate;
    for (const auto& name : names) {
        const std::string_view first = std::string_view(name).substr(0, name.find('/'));
        if (candidate.empty()) {
            candidate = first;
        } else if (first != candidate) {
            return {};
        }
    }
    return candidate;
}

struct PlannedEntry {
    zip_uint64_t index = 0;
    std::string name;
    std::string target;
    bool directory = false;
    bool supportedMethod = true;
    bool executable = false;         // made on a Unix system with its owner-execute bit set
    std::uint64_t declaredSize = 0;  // what the central directory says it unpacks to
    std::optional<Error> refusal;    // lands outside the destination: nothing of it is written
};

// Whether two entries of the plan touch the same path (the same file twice, or a file
// where another entry needs a folder). Unpacking those in parallel could reorder their
// effects, so such archives are unpacked one entry after the other. Compared without
// regard to ASCII letter case, for case-insensitive file systems.
bool entriesOverlap(const std::vector<PlannedEntry>& plan, std::size_t limit, const std::string& destination) {
    const std::string root = toLowerAscii(cleanPath(destination));
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> folders;
    for (std::size_t i = 0; i < limit; ++i) {
        std::string key = toLowerAscii(plan[i].target);
        if (plan[i].directory) {
            folders.insert(key);
        } else if (!files.insert(key).second) {
            return true;
        }
        for (std::string parent = dirName(key); parent != root && parent.size() > root.size();
             parent = dirName(parent)) {
            if (!folders.insert(parent).second) break;  // its own parents are in already
        }
    }
    return std::ranges::any_of(files, [&](const std::string& file) { return folders.contains(file); });
}

// Unpacks one entry. `madeFolder` remembers the last parent folder made, so that a run
// of files in one folder does not ask the file system each time.
Status extractEntry(zip_t* archive, const PlannedEntry& entry, std::vector<std::byte>& buffer,
                    std::string& madeFolder) {
    if (entry.directory) return platform::createDirectories(entry.target, 0755);

    std::string parent = dirName(entry.target);
    if (parent != madeFolder) {
        if (Status made = platform::createDirectories(parent, 0755); !made) return made;
        madeFolder = std::move(parent);
    }
    if (!entry.supportedMethod) {
        zip_stat_t stat;
        zip_stat_index(archive, entry.index, 0, &stat);
        return Error(fmt::format("open entry \"{}\": unsupported compression method {}", entry.name, stat.comp_method));
    }
    EntryStream stream(zip_fopen_index(archive, entry.index, 0));
    if (!stream) return Error(fmt::format("open entry \"{}\": {}", entry.name, zipMessage(zip_strerror(archive))));

    // Rewritten in place and cut to length afterwards rather than emptied on open: the
    // same file in the end (a failed copy leaves what was copied), but file systems that
    // flush a file emptied on open when it is closed (ext4) do not stall each close.
    auto file = platform::File::open(entry.target, platform::File::Mode::overwrite, 0666);
    if (!file) return file.error();
    Status copied;
    std::uint64_t length = 0;
    while (true) {
        const zip_int64_t got = zip_fread(stream.get(), buffer.data(), buffer.size());
        if (got < 0) {
            copied =
                Error(fmt::format("read entry \"{}\": {}", entry.name, zipMessage(zip_file_strerror(stream.get()))));
            break;
        }
        if (got == 0) break;
        // An entry that inflates past what it declares is cut there: the room it was
        // checked against is all it gets.
        if (static_cast<std::uint64_t>(got) > entry.declaredSize - length) {
            copied = Error(fmt::format("read entry \"{}\": more data than the {} bytes it declares", entry.name,
                                       entry.declaredSize));
            break;
        }
        if (Status written = file->write(std::span(buffer.data(), static_cast<std::size_t>(got))); !written) {
            copied = written;
            break;
        }
        length += static_cast<std::uint64_t>(got);
    }
    Status cut = file->truncate(length);
    Status closed = file->close();
    if (copied && !cut) copied = cut;
    stream.reset();
    if (!copied) return copied;
    if (!closed) return closed;
    if (entry.executable) return platform::markExecutable(entry.target);
    return {};
}

// The first failure of a parallel run, by archive order.
class FirstFailure {
public:
    // Whether entry `position` should still be started.
    bool allows(std::size_t position) {
        const std::lock_guard lock(mutex_);
        return position < position_;
    }
    void record(std::size_t position, Error error) {
        const std::lock_guard lock(mutex_);
        if (position < position_) {
            position_ = position;
            error_ = std::move(error);
        }
    }
    std::optional<Error> error() {
        const std::lock_guard lock(mutex_);
        return error_;
    }

private:
    std::mutex mutex_;
    std::size_t position_ = std::numeric_limits<std::size_t>::max();
    std::optional<Error> error_;
};

// Whether what the entries declare fits on the destination's disk, counting the room
// that the files they replace give back. With every entry held to its declared size
// while it is unpacked, an archive can never fill the disk: one that claims more than
// the disk holds is refused before anything is written, and one that claims little and
// inflates to much is cut at what it claimed. A disk whose free space cannot be told is
// not checked.
Status checkSpace(const std::vector<PlannedEntry>& plan, std::size_t limit, const std::string& destination) {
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
        std::uint64_t replaced = 0;
        if (auto file = platform::File::open(plan[i].target, platform::File::Mode::read)) {
            replaced = file->size().valueOr(0);
        }
        needed = add(needed, plan[i].declaredSize - std::min(replaced, plan[i].declaredSize));
    }
    if (needed <= *free) return {};
    return Error(fmt::format("not enough disk space to unpack: {} bytes needed, {} free", needed, *free));
}

unsigned workerCount(const UnzipOptions& options, const std::vector<PlannedEntry>& plan, std::size_t limit) {
    unsigned workers = options.workers;
    if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    const auto files = static_cast<std::size_t>(std::count_if(
        plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(limit), [](const auto& e) { return !e.directory; }));
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(workers, files)));
}

Status unzip(platform::File& file, const std::string& label, const std::string& destination,
             const UnzipOptions& options) {
    auto size = file.size();
    if (!size) return size.error();
    auto opened = openArchive(file, *size, label);
    if (!opened) return opened.error();
    Archive archive = std::move(*opened);

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (name == nullptr) return Error(fmt::format("open {}: {}", label, zipMessage(zip_strerror(archive.get()))));
        names.emplace_back(name);
    }

    // Plan every entry first: where it lands, and the first one that must not be unpacked.
    const std::string top = commonTopFolder(names);
    const std::string prefix = top.empty() ? std::string() : top + "/";
    std::vector<PlannedEntry> plan;
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    for (zip_int64_t i = 0; i < count; ++i) {
        const std::string& name = names[static_cast<std::size_t>(i)];
        std::string_view relative = name;
        if (!prefix.empty() && relative.starts_with(prefix)) {
            relative.remove_prefix(prefix.size());
            if (relative.empty()) continue;  // the top folder's own entry
        }
        PlannedEntry entry;
        entry.index = static_cast<zip_uint64_t>(i);
        entry.name = name;
        entry.target = joinPath(destination, relative);
        entry.directory = isDirectoryEntry(archive.get(), entry.index, name);
        // The entry's own name decides whether it is absolute: "C//x" under the top folder
        // "C" is the relative "x", not the root's "/x".
        if (isAbsoluteName(name)) {
            entry.refusal = Error(fmt::format("entry \"{}\" has an absolute path", name));
        } else if (hasMisreadElement(relative)) {
            entry.refusal =
                Error(fmt::format("entry \"{}\" has a name this system would write to a device or another name", name));
        } else if (!isWithin(destination, entry.target)) {
            entry.refusal = Error(fmt::format("entry \"{}\" would land outside the destination", name));
        }
        if (!entry.directory) {
            zip_stat_t stat;
            if (zip_stat_index(archive.get(), entry.index, 0, &stat) == 0) {
                if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0) {
                    entry.supportedMethod = stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE;
                }
                if ((stat.valid & ZIP_STAT_SIZE) != 0) entry.declaredSize = stat.size;
            }
            entry.executable = isExecutableEntry(archive.get(), entry.index);
        }
        if (limit == std::numeric_limits<std::size_t>::max() && (entry.refusal || !entry.supportedMethod)) {
            limit = plan.size();
        }
        plan.push_back(std::move(entry));
    }
    limit = std::min(limit, plan.size());

    if (Status room = checkSpace(plan, limit, destination); !room) return room;
    if (options.beforeWriting) {
        std::vector<std::string> files;
        for (std::size_t i = 0; i < limit; ++i) {
            if (!plan[i].directory) files.push_back(plan[i].target);
        }
        if (Status go = options.beforeWriting(files); !go) return go;
    }

    unsigned workers = workerCount(options, plan, limit);
    if (workers > 1 && entriesOverlap(plan, limit, destination)) workers = 1;

    // Workers take entries in archive order; once one fails no later entry is started,
    // while the earlier ones, all taken already, run to their end.
    std::atomic<std::size_t> next{0};
    FirstFailure failure;
    auto work = [&](zip_t* handle) {
        std::vector<std::byte> buffer(copyBufferSize);
        std::string madeFolder;
        while (true) {
            const std::size_t position = next.fetch_add(1);
            if (position >= limit || !failure.allows(position)) return;
            if (Status done = extractEntry(handle, plan[position], buffer, madeFolder); !done) {
                failure.record(position, done.error());
            }
        }
    };
    if (workers <= 1) {
        work(archive.get());
    } else {
        std::vector<Archive> handles;
        for (unsigned i = 1; i < workers; ++i) {
            auto extra = openArchive(file, *size, label);
            if (!extra) break;  // fewer workers then
            handles.push_back(std::move(*extra));
        }
        std::vector<std::jthread> threads;
        for (auto& handle : handles) threads.emplace_back(work, handle.get());
        work(archive.get());
    }
    if (auto failed = failure.error()) return *failed;

    if (limit < plan.size()) {
        const PlannedEntry& refused = plan[limit];
        if (refused.refusal) return *refused.refusal;
        std::vector<std::byte> buffer(1);
        std::string madeFolder;
        return extractEntry(archive.get(), refused, buffer, madeFolder);
    }
    return {};
}

}  // namespace

bool isZipFile(const std::string& path) {
    auto file = platform::File::open(path, platform::File::Mode::read);
    if (!file) return false;
    std::array<std::byte, 4> head{};
    auto got = file->read(head);
    if (!got || *got < 2) return false;
    return head[0] == std::byte{'P'} && head[1] == std::byte{'K'};
}

Status unzipToFolder(const std::string& archivePath, const std::string& destination, const UnzipOptions& options) {
    auto file = platform::File::open(archivePath, platform::File::Mode::read);
    if (!file) return file.error();
    return unzip(*file, archivePath, destination, options);
}

Status unzipToFolder(platform::File& archive, const std::string& destination, const UnzipOptions& options) {
    return unzip(archive, archive.path(), destination, options);
}

}  // namespace kestrune
