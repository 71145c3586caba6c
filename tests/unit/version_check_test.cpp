// NeedsUpdate and Version against a loopback distribution server.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "client_harness.hpp"

namespace fs = std::filesystem;
using client_tests::CapturedLog;
using client_tests::IsolatedUser;

namespace {

// What the client folder holds before the check.
enum class Stamp { missing, unreadable, fifo, device, present };

struct NeedsUpdateCase {
    const char* name;
    std::optional<std::string> manifest;  // nothing: the server is down
    Stamp stamp;
    std::string stampContent;
    bool executable;
    bool expected;
    std::optional<std::string> infoLine;  // the line that tells the outcome
    std::optional<std::string> errorLinePrefix;
};

std::string manifestWithVersion(const std::string& version) {
    return R"({"version":")" + version + R"(","download_url":"https://cdn.example/c.zip"})";
}

}  // namespace

TEST(NeedsUpdate, ComparesTheTrimmedStampWithThePublishedVersion) {
    const std::vector<NeedsUpdateCase> rows = {
        {"stamp equal", manifestWithVersion("1.0"), Stamp::present, "1.0", true, false,
         "Local version: 1.0, Remote version: 1.0", std::nullopt},
        {"stamp with CRLF", manifestWithVersion("1.0"), Stamp::present, "1.0\r\n", true, false,
         "Local version: 1.0, Remote version: 1.0", std::nullopt},
        {"stamp padded with Unicode white space", manifestWithVersion("1.0"), Stamp::present,
         "\xC2\xA0\t 1.0\xE2\x80\x83\xE3\x80\x80\n", true, false, "Local version: 1.0, Remote version: 1.0",
         std::nullopt},
        {"published version with a leading space", manifestWithVersion(" 1.0"), Stamp::present, " 1.0", true, true,
         "Local version: 1.0, Remote version:  1.0", std::nullopt},
        {"letter case differs", manifestWithVersion("v1.0"), Stamp::present, "V1.0", true, true,
         "Local version: V1.0, Remote version: v1.0", std::nullopt},
        {"an older published version still differs", manifestWithVersion("0.9"), Stamp::present, "1.0", true, true,
         "Local version: 1.0, Remote version: 0.9", std::nullopt},
        {"matching stamp, executable deleted", manifestWithVersion("1.0"), Stamp::present, "1.0", false, false,
         "Local version: 1.0, Remote version: 1.0", std::nullopt},
        {"no version anywhere and an empty stamp", R"({"download_url":"https://cdn.example/c.zip"})", Stamp::present,
         "", true, false, "Local version: , Remote version: ", std::nullopt},
        {"no stamp", manifestWithVersion("1.0"), Stamp::missing, "", true, true, "No local version file - needs update",
         std::nullopt},
        {"unreadable stamp", manifestWithVersion("1.0"), Stamp::unreadable, "", true, true, std::nullopt, std::nullopt},
        // Read as no stamp, at once: a FIFO held the check for ever, /dev/zero filled memory.
        {"a FIFO in the stamp's place", manifestWithVersion("1.0"), Stamp::fifo, "", true, true, std::nullopt,
         std::nullopt},
        {"a link to /dev/zero in the stamp's place", manifestWithVersion("1.0"), Stamp::device, "", true, true,
         std::nullopt, std::nullopt},
        {"server down, client installed", std::nullopt, Stamp::present, "1.0", true, false, std::nullopt,
         "Error checking update: failed to fetch client info: Get \""},
        {"server down, no client", std::nullopt, Stamp::present, "1.0", false, true, std::nullopt,
         "Error checking update: failed to fetch client info: Get \""},
        {"manifest without address", R"({"version":"1.0"})", Stamp::present, "1.0", true, false, std::nullopt,
         "Error checking update: no download_url in client info"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("row: ") + row.name);
        IsolatedUser user;
        const fs::path folder = user.clientFolder();
        fs::create_directories(folder);
        if (row.stamp == Stamp::present) testing_support::writeFile(folder / "client_version.txt", row.stampContent);
        // A folder in the stamp's place exists but cannot be read as a file.
        if (row.stamp == Stamp::unreadable) fs::create_directories(folder / "client_version.txt");
        if (row.stamp == Stamp::fifo) {
            ASSERT_EQ(::mkfifo((folder / "client_version.txt").c_str(), 0644), 0);
        }
        if (row.stamp == Stamp::device) fs::create_symlink("/dev/zero", folder / "client_version.txt");
        if (row.executable) testing_support::writeFile(folder / "Kestrune.exe", "MZ");

        testing_support::LoopbackServer server;
        server.routes().Get("/client.windows.json", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(row.manifest.value_or(""), "application/json");
        });
        std::string baseURL = "http://127.0.0.1:" + std::to_string(client_tests::closedPort()) + "/";
        if (row.manifest) {
            server.start();
            baseURL = server.url("/");
        }
        CapturedLog log;
        kestrune::SettingsStore settings;
        kestrune::App app(log.logger(), baseURL, "Kestrune", settings, client_tests::testEndpoints());

        EXPECT_EQ(app.NeedsUpdate(), row.expected) << log.dump();
        const auto outcomeLines = [&] {
            std::vector<std::string> found;
            for (const auto& message : log.messages("info")) {
                if (message.starts_with("Local version: ") || message.starts_with("No local version file")) {
                    found.push_back(message);
                }
            }
            return found;
        }();
        if (row.infoLine) {
            EXPECT_EQ(outcomeLines, std::vector<std::string>{*row.infoLine}) << log.dump();
        } else {
            EXPECT_TRUE(outcomeLines.empty()) << log.dump();
        }
        const auto errors = log.messages("error");
        if (row.errorLinePrefix) {
            ASSERT_EQ(errors.size(), 1u) << log.dump();
            EXPECT_TRUE(errors[0].starts_with(*row.errorLinePrefix)) << errors[0];
        } else {
            EXPECT_TRUE(errors.empty()) << log.dump();
        }
        // The check changes no file.
        if (row.stamp == Stamp::present) {
            EXPECT_EQ(testing_support::readFile(folder / "client_version.txt"), row.stampContent);
        }
        EXPECT_EQ(fs::exists(folder / "Kestrune.exe"), row.executable);
    }
}

TEST(Version, AnswersThePublishedLabelOrAQuestionMark) {
    IsolatedUser user;
    std::string manifest = R"({"version":" 2.0-beta ","download_url":"https://cdn.example/c.zip"})";
    testing_support::LoopbackServer server;
    server.routes().Get("/client.windows.json", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(manifest, "application/json");
    });
    server.start();
    CapturedLog log;
    kestrune::SettingsStore settings;
    kestrune::App app(log.logger(), server.url("/"), "Kestrune", settings, client_tests::testEndpoints());

    EXPECT_EQ(app.Version(), " 2.0-beta ");
    // A later manifest without a version keeps the held one.
    manifest = R"({"download_url":"https://cdn.example/c.zip"})";
    EXPECT_EQ(app.Version(), " 2.0-beta ");
    EXPECT_TRUE(log.messages("error").empty()) << log.dump();

    // Without an address from this manifest or an earlier one the fetch fails.
    kestrune::App fresh(log.logger(), server.url("/"), "Kestrune", settings, client_tests::testEndpoints());
    manifest = R"({"version":"3.0"})";
    EXPECT_EQ(fresh.Version(), "?");
    EXPECT_EQ(log.messages("error"),
              std::vector<std::string>{"Error fetching version: no download_url in client info"});

    kestrune::App another(log.logger(), server.url("/"), "Kestrune", settings, client_tests::testEndpoints());
    manifest = R"({"download_url":"https://cdn.example/c.zip"})";
    EXPECT_EQ(another.Version(), "") << "no manifest of the run named a version";

    server.stop();
    log.clear();
    EXPECT_EQ(app.Version(), "?");
    const auto errors = log.messages("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Error fetching version: failed to fetch client info: Get \"")) << errors[0];
}
