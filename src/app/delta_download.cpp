#include "app/delta_download.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/byte_ranges.hpp"
#include "core/path.hpp"
#include "core/sha256.hpp"
#include "core/zip_layout.hpp"

namespace kestrune {

namespace {

// Copies move this much per read and write: the size of the download's chunks, so that a
// chunk is still in the processor's cache when it is hashed and written.
constexpr std::size_t kCopyBuffer = 256 * 1024;
// While the network keeps the writer waiting it copies this much at a time, then looks
// at the network again.
constexpr std::uint64_t kCopySlice = 4u << 20;

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) * 9.5367431640625e-7; }

bool isLowerHex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::span<const std::byte> asBytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// The new archive's end as the server sent it, reaching further back on demand: the end
// records and the directory, held in memory (together within the directory's limit).
class ServerTail final : public ziplayout::ByteSource {
public:
    ServerTail(ranges::RangeFetcher& fetcher, ranges::RangeFetcher::End end)
        : fetcher_(fetcher), offset_(end.offset), bytes_(std::move(end.bytes)), size_(end.archiveSize) {}

    Result<std::span<const std::byte>> at(std::uint64_t offset, std::size_t length) override {
        if (offset > size_ || length > size_ - offset)
            return Error(fmt::format("bytes {}-{} lie past the archive's end", offset, offset + length));
        if (offset < offset_) {
            if (offset_ - offset + bytes_.size() > ziplayout::kMaxDirectoryBytes + ziplayout::kMaxEndBytes)
                return Error("its end records lie further back than any directory reaches");
            auto more = fetcher_.fetch(offset, offset_ - offset);
            if (!more) return more.error();
            bytes_.insert(0, *more);
            offset_ = offset;
        }
        return asBytes(bytes_).subspan(static_cast<std::size_t>(offset - offset_), length);
    }

    std::uint64_t offset() const { return offset_; }
    std::span<const std::byte> bytes() const { return asBytes(bytes_); }
    std::uint64_t held() const { return bytes_.size(); }

private:
    ranges::RangeFetcher& fetcher_;
    std::uint64_t offset_;
    std::string bytes_;
    std::uint64_t size_;
};

// The SHA-256 of a stream, computed on a thread of its own: the caller fills one buffer
// of a small ring while the thread hashes those filled before, in their order. The
// assembly's reads and writes and the hash (about half of its time alone) then share two
// processors instead of one.
class BackgroundDigest {
public:
    static constexpr std::size_t kSlots = 4;

    BackgroundDigest() = default;
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;
    ~BackgroundDigest() { stop(); }

    // The next buffer to fill, of kCopyBuffer bytes: waits while every one is still to
    // be hashed.
    std::span<std::byte> next() {
        if (!thread_.joinable()) {
            storage_.resize(kSlots * kCopyBuffer);
            thread_ = std::thread([this] { run(); });
        }
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return filled_ - hashed_ < kSlots; });
        return std::span(storage_).subspan((filled_ % kSlots) * kCopyBuffer, kCopyBuffer);
    }
    // Hands the first `length` bytes of the buffer next() gave to the hash.
    void submit(std::size_t length) {
        {
            const std::lock_guard lock(mutex_);
            lengths_[filled_ % kSlots] = length;
            ++filled_;
        }
        ready_.notify_one();
    }
    // Hashes bytes held elsewhere, through the ring.
    void add(std::span<const std::byte> bytes) {
        while (!bytes.empty()) {
            const std::span<std::byte> slot = next();
            const std::size_t take = std::min(bytes.size(), slot.size());
            std::copy_n(bytes.begin(), take, slot.begin());
            submit(take);
            bytes = bytes.subspan(take);
        }
    }
    // Once everything submitted is hashed, the digest; the hasher is spent afterwards.
    std::string finishHex() {
        stop();
        return digest_.finishHex();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [&] { return hashed_ < filled_ || stopping_; });
            if (hashed_ == filled_) return;  // stopping, and nothing left
            const std::size_t slot = hashed_ % kSlots;
            const std::size_t length = lengths_[slot];
            lock.unlock();
            digest_.update(std::span(storage_).subspan(slot * kCopyBuffer, length));
            lock.lock();
            ++hashed_;
            freed_.notify_one();
        }
    }
    void stop() {
        if (!thread_.joinable()) return;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }

    Sha256 digest_;
    std::vector<std::byte> storage_;
    std::array<std::size_t, kSlots> lengths_{};
    std::mutex mutex_;
    std::condition_variable ready_;  // a buffer was filled, or the end came
    std::condition_variable freed_;  // a buffer was hashed
    std::uint64_t filled_ = 0;
    std::uint64_t hashed_ = 0;
    bool stopping_ = false;
    std::thread thread_;  // joined by stop(), before the rest goes
};

// Writes the new archive in the plan's order: copies from the kept archive and the end in
// memory as the writer reaches them (a slice at a time while the network keeps it
// waiting), fetched bytes as the fetcher hands them on. Hashes as it goes (on a thread of
// its own, through the buffers the copies read into), and checks the
// local headers the plan fetched where nothing vouched for them: each must be exactly as
// long as the plan left it, or the data copied after it would land in the wrong place.
class ArchiveWriter final : public ranges::SpanSink {
public:
    ArchiveWriter(platform::File& out, platform::File& kept, const ziplayout::Plan& plan, const ServerTail& tail)
        : out_(out), kept_(kept), pieces_(plan.pieces), checks_(plan.headerChecks), tail_(tail) {
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            if (pieces_[i].source == ziplayout::Piece::Source::fetch) fetched_.push_back(i);
        }
    }

    std::vector<ranges::Span> spans() const {
        std::vector<ranges::Span> spans;
        spans.reserve(fetched_.size());
        for (const std::size_t i : fetched_) spans.push_back({pieces_[i].offset, pieces_[i].length});
        return spans;
    }

    Status take(std::size_t span, std::span<const std::byte> bytes) override {
        const ziplayout::Piece& piece = pieces_[fetched_.at(span)];
        if (Status reached = advance(piece.offset); !reached) return reached;
        if (position_ < piece.offset || position_ + bytes.size() > piece.offset + piece.length)
            return Error("the archive is written out of order");
        return write(bytes);
    }

    Result<bool> work() override {
        if (current_ >= pieces_.size() || pieces_[current_].source == ziplayout::Piece::Source::fetch) return false;
        const ziplayout::Piece& piece = pieces_[current_];
        if (Status done = advance(std::min(piece.offset + piece.length, position_ + kCopySlice)); !done)
            return done.error();
        return true;
    }

    // After the last fetched byte: the copies and memory after it.
    Status finish() {
        const std::uint64_t end = pieces_.empty() ? 0 : pieces_.back().offset + pieces_.back().length;
        if (Status done = advance(end); !done) return done;
        if (position_ != end) return Error("the assembled archive has the wrong length");
        return {};
    }

    std::string finishHex() { return digest_.finishHex(); }
    // Whether a failure came from reading the kept archive.
    bool keptFailed() const { return keptFailed_; }

private:
    // Writes the copies and memory pieces up to `to`; a fetched piece on the way is an
    // error (its bytes come only from take()).
    Status advance(std::uint64_t to) {
        while (position_ < to) {
            if (current_ >= pieces_.size()) return Error("the archive is written out of order");
            const ziplayout::Piece& piece = pieces_[current_];
            const std::uint64_t length = std::min(to, piece.offset + piece.length) - position_;
            const std::uint64_t into = position_ - piece.offset;
            if (piece.source == ziplayout::Piece::Source::fetch) return Error("the archive is written out of order");
            if (piece.source == ziplayout::Piece::Source::memory) {
                if (Status written =
                        write(tail_.bytes().subspan(static_cast<std::size_t>(piece.offset + into - tail_.offset()),
                                                    static_cast<std::size_t>(length)));
                    !written)
                    return written;
                continue;
            }
            if (Status copied = copy(piece.from + into, length); !copied) return copied;
        }
        return {};
    }

    // Read straight into the hash's buffers: the bytes are read once and copied nowhere.
    Status copy(std::uint64_t from, std::uint64_t length) {
        while (length > 0) {
            const std::span<std::byte> buffer = digest_.next();
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
            auto got = kept_.readAt(buffer.first(want), from);
            if (!got || *got == 0) {
                keptFailed_ = true;
                return got ? Error("reading the kept archive: it ended early")
                           : got.error().wrap("reading the kept archive");
            }
            // A write's error names the file written.
            if (Status written = put(buffer.first(*got)); !written) return written;
            digest_.submit(*got);
            from += *got;
            length -= *got;
        }
        return {};
    }

    // Fetched bytes and the end held in memory: they live elsewhere, so the hash gets a copy.
    Status write(std::span<const std::byte> bytes) {
        if (Status written = put(bytes); !written) return written;
        digest_.add(bytes);
        return {};
    }

    // Checks and writes bytes in their place, not yet hashed.
    Status put(std::span<const std::byte> bytes) {
        if (bytes.empty()) return {};
        if (Status checked = check(bytes); !checked) return checked;
        if (Status written = out_.write(bytes); !written) return written;
        position_ += bytes.size();
        while (current_ < pieces_.size() && position_ >= pieces_[current_].offset + pieces_[current_].length)
            ++current_;
        return {};
    }

    Status check(std::span<const std::byte> bytes) {
        std::uint64_t at = position_;
        while (!bytes.empty() && nextCheck_ < checks_.size()) {
            const ziplayout::HeaderCheck& header = checks_[nextCheck_];
            if (at + bytes.size() <= header.offset) break;
            if (at < header.offset) {
                bytes = bytes.subspan(static_cast<std::size_t>(header.offset - at));
                at = header.offset;
            }
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), header.offset + header.length - at));
            captured_.insert(captured_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            at += take;
            if (captured_.size() < header.length) break;
            ziplayout::MemorySource source(captured_, header.offset);
            auto read = ziplayout::readLocalHeader(source, header.offset, header.offset + header.length);
            if (!read || read->length != header.length || read->name.size() != header.nameLength) {
                return Error(
                    fmt::format("the new archive's local header at byte {} is not the {} bytes its neighbours leave it",
                                header.offset, header.length));
            }
            captured_.clear();
            ++nextCheck_;
        }
        return {};
    }

    platform::File& out_;
    platform::File& kept_;
    const std::vector<ziplayout::Piece>& pieces_;
    const std::vector<ziplayout::HeaderCheck>& checks_;
    const ServerTail& tail_;
    std::vector<std::size_t> fetched_;  // the fetched pieces, by span
    std::size_t current_ = 0;           // the piece holding position_
    std::uint64_t position_ = 0;
    std::size_t nextCheck_ = 0;
    std::vector<std::byte> captured_;
    bool keptFailed_ = false;
    BackgroundDigest digest_;  // last: its thread stops before the rest goes
};

// The SHA-256 of an open file, read through its handle.
Result<std::string> digestOf(platform::File& file) {
    Sha256 digest;
    std::vector<std::byte> buffer(kCopyBuffer);
    std::uint64_t at = 0;
    while (true) {
        auto got = file.readAt(buffer, at);
        if (!got) return got.error();
        if (*got == 0) break;
        digest.update(std::span(buffer.data(), *got));
        at += *got;
    }
    return digest.finishHex();
}

// Copies between fetched ranges that cost less than a range's share of a round trip are
// fetched with them: on a link with latency the number of requests matters more than a
// few KiB. The round trip and the rate come from the first answers (100 Mbit/s until a
// large one was timed); the bytes so fetched stay within a twentieth of the download.
void coalesceFor(ziplayout::Plan& plan, const ranges::Dialect& dialect, const AssemblyOptions& options) {
    const double rate = dialect.bytesPerSecond > 0 ? dialect.bytesPerSecond : 12.5e6;
    const double roundTrip = static_cast<double>(dialect.roundTrip.count()) / 1e6;
    const double rangesPerRequest =
        dialect.multipart ? static_cast<double>(std::max<std::size_t>(1, dialect.rangesPerRequest)) : 1.0;
    const double lanes =
        static_cast<double>(std::max<std::size_t>(1, dialect.http2       ? options.fetcher.streams
                                                     : dialect.multipart ? options.fetcher.connections
                                                                         : options.fetcher.singleRangeConnections));
    const auto worth = static_cast<std::uint64_t>(roundTrip * rate / rangesPerRequest / lanes);
    const std::uint64_t budget = ziplayout::bytesToFetch(plan) / 20 + 32 * 1024;
    ziplayout::coalesce(plan, std::max(options.minCopy, worth), budget);
}

}  // namespace

std::string keptArchivePath(const std::string& cacheFolder) { return joinPath(cacheFolder, "client-archive.zip"); }
std::string keptRecordPath(const std::string& cacheFolder) { return joinPath(cacheFolder, "client-archive.json"); }

std::string keptRecordText(const KeptArchive& kept) {
    const nlohmann::json record = {{"version", kept.version}, {"size", kept.size}, {"sha256", kept.sha256}};
    return record.dump() + "\n";
}

std::optional<KeptArchive> parseKeptRecord(std::string_view text) {
    if (text.size() > 64 * 1024) return std::nullopt;
    const auto record = nlohmann::json::parse(text, nullptr, false);
    if (record.is_discarded() || !record.is_object() || record.size() != 3) return std::nullopt;
    const auto version = record.find("version");
    const auto size = record.find("size");
    const auto hash = record.find("sha256");
    if (version == record.end() || !version->is_string() || size == record.end() || !size->is_number_unsigned() ||
        hash == record.end() || !hash->is_string())
        return std::nullopt;
    KeptArchive kept{version->get<std::string>(), size->get<std::uint64_t>(), hash->get<std::string>()};
    if (kept.sha256.size() != 64 || !isLowerHex(kept.sha256)) return std::nullopt;
    return kept;
}

std::string setAsideArchivePath(const std::string& cacheFolder) {
    return joinPath(cacheFolder, "client-archive.zip.old");
}

bool removeSetAsideArchive(const std::string& cacheFolder) {
    return platform::removeFile(setAsideArchivePath(cacheFolder)).ok();
}

bool forgetKeptArchive(const std::string& cacheFolder) {
    (void)platform::removeFile(keptRecordPath(cacheFolder));
    (void)removeSetAsideArchive(cacheFolder);
    return platform::removeFile(keptArchivePath(cacheFolder)).ok();
}

std::optional<KeptArchive> findKeptArchive(const std::string& cacheFolder, std::string* why) {
    const std::string archivePath = keptArchivePath(cacheFolder);
    const std::string recordPath = keptRecordPath(cacheFolder);
    const auto say = [&](std::string text) {
        if (why != nullptr) *why = std::move(text);
    };
    // Neither file is waited for: a FIFO or a device at their names is no file of ours.
    auto archive = platform::File::open(archivePath, platform::File::Mode::readRegular);
    std::optional<KeptArchive> record;
    if (auto file = platform::File::open(recordPath, platform::File::Mode::readRegular)) {
        std::string text(4096, '\0');
        if (auto got = file->read(std::as_writable_bytes(std::span(text)))) {
            text.resize(*got);
            record = parseKeptRecord(text);
        }
    }
    if (!archive) {
        const bool archiveThere = platform::fileExists(archivePath);
        if (!archiveThere && !platform::fileExists(recordPath)) return std::nullopt;
        (void)platform::removeFile(recordPath);
        if (!archiveThere) return std::nullopt;  // a record without its archive
        // Something that is no regular file: removed where it can be (a FIFO, a device
        // node, a link), left where it cannot (a folder), and said so either way.
        if (platform::removeFile(archivePath)) {
            say(fmt::format("the kept archive was removed: {}", archive.error().message()));
        } else {
            say(fmt::format("the kept archive cannot be used and stays: {}", archive.error().message()));
        }
        return std::nullopt;
    }
    const auto size = archive->size();
    std::string problem;
    if (!record) {
        problem = "it has no readable record";
    } else if (!size || *size != record->size) {
        problem = fmt::format("it holds {} bytes, its record says {}", size ? *size : 0, record->size);
    }
    if (problem.empty()) return record;
    (void)archive->close();
    forgetKeptArchive(cacheFolder);
    say("the kept archive was removed: " + problem);
    return std::nullopt;
}

Status keepArchive(const std::string& archive, const std::string& cacheFolder, const KeptArchive& record) {
    if (Status made = platform::createDirectories(cacheFolder, 0755); !made) return made;
    // No record stands for a file that is being replaced.
    (void)platform::removeFile(keptRecordPath(cacheFolder));
    const std::string target = keptArchivePath(cacheFolder);
    // A file there is renamed aside, to be freed later; anything else (a folder) stays where
    // it is, and what cannot be renamed is removed at once, as it always was.
    const bool aFile = platform::File::open(target, platform::File::Mode::readRegular).ok();
    if (!aFile || !platform::renameFile(target, setAsideArchivePath(cacheFolder))) (void)platform::removeFile(target);
    if (Status moved = platform::renameFile(archive, target); !moved) {
        // Another volume: a copy beside the target, synced, renamed into place.
        const std::string partial = target + ".partial";
        Status copied = [&]() -> Status {
            auto in = platform::File::open(archive, platform::File::Mode::read);
            if (!in) return in.error();
            auto out = platform::File::open(partial, platform::File::Mode::truncate, 0644);
            if (!out) return out.error();
            std::vector<std::byte> buffer(kCopyBuffer);
            while (true) {
                auto got = in->read(buffer);
                if (!got) return got.error();
                if (*got == 0) break;
                if (Status written = out->write(std::span(buffer.data(), *got)); !written) return written;
            }
            if (Status synced = out->sync(); !synced) return synced;
            if (Status closed = out->close(); !closed) return closed;
            return platform::renameFile(partial, target);
        }();
        if (!copied) {
            (void)platform::removeFile(partial);
            return copied;
        }
        (void)platform::removeFile(archive);
    }
    return platform::writeFileAtomically(keptRecordPath(cacheFolder), keptRecordText(record), 0644);
}

Result<ziplayout::Plan> planUpdateFromFiles(platform::File& kept, platform::File& archive,
                                            const AssemblyOptions& options) {
    auto size = archive.size();
    if (!size) return size.error();
    auto keptSize = kept.size();
    if (!keptSize) return keptSize.error();
    // What a server's answers would have put in memory: from the first read of the end on,
    // as far back as the end records and the directory reach.
    class HeldEnd final : public ziplayout::ByteSource {
    public:
        HeldEnd(platform::File& file, std::uint64_t size, std::uint64_t first)
            : source_(file, size, 256 * 1024), from_(first) {}
        Result<std::span<const std::byte>> at(std::uint64_t offset, std::size_t length) override {
            from_ = std::min(from_, offset);
            return source_.at(offset, length);
        }
        std::uint64_t from() const { return from_; }

    private:
        ziplayout::FileSource source_;
        std::uint64_t from_;
    };
    HeldEnd end(archive, *size, *size - std::min(*size, options.tailBytes));
    auto location = ziplayout::findDirectory(end, *size, *size - end.from());
    if (!location) return location.error();
    if (Status limits = ziplayout::checkLimits(*location, "the new archive"); !limits) return limits.error();
    auto directoryBytes = end.at(location->offset, static_cast<std::size_t>(location->size));
    if (!directoryBytes) return directoryBytes.error();
    const std::vector<std::byte> held(directoryBytes->begin(), directoryBytes->end());
    auto directory = ziplayout::Directory::read(held, *location);
    if (!directory) return directory.error();
    ziplayout::FileSource keptSource(kept, *keptSize, 16 * 1024);
    auto keptEntries = ziplayout::readKept(keptSource, *keptSize, *directory);
    if (!keptEntries) return keptEntries.error().wrap("the kept archive is damaged");
    ziplayout::PlanOptions planOptions;
    planOptions.memoryFrom = end.from();
    auto plan = ziplayout::planAssembly(*directory, *size, *keptEntries, planOptions);
    if (!plan) return plan.error();
    coalesceFor(*plan, ranges::Dialect{}, options);
    return plan;
}

FromKept updateFromKept(const http::Options& http, const KeptUpdate& update, const AssemblyHooks& hooks,
                        const AssemblyOptions& options) {
    FromKept result;
    ranges::RangeFetcher fetcher(http, update.url, options.fetcher);
    // Whatever the verdict, what the requests cost.
    const auto tally = [&] {
        result.wireBytes = fetcher.wireBytes();
        result.headBytes = fetcher.headBytes();
        result.http2 = fetcher.dialect().http2;
        result.requests = fetcher.requests();
    };
    const auto giveUp = [&result, &tally](std::string why, bool dropKept = false, bool forRoom = false) {
        tally();
        result.verdict = FromKept::Verdict::wholeDownload;
        result.why = std::move(why);
        result.dropKept = dropKept || forRoom;
        result.forRoom = forRoom;
        return result;
    };
    const auto stop = [&result, &tally](std::string line) {
        tally();
        result.verdict = FromKept::Verdict::stop;
        result.stopLine = std::move(line);
        return result;
    };

    std::string why;
    const auto record = findKeptArchive(update.cacheFolder, &why);
    if (!record) return giveUp(why);
    auto kept = platform::File::open(keptArchivePath(update.cacheFolder), platform::File::Mode::readRegular);
    if (!kept) return giveUp(kept.error().wrap("the kept archive cannot be read").message());
    const auto keptSize = kept->size();
    if (!keptSize) return giveUp(keptSize.error().wrap("the kept archive cannot be read").message());

    // The first answer: the new archive's end. What the server says of the archive as a
    // whole (a failed request, a status) is the download's own answer.
    fetcher.onReceived(hooks.onFetched);
    auto end = fetcher.fetchEnd(update.size, options.tailBytes);
    if (!end) {
        switch (fetcher.refusal()) {
            case ranges::EndRefusal::request: return stop("Download failed: " + end.error().message());
            case ranges::EndRefusal::status:
                return stop(fmt::format("Download returned status {}", fetcher.refusedStatus().value_or(0)));
            default: return giveUp(end.error().message());
        }
    }
    // The size the server claims must fit on the disk before it is counted or logged.
    if (auto free = platform::freeDiskSpace(update.clientFolder); free && end->archiveSize > *free) {
        return giveUp(fmt::format("the new archive takes {:.2f} MB, the disk has {:.2f} MB free",
                                  megabytes(end->archiveSize), megabytes(*free)),
                      false, true);
    }
    auto created = hooks.createArchive();
    if (!created) return stop("Failed to create temp file: " + created.error().message());
    platform::File& out = **created;
    const std::uint64_t size = end->archiveSize;

    // The new archive's end records and directory, fetched as far back as they reach.
    ServerTail tail(fetcher, std::move(*end));
    auto location = ziplayout::findDirectory(tail, size, tail.held());
    if (!location) return giveUp(location.error().wrap("the new archive").message());
    if (Status limits = ziplayout::checkLimits(*location, "the new archive"); !limits)
        return giveUp(limits.error().message());
    auto directoryBytes = tail.at(location->offset, static_cast<std::size_t>(location->size));
    if (!directoryBytes) return giveUp(directoryBytes.error().message());
    auto directory = ziplayout::Directory::read(*directoryBytes, *location);
    if (!directory) return giveUp(directory.error().wrap("the new archive").message());

    // What the kept archive holds of it, and the plan.
    ziplayout::FileSource keptSource(*kept, *keptSize, 16 * 1024);
    auto keptEntries = ziplayout::readKept(keptSource, *keptSize, *directory);
    if (!keptEntries) return giveUp(keptEntries.error().wrap("the kept archive is damaged").message(), true);
    ziplayout::PlanOptions planOptions;
    planOptions.memoryFrom = tail.offset();
    auto plan = ziplayout::planAssembly(*directory, size, *keptEntries, planOptions);
    if (!plan) return giveUp(plan.error().wrap("the new archive").message());
    std::vector<ziplayout::KeptEntry>().swap(*keptEntries);
    coalesceFor(*plan, fetcher.dialect(), options);

    AssemblySummary summary;
    summary.entries = plan->entries;
    summary.reused = plan->reused.size();
    summary.archiveSize = size;
    summary.copiedBytes = plan->copiedBytes;
    summary.toFetch = fetcher.received() + ziplayout::bytesToFetch(*plan);
    if (hooks.onPlan) hooks.onPlan(summary);

    ArchiveWriter writer(out, *kept, *plan, tail);
    const auto spans = writer.spans();
    Status written = fetcher.stream(spans, writer);
    if (written) written = writer.finish();
    if (written) written = out.close();
    if (!written) {
        return giveUp(written.error().message(), writer.keptFailed(), written.error().kind() == ErrorKind::noSpace);
    }
    const std::string digest = writer.finishHex();
    if (digest != update.sha256) {
        // A kept copy that does not match its record goes; one that does stays for the next.
        const bool keptChanged = digestOf(*kept).valueOr("") != record->sha256;
        return giveUp(
            fmt::format("the assembled archive's SHA-256 is {}, not {}", digest, http::bodyForLog(update.sha256)),
            keptChanged);
    }
    tally();
    result.verdict = FromKept::Verdict::assembled;
    result.sha256 = digest;
    for (const auto& reuse : plan->reused) result.reusedEntries.push_back(reuse.entry);
    std::ranges::sort(result.reusedEntries);
    return result;
}

}  // namespace kestrune
