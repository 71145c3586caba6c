#pragma once

// The range requests of one archive: its end first, then the spans a plan needs, in order,
// in whatever form of ranges the server speaks. Servers differ: nginx, Apache, Caddy and
// h2o answer several ranges as one multipart body; Varnish refuses several (416) and
// serves one at a time, BusyBox httpd answers them with the whole file (200) and a
// suffix range too; lighttpd sends no ETag nor Last-Modified. The first answer that shows
// a server cannot do several at once turns every later request into one range, kept for
// the rest of the fetcher's life; several requests stay in flight (HTTP/2 streams where
// the server speaks it, else a few connections) so that a round trip is not paid once a
// range. Every answer must carry exactly the range asked for, of the archive's size, and
// the first answer's ETag (or Last-Modified) goes with every later request as If-Range.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/byte_ranges.hpp"
#include "core/http.hpp"
#include "core/result.hpp"

namespace kestrune::ranges {

// What a server's answers have shown of it.
struct Dialect {
    bool multipart = true;             // several ranges in one request come back as multipart/byteranges
    std::string etag;                  // of the first answer
    std::string lastModified;          // of the first answer
    std::string validator;             // sent as If-Range (a strong ETag, or a strong Last-Modified); may be empty
    bool http2 = false;                // the answers come over HTTP/2
    std::size_t rangesPerRequest = 0;  // asked for in one request at most (a server may take fewer)
    // The server closes its connection after every answer (BusyBox httpd): each request
    // costs a connection's round trip too, and twice as many go at once.
    bool closesConnections = false;
    std::chrono::microseconds roundTrip{0};  // the shortest wait for an answer so far
    double bytesPerSecond = 0;               // measured on the larger answers; 0: not yet
};

// Why the first request gave no end of the archive.
enum class EndRefusal {
    none,
    request,   // no answer at all (a whole download would fail the same way)
    status,    // an answer neither 200, 206 nor 416 (a whole download's own status)
    noRanges,  // 200: the server serves no ranges
    other,     // an answer no assembly can use (a wrong Content-Range, 416, ...)
};

// Receives the spans' bytes in order: all of span 0, then span 1, and so on.
class SpanSink {
public:
    virtual ~SpanSink() = default;
    virtual Status take(std::size_t span, std::span<const std::byte> bytes) = 0;
    // While the network keeps it waiting, a slice of its own work; whether it did any.
    virtual Result<bool> work() = 0;
};

class RangeFetcher {
public:
    struct Options {
        std::size_t rangesPerRequest = 32;  // in one multipart request: a Range header any server takes
        // Requests at once over HTTP/1.1 (each a connection of its own) and over HTTP/2
        // (streams of one): a few for multipart requests, more where every range is a
        // request of its own and its round trip is most of its cost (twice as many where
        // the server closes every connection).
        std::size_t connections = 6;
        std::size_t singleRangeConnections = 16;
        std::size_t streams = 32;
        std::uint64_t batchBytes = 4u << 20;  // one request asks for about this much at most
        // Bytes of later requests that may wait in memory while an earlier one is written.
        std::uint64_t aheadBytes = 8u << 20;
    };

    RangeFetcher(const http::Options& http, std::string url, Options options);
    RangeFetcher(const http::Options& http, std::string url);
    ~RangeFetcher();
    RangeFetcher(const RangeFetcher&) = delete;
    RangeFetcher& operator=(const RangeFetcher&) = delete;

    struct End {
        std::uint64_t archiveSize = 0;
        std::uint64_t offset = 0;  // of `bytes` in the archive
        std::string bytes;
    };
    // The archive's last `length` bytes (all of it when smaller), asked with an explicit
    // range when its size is known (from the manifest), else with a suffix range. Learns
    // the size, the validator, a first round trip. On failure, refusal() says what kind.
    Result<End> fetchEnd(std::optional<std::uint64_t> knownSize, std::uint64_t length);
    EndRefusal refusal() const { return refusal_; }
    std::optional<long> refusedStatus() const { return refusedStatus_; }

    // Bytes [offset, offset + length) into memory (at most what a directory and its end
    // records take).
    Result<std::string> fetch(std::uint64_t offset, std::uint64_t length);
    // The spans (in order, apart, inside the archive) to `sink`, in order.
    Status stream(std::span<const Span> spans, SpanSink& sink);

    const Dialect& dialect() const { return dialect_; }
    std::uint64_t archiveSize() const { return size_; }
    // Bytes of the archive received so far, and a call for each piece as it arrives.
    std::uint64_t received() const { return received_; }
    // What the requests brought in all, heads and multipart framing included, and how many
    // there were.
    std::uint64_t wireBytes() const { return wireBytes_; }
    std::uint64_t headBytes() const { return headBytes_; }
    std::size_t requests() const { return requests_; }
    void onReceived(std::function<void(std::uint64_t bytes)> callback) { onReceived_ = std::move(callback); }

private:
    struct Batch;
    void learn(const http::Outcome& outcome, std::uint64_t bytes);
    std::optional<Error> changed(const http::Head& head) const;

    std::unique_ptr<http::Parallel> parallel_;
    std::string url_;
    Options options_;
    Dialect dialect_;
    std::size_t maxRanges_ = 1;   // in one request: the most a server has shown to take
    bool multipartSeen_ = false;  // a multipart answer to several ranges came
    bool http1Seen_ = false;      // an answer came over HTTP/1.x
    std::uint64_t size_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t wireBytes_ = 0;
    std::uint64_t headBytes_ = 0;
    std::size_t requests_ = 0;
    std::function<void(std::uint64_t)> onReceived_;
    EndRefusal refusal_ = EndRefusal::none;
    std::optional<long> refusedStatus_;
};

}  // namespace kestrune::ranges
