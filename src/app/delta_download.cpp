#include "app/delta_download.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/byte_ranges.hpp"
#include "core/path.hpp"
#include "core/sha256.hpp"

namespace kestrune {

namespace {

// Copies move this much per read and write: the size of the download's chunks, so that a
// chunk is still in the processor's cache when it is hashed and written.
constexpr std::size_t kCopyBuffer = 256 * 1024;

bool isLowerHex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::span<const std::byte> asBytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Writes the new archive in order, hashing and counting as it goes, and checks the local
// headers the plan fetched where nothing vouched for them: each must be exactly as long
// as the plan left it, or the data copied after it would land in the wrong place.
class ArchiveWriter {
public:
    ArchiveWriter(platform::File& out, const AssemblyHooks& hooks, const std::vector<ziplayout::HeaderCheck>& checks)
        : out_(out), hooks_(hooks), checks_(checks) {}

    Status write(std::span<const std::byte> bytes) {
        if (bytes.empty()) return {};
        if (Status checked = check(bytes); !checked) return checked;
        if (Status written = out_.write(bytes); !written) return written;
        digest_.update(bytes);
        position_ += bytes.size();
        if (hooks_.onWritten) hooks_.onWritten(bytes);
        return {};
    }

    Status copy(platform::File& kept, std::uint64_t from, std::uint64_t length) {
        if (buffer_.empty()) buffer_.resize(kCopyBuffer);
        while (length > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer_.size()));
            auto got = kept.readAt(std::span(buffer_.data(), want), from);
            if (!got) return got.error();
            if (*got == 0) return Error("the kept archive ended early");
            if (Status written = write(std::span(buffer_.data(), *got)); !written) return written;
            from += *got;
            length -= *got;
        }
        return {};
    }

    std::uint64_t position() const { return position_; }
    std::string finishHex() { return digest_.finishHex(); }

private:
    Status check(std::span<const std::byte> bytes) {
        std::uint64_t at = position_;
        while (!bytes.empty() && next_ < checks_.size()) {
            const ziplayout::HeaderCheck& header = checks_[next_];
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
                    fmt::format("the new archive's local header at byte {} is not the {} bytes its entry "
                                "leaves it",
                                header.offset, header.length));
            }
            captured_.clear();
            ++next_;
        }
        return {};
    }

    platform::File& out_;
    const AssemblyHooks& hooks_;
    const std::vector<ziplayout::HeaderCheck>& checks_;
    std::size_t next_ = 0;
    std::vector<std::byte> captured_;
    Sha256 digest_;
    std::uint64_t position_ = 0;
    std::vector<std::byte> buffer_;
};

// Range requests for one archive, each held to the first answer's validator.
class RangeFetcher {
public:
    RangeFetcher(http::Client& client, const std::string& url) : client_(client), url_(url) {}

    std::uint64_t size() const { return size_; }

    // The archive's last `length` bytes (fewer when it is smaller); learns its size and
    // its validator.
    Result<std::string> fetchEnd(std::uint64_t length) {
        std::string bytes;
        std::optional<Error> refused;
        const auto outcome = client_.get(
            url_,
            [&](const http::Head& head) {
                if (head.status != 206) {
                    refused = Error(fmt::format("the server answered a range request with status {}", head.status));
                    return false;
                }
                const auto range = ranges::parseContentRange(head.contentRange);
                if (!range || !range->total || range->last + 1 != *range->total ||
                    range->first != (*range->total > length ? *range->total - length : 0)) {
                    refused = Error(fmt::format("the server answered with a wrong Content-Range \"{}\"",
                                                http::bodyForLog(head.contentRange, 200)));
                    return false;
                }
                // If-Range takes a strong ETag only; else the date.
                if (!head.etag.empty() && !head.etag.starts_with("W/")) {
                    validator_ = head.etag;
                } else if (!head.lastModified.empty()) {
                    validator_ = head.lastModified;
                } else {
                    refused = Error("the server gives no ETag or Last-Modified to hold the archive to");
                    return false;
                }
                etag_ = head.etag;
                size_ = *range->total;
                expected_ = range->last - range->first + 1;
                return true;
            },
            [&](std::span<const std::byte> chunk) { return append(bytes, chunk); },
            http::RangeRequest{fmt::format("bytes=-{}", length), {}});
        if (Status done = finished(outcome, refused, bytes.size()); !done) return done.error();
        return bytes;
    }

    // Bytes [offset, offset + length) into memory.
    Result<std::string> fetch(std::uint64_t offset, std::uint64_t length) {
        std::string bytes;
        const ranges::Span span{offset, length};
        if (Status got = stream(
                std::span(&span, 1), [](std::size_t) { return Status{}; },
                [&](std::span<const std::byte> chunk) { return append(bytes, chunk); });
            !got)
            return got.error();
        return bytes;
    }

    // The spans, in order, to `onData`; `beforePart(k)` runs before the bytes of span k.
    // With several spans the server must answer with a multipart body; one that answers
    // otherwise makes the next calls ask for one span at a time.
    Status stream(std::span<const ranges::Span> spans, const std::function<Status(std::size_t)>& beforePart,
                  const http::Client::ChunkSink& onData) {
        if (spans.size() > 1 && multipart_) {
            bool notMultipart = false;
            Status tried = streamMany(spans, beforePart, onData, notMultipart);
            if (!notMultipart) return tried;
            multipart_ = false;
        }
        for (std::size_t k = 0; k < spans.size(); ++k) {
            if (Status ready = beforePart(k); !ready) return ready;
            if (Status one = streamOne(spans[k], onData); !one) return one;
        }
        return {};
    }

private:
    static Status append(std::string& bytes, std::span<const std::byte> chunk) {
        if (bytes.size() + chunk.size() > ziplayout::kMaxDirectoryBytes + ziplayout::kMaxEndBytes)
            return Error("the server sends more than was asked for");
        bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return {};
    }

    // A 206 that goes with our first answer: the same ETag when it names one.
    std::optional<Error> checkHead(const http::Head& head) const {
        if (head.status == 200 || head.status == 412)
            return Error(
                fmt::format("the archive changed on the server, or it serves no ranges (status {})", head.status));
        if (head.status != 206)
            return Error(fmt::format("the server answered a range request with status {}", head.status));
        if (!head.etag.empty() && head.etag != etag_) return Error("the archive changed on the server (another ETag)");
        return std::nullopt;
    }

    Status streamOne(const ranges::Span& span, const http::Client::ChunkSink& onData) {
        std::optional<Error> refused;
        std::uint64_t received = 0;
        const auto outcome = client_.get(
            url_,
            [&](const http::Head& head) {
                refused = checkHead(head);
                if (refused) return false;
                const auto range = ranges::parseContentRange(head.contentRange);
                if (!range || !ranges::covers(*range, span, size_)) {
                    refused = Error(fmt::format("the server answered with a wrong Content-Range \"{}\"",
                                                http::bodyForLog(head.contentRange, 200)));
                    return false;
                }
                expected_ = span.length;
                return true;
            },
            [&](std::span<const std::byte> chunk) -> Status {
                if (received + chunk.size() > span.length) return Error("the server sends more than was asked for");
                received += chunk.size();
                return onData(chunk);
            },
            http::RangeRequest{ranges::rangeHeader(std::span(&span, 1)), validator_});
        return finished(outcome, refused, received);
    }

    Status streamMany(std::span<const ranges::Span> spans, const std::function<Status(std::size_t)>& beforePart,
                      const http::Client::ChunkSink& onData, bool& notMultipart) {
        std::optional<Error> refused;
        std::optional<ranges::MultipartReader> reader;
        std::size_t next = 0;
        const auto outcome = client_.get(
            url_,
            [&](const http::Head& head) {
                refused = checkHead(head);
                const auto boundary = ranges::multipartBoundary(head.contentType);
                if (refused || !boundary) {
                    // A server may answer several ranges whole, or as one; it may still
                    // serve them one at a time.
                    notMultipart = head.status == 200 || (head.status == 206 && !boundary && !refused);
                    if (!refused) refused = Error("the server answered several ranges without a multipart body");
                    return false;
                }
                reader.emplace(
                    *boundary,
                    [&](const ranges::ContentRange& range) -> Status {
                        if (next >= spans.size() || !ranges::covers(range, spans[next], size_))
                            return Error("a part of the server's answer is not the range asked for");
                        return beforePart(next++);
                    },
                    onData);
                return true;
            },
            [&](std::span<const std::byte> chunk) { return reader->feed(chunk); },
            http::RangeRequest{ranges::rangeHeader(spans), validator_});
        if (refused) return *refused;
        if (!outcome.ok()) return outcome.error;
        if (Status ended = reader->finish(); !ended) return ended;
        if (next != spans.size()) return Error("the server's answer lacks some of the ranges asked for");
        return {};
    }

    Status finished(const http::Outcome& outcome, const std::optional<Error>& refused, std::uint64_t received) const {
        if (refused) return *refused;
        if (!outcome.ok()) return outcome.error;
        if (received != expected_)
            return Error(fmt::format("the server sent {} of the {} bytes asked for", received, expected_));
        return {};
    }

    http::Client& client_;
    const std::string& url_;
    std::string validator_;
    std::string etag_;
    std::uint64_t size_ = 0;
    std::uint64_t expected_ = 0;
    bool multipart_ = true;
};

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

void forgetKeptArchive(const std::string& cacheFolder) {
    (void)platform::removeFile(keptRecordPath(cacheFolder));
    (void)platform::removeFile(keptArchivePath(cacheFolder));
}

std::optional<KeptArchive> findKeptArchive(const std::string& cacheFolder, std::string* removed) {
    const std::string archivePath = keptArchivePath(cacheFolder);
    auto archive = platform::File::open(archivePath, platform::File::Mode::read);
    std::optional<KeptArchive> record;
    if (auto file = platform::File::open(keptRecordPath(cacheFolder), platform::File::Mode::read)) {
        std::string text(4096, '\0');
        if (auto got = file->read(std::as_writable_bytes(std::span(text)))) {
            text.resize(*got);
            record = parseKeptRecord(text);
        }
    }
    if (!archive) {
        if (record || platform::fileExists(keptRecordPath(cacheFolder))) forgetKeptArchive(cacheFolder);
        return std::nullopt;
    }
    const auto size = archive->size();
    std::string why;
    if (!record) {
        why = "it has no readable record";
    } else if (!size || *size != record->size) {
        why = fmt::format("it holds {} bytes, its record says {}", size ? *size : 0, record->size);
    }
    if (why.empty()) return record;
    (void)archive->close();
    forgetKeptArchive(cacheFolder);
    if (removed != nullptr) *removed = why;
    return std::nullopt;
}

Status keepArchive(const std::string& archive, const std::string& cacheFolder, const KeptArchive& record) {
    if (Status made = platform::createDirectories(cacheFolder, 0755); !made) return made;
    // No record stands for a file that is being replaced.
    forgetKeptArchive(cacheFolder);
    const std::string target = keptArchivePath(cacheFolder);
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

Result<std::string> assembleArchive(http::Client& client, const std::string& url, platform::File& kept,
                                    platform::File& out, const AssemblyHooks& hooks, bool& keptDamaged,
                                    const AssemblyOptions& options) {
    keptDamaged = false;
    RangeFetcher fetcher(client, url);

    // The new archive's end: the end records, then the whole directory, held in memory.
    auto endBytes = fetcher.fetchEnd(options.tailBytes);
    if (!endBytes) return endBytes.error();
    const std::uint64_t size = fetcher.size();
    if (hooks.onSize) hooks.onSize(size);
    std::uint64_t endOffset = size - endBytes->size();
    std::optional<ziplayout::DirectoryLocation> location;
    for (int round = 0; round < 3 && !location; ++round) {
        auto scan = ziplayout::scanTail(asBytes(*endBytes), endOffset, size);
        if (!scan) return scan.error().wrap("the new archive");
        location = scan->location;
        if (scan->needFrom) {
            auto more = fetcher.fetch(*scan->needFrom, endOffset - *scan->needFrom);
            if (!more) return more.error();
            *endBytes = std::move(*more) + *endBytes;
            endOffset = *scan->needFrom;
        }
    }
    if (!location) return Error("the new archive's end records are not where they say");
    if (Status limits = ziplayout::checkLimits(*location, "the new archive"); !limits) return limits.error();
    if (location->offset < endOffset) {
        auto more = fetcher.fetch(location->offset, endOffset - location->offset);
        if (!more) return more.error();
        *endBytes = std::move(*more) + *endBytes;
        endOffset = location->offset;
    }
    auto directory =
        ziplayout::Directory::read(asBytes(*endBytes).subspan(static_cast<std::size_t>(location->offset - endOffset),
                                                              static_cast<std::size_t>(location->size)),
                                   *location);
    if (!directory) return directory.error().wrap("the new archive");

    auto keptSize = kept.size();
    if (!keptSize) {
        keptDamaged = true;
        return keptSize.error().wrap("the kept archive is damaged");
    }
    ziplayout::FileSource keptSource(kept, *keptSize, 16 * 1024);
    auto keptEntries = ziplayout::readKept(keptSource, *keptSize, *directory);
    if (!keptEntries) {
        keptDamaged = true;
        return keptEntries.error().wrap("the kept archive is damaged");
    }
    ziplayout::PlanOptions planOptions;
    planOptions.memoryFrom = endOffset;
    auto plan = ziplayout::planAssembly(*directory, size, *keptEntries, planOptions);
    if (!plan) return plan.error().wrap("the new archive");
    ziplayout::coalesce(*plan, options.minCopy, options.minCopy * 64);
    keptEntries->clear();
    keptEntries->shrink_to_fit();
    if (hooks.onPlan) hooks.onPlan(*plan);

    // The pieces in order; fetched ones go out in batches, and the copies between them are
    // made as the answer reaches them.
    ArchiveWriter writer(out, hooks, plan->headerChecks);
    const auto& pieces = plan->pieces;
    const auto copy = [&](const ziplayout::Piece& piece) -> Status {
        if (Status copied = writer.copy(kept, piece.from, piece.length); !copied) {
            return copied.error().wrap("reading the kept archive");
        }
        return {};
    };
    std::size_t i = 0;
    while (i < pieces.size()) {
        const ziplayout::Piece& piece = pieces[i];
        if (piece.source == ziplayout::Piece::Source::copy) {
            if (Status copied = copy(piece); !copied) return copied.error();
            ++i;
            continue;
        }
        if (piece.source == ziplayout::Piece::Source::memory) {
            const auto bytes = asBytes(*endBytes).subspan(static_cast<std::size_t>(piece.offset - endOffset),
                                                          static_cast<std::size_t>(piece.length));
            if (Status written = writer.write(bytes); !written) return written.error();
            ++i;
            continue;
        }
        std::vector<std::size_t> fetches;
        for (std::size_t j = i; j < pieces.size() && pieces[j].source != ziplayout::Piece::Source::memory &&
                                fetches.size() < options.rangesPerRequest;
             ++j) {
            if (pieces[j].source == ziplayout::Piece::Source::fetch) fetches.push_back(j);
        }
        std::vector<ranges::Span> spans;
        for (const std::size_t j : fetches) spans.push_back({pieces[j].offset, pieces[j].length});
        const auto beforePart = [&](std::size_t k) -> Status {
            for (std::size_t j = k == 0 ? i : fetches[k - 1] + 1; j < fetches[k]; ++j) {
                if (Status copied = copy(pieces[j]); !copied) return copied;
            }
            if (writer.position() != pieces[fetches[k]].offset) return Error("the archive is written out of order");
            return {};
        };
        if (Status fetched = fetcher.stream(spans, beforePart,
                                            [&](std::span<const std::byte> chunk) { return writer.write(chunk); });
            !fetched)
            return fetched.error();
        i = fetches.back() + 1;
    }
    if (writer.position() != size) return Error("the assembled archive has the wrong length");
    return writer.finishHex();
}

}  // namespace kestrune
