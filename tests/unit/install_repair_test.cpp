// The next update repairs what became of the installed client's files and leaves alone
// those that still hold what the archive holds. The releases are zipped by the tools
// publishers use (tests/support/make_releases.py) and served by nginx on loopback, which
// answers ranges with an ETag, so that an update draws on the kept archive as it would
// from a real server.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client_harness.hpp"
#include "support/real_servers.hpp"
#include "support/releases.hpp"

namespace fs = std::filesystem;
using client_tests::CapturedLog;
using client_tests::IsolatedUser;
using testing_support::readFile;
using testing_support::Stamp;
using testing_support::stampOf;
using testing_support::writeFile;

namespace {

// Every regular file under `folder` (links not followed), by relative path.
std::map<std::string, std::string> regularFiles(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (fs::is_regular_file(fs::symlink_status(item.path()))) {
            files[fs::relative(item.path(), folder).string()] = readFile(item.path());
        }
    }
    return files;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

TEST(Repair, TheNextUpdateRepairsTheClientAndLeavesEqualFilesAlone) {
    REQUIRE_REAL_SERVER(testing_support::ServerKind::nginx);
    std::vector<std::string> tools;
    for (const char* tool : {"zip", "7z", "bsdtar", "python"}) {
        if (testing_support::archiverUnavailable(tool).empty()) {
            tools.push_back(tool);
        } else if (testing_support::runningInCi()) {
            ADD_FAILURE() << testing_support::archiverUnavailable(tool);
        }
    }
    const testing_support::TempDir work;
    const auto releases = testing_support::makeReleases(work / "releases", {.files = 40, .bytes = 1'000'000});
    const testing_support::RealServer nginx(testing_support::ServerKind::nginx, releases.folder);
    const fs::path release1 = releases.folder / "release1" / releases.top;
    const fs::path release2 = releases.folder / "release2" / releases.top;

    // What the next update finds of release 1's files: the first ones release 2 leaves as
    // they are get a fault each; the rest must stay untouched.
    std::vector<std::string> untouched;
    for (const auto& [name, content] : regularFiles(release1)) {
        if (!contains(releases.changed, name) && !contains(releases.removed, name)) untouched.push_back(name);
    }
    ASSERT_GE(untouched.size(), 10u);
    const std::string damaged = untouched[0], truncated = untouched[1], folder = untouched[2], link = untouched[3],
                      missing = untouched[4];
    untouched.erase(untouched.begin(), untouched.begin() + 5);
    std::map<std::string, std::string> expected = regularFiles(release2);
    for (const auto& name : releases.removed) expected[name] = readFile(release1 / name);  // the archive lacks it
    expected["client_version.txt"] = "2";

    for (const auto& tool : tools) {
        for (const bool keepArchive : {true, false}) {
            SCOPED_TRACE(tool + (keepArchive ? ", with the kept archive" : ", without a kept archive"));
            IsolatedUser user;
            const fs::path client = user.clientFolder();
            CapturedLog log;
            kestrune::SettingsStore settings;
            settings.set("keep_archive", keepArchive);
            kestrune::App app(log.logger(), nginx.url(tool + "/"), "Kestrune", settings, client_tests::testEndpoints());
            const auto publish = [&](const std::string& release, const std::string& version) {
                const auto& archive = releases.archive(tool, release);
                writeFile(
                    releases.folder / tool / "client.windows.json",
                    fmt::format(R"({{"version":"{}","executable":"Kestrune.exe","download_url":"{}","hash":"{}"}})",
                                version, nginx.url(releases.urlPath(tool, release)), archive.sha256));
            };
            publish("release1", "1");
            app.Update();
            ASSERT_EQ(app.DownloadedFiles(), 1) << log.dump();

            // Written an hour ago, as an installed client's files were; then the faults.
            for (const auto& item : fs::recursive_directory_iterator(client)) {
                if (item.is_regular_file()) {
                    fs::last_write_time(item.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
                }
            }
            std::string bytes = readFile(client / damaged);
            ASSERT_FALSE(bytes.empty());
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
            writeFile(client / damaged, bytes);
            fs::resize_file(client / truncated, fs::file_size(client / truncated) / 2);
            fs::remove(client / folder);
            writeFile(client / folder / "inside.txt", "x");
            fs::remove(client / link);
            writeFile(user.root() / "outside", readFile(release1 / link));
            fs::create_symlink(user.root() / "outside", client / link);
            fs::remove(client / missing);
            std::map<std::string, Stamp> before;
            for (const auto& name : untouched) before[name] = stampOf(client / name);
            log.clear();

            publish("release2", "2");
            app.Update();

            ASSERT_EQ(app.DownloadedFiles(), 1) << log.dump();
            EXPECT_TRUE(log.messages("warning").empty()) << log.dump();
            EXPECT_EQ(log.find("info", "Reusing").has_value(), keepArchive) << log.dump();
            auto files = regularFiles(client);
            files.erase(".update.lock");  // the launcher's own
            EXPECT_TRUE(files == expected) << "the client is not release 2 as a full extraction leaves it";
            EXPECT_FALSE(fs::is_symlink(client / link));
            EXPECT_EQ(readFile(user.root() / "outside"), readFile(release1 / link)) << "never written through";
            for (const auto& name : untouched) EXPECT_EQ(stampOf(client / name), before[name]) << name;
        }
    }
}
