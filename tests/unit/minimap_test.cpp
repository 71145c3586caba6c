// Minimap packs: download through the shared temporary archive into the client's
// "minimap" folder.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "client_harness.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client_tests::CapturedLog;
using client_tests::IsolatedUser;
using client_tests::LogLine;
using testing_support::makeZip;
using testing_support::readFile;
using testing_support::writeFile;

// Gives each test its own user folders, loopback server and app. The order of the members matters,
// since they are destroyed in reverse: app goes first, while the log and the settings it was built
// with still exist, and server goes before packHandler and pack, which its route reads through
// this.
class Minimap : public testing::Test {
protected:
    void SetUp() override {
        // The route looks at packHandler when a request arrives, so a test can set it after SetUp.
        // It must do so before starting the download, because the route runs on a server thread
        // and nothing guards the member.
        server.routes().Get("/pack.zip", [this](const httplib::Request&, httplib::Response& response) {
            if (packHandler) {
                packHandler(response);
                return;
            }
            response.set_content(pack, "application/zip");
        });
        server.routes().Get("/missing.zip", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("not here", "text/plain");
        });
        server.start();
        auto endpoints = client_tests::testEndpoints();
        // Each slot first points at the 404 route, then slot 2 gets the real pack. DownloadMaps(2)
        // is therefore the call that can succeed, and DownloadMaps(0) the one that meets a 404.
        for (auto& url : endpoints.minimapURLs) url = server.url("/missing.zip");
        endpoints.minimapURLs[2] = server.url("/pack.zip");
        // Built last because the endpoints hold addresses of the server started above.
        app = std::make_unique<kestrune::App>(log.logger(), server.url("/"), "Kestrune", settings, endpoints);
    }

    fs::path minimap() const { return user.clientFolder() / "minimap"; }
    // The name must match the one the app uses: the tests read the leftover archive here and plant
    // their obstacles at the same path.
    fs::path temporaryArchive() const { return user.tempFolder() / "tallowen_download.zip"; }

    IsolatedUser user;
    // The entries share one top folder, which unpacking drops, so
    // minimap-with-grid/minimapmarkers.bin ends up as minimap/minimapmarkers.bin. The archive is
    // built once per test, which lets the tests compare downloaded bytes and sizes with it.
    const std::string pack = makeZip({{"minimap-with-grid/", ""},
                                      {"minimap-with-grid/Minimap_Color_31744_30976_7.png", std::string(5000, 'c')},
                                      {"minimap-with-grid/Minimap_WaypointCost_31744_30976_7.png", "w"},
                                      {"minimap-with-grid/minimapmarkers.bin", std::string(300, 'm')}});
    // While this is empty, the route serves pack.
    std::function<void(httplib::Response&)> packHandler;
    testing_support::LoopbackServer server;
    CapturedLog log;
    kestrune::SettingsStore settings;
    std::unique_ptr<kestrune::App> app;
};

TEST_F(Minimap, UnpacksThePackIntoTheMinimapFolder) {
    // One file has the name of a pack entry and the other has not. Together they show that
    // unpacking merges into the folder: the first is replaced, the second is left alone.
    writeFile(minimap() / "minimapmarkers.bin", "old markers");
    writeFile(minimap() / "mine.txt", "kept");

    app->DownloadMaps(2);

    // The comparison covers the whole log, so a successful download may write this one line and
    // nothing else.
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{"info", "Downloading " + server.url("/pack.zip")}})) << log.dump();
    EXPECT_EQ(readFile(minimap() / "Minimap_Color_31744_30976_7.png"), std::string(5000, 'c'));
    EXPECT_EQ(readFile(minimap() / "Minimap_WaypointCost_31744_30976_7.png"), "w");
    EXPECT_EQ(readFile(minimap() / "minimapmarkers.bin"), std::string(300, 'm'));
    EXPECT_EQ(readFile(minimap() / "mine.txt"), "kept");
    EXPECT_FALSE(fs::exists(minimap() / "minimap-with-grid"));
    // Both counters are about the archive as transferred, not about the 5301 bytes (5000 + 1 +
    // 300) of the files inside it.
    EXPECT_EQ(app->TotalBytes(), static_cast<std::int64_t>(pack.size()));
    EXPECT_EQ(app->DownloadedBytes(), static_cast<std::int64_t>(pack.size()));
    EXPECT_EQ(app->DownloadedFiles(), 0) << "the install flag is not touched";
    // The temporary archive stays behind until the next download.
    EXPECT_EQ(readFile(temporaryArchive()), pack);
    // The mask leaves just the owner's read and write bits, so the umask of the machine running
    // the test has no say for group and others.
    EXPECT_EQ(testing_support::fileMode(temporaryArchive()) & 0600u, 0600u);

    // The next download reuses (truncates) our own leftover.
    log.clear();
    app->DownloadMaps(2);
    EXPECT_TRUE(log.messages("error").empty()) << log.dump();
    // Equal content shows that the second run started from an empty file; appending would have
    // left two archives in a row.
    EXPECT_EQ(readFile(temporaryArchive()), pack);
}

TEST_F(Minimap, IndexesWithoutAPackFailWithAnEmptyAddress) {
    // A good download first, so that the counters and the archive are not empty. Without it, the
    // zeros and the empty file expected below would prove nothing about the failing calls.
    app->DownloadMaps(2);
    ASSERT_EQ(app->TotalBytes(), static_cast<std::int64_t>(pack.size()));
    // Past the last pack, below zero, and a number that does not fit into 32 bits, which would
    // turn into a different index if it were narrowed on the way.
    for (const std::int64_t index : std::vector<std::int64_t>{5, -1, 1'000'000'000'000}) {
        SCOPED_TRACE("index " + std::to_string(index));
        // Removed for each index, so that finding the folder afterwards shows that the failing
        // call created it.
        fs::remove_all(minimap());
        log.clear();
        app->DownloadMaps(index);
        const auto lines = log.lines();
        // An ASSERT, because the next lines index into the list.
        ASSERT_EQ(lines.size(), 2u) << log.dump();
        EXPECT_EQ(lines[0], (LogLine{"info", "Downloading "}));
        EXPECT_EQ(lines[1].level, "error");
        // The address is empty, which is why a space stands right before the colon. An index
        // without a pack is not turned away early; it goes through the usual steps and fails at
        // the request. What follows the prefix is left open.
        EXPECT_TRUE(lines[1].message.starts_with("Error downloading : Get \"\": ")) << lines[1].message;
        EXPECT_EQ(app->TotalBytes(), 0) << "the counters are reset when the download starts";
        EXPECT_EQ(app->DownloadedBytes(), 0);
        EXPECT_TRUE(fs::is_directory(minimap()));
        EXPECT_TRUE(fs::is_empty(minimap()));
        // Together with the full archive left by the first download, this fixes the order: the
        // file is opened and emptied, then the request is made.
        EXPECT_EQ(readFile(temporaryArchive()), "") << "truncated before the request";
    }
}

// The folder is created although nothing arrives. The 404 answer has a body of 8 bytes, and it
// must not be counted in TotalBytes.
TEST_F(Minimap, AMissingPackReportsItsStatus) {
    app->DownloadMaps(0);
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{"info", "Downloading " + server.url("/missing.zip")},
                                                 {"error", "Error downloading " + server.url("/missing.zip") +
                                                               ": failed to download: status 404"}}))
        << log.dump();
    EXPECT_TRUE(fs::is_directory(minimap()));
    EXPECT_TRUE(fs::is_empty(minimap()));
    EXPECT_EQ(app->TotalBytes(), 0);
}

// Entries are written one by one in archive order, and the first bad one ends the run without
// undoing the earlier ones. So a.png is there, escape.png is refused, and b.png is not reached.
TEST_F(Minimap, ABrokenPackKeepsWhatWasUnpacked) {
    packHandler = [](httplib::Response& response) {
        response.set_content(makeZip({{"p/a.png", "a"}, {"p/../../escape.png", "x"}, {"p/b.png", "b"}}),
                             "application/zip");
    };
    app->DownloadMaps(2);
    EXPECT_TRUE(log.has("error", "Error downloading " + server.url("/pack.zip") +
                                     ": entry \"p/../../escape.png\" would land outside the destination"))
        << log.dump();
    EXPECT_EQ(readFile(minimap() / "a.png"), "a");
    EXPECT_FALSE(fs::exists(minimap() / "b.png"));
    // This is the path that minimap/p/../../escape.png resolves to.
    EXPECT_FALSE(fs::exists(user.clientFolder() / "escape.png"));
}

// Each row puts something at the archive's path before the download starts. The app must give up
// when opening it, before it writes to the entry, sends the request or counts a byte.
TEST_F(Minimap, NeverWritesThroughSomethingPlantedInTheTemporaryFolder) {
    const fs::path victim = user.root() / "victim.txt";
    // Does not exist at any point. If opening followed the dangling link, the file would be
    // created here.
    const fs::path target = user.root() / "created-through-link";
    const std::string temp = temporaryArchive().string();
    struct Case {
        const char* name;
        // A row that cannot be set up is skipped, not failed.
        std::function<bool()> plant;  // false: cannot be arranged here
        std::string error;
    };
    const std::vector<Case> rows = {
        {"symbolic link to a file of ours",
         [&] {
             fs::create_symlink(victim, temporaryArchive());
             return true;
         },
         "open " + temp + ": too many levels of symbolic links"},
        {"dangling symbolic link",
         [&] {
             fs::create_symlink(target, temporaryArchive());
             return true;
         },
         "open " + temp + ": too many levels of symbolic links"},
        {"hard link to a file of ours",
         [&] {
             // A hard link is an ordinary file with our own owner, so neither its type nor its
             // owner gives it away. What differs is the link count, 2 instead of 1.
             fs::create_hard_link(victim, temporaryArchive());
             return true;
         },
         "open " + temp + ": file exists and is not ours"},
        {"a file another user owns",
         [&] {
             writeFile(temporaryArchive(), "someone else's");
             // Giving a file to another user needs privileges, so without them chown fails and the
             // row is skipped.
             return ::chown(temp.c_str(), 65534, 65534) == 0;
         },
         "open " + temp + ": file exists and is not ours"},
        {"a named pipe", [&] { return ::mkfifo(temp.c_str(), 0666) == 0; },
         "open " + temp + ": file exists and is not ours"},
        {"a folder", [&] { return fs::create_directory(temporaryArchive()); }, "open " + temp + ": is a directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("row: ") + row.name);
        // Clears what the row before planted. For a symbolic link, remove_all deletes the link and
        // not the file behind it, and a hard link must be gone before victim is written again, as
        // the two share their content.
        fs::remove_all(temporaryArchive());
        fs::remove_all(minimap());
        writeFile(victim, "precious");
        if (!row.plant()) {
            // A message and continue instead of GTEST_SKIP, which would leave the whole test and
            // drop the rows that follow.
            std::cout << "[ SKIPPED  ] row \"" << row.name << "\": needs root to arrange\n";
            continue;
        }
        struct stat before {};
        // lstat describes the entry itself. stat would follow the links, and would fail on the
        // dangling one.
        ASSERT_EQ(::lstat(temp.c_str(), &before), 0);
        log.clear();

        app->DownloadMaps(2);

        EXPECT_TRUE(log.has("error", "Error downloading " + server.url("/pack.zip") + ": " + row.error)) << log.dump();
        EXPECT_EQ(readFile(victim), "precious");
        EXPECT_FALSE(fs::exists(target));
        struct stat after {};
        ASSERT_EQ(::lstat(temp.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the planted entry is still what it was";
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // is_empty throws if the path does not exist, so this also shows that the folder is made
        // before the archive is opened.
        EXPECT_TRUE(fs::is_empty(minimap()));
        EXPECT_EQ(app->DownloadedBytes(), 0) << "nothing was downloaded";
    }
}

// Holds one download halfway, tries two more against it, then lets it finish. The refused ones
// must not disturb the file, the counters or the result of the running one.
TEST_F(Minimap, ASecondDownloadDoesNotShareTheTemporaryArchive) {
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are guarded by mutex: the server thread sets paused, the test sets release.
    bool paused = false;
    bool release = false;
    // The first half, then a pause until the test lets the rest go.
    packHandler = [&](httplib::Response& response) {
        // The library calls the provider again and again until the announced size is sent, with
        // offset telling how far it got. For a pack of 701 bytes the call at offset 0 writes 350,
        // and the call at 350 waits and then writes the other 351.
        response.set_content_provider(pack.size(), "application/zip",
                                      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset == 0) return sink.write(pack.data(), pack.size() / 2);
                                          std::unique_lock lock(mutex);
                                          paused = true;
                                          changed.notify_all();
                                          // Waiting gives up the mutex, so the test can set
                                          // release. After 20 seconds the provider returns false
                                          // and ends the response, which keeps a failed test from
                                          // hanging.
                                          if (!changed.wait_for(lock, 20s, [&] { return release; })) return false;
                                          return sink.write(pack.data() + offset, pack.size() - offset);
                                      });
    };
    // A jthread joins when destroyed. It is declared after the mutex and the flags, so even if an
    // ASSERT leaves the test early, the download ends before the things it uses go away.
    std::jthread first([&] { app->DownloadMaps(2); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return paused; })) << log.dump();
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto half = static_cast<std::int64_t>(pack.size() / 2);
    // The pause tells that the server has sent the first half, not that the client has counted it.
    // The checks below need the exact value, so wait for the counter.
    while (app->DownloadedBytes() < half && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }

    // downloadZip hands its failure back as a Status, while DownloadMaps below writes it to the
    // log, so the refusal is checked both ways.
    const kestrune::Status second = app->downloadZip(server.url("/pack.zip"), "minimap");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "another download is already using the temporary archive");
    // This address would answer 404. Getting the other message means that the refusal comes before
    // the request.
    app->DownloadMaps(0);
    EXPECT_TRUE(log.has("error", "Error downloading " + server.url("/missing.zip") +
                                     ": another download is already using the temporary archive"))
        << log.dump();
    // A download normally resets the counters when it starts, so a refused one must be turned away
    // before that step.
    EXPECT_EQ(app->DownloadedBytes(), half) << "the running download's counters are untouched";
    EXPECT_EQ(app->TotalBytes(), static_cast<std::int64_t>(pack.size()));
    {
        const std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    // Joined by hand, because the checks below read what the first download leaves behind.
    first.join();
    // The one error is from DownloadMaps(0): the refusal of downloadZip was returned and not
    // logged, and the first download succeeded.
    EXPECT_EQ(log.messages("error").size(), 1u) << log.dump();
    EXPECT_EQ(readFile(minimap() / "minimapmarkers.bin"), std::string(300, 'm'));
    EXPECT_EQ(app->DownloadedBytes(), static_cast<std::int64_t>(pack.size()));
}

TEST_F(Minimap, AnUnknownClientFolderIsNotTheWorkingFolder) {
    // The app was built in SetUp, before these two variables were taken away, so the client folder
    // has to be looked up at download time for the error to appear.
    client_tests::ScopedEnvironment noConfig("XDG_CONFIG_HOME", std::nullopt);
    client_tests::ScopedEnvironment noHome("HOME", std::nullopt);
    testing_support::TempDir elsewhere;
    // Moves to an empty folder, where files written to a relative path would be noticed. It is
    // declared after elsewhere, so its destructor runs while that folder still exists.
    client_tests::ScopedWorkingFolder working(elsewhere.path());

    app->DownloadMaps(2);

    EXPECT_TRUE(log.has("error", "Error downloading " + server.url("/pack.zip") + ": the client folder is unknown"))
        << log.dump();
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}
