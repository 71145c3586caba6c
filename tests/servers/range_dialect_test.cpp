// What each real server does with range requests and validators, against a real file:
// one row per server. The table is the reference the update's range code is written
// against, and it fails when a Debian update changes a server's answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>

#include "servers/probe.hpp"
#include "support/real_servers.hpp"
#include "support/support.hpp"

using namespace testing_support;

namespace {

constexpr std::size_t kFileSize = 1 << 20;

// How a server answered a request of two ranges, or of a suffix.
enum class Answer {
    multipart,  // 206, multipart/byteranges with each range
    oneRange,   // 206 with a single Content-Range (ranges merged into one, or the suffix)
    whole,      // 200 with the whole file
    refused,    // 416 Range Not Satisfiable
};

const char* name(Answer answer) {
    switch (answer) {
        case Answer::multipart: return "multipart";
        case Answer::oneRange: return "one range";
        case Answer::whole: return "whole file";
        case Answer::refused: return "416";
    }
    return "?";
}

struct Dialect {
    ServerKind kind;
    bool etag;
    bool lastModified;
    Answer single;        // bytes=100-199
    Answer farPair;       // bytes=0-99,600000-600099
    Answer nearPair;      // bytes=0-9,20-29: ten bytes apart
    Answer suffix;        // bytes=-8192
    Answer staleIfRange;  // a single range with If-Range: "stale" (an ETag the file never had)
    const char* tlsHttp;  // the HTTP version negotiated over https by a client offering h2; "" without https
};

// The table. nginx, Apache and Caddy serve every form and honour If-Range; h2o does too
// but ignores If-Range (a stale validator still gets the range); lighttpd sends no
// validators and merges ranges that lie close; Varnish refuses several ranges but serves
// one; BusyBox serves one range only (several, or a suffix, get the whole file) and
// ignores If-Range; Python's http.server knows no ranges.
// clang-format off
const Dialect kDialects[] = {
    // kind                 ETag   Last-M. single            far pair           near pair          suffix            stale If-Range    https
    {ServerKind::nginx,     true,  true,  Answer::oneRange, Answer::multipart, Answer::multipart, Answer::oneRange, Answer::whole,    "2"},
    {ServerKind::apache,    true,  true,  Answer::oneRange, Answer::multipart, Answer::multipart, Answer::oneRange, Answer::whole,    "2"},
    {ServerKind::lighttpd,  false, false, Answer::oneRange, Answer::multipart, Answer::oneRange,  Answer::oneRange, Answer::whole,    "2"},
    {ServerKind::caddy,     true,  true,  Answer::oneRange, Answer::multipart, Answer::multipart, Answer::oneRange, Answer::whole,    "2"},
    {ServerKind::h2o,       true,  true,  Answer::oneRange, Answer::multipart, Answer::multipart, Answer::oneRange, Answer::oneRange, "2"},
    {ServerKind::varnish,   true,  true,  Answer::oneRange, Answer::refused,   Answer::refused,   Answer::oneRange, Answer::whole,    ""},
    {ServerKind::busybox,   true,  true,  Answer::oneRange, Answer::whole,     Answer::whole,     Answer::whole,    Answer::oneRange, ""},
    {ServerKind::python,    false, true,  Answer::whole,    Answer::whole,     Answer::whole,     Answer::whole,    Answer::whole,    ""},
};
// clang-format on

// The served folder, made once per test process.
const TempDir& servedFolder() {
    static const TempDir* folder = [] {
        auto* dir = new TempDir();
        writeFile(dir->path() / "release.bin", randomBytes(kFileSize, 26));
        // Published a while ago, as a release is by the time players fetch it (see
        // FreshFile below for one written just now).
        std::filesystem::last_write_time(dir->path() / "release.bin",
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
        return dir;
    }();
    return *folder;
}

const std::string& fileBytes() {
    static const std::string bytes = readFile(servedFolder().path() / "release.bin");
    return bytes;
}

// Classifies an answer to a request for [first, last] ranges, checking every byte it
// carries against the file.
Answer classify(const ProbeAnswer& answer, const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
    if (answer.status == 200) {
        EXPECT_EQ(answer.body, fileBytes()) << "a 200 carries the whole file";
        return Answer::whole;
    }
    if (answer.status == 416) return Answer::refused;
    EXPECT_EQ(answer.status, 206) << answer.error;
    const std::string type = answer.header("content-type");
    if (type.rfind("multipart/byteranges", 0) == 0) {
        // Apache writes "Content-range": header names are matched in lower case.
        std::string lowered = answer.body;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        for (const auto& [first, last] : ranges) {
            const std::string part = fileBytes().substr(first, last - first + 1);
            const std::string header = "content-range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                       "/" + std::to_string(kFileSize);
            const auto at = lowered.find(header);
            EXPECT_NE(at, std::string::npos) << header;
            if (at == std::string::npos) continue;
            const auto data = answer.body.find("\r\n\r\n", at);
            EXPECT_EQ(answer.body.substr(data + 4, part.size()), part) << header;
        }
        return Answer::multipart;
    }
    // One range: the span from the first asked byte to the last.
    const std::size_t first = ranges.front().first;
    const std::size_t last = ranges.back().second;
    EXPECT_EQ(answer.header("content-range"),
              "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(kFileSize));
    EXPECT_EQ(answer.body, fileBytes().substr(first, last - first + 1));
    return Answer::oneRange;
}

ProbeAnswer get(const RealServer& server, std::vector<std::string> headers) {
    return probe({.url = server.url("release.bin"), .headers = std::move(headers)});
}

// Test names and messages show the server, not the row's bytes.
void PrintTo(const Dialect& row, std::ostream* out) { *out << serverName(row.kind); }

class RangeDialect : public ::testing::TestWithParam<Dialect> {};

TEST_P(RangeDialect, MatchesTheTable) {
    const Dialect& expected = GetParam();
    REQUIRE_REAL_SERVER(expected.kind);
    RealServer server(expected.kind, servedFolder().path());

    const ProbeAnswer plain = get(server, {});
    ASSERT_EQ(plain.status, 200) << plain.error << "\n" << server.log();
    EXPECT_EQ(plain.body, fileBytes());

    Dialect seen{expected.kind,
                 plain.has("etag"),
                 plain.has("last-modified"),
                 classify(get(server, {"Range: bytes=100-199"}), {{100, 199}}),
                 classify(get(server, {"Range: bytes=0-99,600000-600099"}), {{0, 99}, {600000, 600099}}),
                 classify(get(server, {"Range: bytes=0-9,20-29"}), {{0, 9}, {20, 29}}),
                 classify(get(server, {"Range: bytes=-8192"}), {{kFileSize - 8192, kFileSize - 1}}),
                 classify(get(server, {"Range: bytes=100-199", "If-Range: \"stale\""}), {{100, 199}}),
                 ""};

    // The server's own validator in If-Range keeps the range.
    const std::string validator = plain.has("etag") ? plain.header("etag") : plain.header("last-modified");
    if (!validator.empty() && seen.single == Answer::oneRange) {
        EXPECT_EQ(get(server, {"Range: bytes=100-199", "If-Range: " + validator}).status, 206) << validator;
    }

    if (serverSupportsTls(expected.kind)) {
        const TlsIdentity identity = makeLoopbackIdentity();
        RealServer secure(expected.kind, servedFolder().path(), {.tls = identity});
        const ProbeAnswer answer = probe({.url = secure.url("release.bin"),
                                          .headers = {"Range: bytes=0-99,600000-600099"},
                                          .http2 = true,
                                          .trustedPem = identity.certificatePem});
        EXPECT_EQ(answer.error, "") << secure.log();
        EXPECT_EQ(classify(answer, {{0, 99}, {600000, 600099}}), seen.farPair) << "the same dialect over https";
        static std::string versions[8];
        versions[static_cast<int>(expected.kind)] = answer.httpVersion;
        seen.tlsHttp = versions[static_cast<int>(expected.kind)].c_str();
        std::cout << "[ server  ] " << serverName(expected.kind) << " https started in " << secure.startTime().count()
                  << " ms\n";
    }

    std::cout << "[ server  ] " << serverName(expected.kind) << " started in " << server.startTime().count()
              << " ms | ETag " << (seen.etag ? "yes" : "no") << " | Last-Modified "
              << (seen.lastModified ? "yes" : "no") << " | single " << name(seen.single) << " | far pair "
              << name(seen.farPair) << " | near pair " << name(seen.nearPair) << " | suffix " << name(seen.suffix)
              << " | stale If-Range " << name(seen.staleIfRange) << " | https HTTP/" << seen.tlsHttp << "\n";
    EXPECT_EQ(seen.etag, expected.etag);
    EXPECT_EQ(seen.lastModified, expected.lastModified);
    EXPECT_STREQ(name(seen.single), name(expected.single));
    EXPECT_STREQ(name(seen.farPair), name(expected.farPair));
    EXPECT_STREQ(name(seen.nearPair), name(expected.nearPair));
    EXPECT_STREQ(name(seen.suffix), name(expected.suffix));
    EXPECT_STREQ(name(seen.staleIfRange), name(expected.staleIfRange));
    EXPECT_STREQ(seen.tlsHttp, expected.tlsHttp);
}

INSTANTIATE_TEST_SUITE_P(RealServers, RangeDialect, ::testing::ValuesIn(kDialects),
                         [](const ::testing::TestParamInfo<Dialect>& row) {
                             return std::string(serverName(row.param.kind));
                         });

}  // namespace

namespace {

// Apache cannot tell two versions of a file apart within one second of its time, so a
// file modified in the last second gets a weak ETag, and neither a weak ETag nor a date
// that close to the answer's counts as strong for If-Range: the range comes back as the
// whole file. A client fetching ranges of a release published a moment ago meets this.
TEST(FreshFile, ApacheAnswersIfRangeWithTheWholeFile) {
    REQUIRE_REAL_SERVER(ServerKind::apache);
    const TempDir folder;
    writeFile(folder.path() / "new.bin", randomBytes(4096, 3));
    // Half a minute ahead: still "within the last second" however slowly this test runs.
    std::filesystem::last_write_time(folder.path() / "new.bin",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(30));
    RealServer apache(ServerKind::apache, folder.path());
    const ProbeAnswer plain = probe({.url = apache.url("new.bin")});
    ASSERT_EQ(plain.status, 200) << plain.error;
    const std::string etag = plain.header("etag");
    EXPECT_EQ(etag.rfind("W/\"", 0), 0u) << etag;
    const ProbeAnswer ranged =
        probe({.url = apache.url("new.bin"), .headers = {"Range: bytes=0-9", "If-Range: " + etag}});
    EXPECT_EQ(ranged.status, 200);
    const ProbeAnswer byDate = probe(
        {.url = apache.url("new.bin"), .headers = {"Range: bytes=0-9", "If-Range: " + plain.header("last-modified")}});
    EXPECT_EQ(byDate.status, 200);
}

}  // namespace
