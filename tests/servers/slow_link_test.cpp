// The slow link adds what it says, seen by curl through it to a real nginx: a round trip
// per request (two on a new connection, more for a TLS handshake), and the rate on the
// answer, per connection or shared. Only the lower bounds are exact; the upper ones are
// generous and catch a delay paid per chunk instead of per turn. The figures are printed.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <iostream>

#include "servers/probe.hpp"
#include "support/real_servers.hpp"
#include "support/slow_link.hpp"
#include "support/support.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBigFile = 2 << 20;
constexpr std::uint64_t kRate = 4'000'000;  // bytes a second: 32 Mbit/s
constexpr auto kRoundTrip = 40ms;

class SlowLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempDir();
        writeFile(folder_->path() / "small.txt", "hello\n");
        writeFile(folder_->path() / "big.bin", randomBytes(kBigFile, 7));
        writeFile(folder_->path() / "big2.bin", randomBytes(kBigFile, 8));
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static TempDir* folder_;
};
TempDir* SlowLinkTest::folder_ = nullptr;

double ms(std::chrono::microseconds time) { return static_cast<double>(time.count()) / 1000.0; }

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The time to the first byte of each of `count` requests sent one after another over
// one connection.
std::vector<std::chrono::microseconds> firstBytesOnOneConnection(const std::string& url, int count) {
    std::vector<std::chrono::microseconds> times;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
        curl_off_t firstByte = 0;
        curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
        times.emplace_back(firstByte);
    }
    long connections = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connections);
    EXPECT_EQ(connections, 0) << "the last request reused the connection";
    curl_easy_cleanup(curl);
    return times;
}

TEST_F(SlowLinkTest, EachRequestCostsARoundTripAndANewConnectionOneMore) {
    REQUIRE_REAL_SERVER(ServerKind::nginx);
    RealServer nginx(ServerKind::nginx, folder_->path());
    SlowLink link({.targetPort = nginx.port(), .roundTrip = kRoundTrip});

    const auto times = firstBytesOnOneConnection(link.url("small.txt"), 3);
    std::cout << "[ link    ] round trip " << kRoundTrip.count() << " ms: first byte of a new connection "
              << ms(times[0]) << " ms, then " << ms(times[1]) << " ms, " << ms(times[2]) << " ms\n";
    EXPECT_GE(times[0], 2 * kRoundTrip);
    EXPECT_LT(times[0], 2 * kRoundTrip + 500ms);
    for (int i : {1, 2}) {
        EXPECT_GE(times[i], kRoundTrip);
        EXPECT_LT(times[i], 2 * kRoundTrip) << "a reused connection pays no handshake";
    }
    EXPECT_EQ(link.counters().connections, 1u);

    // TLS 1.3 adds one round trip for its handshake; the ranges then cost as above.
    const TlsIdentity identity = makeLoopbackIdentity();
    RealServer secure(ServerKind::nginx, folder_->path(), {.tls = identity});
    SlowLink secureLink({.targetPort = secure.port(), .roundTrip = kRoundTrip});
    const ProbeAnswer answer = probe({.url = secureLink.url("small.txt", true),
                                      .headers = {"Range: bytes=0-1"},
                                      .http2 = true,
                                      .trustedPem = identity.certificatePem});
    std::cout << "[ link    ] https: first byte " << ms(answer.firstByte) << " ms over HTTP/" << answer.httpVersion
              << "\n";
    ASSERT_EQ(answer.status, 206) << answer.error;
    EXPECT_EQ(answer.body, "he");
    EXPECT_GE(answer.firstByte, 3 * kRoundTrip);
}

TEST_F(SlowLinkTest, AnswersArePacedAtTheRate) {
    REQUIRE_REAL_SERVER(ServerKind::nginx);
    RealServer nginx(ServerKind::nginx, folder_->path());
    const auto lineTime = std::chrono::microseconds(kBigFile * 1'000'000 / kRate);

    struct Case {
        const char* name;
        bool shared;
        // Two downloads at once take the line time (per connection) or twice that (shared).
        int lineTimes;
    };
    for (const Case& row : {Case{"per connection", false, 1}, Case{"shared", true, 2}}) {
        SCOPED_TRACE(row.name);
        SlowLink link(
            {.targetPort = nginx.port(), .roundTrip = 2ms, .bytesPerSecond = kRate, .sharedRate = row.shared});
        const auto started = std::chrono::steady_clock::now();
        auto first = std::async(std::launch::async, [&] { return probe({.url = link.url("big.bin")}); });
        auto second = std::async(std::launch::async, [&] { return probe({.url = link.url("big2.bin")}); });
        const ProbeAnswer a = first.get();
        const ProbeAnswer b = second.get();
        const auto both =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        std::cout << "[ link    ] " << row.name << " rate " << kRate * 8 / 1'000'000 << " Mbit/s: two " << kBigFile
                  << "-byte downloads at once took " << ms(a.total) << " ms and " << ms(b.total) << " ms ("
                  << static_cast<double>(kBigFile) / (static_cast<double>(a.total.count()) / 1e6) * 8 / 1e6
                  << " Mbit/s each)\n";
        ASSERT_EQ(a.status, 200) << a.error;
        ASSERT_EQ(b.status, 200) << b.error;
        EXPECT_EQ(a.body, readFile(folder_->path() / "big.bin"));
        EXPECT_EQ(b.body, readFile(folder_->path() / "big2.bin"));
        // Each download needs the line for its own bytes at least; the pair needs it for
        // both downloads' bytes when they share it.
        for (const ProbeAnswer* answer : {&a, &b}) EXPECT_GE(answer->total, lineTime);
        EXPECT_GE(both, row.lineTimes * lineTime);
        EXPECT_LT(both, row.lineTimes * lineTime + lineTime / 2 + 300ms);
        const SlowLinkCounters counters = link.counters();
        EXPECT_EQ(counters.connections, 2u);
        EXPECT_GE(counters.bytesDown, 2 * kBigFile);
        EXPECT_LT(counters.bytesDown, 2 * kBigFile + 4096) << "the bodies and two heads";
        EXPECT_GT(counters.bytesUp, 0u);
    }
}

TEST_F(SlowLinkTest, AServerThatClosesEndsTheClientsConnection) {
    REQUIRE_REAL_SERVER(ServerKind::nginx);
    auto nginx = std::make_unique<RealServer>(ServerKind::nginx, folder_->path());
    SlowLink link({.targetPort = nginx->port(), .roundTrip = 2ms});
    EXPECT_EQ(probe({.url = link.url("small.txt")}).body, "hello\n");
    nginx.reset();
    // Nothing listens behind the link any more: the client sees the connection closed,
    // not a hang.
    const ProbeAnswer answer = probe({.url = link.url("small.txt")});
    EXPECT_EQ(answer.status, 0);
    EXPECT_NE(answer.error, "");
}

}  // namespace
