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

// The body limit that a caller sets: a declared length over it stops at the head, a body
// without one stops at the limit; exactly the limit passes.
TEST(HttpBodyLimit, StopsAtTheHeadOrAtTheLimit) {
    struct Row {
        const char* name;
        std::size_t size;
        bool chunked;
        bool passes;
    };
    const Row rows[] = {
        {"under the limit", 999, false, true},
        {"exactly the limit", 1000, false, true},
        {"exactly the limit, chunked", 1000, true, true},
        {"one byte over, declared", 1001, false, false},
        {"one byte over, chunked", 1001, true, false},
        {"far over, chunked", 10'000'000, true, false},
    };
    LoopbackServer server;
    const Row* current = nullptr;
    server.routes().Get("/file", [&](const httplib::Request&, httplib::Response& response) {
        const std::string body(current->size, 'b');
        if (!current->chunked) return response.set_content(body, "text/plain");
        response.set_chunked_content_provider("text/plain", [body](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body.size()) {
                sink.done();
                return true;
            }
            return sink.write(body.data() + offset, std::min<std::size_t>(4096, body.size() - offset));
        });
    });
    server.start();
    http::Options options;
    options.maxBodyBytes = 1000;
    http::Client client(options);
    for (const auto& row : rows) {
        current = &row;
        SCOPED_TRACE(row.name);
        std::size_t received = 0;
        const http::Outcome outcome = client.get(
            server.url("/file"), [](const http::Head&) { return true; },
            [&](std::span<const std::byte> chunk) {
                received += chunk.size();
                return kestrune::Status{};
            });
        ASSERT_TRUE(outcome.head);
        EXPECT_EQ(outcome.head->status, 200);
        if (row.passes) {
            EXPECT_TRUE(outcome.ok()) << outcome.error.message();
            EXPECT_EQ(received, row.size);
        } else {
            EXPECT_EQ(outcome.stage, http::Stage::body);
            EXPECT_EQ(outcome.error.message(), "the body is longer than 1000 bytes");
            EXPECT_TRUE(outcome.bodyTooLong);
            EXPECT_LE(received, 1000u + 16 * 1024) << "reading stops near the limit";
            if (!row.chunked) {
                EXPECT_EQ(received, 0u) << "a declared length over the limit is not read at all";
            }
        }
    }
}

TEST(HttpBodyForLog, KeepsAPrefixAndSaysWhatWasCut) {
    struct Row {
        std::string body;
        std::size_t limit;
        std::string logged;
    };
    const Row rows[] = {
        {"", 8, ""},
        {"12345678", 8, "12345678"},
        {"123456789", 8, "12345678... (1 of 9 bytes not logged)"},
        // never half a character: "é" is two bytes, "€" three
        {"1234567\xC3\xA9", 8, "1234567... (2 of 9 bytes not logged)"},
        {"123456\xE2\x82\xAC!", 8, "123456... (4 of 10 bytes not logged)"},
        {std::string(5000, 'z'), 4096, std::string(4096, 'z') + "... (904 of 5000 bytes not logged)"},
    };
    for (const auto& row : rows) EXPECT_EQ(http::bodyForLog(row.body, row.limit), row.logged) << row.body;
    EXPECT_EQ(http::bodyForLog(std::string(4097, 'd')), std::string(4096, 'd') + "... (1 of 4097 bytes not logged)");
}

// A blank or a quote in an address is sent percent-encoded, as browsers send it; what is
// already encoded stays as it is.
TEST(HttpAddresses, CharactersThatMayNotStandInAUrlAreEncoded) {
    const std::pair<std::string, std::string> rows[] = {
        {"http://h/a/Kestrune Client.zip", "http://h/a/Kestrune%20Client.zip"},
        {"http://h/a/Kestrune%20Client.zip", "http://h/a/Kestrune%20Client.zip"},
        {"http://h/a%2Fb?x=1&y=a+b#top", "http://h/a%2Fb?x=1&y=a+b#top"},
        {"http://h/\"q\"<>\\^`{|}", "http://h/%22q%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"http://h/caf\xC3\xA9\t\x7F", "http://h/caf%C3%A9%09%7F"},
        {"http://[::1]:80/~user/a-b_c.d!$'()*,;=@:", "http://[::1]:80/~user/a-b_c.d!$'()*,;=@:"},
    };
    for (const auto& [url, sent] : rows) EXPECT_EQ(http::encodeUrl(url), sent) << url;

    LoopbackServer server;
    server.routes().Get("/files/Kestrune Client.zip", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("archive", "application/zip");
    });
    server.start();
    http::Client client;
    for (const std::string path : {"/files/Kestrune Client.zip", "/files/Kestrune%20Client.zip"}) {
        std::string body;
        const http::Outcome outcome = client.get(server.url(path), body);
        EXPECT_TRUE(outcome.ok()) << path << ": " << outcome.error.message();
        ASSERT_TRUE(outcome.head) << path;
        EXPECT_EQ(outcome.head->status, 200) << path;
        EXPECT_EQ(body, "archive") << path;
    }
}

}  // namespace
