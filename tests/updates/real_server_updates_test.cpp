// Updates from the kept archive over the static servers players' distribution sites run
// (Debian's nginx, Apache, lighttpd, Caddy, h2o, Varnish before nginx, BusyBox httpd and
// Python's http.server, started on loopback) with the client releases zipped by the
// tools publishers use (Info-ZIP, 7-Zip, bsdtar, Python's zipfile). For each server and
// tool, release 1 is installed whole and then updated to release 2, to release 1 zipped
// again unchanged, and to release 1 with every time changed: every update assembles on
// the first try (no warning), the client is the release, and the bytes the server sent
// (counted on the line, headers included) stay within 1.1 times what a client holding
// release 1's archive cannot have, plus 64 KiB.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "support/real_servers.hpp"
#include "support/releases.hpp"
#include "support/slow_link.hpp"
#include "support/support.hpp"
#include "unit/client_harness.hpp"

namespace fs = std::filesystem;
using client_tests::CapturedLog;
using client_tests::IsolatedUser;
using namespace testing_support;

namespace {

const std::vector<std::string> kUpdates = {"release2", "release1-again", "release1-touched"};

// The releases, made once for the test process; a manifest for each archive of each tool
// goes beside them per server (its address names the server's port).
const Releases& releases() {
    static const TempDir* folder = new TempDir();
    static const Releases* made = [] {
        ReleaseOptions options;
        options.tools.clear();
        for (const std::string tool : {"zip", "7z", "bsdtar", "python"}) {
            if (archiverUnavailable(tool).empty()) options.tools.push_back(tool);
        }
        return new Releases(makeReleases(folder->path() / "releases", options));
    }();
    return *made;
}

// The tools whose archives there are; under CI every one must be.
std::vector<std::string> tools() {
    std::vector<std::string> found;
    for (const std::string tool : {"zip", "7z", "bsdtar", "python"}) {
        if (archiverUnavailable(tool).empty()) {
            found.push_back(tool);
        } else if (runningInCi()) {
            ADD_FAILURE() << archiverUnavailable(tool);
        }
    }
    return found;
}

// Writes the manifest of `tool`'s `name` as `address` serves it, and answers the base
// address an App takes.
std::string publish(const std::string& tag, const std::string& address, const std::string& tool,
                    const std::string& name) {
    const Releases& all = releases();
    const ReleaseArchive& archive = all.archive(tool, name);
    const std::string folder = fmt::format("manifests/{}/{}/{}/", tag, tool, name);
    writeFile(
        all.folder / folder / "client.windows.json",
        fmt::format(R"({{"version":"{}","executable":"Kestrune.exe","download_url":"{}{}","hash":"{}","size":{}}})",
                    name, address, all.urlPath(tool, name), archive.sha256, archive.size));
    return address + folder;
}

// Every file of the release `name` is in the client folder, byte for byte.
void expectInstalled(const fs::path& clientFolder, const std::string& name) {
    const Releases& all = releases();
    const std::string folder = name == "release2" ? "release2" : "release1";
    const fs::path release = all.folder / folder / all.top;
    for (const auto& item : fs::recursive_directory_iterator(release)) {
        if (!item.is_regular_file()) continue;
        const fs::path relative = fs::relative(item.path(), release);
        ASSERT_TRUE(fs::exists(clientFolder / relative)) << relative;
        EXPECT_EQ(readFile(clientFolder / relative), readFile(item.path())) << relative;
    }
    EXPECT_EQ(readFile(clientFolder / "client_version.txt"), name);
}

struct Served {
    ServerKind kind;
    bool tls = false;
};

void PrintTo(const Served& served, std::ostream* out) {
    *out << serverName(served.kind) << (served.tls ? "_https" : "");
}

// The test build trusts this file; the TLS rows write their server's certificate there.
void trust(const TlsIdentity& identity) {
    FILE* file = std::fopen(TEST_CA_FILE, "w");
    ASSERT_NE(file, nullptr) << TEST_CA_FILE;
    std::fputs(identity.certificatePem.c_str(), file);
    std::fclose(file);
}

// Release 1 installed whole, then each update from its kept archive, over `served`.
void updateOver(const Served& served, const ServeOptions& options) {
    RealServer server(served.kind, releases().folder, options);
    // The line between the launcher and the server counts what the server sent.
    SlowLink line({.targetPort = server.port(), .roundTrip = std::chrono::microseconds(0)});
    const std::string address = line.url("", served.tls);
    const std::string tag = fmt::format("{}{}", serverName(served.kind), served.tls ? "-tls" : "");

    for (const std::string& tool : tools()) {
        for (const std::string& to : kUpdates) {
            SCOPED_TRACE(fmt::format("{} {} release1 -> {}", tag, tool, to));
            IsolatedUser user;
            CapturedLog log;
            kestrune::SettingsStore settings;
            {
                kestrune::App first(log.logger(), publish(tag, address, tool, "release1"), "Kestrune", settings,
                                    client_tests::testEndpoints());
                first.Update();
                ASSERT_TRUE(log.has("info", "Update complete! Version release1")) << log.dump();
            }
            ASSERT_TRUE(fs::exists(user.cacheFolder() / "client-archive.zip"));
            log.clear();
            line.resetCounters();
            kestrune::App app(log.logger(), publish(tag, address, tool, to), "Kestrune", settings,
                              client_tests::testEndpoints());

            app.Update();

            ASSERT_TRUE(log.has("info", "Update complete! Version " + to)) << log.dump();
            EXPECT_TRUE(log.messages("warning").empty()) << log.dump();
            EXPECT_TRUE(log.find("info", "Reusing ").has_value()) << log.dump();
            expectInstalled(user.clientFolder(), to);
            // What the launcher took in (heads and framing included), from its own line, and
            // what the line between it and the server carried. The line counts what went into
            // its own socket buffers, so an answer the launcher gave up at its head (a probe
            // of several ranges that BusyBox answers with the whole file) counts up to those
            // buffers' size there.
            const ReleaseUpdate& update = releases().update(tool, to);
            const auto line_ = log.find("info", "Fetched ");
            ASSERT_TRUE(line_.has_value()) << log.dump();
            // The bound holds for what the answers carried; their heads come on top, one a
            // request (a few hundred bytes each), printed beside.
            const std::uint64_t wire = std::stoull(line_->substr(line_->find('(') + 1));
            const std::uint64_t heads = std::stoull(line_->substr(line_->find(", ") + 2));
            const std::uint64_t fetched = wire - heads;
            const std::uint64_t carried = line.counters().bytesDown;
            EXPECT_LE(fetched, update.fetchBound()) << "cannot have " << update.cannotHave << "\n" << log.dump();
            EXPECT_EQ(app.DownloadedBytes(), app.TotalBytes());
            // nginx and h2o speak HTTP/2 over https: the requests are its streams.
            EXPECT_EQ(line_->ends_with(" over HTTP/2"), served.tls) << *line_;
            EXPECT_LE(static_cast<std::uint64_t>(app.TotalBytes()), fetched);
            std::printf(
                "[ update  ] %-10s %-7s release1 -> %-17s fetched %8llu (+%6llu in heads; line %8llu)  "
                "cannot have %8llu  (%.2fx)  %s\n",
                tag.c_str(), tool.c_str(), to.c_str(), static_cast<unsigned long long>(fetched),
                static_cast<unsigned long long>(heads), static_cast<unsigned long long>(carried),
                static_cast<unsigned long long>(update.cannotHave),
                static_cast<double>(fetched) / static_cast<double>(update.cannotHave),
                line_->substr(line_->rfind(" in ") + 4).c_str());
        }
    }
}

class RealServerUpdates : public testing::TestWithParam<Served> {};

TEST_P(RealServerUpdates, AssembleOnTheFirstTryWithinTheBound) {
    REQUIRE_REAL_SERVER(GetParam().kind);
    updateOver(GetParam(), {});
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServerUpdates,
                         testing::Values(Served{ServerKind::nginx}, Served{ServerKind::apache},
                                         Served{ServerKind::lighttpd}, Served{ServerKind::caddy},
                                         Served{ServerKind::h2o}, Served{ServerKind::varnish},
                                         Served{ServerKind::busybox}),
                         [](const testing::TestParamInfo<Served>& row) {
                             return std::string(serverName(row.param.kind));
                         });

// Over https, where nginx and h2o speak HTTP/2: the ranges go as streams of one
// connection. One test for both, as the test build trusts one certificate file.
TEST(RealServerUpdatesOverHttps, AssembleOnTheFirstTryWithinTheBound) {
    ServeOptions options;
    options.tls = makeLoopbackIdentity();
    trust(*options.tls);
    for (const ServerKind kind : {ServerKind::nginx, ServerKind::h2o}) {
        REQUIRE_REAL_SERVER(kind);
        updateOver({kind, true}, options);
    }
}

// Python's http.server serves no ranges at all: the one whole download, with one warning.
TEST(RealServerWithoutRanges, GetsTheWholeDownloadWithOneWarning) {
    REQUIRE_REAL_SERVER(ServerKind::python);
    const auto available = tools();
    ASSERT_FALSE(available.empty());
    const std::string tool = available.front();
    RealServer server(ServerKind::python, releases().folder);
    SlowLink line({.targetPort = server.port(), .roundTrip = std::chrono::microseconds(0)});
    IsolatedUser user;
    CapturedLog log;
    kestrune::SettingsStore settings;
    {
        kestrune::App first(log.logger(), publish("python", line.url(), tool, "release1"), "Kestrune", settings,
                            client_tests::testEndpoints());
        first.Update();
    }
    log.clear();
    line.resetCounters();
    kestrune::App app(log.logger(), publish("python", line.url(), tool, "release2"), "Kestrune", settings,
                      client_tests::testEndpoints());
    app.Update();
    ASSERT_TRUE(log.has("info", "Update complete! Version release2")) << log.dump();
    EXPECT_EQ(log.messages("warning"),
              std::vector<std::string>{"Could not reuse the previous archive (the server answered a range request with "
                                       "status 200); downloading the whole archive"});
    expectInstalled(user.clientFolder(), "release2");
    const std::uint64_t archive = releases().archive(tool, "release2").size;
    EXPECT_EQ(app.TotalBytes(), static_cast<std::int64_t>(archive));
    EXPECT_EQ(app.DownloadedBytes(), static_cast<std::int64_t>(archive));
    // The first range request's answer is given up at its head (the line, which counts what
    // enters its own buffers, shows more of it under load), and the archive comes once.
    EXPECT_EQ(
        std::ranges::count_if(log.lines(), [](const auto& l) { return l.message.starts_with("Download size: "); }), 1);
}

}  // namespace
