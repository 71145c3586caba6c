// Signed releases: a launcher built with release keys installs only what a manifest signed
// by one of them names, signed no earlier than the last one it accepted. The release is
// served by nginx as an operator would serve it; the signatures come from Debian's
// minisign and from our own signer.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/release_signature.hpp"
#include "client_harness.hpp"
#include "core/minisign.hpp"
#include "core/sha256.hpp"
#include "support/real_servers.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using client_tests::CapturedLog;
using client_tests::IsolatedUser;
using testing_support::makeZip;
using testing_support::readFile;
using testing_support::RealServer;
using testing_support::runProcess;
using testing_support::ServerKind;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::ZipEntry;

namespace kestrune {
namespace {

constexpr const char* kMinisign = "/usr/bin/minisign";

std::span<const std::byte> bytesOf(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

class SignedRelease : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_REAL_SERVER(ServerKind::nginx);
        ASSERT_EQ(runProcess({kMinisign, "-G", "-W", "-p", (keys / "release.pub").string(), "-s",
                              (keys / "release.key").string()})
                      .exitCode,
                  0);
        // The second slot holds the key that replaces the first one.
        endpoints.releaseKeys = {*minisign::parsePublicKey(readFile(keys / "release.pub")), nextKey.publicKey()};
        app = std::make_unique<App>(log.logger(), server.url(), "Kestrune", settings, endpoints);
        fs::create_directories(user.clientFolder());
        writeFile(user.clientFolder() / "client_version.txt", "1.0");
    }

    // Writes version `version` of the client into the site: its archive and its manifest.
    void publish(const std::string& version) {
        const std::string archive = makeZip({{"Kestrune/Kestrune.exe", "MZ version " + version}});
        writeFile(site.path() / "client.zip", archive);
        writeFile(manifestPath(), fmt::format(R"({{"version":"{}","executable":"Kestrune.exe","download_url":"{}",)"
                                              R"("hash":"{}","size":{}}})",
                                              version, server.url("client.zip"), sha256Hex(archive), archive.size()));
        fs::remove(signaturePath());
    }
    fs::path manifestPath() const { return site.path() / "client.windows.json"; }
    fs::path signaturePath() const { return site.path() / "client.windows.json.minisig"; }
    // Debian's minisign signs the manifest with the first key.
    void signWithMinisign(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {
            kMinisign, "-S", "-s", (keys / "release.key").string(), "-m", manifestPath().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto signed_ = runProcess(argv);
        ASSERT_EQ(signed_.exitCode, 0) << signed_.err;
    }
    void signWith(const minisign::SecretKey& key, std::int64_t when) {
        writeFile(signaturePath(), minisign::sign(bytesOf(readFile(manifestPath())), key,
                                                  minisign::trustedComment(when, "client.windows.json"), "test"));
    }
    bool archiveFetched() const { return server.accessLog().find("GET /client.zip") != std::string::npos; }
    std::string stamp() const { return readFile(user.clientFolder() / "client_version.txt"); }

    IsolatedUser user;
    TempDir keys;
    TempDir site;
    RealServer server{ServerKind::nginx, site.path()};
    const minisign::SecretKey nextKey = minisign::SecretKey::generate();
    AppEndpoints endpoints = client_tests::testEndpoints();
    CapturedLog log;
    SettingsStore settings;
    std::unique_ptr<App> app;
};

TEST_F(SignedRelease, AManifestSignedByEitherKeyInstalls) {
    const std::int64_t now = std::time(nullptr);
    struct Case {
        const char* what;
        std::function<void()> sign;
    };
    const std::vector<Case> cases = {
        {"minisign, prehashed", [&] { signWithMinisign(); }},
        {"minisign, legacy", [&] { signWithMinisign({"-l"}); }},
        {"the second key", [&] { signWith(nextKey, now + 60); }},
        // The same signed time as the last one accepted: the same release fetched again.
        {"the second key again", [&] { signWith(nextKey, now + 60); }},
    };
    int version = 2;
    for (const auto& [what, sign] : cases) {
        SCOPED_TRACE(what);
        log.clear();
        publish(fmt::format("{}.0", version));
        sign();
        app->Update();
        EXPECT_TRUE(log.messages("error").empty()) << log.dump();
        EXPECT_EQ(stamp(), fmt::format("{}.0", version));
        EXPECT_TRUE(log.find("info", "Client info signed by key ")) << log.dump();
        ++version;
    }
    EXPECT_EQ(readFile(user.cacheFolder() / "client-manifest-time.txt"), fmt::format("{}\n", now + 60));
}

TEST_F(SignedRelease, WhatFailsItsCheckIsNeitherDownloadedNorWritten) {
    const minisign::SecretKey stranger = minisign::SecretKey::generate();
    const std::int64_t now = std::time(nullptr);
    struct Case {
        const char* what;
        std::function<void()> prepare;  // after version 2.0 is published unsigned
        std::string error;              // after "Cannot update: failed to fetch client info: "
    };
    const std::vector<Case> cases = {
        {"no signature", [] {}, "signature client.windows.json.minisig: status 404"},
        {"another key's", [&] { signWith(stranger, now); },
         fmt::format("signature client.windows.json.minisig: signed by key {}, not by a key this launcher trusts "
                     "({}, {})",
                     minisign::keyIdText(stranger.id()), minisign::keyIdText(endpoints.releaseKeys[0].id),
                     minisign::keyIdText(nextKey.id()))},
        {"a byte altered after signing",
         [&] {
             signWithMinisign();
             std::string manifest = readFile(manifestPath());
             manifest.replace(manifest.find("2.0"), 3, "2.1");
             writeFile(manifestPath(), manifest);
         },
         "signature client.windows.json.minisig: the signature does not match the file"},
        {"the trusted comment altered",
         [&] {
             signWithMinisign();
             std::string signature = readFile(signaturePath());
             const auto at = signature.find("timestamp:") + 10;
             signature[at] = signature[at] == '9' ? '8' : '9';
             writeFile(signaturePath(), signature);
         },
         "signature client.windows.json.minisig: the trusted comment does not match its signature"},
        {"no signed time",
         [&] {
             signWithMinisign({"-t", "release 2.0"});
         },
         "signature client.windows.json.minisig: its trusted comment \"release 2.0\" gives no signed time "
         "(\"timestamp:<seconds>\")"},
        {"an older release served again", [&] { signWith(nextKey, now - 3600); },
         fmt::format("the manifest was signed at {}, before the last one accepted ({}): an older release is being "
                     "served",
                     now - 3600, now)},
    };
    // A release signed now is accepted first: the time every later one is held to.
    publish("1.5");
    signWith(nextKey, now);
    ASSERT_TRUE(app->fetchClientInfo().ok()) << log.dump();
    const ClientInfo accepted = app->clientInfo();

    for (const auto& [what, prepare, error] : cases) {
        SCOPED_TRACE(what);
        log.clear();
        publish("2.0");
        prepare();
        app->Update();
        EXPECT_EQ(log.messages("error"),
                  std::vector<std::string>{"Cannot update: failed to fetch client info: " + error})
            << log.dump();
        EXPECT_FALSE(archiveFetched()) << server.accessLog();
        EXPECT_EQ(stamp(), "1.0");
        EXPECT_FALSE(fs::exists(user.clientFolder() / "update.zip"));
        EXPECT_EQ(app->clientInfo(), accepted) << "the record keeps the last signed manifest";
        EXPECT_FALSE(log.find("info", "Raw client info JSON")) << "the body is not even logged";
        EXPECT_EQ(readFile(user.cacheFolder() / "client-manifest-time.txt"), fmt::format("{}\n", now));
    }
}

TEST_F(SignedRelease, ALauncherWithoutKeysTrustsItsServerAsBefore) {
    App unsignedApp(log.logger(), server.url(), "Kestrune", settings, client_tests::testEndpoints());
    publish("2.0");
    writeFile(signaturePath(), "not a signature at all");
    unsignedApp.Update();
    EXPECT_TRUE(log.messages("error").empty()) << log.dump();
    EXPECT_EQ(stamp(), "2.0");
    EXPECT_EQ(server.accessLog().find(".minisig"), std::string::npos) << "the signature is not even asked for";
    EXPECT_FALSE(fs::exists(user.cacheFolder() / "client-manifest-time.txt"));
}

}  // namespace
}  // namespace kestrune
