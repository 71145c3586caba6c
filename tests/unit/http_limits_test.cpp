// The HTTP client's idle and stall limits and same-scheme redirects, against real loopback servers.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/http.hpp"
#include "support/support.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace http = kestrune::http;

namespace {

void waitForHangUp(int socket) {
    char buffer[4096];
    while (::recv(socket, buffer, sizeof buffer, 0) > 0) {
    }
}

void readRequest(int socket) {
    char buffer[4096];
    (void)!::recv(socket, buffer, sizeof buffer, 0);
}

void sendText(int socket, const std::string& text) { (void)!::send(socket, text.data(), text.size(), MSG_NOSIGNAL); }

struct Timed {
    http::Outcome outcome;
    std::string body;
    std::chrono::milliseconds took{0};
};

Timed getWithIdleLimit(const std::string& url, std::chrono::milliseconds idle) {
    http::Options options;
    options.idleTimeout = idle;
    http::Client client(options);
    Timed timed;
    const auto start = std::chrono::steady_clock::now();
    timed.outcome = client.get(url, timed.body);
    timed.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return timed;
}

TEST(HttpIdleLimit, ServerThatNeverAnswersIsGivenUp) {
    RawServer server([](int socket) { waitForHangUp(socket); });
    const Timed timed = getWithIdleLimit(server.url("/file"), 1000ms);
    EXPECT_EQ(timed.outcome.stage, http::Stage::request);
    EXPECT_EQ(timed.outcome.error.message(), "Get \"" + server.url("/file") + "\": nothing received for 1000 ms");
    EXPECT_GE(timed.took, 1000ms);
    EXPECT_LT(timed.took, 3000ms);
}

TEST(HttpIdleLimit, BodyThatStopsIsGivenUp) {
    RawServer server([](int socket) {
        readRequest(socket);
        sendText(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
        waitForHangUp(socket);
    });
    const Timed timed = getWithIdleLimit(server.url("/file"), 1000ms);
    EXPECT_EQ(timed.outcome.stage, http::Stage::body);
    EXPECT_EQ(timed.outcome.error.message(), "nothing received for 1000 ms");
    ASSERT_TRUE(timed.outcome.head);
    EXPECT_EQ(timed.outcome.head->status, 200);
    EXPECT_LT(timed.took, 3000ms);
}

TEST(HttpIdleLimit, SlowButSteadyTransferIsNotCut) {
    // Six bytes, 300 ms apart: far longer than the idle limit in total, never idle for long.
    RawServer server([](int socket) {
        readRequest(socket);
        std::this_thread::sleep_for(300ms);
        sendText(socket, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
        for (const char c : std::string("abcdef")) {
            std::this_thread::sleep_for(300ms);
            sendText(socket, std::string(1, c));
        }
    });
    const Timed timed = getWithIdleLimit(server.url("/file"), 1000ms);
    EXPECT_TRUE(timed.outcome.ok()) << timed.outcome.error.message();
    EXPECT_EQ(timed.body, "abcdef");
    EXPECT_GE(timed.took, 2000ms);
}

// Fewer than 64 body bytes in any 1 s is a stall; how each kind of server fares.
TEST(HttpStallLimit, CutsDripsAndSilenceButNotSlowOrPausingTransfers) {
    struct Row {
        const char* name;
        std::function<void(int socket)> serve;
        http::Stage stage;  // where it stops; done when it must not be cut
        std::string body = {};
    };
    const std::string fast(10'000, 'f');
    const std::vector<Row> rows = {
        {"a body dripping one byte a second",
         [](int socket) {
             readRequest(socket);
             sendText(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
             for (int i = 0; i < 10 && ::send(socket, "P", 1, MSG_NOSIGNAL) == 1; ++i) std::this_thread::sleep_for(1s);
         },
         http::Stage::body},
        {"a server that accepts and never answers", [](int socket) { waitForHangUp(socket); }, http::Stage::request},
        {"a head dripping one byte every 100 ms",
         [](int socket) {
             readRequest(socket);
             for (const char c : std::string("HTTP/1.1 200 OK\r\nX-Padding: ") + std::string(100, 'x')) {
                 if (::send(socket, &c, 1, MSG_NOSIGNAL) != 1) return;
                 std::this_thread::sleep_for(100ms);
             }
         },
         http::Stage::request},
        {"a body that stops for longer than the window",
         [&](int socket) {
             readRequest(socket);
             sendText(socket, "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + fast);
             waitForHangUp(socket);
         },
         http::Stage::body},
        {"a slow but steady body: 100 bytes every 100 ms",
         [](int socket) {
             readRequest(socket);
             sendText(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n");
             for (int i = 0; i < 20; ++i) {
                 std::this_thread::sleep_for(100ms);
                 sendText(socket, std::string(100, 's'));
             }
         },
         http::Stage::done, std::string(2000, 's')},
        {"a fast body with a pause shorter than the window",
         [&](int socket) {
             readRequest(socket);
             sendText(socket, "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + fast);
             std::this_thread::sleep_for(500ms);
             sendText(socket, fast);
         },
         http::Stage::done, fast + fast},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawServer server(row.serve);
        http::Options options;
        options.stallLimit = http::Options::StallLimit{64, 1000ms};
        http::Client client(options);
        std::string body;
        const auto start = std::chrono::steady_clock::now();
        const http::Outcome outcome = client.get(server.url("/file"), body);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(outcome.stage, row.stage) << outcome.error.message();
        if (row.stage == http::Stage::done) {
            EXPECT_EQ(body, row.body);
            continue;
        }
        const std::string reason = "transfer stalled: fewer than 64 bytes in 1 s";
        EXPECT_EQ(outcome.error.message(),
                  row.stage == http::Stage::request ? "Get \"" + server.url("/file") + "\": " + reason : reason);
        EXPECT_GE(took, 1000ms);
        EXPECT_LT(took, 4000ms);
    }
}

TEST(HttpRedirects, KeepingTheSchemeRefusesAnotherOne) {
    std::atomic<int> tlsConnections{0};
    RawServer tlsTarget([&](int) { ++tlsConnections; });
    LoopbackServer server;
    server.routes().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("https://127.0.0.1:" + std::to_string(tlsTarget.port()) + "/file");
    });
    server.routes().Get("/moved",
                        [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/file"); });
    server.routes().Get("/file", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("content", "text/plain");
    });
    server.start();

    http::Options keep;
    keep.redirectsKeepScheme = true;
    std::string body;
    http::Client keeping(keep);
    const http::Outcome refused = keeping.get(server.url("/elsewhere"), body);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error.message().find("https"), std::string::npos) << refused.error.message();
    EXPECT_EQ(tlsConnections.load(), 0) << "the other scheme is not even tried";

    const http::Outcome followed = keeping.get(server.url("/moved"), body);
    EXPECT_TRUE(followed.ok()) << followed.error.message();
    EXPECT_EQ(body, "content");

    http::Client plain;
    (void)plain.get(server.url("/elsewhere"), body);
    EXPECT_EQ(tlsConnections.load(), 1) << "without the option the redirect is followed";
}

}  // namespace
