#pragma once

// A slow network link between a client and a server on loopback: a TCP proxy on a free
// 127.0.0.1 port that forwards every connection to the target and delays and paces the
// bytes as a long, thin line would.
//
//   - Latency: each byte reaches the other side half a round trip after it was sent, in
//     both directions, so every request and its answer cost one round trip, and so does
//     each turn of a TLS handshake. A new connection's first bytes wait one round trip
//     more, for the TCP handshake a real line would make.
//   - Rate: the bytes from the server to the client leave at most at `bytesPerSecond`,
//     per connection, or shared by all connections (`sharedRate`) as on one line.
//
//     RealServer nginx(ServerKind::nginx, releases);
//     SlowLink link({.targetPort = nginx.port(), .roundTrip = 25ms, .bytesPerSecond = 12'500'000});
//     get(link.url("r2/client.zip"));  // 100 Mbit/s, 25 ms per round trip
//
// The proxy counts connections and bytes in each direction: what the client really
// fetched, whatever the server's logs say.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

struct SlowLinkOptions {
    std::string targetHost = "127.0.0.1";  // an IPv4 address
    int targetPort = 0;
    std::chrono::microseconds roundTrip{25'000};
    // Bytes per second from the server to the client; nothing means no limit.
    std::optional<std::uint64_t> bytesPerSecond = std::nullopt;
    // One rate for all connections together (a line) instead of one per connection.
    bool sharedRate = false;
    // The port to listen on; 0 for a free one.
    int listenPort = 0;
};

struct SlowLinkCounters {
    std::uint64_t connections = 0;
    std::uint64_t bytesUp = 0;    // client to server
    std::uint64_t bytesDown = 0;  // server to client
};

class SlowLink {
public:
    // Listens at once; throws std::runtime_error when it cannot.
    explicit SlowLink(SlowLinkOptions options);
    ~SlowLink();
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT/" + path (https when `tls`): the target as seen through the link.
    std::string url(std::string_view path = "", bool tls = false) const;

    SlowLinkCounters counters() const;
    void resetCounters();

    struct Pacer;  // the rate, per connection or shared

private:
    struct Connection;
    void acceptLoop();

    SlowLinkOptions options_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<Pacer> sharedPacer_;
    std::atomic<std::uint64_t> connections_{0}, bytesUp_{0}, bytesDown_{0};
    std::mutex mutex_;  // guards connections
    std::vector<std::unique_ptr<Connection>> open_;
    std::thread acceptor_;
};

}  // namespace testing_support
