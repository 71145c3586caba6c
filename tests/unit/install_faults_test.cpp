// The client install against servers, archives, disks and folders that fail on purpose.
// Each install runs in a child process of its own (tests/faults/install_child.cpp), so
// that "the launcher is still alive afterwards" is checked, and so that the faults that
// need a file-size limit, another user or a small file system get one. Every fault must
// end with its log line, no "update.zip" left behind, the stamp unchanged and, wherever
// nothing was unpacked, the old client still there and playable.
//
// With KESTRUNE_FAULT_REPORT naming a file, each fault adds a row of what happened to it
// (docs/faults.md is written from that table).

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/sha256.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LogEntry;
using testing_support::makeRawZip;
using testing_support::makeZip;
using testing_support::randomBytes;
using testing_support::RawServer;
using testing_support::readFile;
using testing_support::writeFile;
using testing_support::ZipEntry;

// Fewer than 64 bytes in 2 s ends a download in these tests (a minute in the launcher).
const std::vector<std::string> stallOptions = {"--stall", "64", "2000"};
const std::string stallReason = "transfer stalled: fewer than 64 bytes in 2 s";

constexpr uid_t nobody = 65534;

std::string clientScript(const std::string& which) { return "#!/bin/sh\necho " + which + " client\n"; }

// The published client: a small library, incompressible data, the program last.
const std::vector<ZipEntry> clientEntries = {
    {"Kestrune/bin/a.dll", "new dll"},
    {"Kestrune/data/noise.bin", randomBytes(300'000, 7), false},
    {"Kestrune/Kestrune.exe", clientScript("new"), true, 0100755},
};

void readRequest(int socket) {
    char buffer[8192];
    (void)!::recv(socket, buffer, sizeof buffer, 0);
}

bool sendAll(int socket, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void waitForHangUp(int socket) {
    char buffer[4096];
    while (::recv(socket, buffer, sizeof buffer, 0) > 0) {
    }
}

std::string head(std::size_t length) { return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", length); }

enum class Client { unchanged, partlyUpdated, updated };

struct Fault {
    std::string name;
    std::function<void()> arrange;  // publishes, serves and prepares the folders
    std::string errorLine;          // exact, or a prefix when it ends in "…"; empty: no failure
    Client client;
};

// What one run of the child left.
struct ChildRun {
    testing_support::ProcessResult process;
    std::vector<LogEntry> log;
};

class InstallFaults : public testing::Test {
protected:
    void SetUp() override {
        // Other users (the child, when run as one) must reach the folders and the program.
        fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        // A copy the child's user can reach whatever folder the build is in.
        fs::copy_file(INSTALL_CHILD, child);
        server.routes().Get("/client.windows.json", [this](const httplib::Request&, httplib::Response& response) {
            const std::lock_guard lock(mutex);
            response.set_content(manifest, "application/json");
        });
        server.routes().Get("/client.zip", [this](const httplib::Request& request, httplib::Response& response) {
            std::chrono::milliseconds delay = archiveDelay;
            if (request.has_header("Range") && ++rangeRequests > 1) delay = std::max(delay, laterRangeDelay.load());
            std::this_thread::sleep_for(delay);
            const std::lock_guard lock(mutex);
            response.set_content(archive, "application/zip");
        });
        server.routes().Get("/chunked.zip", [this](const httplib::Request&, httplib::Response& response) {
            const std::lock_guard lock(mutex);
            auto body = std::make_shared<std::string>(archive);
            response.set_chunked_content_provider(
                "application/zip", [body](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    return sink.write(body->data() + offset, std::min<std::size_t>(body->size() - offset, 7919));
                });
        });
        server.routes().Get(R"(/hop/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
            const int left = std::stoi(request.matches[1]);
            response.set_redirect(left == 0 ? server.url("/client.zip") : server.url(fmt::format("/hop/{}", left - 1)));
        });
        server.routes().Get("/loop/a", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(server.url("/loop/b"));
        });
        server.routes().Get("/loop/b", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(server.url("/loop/a"));
        });
        server.start();
    }

    void TearDown() override {
        if (report.empty()) return;
        if (const char* path = std::getenv("KESTRUNE_FAULT_REPORT")) {
            std::ofstream(path, std::ios::app) << report;
        }
    }

    // Publishes `bytes` under /client.zip and a manifest whose address is `address` (the
    // archive itself when empty) with the digest of `bytes`, or none.
    void publish(std::string bytes, std::string address = {}, bool withHash = true) {
        const std::lock_guard lock(mutex);
        if (address.empty()) address = server.url("/client.zip");
        const std::string hash = withHash ? fmt::format(R"(,"hash":"{}")", kestrune::sha256Hex(bytes)) : "";
        manifest = fmt::format(R"({{"version":"{}","executable":"Kestrune.exe","download_url":"{}"{}}})", version,
                               address, hash);
        archive = std::move(bytes);
    }

    // A misbehaving archive server for the current row.
    std::string serveRaw(RawServer::Handler handler) {
        raw = std::make_unique<RawServer>(std::move(handler));
        return raw->url("/client.zip");
    }

    // The installed client of version 1.0, and nothing else in its folder.
    void installOldClient() {
        if (fs::exists(client)) {
            fs::permissions(client, fs::perms::owner_all, fs::perm_options::add);
            for (const auto& item : fs::recursive_directory_iterator(client)) {
                fs::permissions(item.path(), fs::perms::owner_all, fs::perm_options::add);
            }
        }
        fs::remove_all(client);
        writeFile(client / "Kestrune.exe", clientScript("old"));
        fs::permissions(client / "Kestrune.exe", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
        writeFile(client / "bin/a.dll", "old dll");
        writeFile(client / "client_version.txt", "1.0");
    }

    // The install in a child: `wrapper` is put before the child's command line.
    ChildRun runInstall(const std::vector<std::string>& wrapper = {}, const std::vector<std::string>& options = {}) {
        std::vector<std::string> command = wrapper;
        command.push_back(child.string());
        command.push_back(server.url("/"));
        command.insert(command.end(), stallOptions.begin(), stallOptions.end());
        command.insert(command.end(), options.begin(), options.end());
        testing_support::ProcessOptions process;
        process.environment["XDG_CONFIG_HOME"] = config.string();
        process.environment["XDG_CACHE_HOME"] = cacheHome.string();
        process.environment["TMPDIR"] = (root / "tmp").string();
        process.timeout = 60s;
        fs::create_directories(root / "tmp");
        ChildRun run;
        run.process = testing_support::runProcess(command, process);
        run.log = testing_support::parseLogOutput(run.process.out);
        return run;
    }

    // Checks what a fault must leave behind, with the client folder at `folder` (where
    // the run left it), and notes the row for the report.
    void expectHandled(const Fault& row, const ChildRun& run, const fs::path& folder) {
        SCOPED_TRACE(row.name);
        const std::string output = run.process.out + run.process.err;
        // The process lived to report its counters and ended normally.
        EXPECT_EQ(run.process.exitCode, 0) << output;
        EXPECT_FALSE(run.process.timedOut) << output;
        EXPECT_NE(run.process.out.find("\nalive downloaded="), std::string::npos) << output;

        std::vector<std::string> errors;
        for (const auto& entry : run.log) {
            if (entry.level == "error") errors.push_back(entry.message);
        }
        const bool complete =
            std::ranges::find(run.log, LogEntry{"info", "Update complete! Version 2.0"}) != run.log.end();
        if (row.errorLine.empty()) {
            EXPECT_TRUE(errors.empty()) << output;
            EXPECT_TRUE(complete) << output;
        } else {
            EXPECT_FALSE(complete) << output;
            ASSERT_EQ(errors.size(), 1u) << output;
            if (row.errorLine.ends_with("…")) {
                EXPECT_TRUE(errors[0].starts_with(row.errorLine.substr(0, row.errorLine.size() - 3))) << errors[0];
            } else {
                EXPECT_EQ(errors[0], row.errorLine);
            }
        }
        EXPECT_FALSE(fs::exists(folder / "update.zip"));
        const std::string stamp = readFile(folder / "client_version.txt");
        EXPECT_EQ(stamp, row.client == Client::updated ? "2.0" : "1.0");

        std::string played;
        if (row.client != Client::partlyUpdated) {
            EXPECT_EQ(readFile(folder / "bin/a.dll"), row.client == Client::updated ? "new dll" : "old dll");
            testing_support::ProcessOptions inFolder;
            inFolder.workingDirectory = folder.string();
            const auto program = testing_support::runProcess({(folder / "Kestrune.exe").string()}, inFolder);
            played = program.out;
            EXPECT_EQ(played, row.client == Client::updated ? "new client\n" : "old client\n");
        }
        report += fmt::format("| {} | {} | {} | {} | {} | {} |\n", row.name,
                              errors.empty() ? "\"Update complete! Version 2.0\"" : "\"" + errors[0] + "\"",
                              fs::exists(folder / "update.zip") ? "left behind" : "gone", stamp,
                              row.client == Client::partlyUpdated ? "partly updated"
                              : played == "old client\n"          ? "old, plays"
                              : played == "new client\n"          ? "new, plays"
                                                                  : "broken",
                              run.process.exitCode == 0 ? "alive" : fmt::format("ended ({})", run.process.exitCode));
    }

    // Runs every row with the same child.
    void runRows(const std::vector<Fault>& rows, const std::vector<std::string>& wrapper = {},
                 const std::vector<std::string>& options = {}) {
        for (const auto& row : rows) {
            installOldClient();
            row.arrange();
            const ChildRun run = runInstall(wrapper, options);
            expectHandled(row, run, client);
            raw.reset();
        }
    }

    // A command that runs the rest of its line with the configuration folder on a file
    // system of `size` (tmpfs) in a mount namespace of its own (root only). The folder is
    // copied in before and out, into <root>/out, afterwards. With `filler` bytes, a file
    // of that size is written on it as soon as "update.zip" appears (another program
    // filling the disk while an update runs).
    std::vector<std::string> smallFileSystem(const std::string& size, std::uint64_t filler = 0) {
        const std::string script = R"(
            config=$1 stage=$2 size=$3 out=$4 filler=$5; shift 5
            cp -a "$config/." "$stage/" && mount -t tmpfs -o "size=$size,mode=755" tmpfs "$config" &&
                cp -a "$stage/." "$config/" || exit 97
            if [ "$filler" != 0 ]; then
                (i=0; while [ ! -e "$config/Kestrune/update.zip" ] && [ $i -lt 2000 ]; do sleep 0.005; i=$((i+1)); done
                 head -c "$filler" /dev/zero > "$config/filler") &
            fi
            "$@"; status=$?
            wait
            cp -a "$config/." "$out/"
            exit $status)";
        fs::remove_all(root / "stage");
        fs::remove_all(root / "out");
        fs::create_directories(root / "stage");
        fs::create_directories(root / "out");
        return {"/usr/bin/unshare",
                "-m",
                "--propagation",
                "private",
                "/bin/sh",
                "-c",
                script,
                "sh",
                config.string(),
                (root / "stage").string(),
                size,
                (root / "out").string(),
                std::to_string(filler)};
    }

    // Skips the test (with the reason) where small file systems cannot be mounted.
    void requireSmallFileSystems() {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        installOldClient();
        auto probe = smallFileSystem("64k");
        probe.push_back("/bin/true");
        const auto tried = testing_support::runProcess(probe);
        if (tried.exitCode != 0) GTEST_SKIP() << "cannot mount a file system here: " << tried.err;
    }

    // What a small file system's run left becomes the configuration folder again.
    void takeBackSmallFileSystem() {
        fs::remove_all(config);
        fs::create_directories(config);
        fs::copy(root / "out", config, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    testing_support::TempDir root;
    const fs::path child = root / "install_child";
    const fs::path config = root / "config";
    const fs::path client = config / "Kestrune";
    testing_support::LoopbackServer server;
    std::unique_ptr<RawServer> raw;
    std::mutex mutex;
    std::string manifest;
    std::string archive;
    std::string report;
    std::string version = "2.0";  // what publish() names
    fs::path cacheHome = root / "cache";
    // Every archive request waits this long; range requests after the first one at least
    // the other.
    std::atomic<std::chrono::milliseconds> archiveDelay{0ms};
    std::atomic<std::chrono::milliseconds> laterRangeDelay{0ms};
    std::atomic<int> rangeRequests{0};
};

TEST_F(InstallFaults, ServersThatMisbehave) {
    const std::string good = makeZip(clientEntries);
    const auto half = good.size() / 2;
    const std::vector<Fault> rows = {
        {"connection reset mid-body",
         [&] {
             publish(good, serveRaw([&](int socket) {
                         readRequest(socket);
                         sendAll(socket, head(good.size()) + good.substr(0, half));
                         const linger reset{1, 0};  // closing now sends a reset, not an orderly end
                         ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                     }));
         },
         "Download copy failed: …", Client::unchanged},
        {"one byte a second",
         [&] {
             publish(good, serveRaw([&](int socket) {
                         readRequest(socket);
                         sendAll(socket, head(good.size()));
                         for (std::size_t i = 0; i < 20 && sendAll(socket, good.substr(i, 1)); ++i) {
                             std::this_thread::sleep_for(1s);
                         }
                     }));
         },
         "Download copy failed: " + stallReason, Client::unchanged},
        {"accepts, then never answers", [&] { publish(good, serveRaw([](int socket) { waitForHangUp(socket); })); },
         "Download failed: Get \"…", Client::unchanged},
        {"declared length shorter than the body",
         [&] {
             publish(good, serveRaw([&](int socket) {
                         readRequest(socket);
                         sendAll(socket, head(half) + good);
                     }));
         },
         "Downloaded file failed its SHA-256 check: expected " + kestrune::sha256Hex(good) + ", computed " +
             kestrune::sha256Hex(good.substr(0, half)),
         Client::unchanged},
        {"declared length shorter than the body, no digest published",
         [&] {
             const std::string address = serveRaw([&](int socket) {
                 readRequest(socket);
                 sendAll(socket, head(half) + good);
             });
             publish(good, address, false);
         },
         "Extraction failed: open " + (client / "update.zip").string() + ": …", Client::unchanged},
        {"declared length longer than the body",
         [&] {
             publish(good, serveRaw([&](int socket) {
                         readRequest(socket);
                         sendAll(socket, head(good.size() + 1000) + good);
                     }));
         },
         "Download copy failed: transfer closed with 1000 bytes remaining to read", Client::unchanged},
        {"declared length longer than the body, line held open",
         [&] {
             publish(good, serveRaw([&](int socket) {
                         readRequest(socket);
                         sendAll(socket, head(good.size() + 1000) + good);
                         waitForHangUp(socket);
                     }));
         },
         "Download copy failed: " + stallReason, Client::unchanged},
        {"chunked transfer", [&] { publish(good, server.url("/chunked.zip")); }, "", Client::updated},
        {"chunked transfer with a malformed chunk size",
         [&] {
             publish(good, serveRaw([&](int socket) {
                         readRequest(socket);
                         sendAll(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
                                             good.substr(0, 4096) + "\r\nzz\r\n");
                     }));
         },
         "Download copy failed: …", Client::unchanged},
        {"chunked transfer cut inside a chunk",
         [&] {
             publish(good, serveRaw([&](int socket) {
                         readRequest(socket);
                         sendAll(socket, fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n",
                                                     good.size()) +
                                             good.substr(0, half));
                     }));
         },
         "Download copy failed: …", Client::unchanged},
        {"redirect chain of five hops", [&] { publish(good, server.url("/hop/4")); }, "", Client::updated},
        {"redirect loop", [&] { publish(good, server.url("/loop/a")); },
         "Download failed: Get \"" + server.url("/loop/a") + "\": Maximum (10) redirects followed", Client::unchanged},
        {"endless response head",
         [&] {
             publish(good, serveRaw([](int socket) {
                         readRequest(socket);
                         if (!sendAll(socket, "HTTP/1.1 200 OK\r\n")) return;
                         const std::string line = "X-Padding: " + std::string(1000, 'x') + "\r\n";
                         for (int i = 0; i < 200'000 && sendAll(socket, line); ++i) {
                         }
                     }));
         },
         "Download failed: Get \"…", Client::unchanged},
    };
    runRows(rows);
}

TEST_F(InstallFaults, ArchivesThatMisbehave) {
    const std::string newProgram = clientScript("new");
    std::vector<ZipEntry> many = {{"Kestrune/bin/a.dll", "new dll"}};
    for (int i = 0; i < 20'000; ++i) many.push_back({fmt::format("Kestrune/many/{}/f{}.txt", i % 100, i), "x"});
    many.push_back({"Kestrune/Kestrune.exe", newProgram, true, 0100755});
    const std::vector<Fault> rows = {
        {"ZIP bomb: a 1 KB archive claiming a pebibyte",
         [&] {
             publish(makeRawZip({{"Kestrune/bin/a.dll", "new dll"},
                                 {"Kestrune/data/huge.bin", "tiny", 0, std::uint64_t{1} << 50},
                                 {"Kestrune/Kestrune.exe", newProgram}}));
         },
         // The library and the program replace files of the same sizes: only the claim counts.
         fmt::format("Extraction failed: not enough disk space to unpack: {} bytes needed, …", std::uint64_t{1} << 50),
         Client::unchanged},
        {"ZIP bomb: an entry claiming 1000 bytes that inflates to 64 MiB",
         [&] {
             publish(makeRawZip({{"Kestrune/bin/a.dll", "new dll"},
                                 {"Kestrune/data/bomb.bin", "", 64 << 20, 1000},
                                 {"Kestrune/Kestrune.exe", newProgram}}));
         },
         "Extraction failed: read entry \"Kestrune/data/bomb.bin\": more data than the 1000 bytes it declares",
         Client::partlyUpdated},
        {"63 entries sharing one record of a mebibyte of zeros (5 KB, 63 MiB unpacked)",
         [&] {
             std::vector<testing_support::RawZipEntry> shared = {{"Kestrune/bin/a.dll", "new dll"},
                                                                 {"Kestrune/data/0.bin", "", 1 << 20}};
             for (std::size_t i = 1; i < 63; ++i) {
                 shared.push_back({fmt::format("Kestrune/data/{}.bin", i), "", 0, {}, 1});
             }
             publish(makeRawZip(shared));
         },
         "Extraction failed: entries \"Kestrune/data/0.bin\" and \"Kestrune/data/1.bin\" share data in the archive",
         Client::unchanged},
        {"65,536 empty entries (the limit is 65,535)",
         [&] {
             std::vector<testing_support::RawZipEntry> entries;
             for (int i = 0; i < 65'536; ++i) entries.push_back({fmt::format("Kestrune/e/{}", i), ""});
             publish(makeRawZip(entries));
         },
         "Extraction failed: open " + (client / "update.zip").string() +
             ": the archive has 65536 entries, more than the 65535 allowed",
         Client::unchanged},
        {"20,000 small entries", [&] { publish(makeZip(many)); }, "", Client::updated},
    };
    runRows(rows);
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(client / "many"), fs::recursive_directory_iterator()),
              20'000 + 100);
}

TEST_F(InstallFaults, AFileSizeLimitInTheWay) {
    const std::string good = makeZip(clientEntries);
    ASSERT_GT(good.size(), 300'000u);
    std::vector<ZipEntry> withLargeFile = clientEntries;
    withLargeFile[1] = {"Kestrune/data/zeros.bin", std::string(1 << 20, '\0')};
    const std::string small = makeZip(withLargeFile);
    ASSERT_LT(small.size(), 200'000u);
    const std::vector<Fault> rows = {
        {"file-size limit below the archive (disk full while downloading)", [&] { publish(good); },
         "Download copy failed: write " + (client / "update.zip").string() + ": file too large", Client::unchanged},
        {"file-size limit below an unpacked file (disk full while unpacking)", [&] { publish(small); },
         "Extraction failed: write " + (client / "data/zeros.bin").string() + ": file too large",
         Client::partlyUpdated},
    };
    runRows(rows, {}, {"--file-size-limit", "200000"});
}

// A file system of a few hundred KiB, mounted in a mount namespace of the child's own
// (root only). The child's folders are copied in before and out afterwards.
TEST_F(InstallFaults, ASmallFileSystem) {
    requireSmallFileSystems();
    if (IsSkipped()) return;
    const std::string good = makeZip(clientEntries);
    std::vector<ZipEntry> replacing = clientEntries;
    replacing[1] = {"Kestrune/data/zeros.bin", std::string(600'000, '\0')};
    struct Row {
        Fault fault;
        std::string size;
    };
    const std::vector<Row> rows = {
        {{"disk fills up while downloading (256 KiB file system)", [&] { publish(good); },
          "Download copy failed: write " + (client / "update.zip").string() + ": no space left on device",
          Client::unchanged},
         "256k"},
        {{"ZIP bomb: 64 MiB of zeros in a 70 KB archive (1 MiB file system)",
          [&] {
              publish(makeRawZip({{"Kestrune/bin/a.dll", "new dll"}, {"Kestrune/data/zeros.bin", "", 64 << 20}}));
          },
          "Extraction failed: not enough disk space to unpack: …", Client::unchanged},
         "1m"},
        {{"replacing a large file on a nearly full disk (1 MiB file system)",
          [&] {
              writeFile(client / "data/zeros.bin", std::string(600'000, 'o'));
              publish(makeZip(replacing));
          },
          "", Client::updated},
         "1m"},
    };
    for (const auto& row : rows) {
        installOldClient();
        row.fault.arrange();
        const ChildRun run = runInstall(smallFileSystem(row.size));
        expectHandled(row.fault, run, root / "out/Kestrune");
    }
    EXPECT_EQ(readFile(root / "out/Kestrune/data/zeros.bin"), std::string(600'000, '\0'));
}

// Permissions do not hold root back, so as root the child runs as the user nobody, in a
// client folder that user owns (or, for the first row, does not).
TEST_F(InstallFaults, FoldersAndFilesThatCannotBeWritten) {
    const bool asRoot = ::geteuid() == 0;
    std::vector<std::string> wrapper;
    if (asRoot) {
        wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        auto probe = wrapper;
        probe.push_back(child.string());
        const auto tried = testing_support::runProcess(probe);
        if (tried.exitCode != 2) GTEST_SKIP() << "cannot run the child as another user: " << tried.err;
    }
    // Gives the client folder to the child's user, or keeps it from that user.
    const auto handOver = [&](bool writable) {
        if (!asRoot) return;
        for (const auto& item : fs::recursive_directory_iterator(client)) {
            ASSERT_EQ(::chown(item.path().c_str(), writable ? nobody : 0, writable ? nobody : 0), 0);
        }
        ASSERT_EQ(::chown(client.c_str(), writable ? nobody : 0, writable ? nobody : 0), 0);
    };
    const std::string good = makeZip(clientEntries);
    const std::vector<Fault> rows = {
        {"client folder that cannot be written",
         [&] {
             publish(good);
             handOver(false);
             if (!asRoot) fs::permissions(client, fs::perms::owner_write, fs::perm_options::remove);
         },
         "Failed to create temp file: open " + (client / "update.zip").string() + ": permission denied",
         Client::unchanged},
        {"client file that cannot be replaced",
         [&] {
             publish(good);
             handOver(true);
             // The program belongs to someone else (or is read-only): the library before it
             // is replaced, the program is not.
             if (asRoot) {
                 ASSERT_EQ(::chown((client / "Kestrune.exe").c_str(), 0, 0), 0);
             }
             fs::permissions(client / "Kestrune.exe", fs::perms::owner_write, fs::perm_options::remove);
         },
         "Extraction failed: open " + (client / "Kestrune.exe").string() + ": permission denied",
         Client::partlyUpdated},
    };
    runRows(rows, wrapper);
    EXPECT_EQ(readFile(client / "Kestrune.exe"), clientScript("old")) << "the program that could not be replaced";
}

// The kept archive on a disk that holds the client and one archive but not two: it is
// kept only where another archive still fits beside it, and a disk that fills up during
// an assembly loses the kept archive before the whole download (root only: a small file
// system holds the configuration and the cache folder).
TEST_F(InstallFaults, TheKeptArchiveNeverFillsANearlyFullDisk) {
    requireSmallFileSystems();
    if (IsSkipped()) return;
    cacheHome = config / "cache";
    const std::string noise = randomBytes(400'000, 9);
    const auto release = [&](const std::string& dll) {
        return makeZip({{"Kestrune/bin/a.dll", dll},
                        {"Kestrune/data/noise.bin", noise, false},
                        {"Kestrune/Kestrune.exe", clientScript("new"), true, 0100755}});
    };
    const std::string first = release("first dll");
    const std::string second = release("new dll");
    const fs::path kept = root / "out/cache/Kestrune/client-archive.zip";
    const auto messages = [](const ChildRun& run, const std::string& level) {
        std::vector<std::string> found;
        for (const auto& entry : run.log) {
            if (entry.level == level) found.push_back(entry.message);
        }
        return found;
    };
    const auto installFirst = [&](const std::string& size) {
        fs::remove_all(config);
        fs::create_directories(config);
        version = "1.0";
        publish(first);
        ChildRun run = runInstall(smallFileSystem(size));
        EXPECT_TRUE(messages(run, "error").empty()) << run.process.out;
        takeBackSmallFileSystem();
        version = "2.0";
        publish(second);
        return run;
    };
    struct Row {
        std::string name;
        std::string size;
        std::uint64_t filler;  // written once the update begins
        bool keptAfterFirst;
        std::vector<std::string> warnings;
        std::string removal;  // the line saying the kept archive went
        bool keptAfterUpdate;
    };
    const std::string update = (client / "update.zip").string();
    const std::vector<Row> rows = {
        {"the client and one archive fit, two do not (1 MiB): none is kept", "1m", 0, false, {}, "", false},
        {"the disk fills up during the assembly (1.6 MB): the kept one goes before the whole download",
         "1600k",
         600'000,
         true,
         {"Could not reuse the previous archive (write " + update +
          ": no space left on device); downloading the whole archive"},
         "Removed the previous archive to make room for the download",
         false},
        // The archive the update replaces is still on the disk when the new one is kept: its
        // room counts as free, or the new one would not be kept.
        {"the client and two archives fit, three do not (1.3 MB): the update keeps its archive too",
         "1300k",
         0,
         true,
         {},
         "",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ChildRun before = installFirst(row.size);
        EXPECT_EQ(fs::exists(kept), row.keptAfterFirst) << before.process.out;
        if (!row.keptAfterFirst) {
            EXPECT_TRUE(std::ranges::any_of(before.log, [](const LogEntry& e) {
                return e.level == "info" && e.message.starts_with("Not keeping the archive for the next update: ");
            })) << before.process.out;
        }
        laterRangeDelay = 500ms;  // the filler fills the disk meanwhile
        rangeRequests = 0;
        const ChildRun run = runInstall(smallFileSystem(row.size, row.filler));
        laterRangeDelay = 0ms;
        EXPECT_TRUE(messages(run, "error").empty()) << run.process.out;
        EXPECT_EQ(messages(run, "warning"), row.warnings) << run.process.out;
        EXPECT_TRUE(std::ranges::find(run.log, LogEntry{"info", "Update complete! Version 2.0"}) != run.log.end())
            << run.process.out;
        if (!row.removal.empty()) {
            EXPECT_TRUE(std::ranges::find(run.log, LogEntry{"info", row.removal}) != run.log.end()) << run.process.out;
        }
        EXPECT_EQ(readFile(root / "out/Kestrune/bin/a.dll"), "new dll");
        EXPECT_EQ(readFile(root / "out/Kestrune/client_version.txt"), "2.0");
        EXPECT_FALSE(fs::exists(root / "out/Kestrune/update.zip"));
        EXPECT_EQ(fs::exists(kept), row.keptAfterUpdate) << run.process.out;
        EXPECT_FALSE(fs::exists(root / "out/cache/Kestrune/client-archive.zip.old"));
    }
}

// Two launchers updating one client folder at once take turns: the second waits for the
// first and then finds the version installed. With the kept archive the second used to
// fail about every other time (it read "update.zip" while the first moved it away).
TEST_F(InstallFaults, TwoLaunchersUpdatingOneClientTakeTurns) {
    std::vector<ZipEntry> older = clientEntries;
    older[0].content = "first dll";
    older[1].content = randomBytes(300'000, 8);
    archiveDelay = 100ms;  // each archive request: so that the two overlap
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        fs::remove_all(config);
        fs::remove_all(cacheHome);
        version = "1.0";
        publish(makeZip(older));
        const ChildRun installed = runInstall();
        ASSERT_NE(installed.process.out.find("Update complete! Version 1.0"), std::string::npos)
            << installed.process.out;
        ASSERT_TRUE(fs::exists(cacheHome / "Kestrune/client-archive.zip"));
        version = "2.0";
        publish(makeZip(clientEntries));

        ChildRun runs[2];
        std::thread other([&] { runs[1] = runInstall(); });
        runs[0] = runInstall();
        other.join();

        int completed = 0;
        for (const ChildRun& run : runs) {
            const std::string output = run.process.out + run.process.err;
            EXPECT_EQ(run.process.exitCode, 0) << output;
            for (const auto& entry : run.log) {
                EXPECT_NE(entry.level, "error") << output;
                EXPECT_NE(entry.level, "warning") << output;
            }
            const bool complete =
                std::ranges::find(run.log, LogEntry{"info", "Update complete! Version 2.0"}) != run.log.end();
            const bool current =
                std::ranges::find(run.log, LogEntry{"info", "Version 2.0 is already installed"}) != run.log.end();
            EXPECT_TRUE(complete || current) << output;
            EXPECT_NE(run.process.out.find(" files=1"), std::string::npos) << output;
            completed += complete ? 1 : 0;
        }
        EXPECT_GE(completed, 1);
        EXPECT_EQ(readFile(client / "client_version.txt"), "2.0");
        EXPECT_EQ(readFile(client / "bin/a.dll"), "new dll");
        EXPECT_FALSE(fs::exists(client / "update.zip"));
    }
}

// A write that fails while the update assembles from the kept archive is a write of
// "update.zip", and says so; then the whole download meets the same limit.
TEST_F(InstallFaults, AWriteThatFailsDuringAnAssemblyIsCalledAWrite) {
    std::vector<ZipEntry> older = clientEntries;
    older[0].content = "first dll";
    version = "1.0";
    publish(makeZip(older));
    ASSERT_NE(runInstall().process.out.find("Update complete! Version 1.0"), std::string::npos);
    version = "2.0";
    publish(makeZip(clientEntries));
    const ChildRun run = runInstall({}, {"--file-size-limit", "200000"});
    const std::string update = (client / "update.zip").string();
    std::vector<std::string> lines;
    for (const auto& entry : run.log) {
        if (entry.level != "info") lines.push_back(entry.level + ": " + entry.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"warning: Could not reuse the previous archive (write " + update +
                                                   ": file too large); downloading the whole archive",
                                               "error: Download copy failed: write " + update + ": file too large"}))
        << run.process.out;
    EXPECT_EQ(readFile(client / "client_version.txt"), "1.0");
    EXPECT_FALSE(fs::exists(client / "update.zip"));
}

}  // namespace
