// The client install (Update) against a loopback distribution server, with real archives.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "client_harness.hpp"
#include "core/sha256.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client_tests::CapturedLog;
using client_tests::IsolatedUser;
using client_tests::LogLine;
using testing_support::makeZip;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::writeFile;
using testing_support::ZipEntry;

namespace {

using testing_support::Gate;

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Serves `body` with its length declared, in small pieces; stops at `pauseAt` until the
// gate opens.
Handler servePaced(std::string body, std::size_t piece, std::optional<std::size_t> pauseAt = std::nullopt,
                   Gate* gate = nullptr, std::chrono::microseconds delay = 0us) {
    return [=](const httplib::Request&, httplib::Response& response) {
        const auto shared = std::make_shared<std::string>(body);
        response.set_content_provider(shared->size(), "application/zip",
                                      [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (pauseAt && offset == *pauseAt && gate != nullptr && !gate->waitOpen(20s))
                                              return false;
                                          std::size_t end = std::min(shared->size(), offset + piece);
                                          if (pauseAt && offset < *pauseAt) end = std::min(end, *pauseAt);
                                          if (delay.count() > 0) std::this_thread::sleep_for(delay);
                                          return sink.write(shared->data() + offset, end - offset);
                                      });
    };
}

Handler serveChunked(std::string body) {
    return [=](const httplib::Request&, httplib::Response& response) {
        const auto shared = std::make_shared<std::string>(body);
        response.set_chunked_content_provider("application/zip", [=](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= shared->size()) {
                sink.done();
                return true;
            }
            return sink.write(shared->data() + offset, std::min<std::size_t>(shared->size() - offset, 64 * 1024));
        });
    };
}

// The client archive the tests publish: everything under one top folder.
const std::vector<ZipEntry> clientEntries = {
    {"Kestrune/", ""},
    {"Kestrune/Kestrune.exe", "MZ new executable"},
    {"Kestrune/bin/", ""},
    {"Kestrune/bin/a.dll", "new dll"},
    {"Kestrune/data/things.dat", std::string(200'000, 'd')},
    {"Kestrune/data/noise.bin", randomBytes(300'000, 3), false},
};

}  // namespace

class Install : public testing::Test {
protected:
    void SetUp() override {
        server.routes().Get("/client.windows.json", [this](const httplib::Request&, httplib::Response& response) {
            const std::lock_guard lock(mutex);
            response.set_content(manifest, "application/json");
        });
        server.routes().Get("/client.zip", [this](const httplib::Request& request, httplib::Response& response) {
            Handler handler;
            {
                const std::lock_guard lock(mutex);
                handler = archiveHandler;
            }
            handler(request, response);
        });
        server.routes().Get("/page.html", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("<!DOCTYPE html><html><body>Sign in</body></html>", "text/html");
        });
        server.routes().Get("/redirect", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(server.url("/page.html"));
        });
        server.routes().Get("/to-file", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("file:///etc/hostname");
        });
        server.start();
        app = std::make_unique<kestrune::App>(log.logger(), server.url("/"), "Kestrune", settings,
                                              client_tests::testEndpoints());

        // An installed client of version 1.0.
        fs::create_directories(folder);
        writeFile(folder / "client_version.txt", "1.0");
        writeFile(folder / "Kestrune.exe", "MZ old executable");
        writeFile(folder / "bin/a.dll", "old dll");
        writeFile(folder / "config.toml", "base_url = 'x'\n");
    }

    // Publishes `archive` as version `version` with its digest (or `hash` when given).
    void publish(const std::string& archive, const std::string& version = "2.0",
                 std::optional<std::string> hash = std::string("computed"), std::string address = {}) {
        const std::lock_guard lock(mutex);
        if (address.empty()) address = server.url("/client.zip");
        std::string hashField;
        if (hash)
            hashField = fmt::format(R"(,"hash":"{}")", *hash == "computed" ? kestrune::sha256Hex(archive) : *hash);
        manifest = fmt::format(R"({{"version":"{}","executable":"Kestrune.exe","download_url":"{}"{},"size":{}}})",
                               version, address, hashField, archive.size());
        archiveHandler = [archive](const httplib::Request&, httplib::Response& response) {
            response.set_content(archive, "application/zip");
        };
    }
    void serveArchiveWith(Handler handler) {
        const std::lock_guard lock(mutex);
        archiveHandler = std::move(handler);
    }

    std::string sizeLine(std::size_t bytes) const {
        return fmt::format("Download size: {:.2f} MB", static_cast<double>(bytes) / 1048576.0);
    }

    IsolatedUser user;
    const fs::path folder = user.clientFolder();
    testing_support::LoopbackServer server;
    std::mutex mutex;
    std::string manifest;
    Handler archiveHandler;
    CapturedLog log;
    kestrune::SettingsStore settings;
    std::unique_ptr<kestrune::App> app;
};

TEST_F(Install, InstallsTheClientStampsItAndCountsTheBytes) {
    const mode_t oldMask = ::umask(022);
    const std::string archive = makeZip(clientEntries);
    publish(archive, "2.0");

    app->Update();
    ::umask(oldMask);

    EXPECT_EQ(readFile(folder / "Kestrune.exe"), "MZ new executable");
    EXPECT_EQ(readFile(folder / "bin/a.dll"), "new dll");
    EXPECT_EQ(readFile(folder / "data/things.dat"), std::string(200'000, 'd'));
    EXPECT_EQ(readFile(folder / "data/noise.bin"), randomBytes(300'000, 3));
    EXPECT_EQ(readFile(folder / "config.toml"), "base_url = 'x'\n") << "files the archive lacks stay";
    EXPECT_FALSE(fs::exists(folder / "Kestrune")) << "the top folder is dropped";
    EXPECT_FALSE(fs::exists(folder / "update.zip"));
    EXPECT_EQ(readFile(folder / "client_version.txt"), "2.0");
    EXPECT_EQ(testing_support::fileMode(folder / "client_version.txt"), 0644u);

    EXPECT_EQ(app->DownloadedFiles(), 1);
    EXPECT_EQ(app->TotalFiles(), 1);
    EXPECT_EQ(app->DownloadedBytes(), static_cast<std::int64_t>(archive.size()));
    EXPECT_EQ(app->TotalBytes(), static_cast<std::int64_t>(archive.size()));
    EXPECT_EQ(app->DownloadPercent(), 100.0);

    std::string rawManifest;
    {
        const std::lock_guard lock(mutex);
        rawManifest = manifest;
    }
    const std::vector<LogLine> expected = {
        {"info", "Starting update..."},
        {"info", "Fetching client info from: " + server.url("/client.windows.json")},
        {"info", "Raw client info JSON: " + rawManifest},
        {"info", fmt::format("Remote client: version=2.0, executable=Kestrune.exe, size={}", archive.size())},
        {"info", "Downloading " + server.url("/client.zip")},
        {"info", sizeLine(archive.size())},
        {"info", "Hash verified OK"},
        {"info", "Extracting to " + folder.string()},
        {"info", "Update complete! Version 2.0"},
    };
    EXPECT_EQ(log.lines(), expected) << log.dump();

    log.clear();
    EXPECT_FALSE(app->NeedsUpdate()) << log.dump();
}

TEST_F(Install, EachFailureStopsWithItsLineAndCleansUp) {
    const std::string good = makeZip(clientEntries);
    const std::string goodHash = kestrune::sha256Hex(good);
    const int downPort = client_tests::closedPort();
    const std::string downURL = "http://127.0.0.1:" + std::to_string(downPort) + "/client.zip";
    // Declares 1000 bytes, sends 500, hangs up.
    testing_support::RawServer cutOff([](int socket) {
        char buffer[4096];
        (void)::recv(socket, buffer, sizeof buffer, 0);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'P');
        (void)::send(socket, head.data(), head.size(), MSG_NOSIGNAL);
    });

    enum class Archive { untouched, removed };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string errorLine;  // exact, or a prefix when it ends in "…"
        Archive archive;
        bool clientPartlyUpdated = false;
        // A failure met while unpacking may let other workers finish entries they had
        // begun; one found beforehand leaves everything after it alone.
        bool laterEntriesUntouched = true;
    };
    const std::vector<Case> rows = {
        {"manifest refused",
         [&] {
             const std::lock_guard lock(mutex);
             manifest = R"({"version":"2.0"})";
         },
         "Cannot update: no download_url in client info", Archive::untouched},
        {"download request failed", [&] { publish(good, "2.0", goodHash, downURL); },
         "Download failed: Get \"" + downURL + "\": …", Archive::untouched},
        {"an address that is not on the web", [&] { publish(good, "2.0", goodHash, "file:///etc/hostname"); },
         "Download failed: Get \"file:///etc/hostname\": …", Archive::untouched},
        {"a redirect off the web", [&] { publish(good, "2.0", goodHash, server.url("/to-file")); },
         "Download failed: Get \"" + server.url("/to-file") + "\": …", Archive::untouched},
        {"download status 404",
         [&] {
             publish(good);
             serveArchiveWith([](const httplib::Request&, httplib::Response& response) { response.status = 404; });
         },
         "Download returned status 404", Archive::untouched},
        {"archive file cannot be created",
         [&] {
             publish(good);
             fs::remove(folder / "update.zip");
             fs::create_directories(folder / "update.zip");
         },
         "Failed to create temp file: open " + (folder / "update.zip").string() + ": is a directory",
         Archive::untouched},
        {"copy failed (connection closed early)", [&] { publish(good, "2.0", goodHash, cutOff.url("/client.zip")); },
         "Download copy failed: …", Archive::removed},
        {"not a ZIP (error page)",
         [&] {
             publish(good);
             serveArchiveWith([](const httplib::Request&, httplib::Response& response) {
                 response.set_content("<html>Internal error</html>", "text/html");
             });
         },
         "Downloaded file is not a valid ZIP - possibly a redirect/error page", Archive::removed},
        {"redirect that ends at an HTML page", [&] { publish(good, "2.0", goodHash, server.url("/redirect")); },
         "Downloaded file is not a valid ZIP - possibly a redirect/error page", Archive::removed},
        {"digest differs", [&] { publish(good, "2.0", std::string(64, '0')); },
         "Downloaded file failed its SHA-256 check: expected " + std::string(64, '0') + ", computed " + goodHash,
         Archive::removed},
        {"digest in capital letters",
         [&] {
             std::string upper = goodHash;
             std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
             publish(good, "2.0", upper);
         },
         "Downloaded file failed its SHA-256 check: expected " +
             [&] {
                 std::string upper = goodHash;
                 std::ranges::transform(upper, upper.begin(),
                                        [](char c) { return static_cast<char>(std::toupper(c)); });
                 return upper;
             }() +
             ", computed " + goodHash,
         Archive::removed},
        {"an entry climbing out of the client folder",
         [&] {
             publish(makeZip({{"Kestrune/bin/a.dll", "new dll"},
                              {"Kestrune/../escaped.txt", "x"},
                              {"Kestrune/Kestrune.exe", "MZ new executable"}}));
         },
         "Extraction failed: entry \"Kestrune/../escaped.txt\" would land outside the destination", Archive::removed,
         true},
        // (A folder or a link where the client has a file is replaced by the file.)
        {"a file where the client has a folder",
         [&] {
             publish(makeZip({{"Kestrune/bin/a.dll", "new dll"},
                              {"Kestrune/data/held.dat", "x"},
                              {"Kestrune/Kestrune.exe", "MZ new executable"}}));
             writeFile(folder / "data", "a file in the way");
         },
         "Extraction failed: mkdir " + (folder / "data").string() + ": not a directory", Archive::removed, true, false},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("row: ") + row.name);
        // A stale archive from an interrupted run: only an install that creates its own
        // archive replaces (and then removes) it.
        fs::remove_all(folder / "update.zip");
        writeFile(folder / "update.zip", "stale");
        writeFile(folder / "bin/a.dll", "old dll");
        writeFile(folder / "Kestrune.exe", "MZ old executable");
        fs::remove_all(folder / "data");
        row.arrange();
        log.clear();

        app->Update();

        const auto errors = log.messages("error");
        ASSERT_EQ(errors.size(), 1u) << log.dump();
        if (row.errorLine.ends_with("…")) {
            const std::string prefix = row.errorLine.substr(0, row.errorLine.size() - std::string("…").size());
            EXPECT_TRUE(errors[0].starts_with(prefix)) << errors[0];
        } else {
            EXPECT_EQ(errors[0], row.errorLine);
        }
        EXPECT_FALSE(log.find("info", "Update complete!").has_value());
        EXPECT_EQ(app->DownloadedFiles(), 0);
        EXPECT_EQ(readFile(folder / "client_version.txt"), "1.0");
        EXPECT_EQ(readFile(folder / "bin/a.dll"), row.clientPartlyUpdated ? "new dll" : "old dll");
        if (row.laterEntriesUntouched) {
            EXPECT_EQ(readFile(folder / "Kestrune.exe"), "MZ old executable") << "nothing after the failure is written";
        }
        EXPECT_FALSE(fs::exists(folder.parent_path() / "escaped.txt"));
        if (row.archive == Archive::removed) {
            EXPECT_FALSE(fs::exists(folder / "update.zip"));
        } else if (fs::is_regular_file(folder / "update.zip")) {
            EXPECT_EQ(readFile(folder / "update.zip"), "stale");
        } else {
            EXPECT_TRUE(fs::is_directory(folder / "update.zip"));
        }
    }
}

// The manifest is a body from the server: its address, digest and version reach the log
// cut to 4 KiB like the body itself, while the install still uses them whole.
TEST_F(Install, TextsFromTheManifestAreLoggedCutShort) {
    const auto cut = [](const std::string& text) {
        return text.substr(0, 4096) + fmt::format("... ({} of {} bytes not logged)", text.size() - 4096, text.size());
    };
    const std::string good = makeZip(clientEntries);
    const std::string longVersion(5000, 'v');
    std::string longAddress = server.url("/client.zip?");
    longAddress += std::string(6000 - longAddress.size(), 'q');

    // A long address and version: installed, and the stamp holds the whole version.
    publish(good, longVersion, std::string("computed"), longAddress);
    app->Update();
    EXPECT_EQ(readFile(folder / "client_version.txt"), longVersion);
    EXPECT_TRUE(log.has("info", "Downloading " + cut(longAddress))) << log.dump().substr(0, 2000);
    EXPECT_TRUE(log.has("info", "Update complete! Version " + cut(longVersion))) << log.dump().substr(0, 2000);
    log.clear();
    EXPECT_FALSE(app->NeedsUpdate());
    EXPECT_TRUE(log.has("info", "Local version: " + cut(longVersion) + ", Remote version: " + cut(longVersion)))
        << log.dump().substr(0, 2000);

    // A long digest that differs.
    const std::string longHash(5000, 'f');
    publish(good, "2.0", longHash);
    log.clear();
    app->Update();
    EXPECT_EQ(log.messages("error"),
              std::vector<std::string>{"Downloaded file failed its SHA-256 check: expected " + cut(longHash) +
                                       ", computed " + kestrune::sha256Hex(good)});

    // A long address the request fails for: the error quotes the address cut too.
    const std::string downBase = "http://127.0.0.1:" + std::to_string(client_tests::closedPort()) + "/client.zip?";
    const std::string longDownAddress = downBase + std::string(6000 - downBase.size(), 'q');
    publish(good, "2.0", std::string("computed"), longDownAddress);
    log.clear();
    app->Update();
    const auto errors = log.messages("error");
    ASSERT_EQ(errors.size(), 1u) << log.dump().substr(0, 2000);
    EXPECT_TRUE(errors[0].starts_with("Download failed: Get \"" + cut(longDownAddress) + "\": "))
        << errors[0].substr(0, 200);
    EXPECT_LT(errors[0].size(), 4096u + 400u);

    for (const auto& line : log.lines()) EXPECT_LT(line.message.size(), 4096u + 400u) << line.message.substr(0, 200);
}

TEST_F(Install, CopyFailureKeepsTheCountersWhereItStopped) {
    testing_support::RawServer cutOff([](int socket) {
        char buffer[4096];
        (void)::recv(socket, buffer, sizeof buffer, 0);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'P');
        (void)::send(socket, head.data(), head.size(), MSG_NOSIGNAL);
    });
    publish(makeZip(clientEntries), "2.0", std::nullopt, cutOff.url("/client.zip"));
    app->Update();
    EXPECT_TRUE(log.find("error", "Download copy failed: ").has_value()) << log.dump();
    EXPECT_EQ(app->TotalBytes(), 1000);
    EXPECT_EQ(app->DownloadedBytes(), 500);
    EXPECT_EQ(app->DownloadPercent(), 50.0);
}

TEST_F(Install, AServerDownLeavesTheCountersOfTheLastDownload) {
    const std::string archive = makeZip(clientEntries);
    publish(archive);
    app->Update();
    ASSERT_EQ(app->DownloadedFiles(), 1) << log.dump();

    server.stop();
    log.clear();
    app->Update();
    const auto errors = log.messages("error");
    ASSERT_EQ(errors.size(), 1u) << log.dump();
    EXPECT_TRUE(errors[0].starts_with("Cannot update: failed to fetch client info: Get \"")) << errors[0];
    EXPECT_EQ(app->DownloadedFiles(), 0);
    EXPECT_EQ(app->TotalBytes(), static_cast<std::int64_t>(archive.size()));
    EXPECT_EQ(app->DownloadedBytes(), static_cast<std::int64_t>(archive.size()));
    EXPECT_EQ(readFile(folder / "client_version.txt"), "2.0");
}

TEST_F(Install, NoDeclaredLengthMakesTheTotalOne) {
    const std::string archive = makeZip(clientEntries);
    publish(archive);
    serveArchiveWith(serveChunked(archive));
    app->Update();
    EXPECT_EQ(app->DownloadedFiles(), 1) << log.dump();
    EXPECT_EQ(app->TotalBytes(), 1);
    EXPECT_EQ(app->DownloadedBytes(), static_cast<std::int64_t>(archive.size()));
    EXPECT_EQ(app->DownloadPercent(), static_cast<double>(archive.size()) * 100);
    EXPECT_FALSE(log.find("info", "Download size").has_value()) << log.dump();
}

TEST_F(Install, WithoutAPublishedDigestNothingIsChecked) {
    publish(makeZip(clientEntries), "2.0", std::nullopt);
    app->Update();
    EXPECT_EQ(app->DownloadedFiles(), 1) << log.dump();
    EXPECT_FALSE(log.find("info", "Hash").has_value()) << log.dump();
    EXPECT_FALSE(log.find("error", "").has_value()) << log.dump();
}

TEST_F(Install, TenMebibytesReadFiftyPercentHalfway) {
    constexpr std::size_t size = 10 << 20;
    std::string body = randomBytes(size, 10);
    Gate gate;
    publish(body, "2.0", std::nullopt);
    serveArchiveWith(servePaced(body, 256 * 1024, size / 2, &gate));

    std::thread install([&] { app->Update(); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (app->DownloadedBytes() < static_cast<std::int64_t>(size / 2) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(app->DownloadedBytes(), static_cast<std::int64_t>(size / 2));
    EXPECT_EQ(app->TotalBytes(), static_cast<std::int64_t>(size));
    EXPECT_EQ(app->DownloadPercent(), 50.0);
    EXPECT_EQ(app->DownloadedFiles(), 0);
    gate.open();
    install.join();

    EXPECT_TRUE(log.has("info", "Download size: 10.00 MB")) << log.dump();
    EXPECT_EQ(app->DownloadPercent(), 100.0);
    // Random bytes are no archive; the install stops there.
    EXPECT_TRUE(log.has("error", "Downloaded file is not a valid ZIP - possibly a redirect/error page")) << log.dump();
}

TEST_F(Install, CountersReadFromOtherThreadsNeverTearOrGoBack) {
    std::vector<ZipEntry> entries = clientEntries;
    entries.push_back({"Kestrune/data/large.bin", randomBytes(3 << 20, 5)});
    const std::string archive = makeZip(entries);
    const auto total = static_cast<std::int64_t>(archive.size());
    publish(archive);
    serveArchiveWith(servePaced(archive, 32 * 1024, std::nullopt, nullptr, 1ms));

    std::atomic<bool> finished{false};
    std::atomic<int> watching{0};
    struct Seen {
        int faults = 0;
        std::vector<std::int64_t> bytes;
    };
    auto watch = [&](Seen& seen) {
        std::int64_t last = 0;
        bool done = false;
        ++watching;
        while (!finished.load()) {
            std::this_thread::yield();
            const std::int64_t totalNow = app->TotalBytes();
            const std::int64_t bytes = app->DownloadedBytes();
            const double percent = app->DownloadPercent();
            const std::int64_t files = app->DownloadedFiles();
            if (bytes < last || bytes > total) ++seen.faults;
            if (totalNow != 0 && totalNow != total) ++seen.faults;
            if (percent < 0 || percent > 100) ++seen.faults;
            if (files != 0 && files != 1) ++seen.faults;
            if (done && files != 1) ++seen.faults;  // once done, done
            if (files == 1 && bytes != total) ++seen.faults;
            done = done || files == 1;
            if (seen.bytes.empty() || seen.bytes.back() != bytes) seen.bytes.push_back(bytes);
            last = bytes;
        }
    };
    Seen first;
    Seen second;
    std::thread reader1(watch, std::ref(first));
    std::thread reader2(watch, std::ref(second));
    while (watching.load() < 2) std::this_thread::yield();
    app->Update();
    finished = true;
    reader1.join();
    reader2.join();

    EXPECT_EQ(app->DownloadedFiles(), 1) << log.dump();
    EXPECT_EQ(first.faults, 0);
    EXPECT_EQ(second.faults, 0);
    EXPECT_GT(first.bytes.size(), 10u) << "the readers saw the download progress";
    EXPECT_GT(second.bytes.size(), 10u);
}

TEST_F(Install, ASecondInstallLeavesTheRunningOneAlone) {
    const std::string archive = makeZip(clientEntries);
    Gate gate;
    publish(archive);
    serveArchiveWith(servePaced(archive, 16 * 1024, 64 * 1024, &gate));

    std::thread install([&] { app->Update(); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (app->DownloadedBytes() < 64 * 1024 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    app->Update();
    EXPECT_TRUE(log.has("error", "Cannot update: another update is already running")) << log.dump();
    EXPECT_EQ(app->DownloadedBytes(), 64 * 1024) << "the running install's counters are untouched";
    gate.open();
    install.join();
    EXPECT_EQ(app->DownloadedFiles(), 1) << log.dump();
    EXPECT_EQ(readFile(folder / "client_version.txt"), "2.0");
}

TEST_F(Install, AnUpdateAndAMinimapDownloadNeverRunAtOnce) {
    const std::string archive = makeZip(clientEntries);
    publish(archive);
    auto endpoints = client_tests::testEndpoints();
    endpoints.minimapURLs[0] = server.url("/client.zip");
    app = std::make_unique<kestrune::App>(log.logger(), server.url("/"), "Kestrune", settings, endpoints);
    const auto waitForBytes = [this](std::int64_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (app->DownloadedBytes() != bytes && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(app->DownloadedBytes(), bytes);
    };

    // A pack asked for while an install runs.
    Gate installGate;
    serveArchiveWith(servePaced(archive, 16 * 1024, 64 * 1024, &installGate));
    std::thread install([&] { app->Update(); });
    waitForBytes(64 * 1024);
    app->DownloadMaps(0);
    EXPECT_TRUE(
        log.has("error", "Error downloading " + server.url("/client.zip") + ": an update of the client is running"))
        << log.dump();
    EXPECT_EQ(app->DownloadedBytes(), 64 * 1024) << "the install's counters are untouched";
    EXPECT_EQ(app->TotalBytes(), static_cast<std::int64_t>(archive.size()));
    installGate.open();
    install.join();
    EXPECT_EQ(app->DownloadedFiles(), 1) << log.dump();

    // An install asked for while a pack downloads.
    Gate packGate;
    serveArchiveWith(servePaced(archive, 16 * 1024, 64 * 1024, &packGate));
    std::thread pack([&] { app->DownloadMaps(0); });
    waitForBytes(64 * 1024);
    app->Update();
    EXPECT_TRUE(log.has("error", "Cannot update: a minimap download is running")) << log.dump();
    EXPECT_EQ(app->DownloadedFiles(), 1) << "the last install's flag is untouched";
    EXPECT_EQ(app->DownloadedBytes(), 64 * 1024);
    packGate.open();
    pack.join();
    EXPECT_TRUE(fs::exists(folder / "minimap/Kestrune.exe")) << log.dump();
}

// A running client stand-in: a real program (a copy of sleep) started from the client
// folder, so that the system knows it as running.
class RunningProgram {
public:
    explicit RunningProgram(const fs::path& path) {
        fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
        const std::string program = path.string();
        std::string seconds = "30";
        char* const argv[] = {const_cast<char*>(program.c_str()), seconds.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        // Running once its file refuses to be opened for writing.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 && errno == ETXTBSY) break;
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(1ms);
        }
    }
    ~RunningProgram() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

TEST_F(Install, NothingIsWrittenWhileTheClientRuns) {
    std::vector<ZipEntry> entries = clientEntries;
    entries.push_back({"Kestrune/bin/helper", "new helper"});
    const std::string archive = makeZip(entries);
    struct Case {
        const char* name;
        fs::path running;
    };
    const Case cases[] = {
        {"the client program runs", folder / "Kestrune.exe"},
        {"another program that the archive replaces runs", folder / "bin/helper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        publish(archive);
        std::optional<RunningProgram> client(std::in_place, c.running);
        const std::string runningBytes = readFile(c.running);

        app->Update();

        EXPECT_EQ(log.messages("error"),
                  std::vector<std::string>{"Extraction failed: the client is running; close it and try again"})
            << log.dump();
        EXPECT_EQ(readFile(c.running), runningBytes) << "the running program is untouched";
        EXPECT_EQ(readFile(folder / "bin/a.dll"), "old dll") << "no data file changed under it";
        EXPECT_FALSE(fs::exists(folder / "data")) << "nothing new written";
        EXPECT_FALSE(fs::exists(folder / "update.zip"));
        EXPECT_EQ(readFile(folder / "client_version.txt"), "1.0");
        EXPECT_EQ(app->DownloadedFiles(), 0);

        // Once it has ended the same install goes through.
        client.reset();
        log.clear();
        app->Update();
        EXPECT_TRUE(log.messages("error").empty()) << log.dump();
        EXPECT_EQ(readFile(folder / "client_version.txt"), "2.0");
        EXPECT_EQ(readFile(folder / "bin/helper"), "new helper");

        // Back to version 1.0 for the next case.
        writeFile(folder / "client_version.txt", "1.0");
        writeFile(folder / "bin/a.dll", "old dll");
        fs::remove_all(folder / "data");
    }
}

TEST_F(Install, AnEntryOnTheLaunchersOwnFilesIsLeftOut) {
    const std::string root = user.root().string();
    struct Case {
        std::string entry;  // under the top folder "Kestrune/"
        std::string hit;    // the launcher's file it names; empty: not the launcher's, installed
        std::optional<std::pair<const char*, std::string>> environment = std::nullopt;
    };
    const std::vector<Case> rows = {
        {"update.zip", "update.zip"},
        {"config.toml", "config.toml"},
        {"client_version.txt", "client_version.txt"},
        // A folder of that name: every start would find no stamp and install again.
        {"client_version.txt/x", "client_version.txt"},
        {"config.toml/", "config.toml"},
        // The settings' temporary file, named when they are written.
        {".config.toml.4242-0-1f.tmp", ".config.toml.*"},
        {"tallowen_download.zip", "tallowen_download.zip", std::pair{"TMPDIR", folder.string()}},
        // With the cache folder the client folder: the log, the kept archive and its record,
        // the time of the last signed manifest.
        {"launcher.log", "launcher.log", std::pair{"XDG_CACHE_HOME", root + "/config"}},
        {"client-archive.zip", "client-archive.zip", std::pair{"XDG_CACHE_HOME", root + "/config"}},
        {"client-archive.json", "client-archive.json", std::pair{"XDG_CACHE_HOME", root + "/config"}},
        {"client-archive.zip.partial", "client-archive.zip.partial", std::pair{"XDG_CACHE_HOME", root + "/config"}},
        {"client-archive.zip.old", "client-archive.zip.old", std::pair{"XDG_CACHE_HOME", root + "/config"}},
        {"client-manifest-time.txt", "client-manifest-time.txt", std::pair{"XDG_CACHE_HOME", root + "/config"}},
        // The lock two launchers take turns on.
        {".update.lock", ".update.lock"},
        // The log elsewhere: a file of that name in the client is the client's own.
        {"launcher.log", ""},
        // Linux compares names as they are: another letter case is another file.
        {"Config.toml", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("entry " + row.entry);
        std::optional<client_tests::ScopedEnvironment> environment;
        if (row.environment) environment.emplace(row.environment->first, row.environment->second);
        log.clear();
        std::vector<ZipEntry> entries = clientEntries;
        entries.push_back({"Kestrune/" + row.entry, row.entry.ends_with('/') ? "" : "planted"});
        publish(makeZip(entries));

        app->Update();

        // The rest installs, the stamp after it, as always.
        EXPECT_TRUE(log.messages("error").empty()) << log.dump();
        EXPECT_EQ(readFile(folder / "bin/a.dll"), "new dll");
        EXPECT_EQ(readFile(folder / "client_version.txt"), "2.0");
        EXPECT_EQ(app->DownloadedFiles(), 1);
        EXPECT_FALSE(fs::exists(folder / "update.zip"));
        if (row.hit.empty()) {
            EXPECT_TRUE(log.messages("warning").empty()) << log.dump();
            EXPECT_EQ(readFile(folder / row.entry), "planted");
            fs::remove(folder / row.entry);
        } else {
            EXPECT_EQ(log.messages("warning"),
                      std::vector<std::string>{fmt::format(
                          "Left out of the install: entry \"Kestrune/{}\" would overwrite the launcher's own \"{}\"",
                          row.entry, row.hit)})
                << log.dump();
            EXPECT_EQ(readFile(folder / "config.toml"), "base_url = 'x'\n") << "the user's settings stay";
            for (const auto& item : fs::recursive_directory_iterator(user.root())) {
                if (item.is_regular_file()) {
                    EXPECT_NE(readFile(item.path()), "planted") << item.path();
                }
            }
        }
        // Back to version 1.0 for the next case, without a kept archive.
        writeFile(folder / "client_version.txt", "1.0");
        writeFile(folder / "bin/a.dll", "old dll");
        fs::remove_all(folder / "data");
        for (const char* kept : {"client-archive.zip", "client-archive.json"}) {
            fs::remove(folder / kept);
            fs::remove(user.cacheFolder() / kept);
        }
    }
}

TEST_F(Install, AnUnknownClientFolderIsNotTheWorkingFolder) {
    publish(makeZip(clientEntries));
    client_tests::ScopedEnvironment noConfig("XDG_CONFIG_HOME", std::nullopt);
    client_tests::ScopedEnvironment noHome("HOME", std::nullopt);
    testing_support::TempDir elsewhere;
    client_tests::ScopedWorkingFolder working(elsewhere.path());

    app->Update();

    EXPECT_EQ(
        log.messages("error"),
        (std::vector<std::string>{"Error getting config directory: neither $XDG_CONFIG_HOME nor $HOME are defined",
                                  "Cannot update: the client folder is unknown"}))
        << log.dump();
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(app->DownloadedFiles(), 0);
}
