#pragma once

// A small HTTP(S) client on libcurl: one GET at a time per client (several at once, over
// one pool of connections, through Parallel), redirects followed, TLS always verified,
// proxies from the environment as libcurl takes them, no headers of our own but a range's.
// The body is read whole or handed chunk by chunk to a sink.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::http {

// The head of the final response (after redirects).
struct Head {
    long status = 0;
    std::string statusText;                     // "404 Not Found": the code and the server's reason phrase
    std::optional<std::int64_t> contentLength;  // nothing when the response declares none
    // Headers a range request needs, as sent (empty when absent).
    std::string contentType;
    std::string contentRange;
    std::string etag;
    std::string lastModified;
    std::string date;
    std::string connection;  // "close": the server ends the connection after this answer
};

// A request for some bytes of a resource: `range` is a Range value ("bytes=0-99,200-299"),
// `ifRange` an If-Range value (the ETag or Last-Modified of an earlier answer), so that a
// resource that changed in between answers whole (200) instead of in parts of two versions.
struct RangeRequest {
    std::string range;
    std::string ifRange;
    // A connection of its own, never reused, with a small receive buffer: an answer that
    // turns out unwanted (a whole file for a probe) costs little of what was in flight.
    bool smallWindow = false;
    // (Parallel) Waits for a connection under way to show whether it carries several
    // streams (HTTP/2) before opening another: right while that is unknown on https, wrong
    // over HTTP/1.1, where a server closing its connections would serialise the requests.
    bool waitForStreams = false;
};

// Where a GET stopped.
enum class Stage {
    done,     // the whole body was read (or the caller chose not to read it)
    request,  // no response arrived: name, connection, TLS, time limit, bad address
    body,     // the head arrived, reading the body failed
    sink,     // the caller's sink refused a chunk
};

// How long a request took, from libcurl's own clock.
struct Timing {
    // From the request sent (the connection standing) to the first byte of the answer: a
    // round trip and the server's time.
    std::chrono::microseconds wait{0};
    // From that first byte to the last.
    std::chrono::microseconds body{0};
    bool http2 = false;  // the answer came over HTTP/2
    // Bytes libcurl took in for the request: every head (redirects too) and the body as far
    // as it was read; and of them, the heads'.
    std::uint64_t received = 0;
    std::uint64_t headBytes = 0;
};

struct Outcome {
    Stage stage = Stage::done;
    std::optional<Head> head;  // set once the final head arrived
    Error error;               // meaningful unless stage is done
    bool bodyTooLong = false;  // stage body because the body went past Options::maxBodyBytes
    // Monotonic time at which the final head had fully arrived.
    std::optional<std::chrono::steady_clock::time_point> headArrived;
    Timing timing;

    bool ok() const { return stage == Stage::done; }
};

struct Options {
    // Covers connecting, redirects and the whole body; nothing means no limit.
    std::optional<std::chrono::milliseconds> timeout;
    // Size of the chunks libcurl hands over (and so of each counted write).
    std::size_t bufferSize = 256 * 1024;
    // Gives up when nothing at all (no head line, no body byte) arrived for this long,
    // from the start of the request on: a server that accepts and then never answers, or
    // stops in the middle, cannot hold the caller, while a slow but moving transfer is
    // never cut. Checked about once a second. Nothing means no limit.
    std::optional<std::chrono::milliseconds> idleTimeout;
    // Gives up when fewer than `minBytes` body bytes arrived over the last `window`, from
    // the start of the request on: a server that drips a byte now and then keeps the idle
    // limit from ever striking, but not this one. Checked about once a second.
    struct StallLimit {
        std::int64_t minBytes = 0;
        std::chrono::milliseconds window{0};
    };
    std::optional<StallLimit> stallLimit;
    // The most body bytes the caller takes: a response that declares more, or sends more,
    // stops at the head or at the limit with stage body. Nothing means no limit.
    std::optional<std::int64_t> maxBodyBytes;
    // A PEM file of the certificates to trust instead of the system's (a test build's
    // loopback TLS servers); empty means the system's. Peers are verified either way.
    std::string trustedCertificates;
};

// Every request: redirects are followed, but once a request has been on https it never
// goes on over plain http (an https -> http redirect fails without connecting). Plain
// http may move up to https. Addresses are sent with the characters that may not stand
// in a URL (a blank, quotes, non-ASCII bytes, ...) percent-encoded; "%XX" stays as it is.

class Client {
public:
    explicit Client(Options options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Called once the final head has arrived; answering false skips the body.
    using HeadHandler = std::function<bool(const Head&)>;
    // Called for each chunk of the body; a failure stops the transfer (stage sink). An
    // error of kind ErrorKind::enough (`enough()`) ends it without one: the sink has all it
    // wants of the body (stage done).
    using ChunkSink = std::function<Status(std::span<const std::byte>)>;

    Outcome get(const std::string& url, const HeadHandler& onHead, const ChunkSink& onChunk);
    Outcome get(const std::string& url, const HeadHandler& onHead, const ChunkSink& onChunk, const RangeRequest& range);
    // Reads the whole body into `body`.
    Outcome get(const std::string& url, std::string& body);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What a sink answers once it has all it wants of a body.
inline Status enough() { return Error("enough", ErrorKind::enough); }

// Several GETs at once, over one pool of connections: streams of one HTTP/2 connection
// where the server speaks it (https, by ALPN), else up to `connections` connections to a
// server at a time, requests beyond them waiting for one to be free. Each request has the
// guards of Client::get (redirects, schemes, limits) and its own handlers; everything,
// handlers included, runs on the caller's thread inside run().
class Parallel {
public:
    explicit Parallel(Options options = {}, std::size_t connections = 6);
    ~Parallel();
    Parallel(const Parallel&) = delete;
    Parallel& operator=(const Parallel&) = delete;

    using Done = std::function<void(const Outcome&)>;
    using Id = std::uint64_t;
    // Queues a GET; it starts in the next run(). `onDone` runs once, when it ends.
    Id add(const std::string& url, const RangeRequest& range, Client::HeadHandler onHead, Client::ChunkSink onChunk,
           Done onDone);
    // Ends a request before its time; its onDone does not run.
    void cancel(Id id);
    // Moves the requests along for at most `wait` (less when one ends). Fails only when
    // libcurl itself fails.
    Status run(std::chrono::milliseconds wait);
    std::size_t running() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A body as it may be logged: at most `limit` bytes (cut at a character boundary), and
// when longer, a note of how many bytes were left out. Bodies come from servers; a log
// line must not grow with them.
inline constexpr std::size_t kLoggedBodyLimit = 4096;
std::string bodyForLog(std::string_view body, std::size_t limit = kLoggedBodyLimit);

// `url` with every byte that may not stand in a URL percent-encoded.
std::string encodeUrl(std::string_view url);

}  // namespace kestrune::http
