#include "support/slow_link.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <stdexcept>

namespace testing_support {

using Clock = std::chrono::steady_clock;

// The line's rate: whoever sends next reserves the time its bytes take on the line.
struct SlowLink::Pacer {
    explicit Pacer(std::uint64_t rate) : bytesPerSecond(static_cast<double>(rate)) {}

    // When `bytes` may start; the line is busy with them until that time plus their
    // transfer time.
    Clock::time_point reserve(std::size_t bytes) {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        if (next < now) next = now;
        const auto start = next;
        next += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / bytesPerSecond));
        return start;
    }

    std::mutex mutex;
    double bytesPerSecond;
    Clock::time_point next{};
};

namespace {

// Bytes read but not yet delivered, per direction: beyond this the proxy stops reading and
// the sender's own socket buffers fill, as they would before a slow line.
constexpr std::size_t kMaxQueued = 1 << 20;

struct Chunk {
    Clock::time_point due;
    std::string bytes;
    std::size_t sent = 0;
};

// Both ends down: the other direction's pump ends at its next read or write.
void breakConnection(int a, int b) {
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
}

// Moves bytes from `from` to `to`, each `delay` after it was read (the first chunk
// `firstDelay`), paced by `pacer` when there is one.
void pump(int from, int to, Clock::duration delay, Clock::duration firstDelay, SlowLink::Pacer* pacer,
          std::atomic<std::uint64_t>& counter, const std::atomic<bool>& stopping) {
    // Slices of at most 16 KiB, or 2 ms on the line, whichever is smaller.
    std::size_t slice = 16 * 1024;
    if (pacer != nullptr) {
        slice = std::clamp<std::size_t>(static_cast<std::size_t>(pacer->bytesPerSecond / 500), 1460, slice);
    }
    std::deque<Chunk> queue;
    std::size_t queued = 0;
    bool eof = false;
    bool first = true;
    std::string buffer(64 * 1024, '\0');
    while (!stopping) {
        auto now = Clock::now();
        pollfd pfd{from, static_cast<short>(!eof && queued < kMaxQueued ? POLLIN : 0), 0};
        auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(50));
        if (!queue.empty()) wait = std::max(Clock::duration::zero(), std::min(wait, queue.front().due - now));
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
        const timespec timeout{static_cast<time_t>(micros / 1'000'000), static_cast<long>(micros % 1'000'000) * 1000};
        const int ready = ::ppoll(&pfd, 1, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
            if (got > 0) {
                queue.push_back(
                    {Clock::now() + (first ? firstDelay : delay), buffer.substr(0, static_cast<std::size_t>(got))});
                queued += static_cast<std::size_t>(got);
                first = false;
            } else if (got == 0) {
                eof = true;
            } else if (errno != EINTR && errno != EAGAIN) {
                breakConnection(from, to);
                return;
            }
        }
        // One slice of what is due, then back to reading, so that bytes are stamped
        // when they arrive.
        now = Clock::now();
        if (!queue.empty() && queue.front().due <= now) {
            Chunk& chunk = queue.front();
            const std::size_t size = std::min(slice, chunk.bytes.size() - chunk.sent);
            if (pacer != nullptr) std::this_thread::sleep_until(pacer->reserve(size));
            std::size_t written = 0;
            while (written < size) {
                const ssize_t put = ::send(to, chunk.bytes.data() + chunk.sent + written, size - written, MSG_NOSIGNAL);
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) {
                    breakConnection(from, to);
                    return;
                }
                written += static_cast<std::size_t>(put);
            }
            counter += written;
            chunk.sent += written;
            if (chunk.sent == chunk.bytes.size()) {
                queued -= chunk.bytes.size();
                queue.pop_front();
            }
        }
        if (eof && queue.empty()) {
            ::shutdown(to, SHUT_WR);
            return;
        }
    }
    breakConnection(from, to);
}

sockaddr_in loopbackAddress(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 address: " + host);
    }
    return address;
}

}  // namespace

struct SlowLink::Connection {
    int client = -1;
    int server = -1;
    std::unique_ptr<Pacer> ownPacer;
    std::thread up, down;
    std::atomic<int> running{2};

    ~Connection() {
        breakConnection(client, server);
        if (up.joinable()) up.join();
        if (down.joinable()) down.join();
        ::close(client);
        ::close(server);
    }
};

SlowLink::SlowLink(SlowLinkOptions options) : options_(std::move(options)) {
    if (options_.targetPort <= 0) throw std::runtime_error("the slow link needs a target port");
    if (options_.bytesPerSecond && *options_.bytesPerSecond == 0) throw std::runtime_error("a rate of 0 moves nothing");
    if (options_.bytesPerSecond && options_.sharedRate)
        sharedPacer_ = std::make_shared<Pacer>(*options_.bytesPerSecond);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = loopbackAddress("127.0.0.1", options_.listenPort);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("the slow link cannot listen on 127.0.0.1:" + std::to_string(options_.listenPort));
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

SlowLink::~SlowLink() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    open_.clear();
}

std::string SlowLink::url(std::string_view path, bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

SlowLinkCounters SlowLink::counters() const { return {connections_.load(), bytesUp_.load(), bytesDown_.load()}; }

void SlowLink::resetCounters() {
    connections_ = 0;
    bytesUp_ = 0;
    bytesDown_ = 0;
}

void SlowLink::acceptLoop() {
    const auto oneWay = std::chrono::duration_cast<Clock::duration>(options_.roundTrip) / 2;
    const auto handshake = std::chrono::duration_cast<Clock::duration>(options_.roundTrip);
    const sockaddr_in target = loopbackAddress(options_.targetHost, options_.targetPort);
    while (!stopping_) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            if (server >= 0) ::close(server);
            ::close(client);
            continue;
        }
        int yes = 1;
        for (int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        ++connections_;

        auto connection = std::make_unique<Connection>();
        connection->client = client;
        connection->server = server;
        Pacer* pacer = sharedPacer_.get();
        if (options_.bytesPerSecond && !options_.sharedRate) {
            connection->ownPacer = std::make_unique<Pacer>(*options_.bytesPerSecond);
            pacer = connection->ownPacer.get();
        }
        Connection* raw = connection.get();
        raw->up = std::thread([this, raw, oneWay, handshake] {
            pump(raw->client, raw->server, oneWay, oneWay + handshake, nullptr, bytesUp_, stopping_);
            --raw->running;
        });
        raw->down = std::thread([this, raw, oneWay, pacer] {
            pump(raw->server, raw->client, oneWay, oneWay, pacer, bytesDown_, stopping_);
            --raw->running;
        });

        std::lock_guard lock(mutex_);
        // Connections whose both directions ended go now.
        std::erase_if(open_, [](const std::unique_ptr<Connection>& open) { return open->running == 0; });
        open_.push_back(std::move(connection));
    }
}

}  // namespace testing_support
