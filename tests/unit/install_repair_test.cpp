// The next update repairs what became of the installed client's files and leaves alone
// those that still hold what the archive holds. The archives are Info-ZIP's, served by a
// loopback server that answers ranges with an ETag, so that an update draws on the kept
// archive as it would from a real server.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "client_harness.hpp"
#include "core/sha256.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;
using client_tests::CapturedLog;
using client_tests::IsolatedUser;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// The archive Info-ZIP's zip makes of `files` (paths under "Kestrune/" with their
// content; a path ending in "*" is a program).
std::string infoZip(const std::map<std::string, std::string>& files) {
    testing_support::TempDir work;
    for (const auto& [path, content] : files) {
        const bool program = path.ends_with('*');
        const fs::path file = work / ("Kestrune/" + path.substr(0, path.size() - (program ? 1 : 0)));
        writeFile(file, content);
        fs::permissions(file, program ? fs::perms(0755) : fs::perms(0644));
    }
    testing_support::ProcessOptions options;
    options.workingDirectory = work.str();
    const std::string zip = kestrune::platform::findProgram("zip");
    EXPECT_FALSE(zip.empty()) << "Info-ZIP's zip is not installed (scripts/setup installs it)";
    const auto zipped = testing_support::runProcess({zip, "-q", "-r", "-X", "client.zip", "Kestrune"}, options);
    EXPECT_EQ(zipped.exitCode, 0) << zipped.err;
    return readFile(work / "client.zip");
}

struct Stamp {
    ino_t inode = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec,
            info.st_ctim.tv_sec * 1'000'000'000 + info.st_ctim.tv_nsec};
}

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

}  // namespace

class Repair : public testing::Test {
protected:
    void SetUp() override {
        server.routes().Get("/client.windows.json", [this](const httplib::Request&, httplib::Response& response) {
            const std::lock_guard lock(mutex);
            response.set_content(manifest, "application/json");
        });
        server.routes().Get("/client.zip", [this](const httplib::Request&, httplib::Response& response) {
            const std::lock_guard lock(mutex);
            // Ranges are held to the archive they were asked of.
            response.set_header("ETag", "\"" + kestrune::sha256Hex(archive).substr(0, 16) + "\"");
            response.set_content(archive, "application/zip");
        });
        server.start();
        app = std::make_unique<kestrune::App>(log.logger(), server.url("/"), "Kestrune", settings,
                                              client_tests::testEndpoints());
    }

    void publish(const std::string& bytes, const std::string& version) {
        const std::lock_guard lock(mutex);
        archive = bytes;
        manifest = fmt::format(R"({{"version":"{}","executable":"Kestrune.exe","download_url":"{}","hash":"{}"}})",
                               version, server.url("/client.zip"), kestrune::sha256Hex(bytes));
    }

    IsolatedUser user;
    const fs::path folder = user.clientFolder();
    const fs::path cache = user.cacheFolder();
    testing_support::LoopbackServer server;
    std::mutex mutex;
    std::string manifest;
    std::string archive;
    CapturedLog log;
    kestrune::SettingsStore settings;
    std::unique_ptr<kestrune::App> app;
};

TEST_F(Repair, TheNextUpdateRepairsTheClientAndLeavesEqualFilesAlone) {
    const std::string blob = randomBytes(300'000, 1);
    std::map<std::string, std::string> version1 = {
        {"Kestrune.exe*", "#!/bin/sh\nexit 0\n"},
        {"bin/a.dll", randomBytes(50'000, 2)},
        {"data/blob.pak", blob},
        {"data/damaged.dat", randomBytes(40'000, 3)},
        {"data/truncated.dat", std::string(30'000, 't')},
        {"data/folder.dat", "a file that became a folder"},
        {"data/link.dat", "a file that became a link"},
        {"data/missing.dat", "a file that went missing"},
        {"data/changed.dat", "version 1"},
    };
    std::map<std::string, std::string> version2 = version1;
    version2["data/changed.dat"] = "version 2, longer";
    const std::string archive1 = infoZip(version1);
    const std::string archive2 = infoZip(version2);
    const std::vector<std::string> untouched = {"Kestrune.exe", "bin/a.dll", "data/blob.pak"};

    for (const bool keepArchive : {true, false}) {
        SCOPED_TRACE(keepArchive ? "with the kept archive" : "without a kept archive");
        fs::remove_all(folder);
        fs::remove_all(cache);
        fs::remove_all(user.root() / "outside.dat");
        settings.set("keep_archive", keepArchive);
        publish(archive1, "1.0");
        app->Update();
        ASSERT_EQ(app->DownloadedFiles(), 1) << log.dump();
        ASSERT_EQ(fs::exists(cache / "client-archive.zip"), keepArchive);

        // Written an hour ago, as an installed client's files were; then damaged.
        for (const auto& item : fs::recursive_directory_iterator(folder)) {
            if (item.is_regular_file()) {
                fs::last_write_time(item.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
            }
        }
        std::string damaged = version1["data/damaged.dat"];
        damaged[20'000] = static_cast<char>(damaged[20'000] ^ 0x01);
        writeFile(folder / "data/damaged.dat", damaged);
        fs::resize_file(folder / "data/truncated.dat", 10'000);
        fs::remove(folder / "data/folder.dat");
        writeFile(folder / "data/folder.dat/inside.txt", "x");
        fs::remove(folder / "data/link.dat");
        writeFile(user.root() / "outside.dat", version1["data/link.dat"]);
        fs::create_symlink(user.root() / "outside.dat", folder / "data/link.dat");
        fs::remove(folder / "data/missing.dat");
        std::map<std::string, Stamp> before;
        for (const auto& name : untouched) before[name] = stampOf(folder / name);
        log.clear();

        publish(archive2, "2.0");
        app->Update();

        ASSERT_EQ(app->DownloadedFiles(), 1) << log.dump();
        EXPECT_TRUE(log.messages("warning").empty()) << log.dump();
        EXPECT_EQ(log.find("info", "Reusing").has_value(), keepArchive) << log.dump();
        std::map<std::string, std::string> expected = {{"client_version.txt", "2.0"}};
        for (const auto& [path, content] : version2) expected[path.substr(0, path.find('*'))] = content;
        EXPECT_EQ(regularFiles(folder), expected);
        EXPECT_FALSE(fs::is_symlink(folder / "data/link.dat"));
        EXPECT_EQ(readFile(user.root() / "outside.dat"), version1["data/link.dat"]) << "never written through";
        EXPECT_EQ(fs::status(folder / "Kestrune.exe").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        for (const auto& name : untouched) EXPECT_EQ(stampOf(folder / name), before[name]) << name;
    }
}
