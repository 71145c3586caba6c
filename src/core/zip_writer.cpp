#include "core/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kestrune::zipwriter {

namespace {

// Each file is read and compressed in blocks of this size; a block of a deflated file is
// primed with the last 32 KiB before it, so the blocks cost almost nothing in ratio.
constexpr std::uint64_t kBlock = 1u << 20;
constexpr std::uint64_t kDictionary = 32u << 10;
// Past this size an entry's sizes go into a ZIP64 field: a deflated file may grow a little,
// and its local header is written before its compressed size is known.
constexpr std::uint64_t kZip64From = 0xFF000000u;
constexpr std::uint32_t kSaturated = 0xFFFFFFFFu;

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::span<const std::byte> asBytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

bool isDirectory(const Input& input) { return input.name.ends_with('/'); }

// What the archive records of an entry once its data is written.
struct Entry {
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // of the local header
    bool zip64Sizes = false;   // the sizes stand in a ZIP64 field of both headers
};

std::uint16_t versionNeeded(const Entry& entry) { return entry.zip64Sizes ? 45 : 20; }

// The local header: the same fields as the central record, the sizes and CRC-32 included.
std::string localHeader(const Input& input, const Entry& entry) {
    std::string header;
    put(header, 0x04034b50, 4);
    put(header, versionNeeded(entry), 2);
    put(header, entry.flags, 2);
    put(header, entry.method, 2);
    put(header, entry.time, 2);
    put(header, entry.date, 2);
    put(header, entry.crc, 4);
    put(header, entry.zip64Sizes ? kSaturated : entry.compressedSize, 4);
    put(header, entry.zip64Sizes ? kSaturated : entry.size, 4);
    put(header, input.name.size(), 2);
    put(header, entry.zip64Sizes ? 20 : 0, 2);
    header += input.name;
    if (entry.zip64Sizes) {
        put(header, 0x0001, 2);
        put(header, 16, 2);
        put(header, entry.size, 8);
        put(header, entry.compressedSize, 8);
    }
    return header;
}

std::string centralRecord(const Input& input, const Entry& entry) {
    const bool wideOffset = entry.offset >= kSaturated;
    std::string extra;
    if (entry.zip64Sizes || wideOffset) {
        std::string values;
        if (entry.zip64Sizes) {
            put(values, entry.size, 8);
            put(values, entry.compressedSize, 8);
        }
        if (wideOffset) put(values, entry.offset, 8);
        put(extra, 0x0001, 2);
        put(extra, values.size(), 2);
        extra += values;
    }
    const std::uint32_t mode = isDirectory(input) ? 040755u : input.executable ? 0100755u : 0100644u;
    std::string record;
    put(record, 0x02014b50, 4);
    put(record, (3u << 8) | 30u, 2);  // made on Unix, by version 3.0 of the format
    put(record, versionNeeded(entry), 2);
    put(record, entry.flags, 2);
    put(record, entry.method, 2);
    put(record, entry.time, 2);
    put(record, entry.date, 2);
    put(record, entry.crc, 4);
    put(record, entry.zip64Sizes ? kSaturated : entry.compressedSize, 4);
    put(record, entry.zip64Sizes ? kSaturated : entry.size, 4);
    put(record, input.name.size(), 2);
    put(record, extra.size(), 2);
    put(record, 0, 2);  // comment
    put(record, 0, 2);  // disk
    put(record, 0, 2);  // internal attributes
    put(record, (static_cast<std::uint64_t>(mode) << 16) | (isDirectory(input) ? 0x10u : 0u), 4);
    put(record, wideOffset ? kSaturated : entry.offset, 4);
    record += input.name;
    record += extra;
    return record;
}

// One block of one entry's data.
struct Job {
    std::size_t input = 0;
    std::uint64_t offset = 0;  // in the file
    std::uint64_t length = 0;
    bool first = false;
    bool last = false;
};

struct Done {
    std::vector<std::byte> data;  // as it goes into the archive
    std::uint32_t crc = 0;        // of the block's own bytes
    std::optional<Error> error;
};

Status readExactly(platform::File& file, std::span<std::byte> into, std::uint64_t offset, const Input& input) {
    std::size_t filled = 0;
    while (filled < into.size()) {
        auto got = file.readAt(into.subspan(filled), offset + filled);
        if (!got) return got.error();
        if (*got == 0) {
            return Error(fmt::format("{} changed while it was read: it holds fewer than the {} bytes it had",
                                     input.path, input.size));
        }
        filled += *got;
    }
    return {};
}

Done compress(const Input& input, const Job& job, int level) {
    Done done;
    if (job.length == 0) {
        done.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
        return done;
    }
    auto file = platform::File::open(input.path, platform::File::Mode::readRegular);
    if (!file) {
        done.error = file.error();
        return done;
    }
    const std::uint64_t primed = input.store ? 0 : std::min(kDictionary, job.offset);
    std::vector<std::byte> bytes(static_cast<std::size_t>(primed + job.length));
    if (Status read = readExactly(*file, bytes, job.offset - primed, input); !read) {
        done.error = read.error();
        return done;
    }
    const auto own = std::span(bytes).subspan(static_cast<std::size_t>(primed));
    done.crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(own.data()), static_cast<uInt>(own.size())));
    if (input.store) {
        done.data = std::move(bytes);
        return done;
    }

    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        done.error = Error("deflate: cannot start");
        return done;
    }
    if (primed > 0 && deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(bytes.data()),
                                           static_cast<uInt>(primed)) != Z_OK) {
        deflateEnd(&stream);
        done.error = Error("deflate: cannot prime a block");
        return done;
    }
    // Room for the worst case of the block plus the flush's marker.
    done.data.resize(deflateBound(&stream, static_cast<uLong>(own.size())) + 16);
    stream.next_in = reinterpret_cast<Bytef*>(own.data());
    stream.avail_in = static_cast<uInt>(own.size());
    stream.next_out = reinterpret_cast<Bytef*>(done.data.data());
    stream.avail_out = static_cast<uInt>(done.data.size());
    // Every block but the last ends on a byte boundary (an empty stored block), so that the
    // next one follows it in the same stream.
    const int result = deflate(&stream, job.last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool complete = job.last ? result == Z_STREAM_END : result == Z_OK && stream.avail_in == 0;
    done.data.resize(done.data.size() - stream.avail_out);
    deflateEnd(&stream);
    if (!complete) done.error = Error(fmt::format("deflate {}: zlib result {}", input.path, result));
    return done;
}

// Workers compress the blocks in order, a few ahead of the writer, which takes them in
// order as they are ready.
class Blocks {
public:
    Blocks(const std::vector<Input>& inputs, const std::vector<Job>& jobs, int level, unsigned workers)
        : inputs_(inputs), jobs_(jobs), level_(level), window_(2 * static_cast<std::size_t>(workers) + 2) {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Blocks() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;

    Done take(std::size_t job) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_.contains(job); });
        Done done = std::move(done_.at(job));
        done_.erase(job);
        taken_ = job + 1;
        changed_.notify_all();
        return done;
    }

private:
    void work() {
        while (true) {
            const std::size_t job = next_.fetch_add(1);
            if (job >= jobs_.size()) return;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || job < taken_ + window_; });
                if (stopping_) return;
            }
            Done done = compress(inputs_[jobs_[job].input], jobs_[job], level_);
            const std::lock_guard lock(mutex_);
            done_.emplace(job, std::move(done));
            changed_.notify_all();
        }
    }

    const std::vector<Input>& inputs_;
    const std::vector<Job>& jobs_;
    const int level_;
    const std::size_t window_;
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::size_t, Done> done_;
    std::size_t taken_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

bool isCompressedFormat(std::string_view name) {
    static constexpr std::array<std::string_view, 36> kCompressed = {
        "png",  "jpg", "jpeg", "gif", "webp", "avif", "ogg", "oga",  "opus",  "mp3",  "m4a", "aac",
        "flac", "wma", "mp4",  "m4v", "mkv",  "webm", "avi", "mov",  "bik",   "bk2",  "zip", "7z",
        "rar",  "gz",  "tgz",  "bz2", "xz",   "zst",  "lz4", "woff", "woff2", "ktx2", "dds", "pak"};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
    const std::string extension = toLowerAscii(name.substr(dot + 1));
    return std::find(kCompressed.begin(), kCompressed.end(), extension) != kCompressed.end();
}

std::pair<std::uint16_t, std::uint16_t> dosTimeDate(std::int64_t unixSeconds) {
    constexpr std::int64_t first = 315532800;  // 1980-01-01 00:00:00
    constexpr std::int64_t last = 4354819198;  // 2107-12-31 23:59:58
    unixSeconds = std::clamp(unixSeconds, first, last);
    const std::int64_t days = unixSeconds / 86400;
    const std::int64_t seconds = unixSeconds % 86400;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    const auto time =
        static_cast<std::uint16_t>(((seconds / 3600) << 11) | (((seconds / 60) % 60) << 5) | ((seconds % 60) / 2));
    const auto date = static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
    return {time, date};
}

Result<Summary> writeArchive(const std::vector<Input>& inputs, platform::File& out, const Options& options) {
    std::vector<Job> jobs;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Input& input = inputs[i];
        if (input.name.empty() || input.name.size() > 0xFFFF)
            return Error(fmt::format("entry name of {} bytes: a ZIP name holds 1 to 65,535", input.name.size()));
        const std::uint64_t size = isDirectory(input) ? 0 : input.size;
        total += size;
        const std::uint64_t blocks = size == 0 ? 1 : (size + kBlock - 1) / kBlock;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            const std::uint64_t offset = b * kBlock;
            jobs.push_back({i, offset, std::min(kBlock, size - std::min(size, offset)), b == 0, b + 1 == blocks});
        }
    }
    unsigned workers = options.workers;
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(jobs.size(), 1)));

    std::vector<Entry> entries(inputs.size());
    std::uint64_t position = 0;
    std::uint64_t read = 0;
    {
        Blocks blocks(inputs, jobs, options.level, workers);
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            const Job& job = jobs[j];
            const Input& input = inputs[job.input];
            Entry& entry = entries[job.input];
            Done done = blocks.take(j);
            if (done.error) return done.error->wrap(fmt::format("entry \"{}\"", input.name));
            if (job.first) {
                const bool empty = isDirectory(input) || input.size == 0;
                entry.method = empty || input.store ? 0 : 8;
                entry.flags = std::any_of(input.name.begin(), input.name.end(),
                                          [](char c) { return static_cast<unsigned char>(c) >= 0x80; })
                                  ? 0x0800  // the name is UTF-8
                                  : 0;
                std::tie(entry.time, entry.date) = dosTimeDate(input.modified);
                entry.size = isDirectory(input) ? 0 : input.size;
                entry.zip64Sizes = entry.size >= kZip64From;
                entry.offset = position;
                entry.crc = done.crc;
                // Its CRC-32 and compressed size go in once the last block is written.
                const std::string header = localHeader(input, entry);
                if (Status written = out.write(header); !written) return written.error();
                position += header.size();
            } else {
                entry.crc =
                    static_cast<std::uint32_t>(crc32_combine(entry.crc, done.crc, static_cast<z_off_t>(job.length)));
            }
            if (Status written = out.write(done.data); !written) return written.error();
            position += done.data.size();
            entry.compressedSize += done.data.size();
            read += job.length;
            if (job.last) {
                if (!entry.zip64Sizes && entry.compressedSize >= kSaturated)
                    return Error(fmt::format("entry \"{}\" grew past 4 GiB when compressed", input.name));
                if (Status patched = out.writeAt(asBytes(localHeader(input, entry)), entry.offset); !patched)
                    return patched.error();
            }
            if (options.progress) options.progress(read, total);
        }
    }

    const std::uint64_t directoryOffset = position;
    std::string directory;
    for (std::size_t i = 0; i < inputs.size(); ++i) directory += centralRecord(inputs[i], entries[i]);
    std::string end;
    const std::uint64_t count = inputs.size();
    const bool zip64End = count >= 0xFFFF || directoryOffset >= kSaturated || directory.size() >= kSaturated;
    if (zip64End) {
        const std::uint64_t recordOffset = directoryOffset + directory.size();
        put(end, 0x06064b50, 4);
        put(end, 44, 8);
        put(end, (3u << 8) | 45u, 2);
        put(end, 45, 2);
        put(end, 0, 4);
        put(end, 0, 4);
        put(end, count, 8);
        put(end, count, 8);
        put(end, directory.size(), 8);
        put(end, directoryOffset, 8);
        put(end, 0x07064b50, 4);
        put(end, 0, 4);
        put(end, recordOffset, 8);
        put(end, 1, 4);
    }
    put(end, 0x06054b50, 4);
    put(end, 0, 2);
    put(end, 0, 2);
    put(end, std::min<std::uint64_t>(count, 0xFFFF), 2);
    put(end, std::min<std::uint64_t>(count, 0xFFFF), 2);
    put(end, std::min<std::uint64_t>(directory.size(), kSaturated), 4);
    put(end, std::min<std::uint64_t>(directoryOffset, kSaturated), 4);
    put(end, 0, 2);
    if (Status written = out.write(directory); !written) return written.error();
    if (Status written = out.write(end); !written) return written.error();
    return Summary{position + directory.size() + end.size(), inputs.size(), total};
}

}  // namespace kestrune::zipwriter
