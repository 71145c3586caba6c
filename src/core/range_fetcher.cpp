#include "core/range_fetcher.hpp"

#include <algorithm>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kestrune::ranges {

namespace {

std::string wrongRange(const http::Head& head) {
    return fmt::format("the server answered with a wrong Content-Range \"{}\"",
                       http::bodyForLog(head.contentRange, 200));
}

// Collects one span's bytes in memory.
class MemorySink final : public SpanSink {
public:
    explicit MemorySink(std::uint64_t length) : length_(length) {}
    Status take(std::size_t, std::span<const std::byte> bytes) override {
        if (bytes_.size() + bytes.size() > length_) return Error("the server sends more than was asked for");
        bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    }
    Result<bool> work() override { return false; }
    std::string take() { return std::move(bytes_); }

private:
    std::uint64_t length_;
    std::string bytes_;
};

}  // namespace

// Routes an answer's bytes to the spans a request asked for. A server may answer with
// exactly those ranges, or merge some that lie close into one part (lighttpd does), even
// all of them into one range: the bytes between spans are passed over; a hole in a span,
// or bytes given twice, are refused.
class SpanRouter {
public:
    SpanRouter(std::span<const Span> asked, std::uint64_t size) : asked_(asked), size_(size) {}

    // A part of the answer begins with these bytes.
    Status begin(const ContentRange& range) {
        if (!range.total || *range.total != size_ || done())
            return Error("a part of the server's answer is not the range asked for");
        const std::uint64_t need = asked_[span_].offset + received_;
        if (range.first > need || range.first < end_)
            return Error("a part of the server's answer is not the range asked for");
        position_ = range.first;
        end_ = range.last + 1;
        return {};
    }

    // Bytes of the current part: `deliver(span, bytes)` for those that belong to a span.
    template <class Deliver>
    Status data(std::span<const std::byte> bytes, Deliver&& deliver) {
        if (bytes.size() > end_ - position_) return Error("the server sends more than was asked for");
        while (!bytes.empty()) {
            if (done()) return {};  // past the last span: passed over
            const Span& span = asked_[span_];
            const std::uint64_t need = span.offset + received_;
            if (position_ < span.offset) {
                const auto skip =
                    static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), span.offset - position_));
                bytes = bytes.subspan(skip);
                position_ += skip;
                continue;
            }
            if (position_ != need) return Error("a part of the server's answer is not the range asked for");
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), span.offset + span.length - need));
            if (Status given = deliver(span_, bytes.subspan(0, take)); !given) return given;
            bytes = bytes.subspan(take);
            position_ += take;
            received_ += take;
            if (received_ == span.length) {
                ++span_;
                received_ = 0;
            }
        }
        return {};
    }

    bool done() const { return span_ == asked_.size(); }
    // The spans filled whole, when no span is filled in part.
    std::optional<std::size_t> wholeSpans() const {
        if (received_ != 0) return std::nullopt;
        return span_;
    }
    // Whether one range covers every span asked for.
    bool coversAll(const ContentRange& range) const {
        return range.total && *range.total == size_ && range.first <= asked_.front().offset &&
               range.last + 1 >= asked_.back().offset + asked_.back().length;
    }
    std::uint64_t delivered() const {
        std::uint64_t bytes = received_;
        for (std::size_t i = 0; i < span_; ++i) bytes += asked_[i].length;
        return bytes;
    }

private:
    std::span<const Span> asked_;
    std::uint64_t size_;
    std::size_t span_ = 0;        // the span being filled
    std::uint64_t received_ = 0;  // of it
    std::uint64_t position_ = 0;  // the archive offset of the part's next byte
    std::uint64_t end_ = 0;       // of the current part
};

// One request: a single span, or several consecutive ones as a multipart request.
struct RangeFetcher::Batch {
    std::size_t first = 0;
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    bool started = false;
    bool done = false;
    bool head = false;  // the earliest batch not yet written: its bytes go straight on
    http::Parallel::Id id = 0;
    // How it ended: a failure, or an answer showing the server takes no several ranges.
    std::optional<Error> failure;
    bool notMultipart = false;
    // A multipart answer with the first of the ranges only (lighttpd gives ten at most):
    // how many; the rest are asked for again.
    std::size_t servedOnly = 0;
    // Bytes that arrived while an earlier batch was still being written.
    std::vector<std::pair<std::size_t, std::string>> held;
    std::optional<SpanRouter> router;
    std::optional<MultipartReader> reader;  // for a multipart answer
    std::optional<Error> refused;           // by the head handler
};

RangeFetcher::RangeFetcher(const http::Options& http, std::string url, Options options)
    : parallel_(
          std::make_unique<http::Parallel>(http, std::max(options.connections, 2 * options.singleRangeConnections))),
      url_(std::move(url)),
      options_(options),
      maxRanges_(std::max<std::size_t>(1, options.rangesPerRequest)) {
    dialect_.rangesPerRequest = maxRanges_;
}

RangeFetcher::RangeFetcher(const http::Options& http, std::string url)
    : RangeFetcher(http, std::move(url), Options{}) {}

RangeFetcher::~RangeFetcher() = default;

void RangeFetcher::learn(const http::Outcome& outcome, std::uint64_t bytes) {
    wireBytes_ += outcome.timing.received;
    headBytes_ += outcome.timing.headBytes;
    ++requests_;
    const auto wait = outcome.timing.wait;
    if (wait.count() > 0 && (dialect_.roundTrip.count() == 0 || wait < dialect_.roundTrip)) dialect_.roundTrip = wait;
    // A rate from a few KiB is mostly the round trip's noise.
    if (bytes >= 32 * 1024 && outcome.timing.body.count() > 0) {
        const double rate = static_cast<double>(bytes) * 1e6 / static_cast<double>(outcome.timing.body.count());
        dialect_.bytesPerSecond = std::max(dialect_.bytesPerSecond, rate);
    }
    if (outcome.timing.http2) dialect_.http2 = true;
    if (outcome.head && !outcome.timing.http2) http1Seen_ = true;
    if (outcome.head && equalsIgnoreAsciiCase(outcome.head->connection, "close")) dialect_.closesConnections = true;
}

// Whether an answer comes from another version of the archive than the first answer.
std::optional<Error> RangeFetcher::changed(const http::Head& head) const {
    if (!dialect_.etag.empty() && !head.etag.empty() && head.etag != dialect_.etag)
        return Error("the archive changed on the server (another ETag)");
    if (dialect_.etag.empty() && !dialect_.lastModified.empty() && !head.lastModified.empty() &&
        head.lastModified != dialect_.lastModified)
        return Error("the archive changed on the server (another Last-Modified)");
    return std::nullopt;
}

Result<RangeFetcher::End> RangeFetcher::fetchEnd(std::optional<std::uint64_t> knownSize, std::uint64_t length) {
    refusal_ = EndRefusal::none;
    refusedStatus_.reset();
    if (knownSize && *knownSize == 0) knownSize.reset();
    std::string range;
    if (knownSize) {
        length = std::min(length, *knownSize);
        range = fmt::format("bytes={}-{}", *knownSize - length, *knownSize - 1);
    } else {
        range = fmt::format("bytes=-{}", length);
    }
    End end;
    std::optional<Error> refused;
    std::uint64_t expected = 0;
    std::optional<http::Outcome> finished;
    parallel_->add(
        url_, http::RangeRequest{range, {}},
        [&](const http::Head& head) {
            if (head.status == 200) {
                refusal_ = EndRefusal::noRanges;
                refused = Error("the server answered a range request with status 200");
                return false;
            }
            if (head.status != 206) {
                refusal_ = head.status == 416 ? EndRefusal::other : EndRefusal::status;
                refusedStatus_ = head.status;
                refused = Error(fmt::format("the server answered a range request with status {}", head.status));
                return false;
            }
            const auto answered = parseContentRange(head.contentRange);
            const bool fits =
                answered && answered->total && answered->last + 1 == *answered->total &&
                (knownSize ? *answered->total == *knownSize && answered->first == *knownSize - length
                           : answered->first == (*answered->total > length ? *answered->total - length : 0));
            if (!fits) {
                refusal_ = EndRefusal::other;
                refused = Error(knownSize && answered && answered->total && *answered->total != *knownSize
                                    ? fmt::format("the server's archive has {} bytes, the manifest says {}",
                                                  *answered->total, *knownSize)
                                    : wrongRange(head));
                return false;
            }
            // If-Range takes a strong ETag; without any ETag, a Last-Modified at least a second
            // before the answer's Date (a strong one); else nothing, and a change on the
            // server is left to the ETags the answers name and to the final digest.
            dialect_.etag = head.etag;
            dialect_.lastModified = head.lastModified;
            dialect_.validator.clear();
            if (!head.etag.empty()) {
                if (!head.etag.starts_with("W/")) dialect_.validator = head.etag;
            } else if (const auto modified = parseHttpDate(head.lastModified), date = parseHttpDate(head.date);
                       modified && date && *modified + 1 <= *date) {
                dialect_.validator = head.lastModified;
            }
            size_ = *answered->total;
            end.archiveSize = size_;
            end.offset = answered->first;
            expected = answered->last - answered->first + 1;
            return true;
        },
        [&](std::span<const std::byte> chunk) -> Status {
            if (end.bytes.size() + chunk.size() > expected) return Error("the server sends more than was asked for");
            end.bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            received_ += chunk.size();
            if (onReceived_) onReceived_(chunk.size());
            return {};
        },
        [&](const http::Outcome& outcome) { finished = outcome; });
    while (!finished) {
        if (Status ran = parallel_->run(std::chrono::milliseconds(1000)); !ran) {
            refusal_ = EndRefusal::request;
            return ran.error();
        }
    }
    learn(*finished, end.bytes.size());
    if (finished->stage == http::Stage::request) {
        refusal_ = EndRefusal::request;
        return finished->error;
    }
    if (refused) return *refused;
    if (!finished->ok()) {
        refusal_ = EndRefusal::other;
        return finished->error;
    }
    if (end.bytes.size() != expected) {
        refusal_ = EndRefusal::other;
        return Error(fmt::format("the server sent {} of the {} bytes asked for", end.bytes.size(), expected));
    }
    return end;
}

Result<std::string> RangeFetcher::fetch(std::uint64_t offset, std::uint64_t length) {
    MemorySink sink(length);
    const Span span{offset, length};
    if (Status got = stream(std::span(&span, 1), sink); !got) return got.error();
    return sink.take();
}

Status RangeFetcher::stream(std::span<const Span> spans, SpanSink& sink) {
    std::deque<std::unique_ptr<Batch>> batches;  // in span order, the head first
    std::size_t nextSpan = 0;                    // the first span in no batch yet
    std::optional<Error> failure;

    // The bytes of a span: on to the sink when their batch is the head, else held.
    const auto deliver = [&](Batch& batch, std::size_t span, std::span<const std::byte> bytes) -> Status {
        received_ += bytes.size();
        if (onReceived_) onReceived_(bytes.size());
        if (batch.head) return sink.take(span, bytes);
        if (batch.held.empty() || batch.held.back().first != span) batch.held.emplace_back(span, "");
        batch.held.back().second.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    };

    const auto makeBatch = [&](std::size_t first, std::size_t most) {
        auto batch = std::make_unique<Batch>();
        batch->first = first;
        while (batch->count < most && first + batch->count < spans.size() &&
               (batch->count == 0 || batch->bytes + spans[first + batch->count].length <= options_.batchBytes)) {
            batch->bytes += spans[first + batch->count].length;
            ++batch->count;
        }
        return batch;
    };

    const auto start = [&](Batch& batch) {
        batch.started = true;
        const bool several = batch.count > 1;
        const std::span<const Span> asked = spans.subspan(batch.first, batch.count);
        batch.router.emplace(asked, size_);
        const auto route = [&batch, &deliver](std::span<const std::byte> bytes) {
            return batch.router->data(bytes, [&](std::size_t span, std::span<const std::byte> part) {
                return deliver(batch, batch.first + span, part);
            });
        };
        // Several ranges to a server not yet known to answer them: it may send the whole
        // file instead, so a small request over a small window asks first.
        const bool probe = several && !multipartSeen_ && batch.bytes <= 256 * 1024;
        batch.id = parallel_->add(
            url_,
            http::RangeRequest{rangeHeader(asked), dialect_.validator, probe,
                               url_.starts_with("https:") && !dialect_.http2 && !http1Seen_},
            [&, several, asked, route](const http::Head& head) {
                if (head.status == 200 || head.status == 416 || head.status == 412) {
                    if (several && head.status != 412) {
                        // It may still serve them one at a time.
                        batch.notMultipart = true;
                    } else {
                        batch.refused =
                            Error(head.status == 416 ? "the server answered a range request with status 416"
                                                     : fmt::format("the archive changed on the server, or it serves no "
                                                                   "ranges (status {})",
                                                                   head.status));
                    }
                    return false;
                }
                if (head.status != 206) {
                    batch.refused =
                        Error(fmt::format("the server answered a range request with status {}", head.status));
                    return false;
                }
                if (auto other = changed(head)) {
                    batch.refused = *other;
                    return false;
                }
                if (const auto boundary = multipartBoundary(head.contentType)) {
                    if (several) multipartSeen_ = true;
                    batch.reader.emplace(
                        *boundary, [&batch](const ContentRange& range) { return batch.router->begin(range); }, route);
                    return true;
                }
                // One range: the one asked for, or (to several) one holding them all.
                const auto range = parseContentRange(head.contentRange);
                const bool fits =
                    range && (several ? batch.router->coversAll(*range) : covers(*range, asked.front(), size_));
                if (!fits) {
                    if (several) {
                        batch.notMultipart = true;  // the first range alone, say: one at a time from now on
                    } else {
                        batch.refused = Error(wrongRange(head));
                    }
                    return false;
                }
                return batch.router->begin(*range).ok();
            },
            [&batch, route](std::span<const std::byte> chunk) -> Status {
                if (!batch.reader) return route(chunk);
                if (Status fed = batch.reader->feed(chunk); !fed) return fed;
                // The closing delimiter ends what we read, whatever the server sends after it.
                if (batch.reader->finished()) return http::enough();
                return {};
            },
            [&, asked](const http::Outcome& outcome) {
                batch.done = true;
                learn(outcome, batch.bytes);
                if (batch.notMultipart) return;
                if (batch.refused) {
                    batch.failure = batch.refused;
                } else if (!outcome.ok()) {
                    batch.failure = outcome.error;
                } else if (batch.reader && !batch.reader->finished()) {
                    batch.failure = Error("the multipart body ended before its closing delimiter");
                } else if (!batch.router->done() && batch.reader && batch.router->wholeSpans().value_or(0) > 0) {
                    batch.servedOnly = *batch.router->wholeSpans();
                } else if (!batch.router->done()) {
                    batch.failure = asked.size() > 1
                                        ? Error("the server's answer lacks some of the ranges asked for")
                                        : Error(fmt::format("the server sent {} of the {} bytes asked for",
                                                            batch.router->delivered(), asked.front().length));
                }
            });
    };

    const auto stopAll = [&] {
        for (const auto& batch : batches) {
            if (batch->started && !batch->done) parallel_->cancel(batch->id);
        }
    };

    while (true) {
        // An answer that shows the server takes one range at a time: that batch's spans
        // are asked again one by one, and so is everything after.
        for (std::size_t i = 0; i < batches.size(); ++i) {
            if (batches[i]->done && batches[i]->servedOnly > 0) {
                // The server's own limit of ranges in one answer, kept from now on; the rest
                // of this request's spans come next.
                Batch& shortened = *batches[i];
                maxRanges_ = std::min(maxRanges_, shortened.servedOnly);
                dialect_.rangesPerRequest = maxRanges_;
                std::size_t next = shortened.first + shortened.servedOnly;
                const std::size_t end = shortened.first + shortened.count;
                shortened.count = shortened.servedOnly;
                shortened.servedOnly = 0;
                std::size_t at = i + 1;
                while (next < end) {
                    auto rest = makeBatch(next, std::min(maxRanges_, end - next));
                    next += rest->count;
                    batches.insert(batches.begin() + static_cast<std::ptrdiff_t>(at++), std::move(rest));
                }
                continue;
            }
            if (!batches[i]->done || !batches[i]->notMultipart) continue;
            dialect_.multipart = false;
            const std::size_t first = batches[i]->first;
            const std::size_t count = batches[i]->count;
            batches.erase(batches.begin() + static_cast<std::ptrdiff_t>(i));
            for (std::size_t k = count; k-- > 0;) {
                batches.insert(batches.begin() + static_cast<std::ptrdiff_t>(i), makeBatch(first + k, 1));
            }
        }
        for (const auto& batch : batches) {
            if (batch->done && batch->failure) failure = batch->failure;
        }
        if (failure) {
            stopAll();
            return *failure;
        }
        // The head's bytes went straight on; a batch that becomes the head hands on what it held.
        while (!batches.empty() && (batches.front()->done || !batches.front()->head)) {
            Batch& front = *batches.front();
            if (!front.head) {
                front.head = true;
                for (auto& [span, bytes] : front.held) {
                    if (Status taken = sink.take(span, std::as_bytes(std::span(bytes.data(), bytes.size()))); !taken) {
                        stopAll();
                        return taken;
                    }
                }
                front.held.clear();
                front.held.shrink_to_fit();
            }
            if (!front.done) break;
            batches.pop_front();
        }
        if (batches.empty() && nextSpan == spans.size()) return {};

        // More requests, while the connections allow and what waits in memory stays small.
        // Until a server has answered several ranges as such, one such request at a time:
        // one that answers with the whole file (BusyBox) costs what is in flight of it.
        const bool probing = dialect_.multipart && !multipartSeen_;
        const std::size_t most = probing                      ? 1
                                 : dialect_.http2             ? options_.streams
                                 : dialect_.multipart         ? options_.connections
                                 : dialect_.closesConnections ? 2 * options_.singleRangeConnections
                                                              : options_.singleRangeConnections;
        std::size_t running = 0;
        std::uint64_t ahead = 0;
        for (const auto& batch : batches) {
            if (batch->started && !batch->done) ++running;
            if (batch->started && !batch->head) ahead += batch->bytes;
        }
        while (running < most) {
            Batch* next = nullptr;
            for (const auto& batch : batches) {
                if (!batch->started) {
                    next = batch.get();
                    break;
                }
            }
            if (next == nullptr && nextSpan < spans.size()) {
                batches.push_back(makeBatch(nextSpan, !dialect_.multipart ? 1 : probing ? 2 : maxRanges_));
                nextSpan += batches.back()->count;
                next = batches.back().get();
            }
            if (next == nullptr) break;
            const bool isHead = next == batches.front().get();
            if (!isHead && ahead + next->bytes > options_.aheadBytes) break;
            next->head = isHead;
            start(*next);
            ++running;
            if (!isHead) ahead += next->bytes;
        }

        // While the network keeps us waiting, the sink does its own work.
        auto worked = sink.work();
        if (!worked) {
            stopAll();
            return worked.error();
        }
        if (Status ran = parallel_->run(std::chrono::milliseconds(*worked ? 0 : 200)); !ran) {
            stopAll();
            return ran;
        }
    }
}

}  // namespace kestrune::ranges
