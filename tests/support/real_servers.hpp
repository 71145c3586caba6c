#pragma once

// The static file servers players' distribution servers really run, from Debian's
// packages, started by the tests on 127.0.0.1: each an ordinary child process with a
// configuration and a folder of its own, serving one folder over http (or https) on a
// free loopback port, stopped when the object goes.
//
//     RealServer nginx(ServerKind::nginx, releases.path());
//     http::Client().get(nginx.url("r2/client.zip"), body);
//
// A server whose package is missing cannot start: tests begin with
// REQUIRE_REAL_SERVER(kind), which skips them with the package to install (and fails
// them when CI is set, where scripts/setup installs every one).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace testing_support {

enum class ServerKind {
    nginx,     // nginx-light, one worker
    apache,    // apache2, event MPM, only the modules a static site needs
    lighttpd,  // its defaults: no ETag, no Last-Modified
    caddy,     // a Caddyfile with file_server, admin endpoint off
    h2o,       // file.dir
    varnish,   // varnishd (malloc storage, built-in VCL) in front of an nginx of its own
    busybox,   // busybox httpd -f
    python,    // python3 -m http.server: no ranges at all
};

// Every kind, in the order above.
std::span<const ServerKind> allServerKinds();
std::string_view serverName(ServerKind kind);  // "nginx", "apache", ...
std::optional<ServerKind> serverKindNamed(std::string_view name);
// The Debian package that brings the server.
std::string_view serverPackage(ServerKind kind);
// Empty when the server can be started here, else why not ("varnishd not found: install
// the Debian package varnish").
std::string serverUnavailable(ServerKind kind);
// Whether the server can serve https here (and so HTTP/2 through ALPN where it speaks it).
bool serverSupportsTls(ServerKind kind);

// A private key and a self-signed certificate for 127.0.0.1 (IP subject alternative
// name), in PEM. Trust certificatePem in the client (a test build's trusted file).
struct TlsIdentity {
    std::string certificatePem;
    std::string keyPem;
};
TlsIdentity makeLoopbackIdentity();

struct ServeOptions {
    // https with this identity instead of http. HTTP/2 is offered through ALPN by nginx,
    // Apache (mod_http2), lighttpd, Caddy and h2o.
    std::optional<TlsIdentity> tls;
    // From starting the process to its first answer; a server that has not answered by
    // then is stopped and the constructor throws with its log.
    std::chrono::milliseconds startTimeout{20'000};
};

class RealServer {
public:
    // Starts `kind` serving `root` (its files must be readable by the user "nobody" when
    // the tests run as root: Apache, nginx's workers, h2o and Varnish drop to it) and
    // waits until it answers. Throws std::runtime_error with the server's log on failure.
    RealServer(ServerKind kind, const std::filesystem::path& root, ServeOptions options = {});
    ~RealServer();
    RealServer(const RealServer&) = delete;
    RealServer& operator=(const RealServer&) = delete;

    ServerKind kind() const { return kind_; }
    int port() const { return port_; }
    bool tls() const { return tls_; }
    // "http://127.0.0.1:PORT/" + path (https with tls); `path` is relative to the root,
    // given without its leading "/", sent as it stands.
    std::string url(std::string_view path = "") const;
    // From fork to the first HTTP answer.
    std::chrono::milliseconds startTime() const { return startTime_; }
    // The server's standard output and error and its error log: for failure messages.
    std::string log() const;
    // The requests it answered, one line each in its access log's own form ("" for a
    // server that keeps none).
    std::string accessLog() const;
    // Stops the server (SIGTERM to its process group, SIGKILL after 5 s); the destructor
    // does it too.
    void stop();

private:
    void launch(const std::filesystem::path& root, const ServeOptions& options);

    ServerKind kind_;
    bool tls_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
    std::chrono::milliseconds startTime_{0};
    std::filesystem::path work_;           // the private folder: configuration, logs, pid files
    std::unique_ptr<RealServer> backend_;  // Varnish's nginx
};

// Whether the tests run as part of CI (the variable CI set to anything but "" or
// "false"): there a missing server is a failure, not a skip.
bool runningInCi();

}  // namespace testing_support

// At the top of a test that needs `kind`: skips it (fails it under CI) when the server
// cannot be started here, with the reason.
#define REQUIRE_REAL_SERVER(kind)                                                             \
    do {                                                                                      \
        const std::string missing_server_reason = ::testing_support::serverUnavailable(kind); \
        if (!missing_server_reason.empty()) {                                                 \
            if (::testing_support::runningInCi()) FAIL() << missing_server_reason;            \
            GTEST_SKIP() << missing_server_reason;                                            \
        }                                                                                     \
    } while (false)
