// The status probe: the lenient reading of the answer as a table, and GetServerStatus
// against real loopback servers (answers, refusals, silence, broken bodies).

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "core/server_status.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace testing_support;
using kestrune::readServerStatus;
using kestrune::StatusReading;

namespace {

// Keeps a connection open, unanswered, until the client hangs up.
void waitForHangUp(int socket) {
    // The received bytes are thrown away. The loop ends when recv returns 0 (the client closed in
    // an orderly way) or -1 (the connection failed), so the handler lasts exactly as long as the
    // client keeps its end open.
    char buffer[4096];
    while (::recv(socket, buffer, sizeof buffer, 0) > 0) {
    }
}

// One row of the reading table. The expected pair is written as {online, players}, and the body is
// a C string, so a row cannot hold a NUL byte in the middle.
struct ReadingCase {
    const char* body;
    bool defaultOnline;
    StatusReading expected;
};

// Names the failing row by both inputs, since several bodies appear twice and differ only in the
// default.
std::string describe(const ReadingCase& c) {
    return std::string("body ") + c.body + " with default " + (c.defaultOnline ? "online" : "offline");
}

// Calls the reader directly, with no server: defaultOnline plays the part that the HTTP status
// code plays in the probe tests below.
TEST(ServerStatusReading, FollowsTheKeyPrecedenceAndValueForms) {
    // Together the rows fix two orders. For the state it is online, is_online, status; for the
    // count it is players_online, playersOnline, players, online_players, count. An unusable
    // online or is_online value falls back to the default, while an unknown status word means
    // offline: {"online": 1} with default true stays online, {"status": "maintenance"} does not.
    // For the doubles, 9007199254740993 is 2^53 + 1, which lies halfway between two doubles and
    // rounds to the even one, ...992; 9223372036854775807 rounds up to 2^63, one past the largest
    // 64-bit value, and so counts as 0.
    const ReadingCase cases[] = {
        // online: booleans and the three words, letter case matters
        {R"({"online": true, "players": 12})", true, {true, 12}},
        {R"({"online": false})", true, {false, 0}},
        {R"({"online": true})", false, {true, 0}},
        {R"({"status": "up", "count": 3})", true, {true, 3}},
        {R"({"status": "online"})", false, {true, 0}},
        {R"({"status": "true"})", false, {true, 0}},
        {R"({"status": "Online"})", true, {false, 0}},
        {R"({"status": "UP"})", true, {false, 0}},
        {R"({"status": "down"})", true, {false, 0}},
        {R"({"status": ""})", true, {false, 0}},
        {R"({"is_online": true})", false, {true, 0}},
        {R"({"is_online": "up"})", false, {true, 0}},
        // the first present key decides, even when its value is unusable
        {R"({"online": 1, "is_online": true})", true, {true, 0}},
        {R"({"online": 1, "is_online": true})", false, {false, 0}},
        {R"({"online": null, "status": "up"})", false, {false, 0}},
        {R"({"online": [], "status": "up"})", false, {false, 0}},
        {R"({"online": {}, "status": "up"})", true, {true, 0}},
        {R"({"is_online": false, "status": "up"})", true, {false, 0}},
        {R"({"status": "up", "online": false})", true, {false, 0}},
        // a usable key overrides the status code
        {R"({"online": true})", false, {true, 0}},
        {R"({"status": "maintenance"})", true, {false, 0}},
        // players: numbers truncated toward zero, anything else 0
        {R"({"players": 17})", true, {true, 17}},
        {R"({"players": "17"})", true, {true, 0}},
        {R"({"players": 12.9})", true, {true, 12}},
        {R"({"players": -3.7})", true, {true, -3}},
        {R"({"players": -0.5})", true, {true, 0}},
        {R"({"players": 1.5e3})", true, {true, 1500}},
        {R"({"players": true})", true, {true, 0}},
        {R"({"players": null, "count": 4})", true, {true, 0}},
        {R"({"players": {"now": 5}, "online_players": 6, "count": 7})", true, {true, 0}},
        {R"({"count": 3, "players": 5})", true, {true, 5}},
        {R"({"playersOnline": 4, "players_online": 9})", true, {true, 9}},
        {R"({"online_players": 6, "count": 7})", true, {true, 6}},
        {R"({"playersOnline": 4, "players": 5})", true, {true, 4}},
        // numbers are doubles: large integers round as doubles do
        {R"({"players": 9007199254740993})", true, {true, 9007199254740992}},
        {R"({"players": -9223372036854775808})", true, {true, INT64_MIN}},
        // outside the 64-bit range: no usable count
        {R"({"players": 9223372036854775807})", true, {true, 0}},
        {R"({"players": 1e19})", true, {true, 0}},
        {R"({"players": -1e19})", true, {true, 0}},
        {R"({"players": 18446744073709551615})", true, {true, 0}},
        // a number beyond any double is malformed JSON: nothing is read
        {R"({"online": false, "players": 1e400})", true, {true, 0}},
        // other keys are ignored; duplicates: the last one stands
        {R"({"name": "Kestrune", "uptime": 5, "count": 2})", false, {false, 2}},
        {R"({"online": false, "online": true})", false, {true, 0}},
        // not one JSON object: the status code, 0 players
        {"", true, {true, 0}},
        {"   ", false, {false, 0}},
        {"<html><body>Service Unavailable</body></html>", false, {false, 0}},
        {"<html>It works</html>", true, {true, 0}},
        {"online", true, {true, 0}},
        {R"([{"online": false}])", true, {true, 0}},
        {R"("online")", false, {false, 0}},
        {"42", true, {true, 0}},
        {"null", true, {true, 0}},
        {R"({"online": false)", true, {true, 0}},
        {R"({"online": false} {"online": true})", true, {true, 0}},
        {R"({"online": false} trailing)", true, {true, 0}},
        {" \n{\"online\": false}\n ", true, {false, 0}},
        // a byte that is not UTF-8 in a text we do not read does not spoil the answer
        {"{\"motd\": \"caf\xE9\", \"online\": false, \"players\": 8}", true, {false, 8}},
        {"{\"status\": \"up\xFF\"}", true, {false, 0}},
        // half a surrogate pair (JavaScript's cut emoji) reads as U+FFFD, not as a broken answer
        {R"({"motd": "cut \ud83d", "online": false, "players": 3})", true, {false, 3}},
        {R"({"motd": "\udc00 alone", "online": false})", true, {false, 0}},
        {R"({"motd": "\ud83d\u0041", "online": false, "players": 1})", true, {false, 1}},
        {R"({"motd": "\uD83D", "online": false})", true, {false, 0}},
        {R"({"status": "up\ud83d"})", true, {false, 0}},
        {R"({"motd": "pair \ud83d\ude00", "online": false, "players": 2})", true, {false, 2}},
        {R"({"motd": "\\ud83d is text", "online": false})", true, {false, 0}},
        {R"({"motd": "\u12", "online": false})", true, {true, 0}},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows
    // each row that broke.
    for (const auto& c : cases) {
        EXPECT_EQ(readServerStatus(c.body, c.defaultOnline), c.expected) << describe(c);
    }
}

// ---- the probe against real servers -----------------------------------------------------

struct Probe {
    // What one call of GetServerStatus returned, together with the log lines and the time it
    // produced.
    kestrune::ServerStatus status;
    std::vector<LogEntry> log;
    // Wall time around the whole call, body included. It serves as the upper bound for the
    // reported ping, which covers less.
    std::chrono::milliseconds took{0};
};

// Runs one complete probe on a fresh App and a fresh log, so the entries returned belong to this
// call alone and tests can compare the whole list. The limit is written into the endpoints on each
// call, so a test that passes none runs with the five seconds of this default argument.
Probe probe(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Declared before the App, which is given its logger: locals are destroyed in reverse order,
    // so the log outlives the App that writes to it.
    CapturedLog log;
    kestrune::AppEndpoints endpoints;
    endpoints.statusURL = url;
    endpoints.statusTimeout = limit;
    kestrune::App app(log.logger(), "http://127.0.0.1:9/", "Tallowen", kestrune::settingsStore(), endpoints);
    // The clock starts after the App is built, so construction is not counted. A steady clock
    // keeps the measurement right when the system time is changed meanwhile.
    const auto start = std::chrono::steady_clock::now();
    Probe result;
    result.status = app.GetServerStatus();
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    result.log = log.entries();
    return result;
}

// The same reading rules seen through HTTP. The body {"online": 1, "is_online": true} is sent with
// 200 and with 500: it settles nothing itself, so the code decides and the results are online and
// offline.
TEST(ServerStatusProbe, ReadsEveryAnswerWithTheStatusCodeAsDefault) {
    struct Case {
        int status;
        const char* contentType;
        const char* body;
        bool online;
        std::int64_t players;
    };
    // An error code does not stop the body from being read: 503 with "online": true is online with
    // 2 players (2.9 truncated), and 404 with "is_online": "up" is online with 7.
    const Case cases[] = {
        {200, "application/json", R"({"online": true, "players": 12})", true, 12},
        {200, "application/json", R"({"status": "up", "count": 3})", true, 3},
        {200, "application/json", R"({"status": "Online", "players_online": 4})", false, 4},
        {200, "application/json", R"({"online": 1, "is_online": true})", true, 0},
        {500, "application/json", R"({"online": 1, "is_online": true})", false, 0},
        {503, "application/json", R"({"online": true, "players": 2.9})", true, 2},
        {404, "application/json", R"({"is_online": "up", "playersOnline": 7})", true, 7},
        {200, "application/json", R"({"players": "17"})", true, 0},
        {200, "text/plain", "server is fine", true, 0},
        {404, "text/html", "<html><body><h1>404 Not Found</h1></body></html>", false, 0},
        {500, "text/html", "<html>Internal Server Error</html>", false, 0},
        {503, "application/json", "", false, 0},
        {200, "application/json", "", true, 0},
        {200, "application/json", "[1, 2]", true, 0},
    };
    LoopbackServer server;
    // One route serves all rows. The handler captures this pointer by reference and looks at it
    // when a request arrives, so it must point to a row before the first probe.
    const Case* current = nullptr;
    server.routes().Get("/api/tibia/server/status", [&](const httplib::Request&, httplib::Response& response) {
        response.status = current->status;
        response.set_content(current->body, current->contentType);
    });
    server.start();
    for (const auto& c : cases) {
        // Set before the probe starts and left alone until it returns, because the handler reads
        // it while the probe waits.
        current = &c;
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        const Probe result = probe(server.url("/api/tibia/server/status"));
        EXPECT_EQ(result.status.Online, c.online);
        EXPECT_EQ(result.status.Players, c.players);
        EXPECT_GE(result.status.Ping, 0);
        // The ping is measured inside the call that took measures from outside, so it can never be
        // the larger of the two.
        EXPECT_LE(result.status.Ping, result.took.count());
        // The whole list is compared: exactly one info line with the unparsed body, also for error
        // codes and for bodies that are not JSON. An empty body leaves just the prefix with its
        // trailing blank.
        EXPECT_EQ(result.log, (std::vector<LogEntry>{{"info", std::string("Server status response: ") + c.body}}));
    }
}

// The first route carries no status of its own, so the 31 players can only come from the second
// one.
TEST(ServerStatusProbe, FollowsRedirectsToTheAnswer) {
    LoopbackServer server;
    server.routes().Get("/api/tibia/server/status", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/status-v2");
    });
    server.routes().Get("/status-v2", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"online": true, "count": 31})", "application/json");
    });
    server.start();
    const Probe result = probe(server.url("/api/tibia/server/status"));
    EXPECT_TRUE(result.status.Online);
    EXPECT_EQ(result.status.Players, 31);
}

TEST(ServerStatusProbe, PingCoversTheWaitForTheHeadButNotTheBody) {
    // The head comes after 300 ms, the body 700 ms later.
    RawServer server([](int socket) {
        // The request is read before the answer is sent, and its content does not matter. The
        // (void)! form drops the results of recv and send without an unused-result warning.
        char request[4096];
        (void)!::recv(socket, request, sizeof request, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The declared length of 15 is exactly the size of {"online":true}. MSG_NOSIGNAL makes a
        // send to a client that has gone return an error instead of raising SIGPIPE, which would
        // end the test process.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n";
        (void)!::send(socket, head.data(), head.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        (void)!::send(socket, R"({"online":true})", 15, MSG_NOSIGNAL);
    });
    const Probe result = probe(server.url("/api/tibia/server/status"));
    EXPECT_TRUE(result.status.Online);
    // The head arrives at about 300 ms and the body at about 1000 ms. A ping that included the
    // body would be at least 1000 and break the upper bound of 900, while the gap from 300 to 900
    // leaves room for a slow machine.
    EXPECT_GE(result.status.Ping, 300);
    EXPECT_LT(result.status.Ping, 900);
    // Shows that the call did wait for the body, so the low ping above is not the result of
    // skipping it.
    EXPECT_GE(result.took.count(), 1000);
}

TEST(ServerStatusProbe, NoAnswerIsOfflineWithAnErrorLine) {
    // A port that nobody listens on: the connection is refused at once.
    const int port = [] {
        // The server is started only to be given a port number. It is destroyed when the lambda
        // returns, after port() has been read, and that leaves a port which was just in use and
        // now has no listener.
        LoopbackServer closed;
        closed.start();
        return closed.port();
    }();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/tibia/server/status";
    const Probe refused = probe(url);
    EXPECT_FALSE(refused.status.Online);
    EXPECT_EQ(refused.status.Players, 0);
    EXPECT_EQ(refused.status.Ping, 0);
    // ASSERT, because the next checks index the first entry and would read past the end of an
    // empty list.
    ASSERT_EQ(refused.log.size(), 1u);
    EXPECT_EQ(refused.log[0].level, "error");
    // Only the part up to the URL is compared. The reason that follows it is left open and is
    // printed if the check fails.
    EXPECT_TRUE(refused.log[0].message.starts_with("Error fetching server status: Get \"" + url + "\": "))
        << refused.log[0].message;
}

TEST(ServerStatusProbe, ServerThatNeverAnswersIsOfflineAfterFiveSeconds) {
    // The connection is accepted and the request is drained, but no byte is ever sent back, so
    // only the time limit can end the probe.
    RawServer server([](int socket) { waitForHangUp(socket); });
    const Probe result = probe(server.url("/api/tibia/server/status"));  // the built-in 5 s
    EXPECT_FALSE(result.status.Online);
    EXPECT_EQ(result.status.Players, 0);
    EXPECT_EQ(result.status.Ping, 0);
    // The lower bound sits 100 ms under the five seconds to tolerate timer rounding; the upper
    // bound shows that the limit is applied once and not, say, doubled by a second attempt.
    EXPECT_GE(result.took, std::chrono::milliseconds(4900));
    EXPECT_LT(result.took, std::chrono::milliseconds(6500));
    ASSERT_EQ(result.log.size(), 1u);
    EXPECT_TRUE(result.log[0].message.starts_with("Error fetching server status: ")) << result.log[0].message;
}

// Here the head with its 200 arrives, but the body never completes. The result is offline all the
// same: the status code is a default only for bodies that were read to the end.
TEST(ServerStatusProbe, BodyThatCannotBeReadIsOfflineWithoutALogLine) {
    struct Case {
        const char* name;
        std::string response;
        bool holdOpen;  // else the connection is closed after the response
    };
    // The first two rows promise 100 bytes and send 15, and those 15 already say "online": true,
    // so a partial body that was read anyway would show up as online. In the third row "zz" is not
    // a hexadecimal chunk size, so the chunked body cannot be decoded.
    const Case cases[] = {
        {"connection closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"online\": true", false},
        {"body stalls past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"online\": true", true},
        {"broken chunking", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server([&](int socket) {
            char request[4096];
            (void)!::recv(socket, request, sizeof request, 0);
            (void)!::send(socket, c.response.data(), c.response.size(), MSG_NOSIGNAL);
            // Holding the socket open is what tells a stall from a close: without it the client
            // would see the end of the connection at once and not reach its time limit.
            if (c.holdOpen) waitForHangUp(socket);
        });
        // A short limit keeps the stalled row from taking the default five seconds.
        const Probe result = probe(server.url("/api/tibia/server/status"), std::chrono::milliseconds(800));
        EXPECT_FALSE(result.status.Online);
        EXPECT_EQ(result.status.Players, 0);
        EXPECT_EQ(result.status.Ping, 0);
        // Unlike a refused connection, this failure leaves no error line, and no response line is
        // logged for the partial body either.
        EXPECT_TRUE(result.log.empty()) << result.log.front();
    }
}

// The answer is a few hundred bytes: past 64 KiB it is no answer at all (as when none
// arrives: an error line, offline, 0 players, ping 0), never held whole in memory, and no
// log line carries more than 4 KiB of it.
TEST(ServerStatusProbe, LongAnswerIsNoAnswerAndTheLogKeepsAPrefix) {
    const std::string start = R"({"online": true, "players": 5, "motd": ")";
    // Builds a valid answer of exactly size bytes. The start has 40 bytes and the closing quote
    // and brace 2, so 65536 needs 65494 fillers. The size must be at least 42, or the unsigned
    // subtraction wraps around.
    const auto answerOf = [&](std::size_t size) { return start + std::string(size - start.size() - 2, 'x') + "\"}"; };
    struct Case {
        const char* name;
        std::string body;
        bool chunked;  // no declared length: the limit strikes while reading
        // Whether the answer is expected to be accepted; it selects between the two sets of checks
        // in the loop.
        bool read;
    };
    // The limit is inclusive: 65536 bytes are read and 65537 are not, both with a declared length
    // and chunked.
    const Case cases[] = {
        {"a short answer", R"({"online": true, "players": 5})", false, true},
        {"exactly 64 KiB", answerOf(64 * 1024), false, true},
        {"exactly 64 KiB, chunked", answerOf(64 * 1024), true, true},
        {"one byte more, declared", answerOf(64 * 1024 + 1), false, false},
        {"one byte more, chunked", answerOf(64 * 1024 + 1), true, false},
        {"16 MiB, chunked", answerOf(16 << 20), true, false},
    };
    LoopbackServer server;
    const Case* current = nullptr;
    server.routes().Get("/api/tibia/server/status", [&](const httplib::Request&, httplib::Response& response) {
        if (!current->chunked) return response.set_content(current->body, "application/json");
        // httplib calls the provider repeatedly with the number of bytes written so far. The body
        // is held by reference, which is sound because the table of cases outlives each request.
        response.set_chunked_content_provider(
            "application/json", [&body = current->body](std::size_t offset, httplib::DataSink& sink) {
                // done() sends the closing chunk that marks the end of the body. Without it the
                // client would keep waiting for more.
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                // At most 16 KiB go out per call, so 65537 bytes make four full chunks and one of
                // a single byte. When the client has hung up, write returns false, and returning
                // that stops the provider early.
                return sink.write(body.data() + offset, std::min<std::size_t>(16 * 1024, body.size() - offset));
            });
    });
    server.start();
    for (const auto& c : cases) {
        current = &c;
        SCOPED_TRACE(c.name);
        const Probe result = probe(server.url("/api/tibia/server/status"));
        if (!c.read) {
            EXPECT_FALSE(result.status.Online);
            EXPECT_EQ(result.status.Players, 0);
            EXPECT_EQ(result.status.Ping, 0);
            // Declared and chunked answers must give the same single line, and nothing of the
            // rejected body may be logged.
            EXPECT_EQ(result.log, (std::vector<LogEntry>{
                                      {"error", "Error fetching server status: the body is longer than 65536 bytes"}}));
            continue;
        }
        EXPECT_TRUE(result.status.Online);
        EXPECT_EQ(result.status.Players, 5);
        // Up to 4096 bytes are logged in full. For 65536 bytes the line holds the first 4096 and
        // then "... (61440 of 65536 bytes not logged)".
        const std::string logged = c.body.size() <= 4096
                                       ? c.body
                                       : c.body.substr(0, 4096) + "... (" + std::to_string(c.body.size() - 4096) +
                                             " of " + std::to_string(c.body.size()) + " bytes not logged)";
        EXPECT_EQ(result.log, (std::vector<LogEntry>{{"info", "Server status response: " + logged}}));
    }
}

// GetPing is shown to be the ping of an ordinary status probe: it requests the same URL, reads the
// body and logs it.
TEST(ServerStatusProbe, GetPingRunsAWholeProbe) {
    LoopbackServer server;
    int requests = 0;
    server.routes().Get("/api/tibia/server/status", [&](const httplib::Request&, httplib::Response& response) {
        ++requests;
        // The delay gives the ping a known lower bound; on loopback it could otherwise round down
        // to 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        response.set_content(R"({"online": true})", "application/json");
    });
    server.start();
    CapturedLog log;
    kestrune::AppEndpoints endpoints;
    endpoints.statusURL = server.url("/api/tibia/server/status");
    kestrune::App app(log.logger(), "http://127.0.0.1:9/", "Tallowen", kestrune::settingsStore(), endpoints);

    const std::int64_t ping = app.GetPing();

    EXPECT_GE(ping, 50);
    // Exactly one request, so the ping is taken from the status request itself and not from an
    // extra one.
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(log.messages(), std::vector<std::string>{R"(Server status response: {"online": true})"});
}

}  // namespace
