// Updates assembled from the kept archive of the installed version, against a loopback
// server that answers ranges (cpp-httplib's own range support, with an ETag and If-Range
// added here) or misbehaves on purpose. Every row ends with the client folder exactly as
// a full install leaves it, the install's log lines and no "update.zip". The servers
// players meet (nginx, Apache, Varnish, ...) and the archives real tools write are in
// delta_servers_test.cpp.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/delta_download.hpp"
#include "client_harness.hpp"
#include "core/sha256.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using client_tests::CapturedLog;
using client_tests::IsolatedUser;
using client_tests::LogLine;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

using Entries = std::vector<zip_builder::Entry>;

// The installed client's archive. The first read of the new archive's end (up to 16 KiB)
// holds the small last entry and part of the one before: those come from the server.
const Entries base = {{"Kestrune/Kestrune.exe", randomBytes(40000, 1)},
                      {"Kestrune/bin/a.dll", randomBytes(20000, 2)},
                      {"Kestrune/data/one.dat", randomBytes(60000, 3)},
                      {"Kestrune/data/two.dat", randomBytes(30000, 4)},
                      {"Kestrune/readme.txt", "read me"}};

Entries with(const std::function<void(Entries&)>& change, Entries entries = base) {
    change(entries);
    return entries;
}

// Every file under `folder`, by its path relative to it.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.is_regular_file()) files[fs::relative(item.path(), folder).string()] = readFile(item.path());
    }
    return files;
}

// What a full install of `entries` (all under "Kestrune/") makes of `before`.
std::map<std::string, std::string> installedOver(std::map<std::string, std::string> before, const Entries& entries,
                                                 const std::string& version) {
    for (const auto& entry : entries) before[entry.name.substr(std::string("Kestrune/").size())] = entry.data;
    before["client_version.txt"] = version;
    return before;
}

enum class Serve { ranges, noRanges, wrongRange, etagChanges, noValidator, notFound };

// A server written by hand for what cpp-httplib will not do: one range per request only
// (several are answered whole), or a range cut short after its full length was declared.
// One request per connection.
// Or a server that claims an archive of 2^62 bytes in its Content-Range (its whole
// download is the real one).
enum class Raw { singleRangesOnly, shortRanges, hugeClaim };
testing_support::RawServer::Handler rawArchive(std::string archive, Raw mode) {
    return [archive = std::move(archive), mode](int socket) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const auto send = [&](const std::string& text) {
            (void)::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
        };
        const auto at = request.find("Range: bytes=");
        std::string spans = at == std::string::npos ? "" : request.substr(at + 13, request.find("\r\n", at) - at - 13);
        if (spans.empty() || spans.find(',') != std::string::npos) {
            send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: \"e\"\r\nConnection: close\r\n\r\n",
                             archive.size()) +
                 archive);
            return;
        }
        const auto dash = spans.find('-');
        std::size_t first = 0;
        std::size_t last = archive.size() - 1;
        if (dash == 0) {
            first = archive.size() - std::min(archive.size(), std::stoul(spans.substr(1)));
        } else if (mode != Raw::hugeClaim) {
            first = std::stoul(spans.substr(0, dash));
            last = std::stoul(spans.substr(dash + 1));
        }
        if (mode == Raw::hugeClaim) {
            // The archive's last bytes, said to lie at the end of 2^62.
            constexpr std::uint64_t huge = 1ull << 62;
            const std::uint64_t asked =
                dash == 0 ? std::stoull(spans.substr(1)) : huge - std::stoull(spans.substr(0, dash));
            const std::uint64_t length = std::min<std::uint64_t>(archive.size(), asked);
            send(fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\nContent-Range: bytes {}-{}/{}\r\n"
                             "ETag: \"e\"\r\nConnection: close\r\n\r\n",
                             length, huge - length, huge - 1, huge) +
                 archive.substr(archive.size() - length));
            return;
        }
        const std::string body = archive.substr(first, last - first + 1);
        const bool cut = mode == Raw::shortRanges && dash != 0;
        send(fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\nContent-Range: bytes {}-{}/{}\r\n"
                         "ETag: \"e\"\r\nConnection: close\r\n\r\n",
                         body.size(), first, last, archive.size()) +
             (cut ? body.substr(0, body.size() / 2) : body));
    };
}

}  // namespace

class DeltaInstall : public testing::Test {
protected:
    void SetUp() override {
        server.routes().Get("/client.windows.json", [this](const httplib::Request&, httplib::Response& response) {
            const std::lock_guard lock(mutex);
            response.set_content(manifest, "application/json");
        });
        server.routes().Get("/client.zip", [this](const httplib::Request& request, httplib::Response& response) {
            const std::lock_guard lock(mutex);
            ++requests;
            if (serve == Serve::notFound) {
                response.status = 404;
                return;
            }
            // cpp-httplib cuts request.ranges out of the body itself; clearing them
            // answers whole (the request is this handler's to change).
            auto& ranges = const_cast<httplib::Request&>(request).ranges;
            std::string etag = "\"" + kestrune::sha256Hex(archive).substr(0, 12) + "\"";
            if (serve == Serve::etagChanges) etag = fmt::format("\"{}\"", requests);
            if (request.has_header("If-Range") && request.get_header_value("If-Range") != etag) ranges.clear();
            if (serve == Serve::noRanges) ranges.clear();
            if (serve != Serve::noRanges && serve != Serve::noValidator) response.set_header("ETag", etag);
            if (serve == Serve::wrongRange) {
                // One byte short of what was asked.
                for (auto& [first, last] : ranges) {
                    if (first < 0) {
                        last = std::max<ssize_t>(1, last - 1);
                    } else if (last > first) {
                        last -= 1;
                    }
                }
            }
            if (!ranges.empty()) ++rangeRequests;
            response.set_content(archive, "application/zip");
        });
        server.start();
        app = std::make_unique<kestrune::App>(log.logger(), server.url("/"), "Kestrune", settings,
                                              client_tests::testEndpoints());
    }

    // The manifest names the archive's size unless told not to (the launcher then asks
    // for its end with a suffix range).
    void publish(const std::string& bytes, const std::string& version, std::string address = {}, bool size = true) {
        const std::lock_guard lock(mutex);
        archive = bytes;
        if (address.empty()) address = server.url("/client.zip");
        manifest =
            fmt::format(R"({{"version":"{}","executable":"Kestrune.exe","download_url":"{}","hash":"{}"{}}})", version,
                        address, kestrune::sha256Hex(bytes), size ? fmt::format(R"(,"size":{})", bytes.size()) : "");
    }

    // A client folder with a file of its own, and `entries` installed as version 1.0 by a
    // full install, which keeps the archive.
    void installFirst(const std::string& bytes) {
        fs::remove_all(folder);
        fs::remove_all(cache);
        writeFile(folder / "config.toml", "base_url = 'x'\n");
        writeFile(folder / "bin/a.dll", "older dll");
        publish(bytes, "1.0");
        app->Update();
        ASSERT_EQ(app->DownloadedFiles(), 1) << log.dump();
        ASSERT_EQ(readFile(cache / "client-archive.zip"), bytes) << "the first install keeps its archive";
        log.clear();
        requests = 0;
        rangeRequests = 0;
    }

    // The log lines from "Downloading" on.
    std::vector<LogLine> downloadLines() const {
        auto lines = log.lines();
        const auto from =
            std::ranges::find_if(lines, [](const LogLine& l) { return l.message.starts_with("Downloading"); });
        return {from, lines.end()};
    }

    std::string mb(std::uint64_t bytes) const { return fmt::format("{:.2f}", static_cast<double>(bytes) / 1048576.0); }

    IsolatedUser user;
    const fs::path folder = user.clientFolder();
    const fs::path cache = user.cacheFolder();
    testing_support::LoopbackServer server;
    std::mutex mutex;
    std::string manifest;
    std::string archive;
    Serve serve = Serve::ranges;
    int requests = 0;
    int rangeRequests = 0;
    CapturedLog log;
    kestrune::SettingsStore settings;
    std::unique_ptr<kestrune::App> app;
};

TEST_F(DeltaInstall, AssemblesTheNewArchiveFromTheKeptOne) {
    struct Row {
        const char* name;
        Entries kept;
        Entries fresh;
        zip_builder::Options options;
        std::size_t reused;
        Serve serveAs = Serve::ranges;
        bool manifestSize = true;
    };
    const auto descriptors = [](Entries entries) {
        for (auto& entry : entries) entry.descriptor = true;
        return entries;
    };
    // Local headers that differ from their central records, as Info-ZIP writes them.
    const auto accessTimes = [](Entries entries, std::uint32_t accessed) {
        for (auto& entry : entries) {
            entry.localExtra = zip_builder::timestampField(1700000000, accessed);
            entry.centralExtra = zip_builder::timestampField(1700000000);
        }
        return entries;
    };
    const Entries changed = with([](Entries& e) { e[3].data = randomBytes(30000, 44); });
    const std::vector<Row> rows = {
        {"an entry changed", base, changed, {}, 3},
        {"an entry added",
         base,
         with([](Entries& e) {
             e.insert(e.begin() + 1, {"Kestrune/new.dat", randomBytes(9000, 5)});
         }),
         {},
         3},
        {"an entry removed", base, with([](Entries& e) { e.erase(e.begin() + 2); }), {}, 2},
        {"an entry renamed", base, with([](Entries& e) { e[2].name = "Kestrune/data/1.dat"; }), {}, 2},
        {"entries reordered", base, with([](Entries& e) { std::reverse(e.begin(), e.end()); }), {}, 4},
        {"the same files zipped again at another time",
         base,
         with([](Entries& e) {
             for (auto& entry : e) entry.time = 0x7123;
         }),
         {},
         3},
        {"local headers that differ from their records, the files zipped again unchanged",
         accessTimes(base, 1700000100),
         accessTimes(base, 1700000200),
         {},
         3},
        {"ZIP64", base, changed, {true, ""}, 3},
        {"data descriptors",
         descriptors(base),
         descriptors(with([](Entries& e) { e[0].data = randomBytes(40000, 11); })),
         {},
         2},
        {"no ETag nor Last-Modified: no If-Range, the final digest vouches", base, changed, {}, 3, Serve::noValidator},
        {"a manifest without the size: the end asked for with a suffix range",
         base,
         changed,
         {},
         3,
         Serve::ranges,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        serve = Serve::ranges;
        const std::string kept = zip_builder::build(row.kept, row.options);
        const std::string fresh = zip_builder::build(row.fresh, row.options);
        installFirst(kept);
        const auto expected = installedOver(snapshot(folder), row.fresh, "2.0");
        publish(fresh, "2.0", {}, row.manifestSize);
        serve = row.serveAs;

        app->Update();

        EXPECT_EQ(snapshot(folder), expected);
        EXPECT_FALSE(fs::exists(folder / "update.zip"));
        EXPECT_EQ(readFile(cache / "client-archive.zip"), fresh) << "the new archive is kept in its turn";
        EXPECT_EQ(kestrune::parseKeptRecord(readFile(cache / "client-archive.json"))->sha256,
                  kestrune::sha256Hex(fresh));
        // The counters show the download: what is fetched, all of it fetched.
        const std::int64_t fetched = app->TotalBytes();
        EXPECT_GT(fetched, 0);
        EXPECT_LT(fetched, static_cast<std::int64_t>(fresh.size()));
        EXPECT_EQ(app->DownloadedBytes(), fetched);
        EXPECT_EQ(app->DownloadedFiles(), 1);
        const auto lines = downloadLines();
        ASSERT_EQ(lines.size(), 7u) << log.dump();
        EXPECT_EQ(lines[0], (LogLine{"info", "Downloading " + server.url("/client.zip")}));
        EXPECT_EQ(lines[1], (LogLine{"info", "Download size: " + mb(static_cast<std::uint64_t>(fetched)) + " MB"}));
        EXPECT_TRUE(std::regex_match(
            lines[2].message,
            std::regex(fmt::format(
                R"(Reusing {} of {} entries \(0\.\d\d MB\) from the previous archive; fetching {} MB)", row.reused,
                row.fresh.size(),
                std::regex_replace(mb(static_cast<std::uint64_t>(fetched)), std::regex(R"(\.)"), R"(\.)")))))
            << lines[2];
        EXPECT_TRUE(std::regex_match(
            lines[3].message,
            std::regex(R"(Fetched 0\.\d\d MB \(\d+ bytes, \d+ of them in the answers' heads\) in \d requests)")))
            << lines[3];
        EXPECT_EQ(lines[4], (LogLine{"info", "Hash verified OK"}));
        EXPECT_EQ(lines[5], (LogLine{"info", "Extracting to " + folder.string()}));
        EXPECT_EQ(lines[6], (LogLine{"info", "Update complete! Version 2.0"}));
        EXPECT_LT(requests, 5) << "the end, then the ranges in one or two multipart requests";
    }
}

TEST_F(DeltaInstall, AnyDoubtTakesTheWholeDownload) {
    const std::string kept = zip_builder::build(base);
    const Entries freshEntries = with([](Entries& e) { e[3].data = randomBytes(30000, 44); });
    const std::string fresh = zip_builder::build(freshEntries);
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string why;           // the warning's reason, or its beginning when it ends in "…"
        std::string removal = {};  // the line saying the kept archive went before the whole download
    };
    std::unique_ptr<testing_support::RawServer> raw;  // for the rows cpp-httplib cannot play
    // Releases whose data descriptors differ in form (without, then with the signature) and
    // every time changed: the headers are fetched where the kept archive's descriptors
    // leave them, 4 bytes longer than they are, and the first one fetched shows it.
    const auto descriptors = [](Entries entries, bool signature, std::uint16_t time) {
        for (auto& entry : entries) {
            entry.descriptor = true;
            entry.descriptorSignature = signature;
            entry.time = time;
        }
        return entries;
    };
    const std::vector<Row> rows = {
        {"a server without ranges", [&] { serve = Serve::noRanges; },
         "the server answered a range request with status 200"},
        {"a wrong Content-Range", [&] { serve = Serve::wrongRange; },
         fmt::format("the server answered with a wrong Content-Range \"bytes {}-{}/{}\"", fresh.size() - 16384,
                     fresh.size() - 2, fresh.size())},
        {"an ETag that changes mid-update", [&] { serve = Serve::etagChanges; },
         "the archive changed on the server, or it serves no ranges (status 200)"},
        {"a manifest whose size is not the archive's",
         [&] {
             const std::lock_guard lock(mutex);
             manifest = std::regex_replace(manifest, std::regex(R"("size":\d+)"),
                                           fmt::format(R"("size":{})", fresh.size() - 1));
         },
         fmt::format("the server's archive has {} bytes, the manifest says {}", fresh.size(), fresh.size() - 1)},
        {"a range cut short",
         [&] {
             raw = std::make_unique<testing_support::RawServer>(rawArchive(fresh, Raw::shortRanges));
             publish(fresh, "2.0", raw->url("/client.zip"));
         },
         "transfer closed with …"},
        {"a fetched local header not of the length its neighbours leave it",
         [&] {
             writeFile(cache / "client-archive.zip", zip_builder::build(descriptors(base, false, 0x6000)));
             writeFile(cache / "client-archive.json",
                       kestrune::keptRecordText({"1.0", readFile(cache / "client-archive.zip").size(),
                                                 kestrune::sha256Hex(readFile(cache / "client-archive.zip"))}));
             publish(zip_builder::build(descriptors(freshEntries, true, 0x7000)), "2.0");
         },
         "the new archive's local header at byte 0 is not the 55 bytes its neighbours leave it"},
        {"a kept archive truncated", [&] { fs::resize_file(cache / "client-archive.zip", kept.size() - 100); },
         fmt::format("the kept archive was removed: it holds {} bytes, its record says {}", kept.size() - 100,
                     kept.size())},
        {"a kept archive without a readable record", [&] { writeFile(cache / "client-archive.json", "{\"size\":1}"); },
         "the kept archive was removed: it has no readable record"},
        {"a kept record that is a FIFO",
         [&] {
             fs::remove(cache / "client-archive.json");
             ASSERT_EQ(::mkfifo((cache / "client-archive.json").c_str(), 0600), 0);
         },
         "the kept archive was removed: it has no readable record"},
        {"a kept archive that is a FIFO",
         [&] {
             fs::remove(cache / "client-archive.zip");
             ASSERT_EQ(::mkfifo((cache / "client-archive.zip").c_str(), 0600), 0);
         },
         "the kept archive was removed: open " + (cache / "client-archive.zip").string() + ": not a regular file"},
        {"a kept archive corrupt inside an entry it shares",
         [&] {
             std::string bytes = kept;
             bytes[100] = static_cast<char>(bytes[100] ^ 0x55);  // inside Kestrune.exe's data
             writeFile(cache / "client-archive.zip", bytes);
         },
         "the assembled archive's SHA-256 is …", "Removed the previous archive"},
        {"a kept archive whose directory is damaged",
         [&] {
             std::string bytes = kept;
             // The signature of the last directory entry (readme.txt's).
             bytes.replace(bytes.size() - 22 - 46 - std::string("Kestrune/readme.txt").size(), 4, "XXXX");
             writeFile(cache / "client-archive.zip", bytes);
         },
         "the kept archive is damaged: central directory entry 4 is damaged", "Removed the previous archive"},
        {"a tail claiming 2^62 bytes: checked before it is counted or logged",
         [&] {
             raw = std::make_unique<testing_support::RawServer>(rawArchive(fresh, Raw::hugeClaim));
             publish(fresh, "2.0", raw->url("/client.zip"));
             const std::lock_guard lock(mutex);
             manifest = std::regex_replace(manifest, std::regex(R"("size":\d+)"), R"("size":4611686018427387904)");
         },
         "the new archive takes 4398046511104.00 MB, the disk has …",
         "Removed the previous archive to make room for the download"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        serve = Serve::ranges;
        raw.reset();
        installFirst(kept);
        const auto expected = installedOver(snapshot(folder), freshEntries, "2.0");
        publish(fresh, "2.0");
        row.arrange();
        const std::string published = archive;

        app->Update();

        EXPECT_EQ(snapshot(folder), expected);
        EXPECT_FALSE(fs::exists(folder / "update.zip"));
        EXPECT_TRUE(log.messages("error").empty()) << log.dump();
        const auto warnings = log.messages("warning");
        EXPECT_EQ(warnings.size(), 1u) << log.dump();
        const std::string prefix = "Could not reuse the previous archive (";
        const std::string suffix = "); downloading the whole archive";
        const bool oneWarning =
            warnings.size() == 1 && warnings[0].starts_with(prefix) && warnings[0].ends_with(suffix);
        EXPECT_TRUE(oneWarning) << log.dump();
        if (!oneWarning) continue;  // the next rows still run
        const std::string why = warnings[0].substr(prefix.size(), warnings[0].size() - prefix.size() - suffix.size());
        if (row.why.ends_with("…")) {
            EXPECT_TRUE(why.starts_with(row.why.substr(0, row.why.size() - 3))) << why;
        } else {
            EXPECT_EQ(why, row.why);
        }
        // The warning (and the kept archive's removal, when it goes), then the whole
        // download as without a kept archive.
        const auto lines = downloadLines();
        EXPECT_GE(lines.size(), 6u) << log.dump();
        if (lines.size() < 6) continue;
        EXPECT_EQ(lines.front().message.substr(0, 12), "Downloading ");
        const std::ptrdiff_t removal = row.removal.empty() ? 0 : 1;
        EXPECT_EQ(lines.end()[-5 - removal].level, "warning");
        if (!row.removal.empty()) {
            EXPECT_EQ(lines.end()[-5], (LogLine{"info", row.removal}));
        }
        EXPECT_EQ(lines.end()[-4], (LogLine{"info", "Download size: " + mb(published.size()) + " MB"}));
        EXPECT_EQ(lines.end()[-3], (LogLine{"info", "Hash verified OK"}));
        EXPECT_EQ(lines.end()[-2], (LogLine{"info", "Extracting to " + folder.string()}));
        EXPECT_EQ(lines.end()[-1], (LogLine{"info", "Update complete! Version 2.0"}));
        const auto count = [&](std::string_view start) {
            return std::ranges::count_if(lines, [&](const LogLine& l) { return l.message.starts_with(start); });
        };
        EXPECT_EQ(count("Download size"), 1 + count("Reusing")) << "once for each download";
        EXPECT_EQ(count("Download size: " + mb(published.size())), 1) << log.dump();
        EXPECT_EQ(app->DownloadedBytes(), static_cast<std::int64_t>(published.size())) << "counted again from 0";
        EXPECT_EQ(app->TotalBytes(), static_cast<std::int64_t>(published.size()));
        // The new archive replaces the kept one whatever happened to it.
        EXPECT_EQ(readFile(cache / "client-archive.zip"), published);
    }
}

// What the server says of the archive as a whole is the download's answer, kept archive
// or not: no warning, no second request, no "update.zip" made.
TEST_F(DeltaInstall, ANotFoundArchiveIsTheDownloadsFailure) {
    installFirst(zip_builder::build(base));
    publish(zip_builder::build(with([](Entries& e) { e[3].data = randomBytes(30000, 44); })), "2.0");
    serve = Serve::notFound;
    app->Update();
    EXPECT_EQ(log.messages("error"), std::vector<std::string>{"Download returned status 404"}) << log.dump();
    EXPECT_TRUE(log.messages("warning").empty()) << log.dump();
    EXPECT_EQ(requests, 1);
    EXPECT_FALSE(fs::exists(folder / "update.zip"));
    EXPECT_EQ(readFile(folder / "client_version.txt"), "1.0");
    EXPECT_TRUE(fs::exists(cache / "client-archive.zip")) << "kept for the next try";
}

TEST_F(DeltaInstall, AServerOfSingleRangesOnlyIsAskedOneRangeAtATime) {
    const Entries freshEntries = with([](Entries& e) {
        e[0].data = randomBytes(40000, 11);
        e[3].data = randomBytes(30000, 44);
    });
    const std::string fresh = zip_builder::build(freshEntries);
    installFirst(zip_builder::build(base));
    const auto expected = installedOver(snapshot(folder), freshEntries, "2.0");
    testing_support::RawServer raw(rawArchive(fresh, Raw::singleRangesOnly));
    publish(fresh, "2.0", raw.url("/client.zip"));

    app->Update();

    EXPECT_EQ(snapshot(folder), expected);
    EXPECT_TRUE(log.find("info", "Reusing 2 of 5 entries (").has_value()) << log.dump();
    EXPECT_TRUE(log.messages("warning").empty()) << log.dump();
    EXPECT_EQ(readFile(cache / "client-archive.zip"), fresh);
}

TEST_F(DeltaInstall, AKeptArchiveOfAnotherVersionStillServes) {
    // Kept from 0.9: only what 0.9 and 2.0 share is copied.
    const Entries older = with([](Entries& e) { e[2].data = randomBytes(60000, 33); });
    const Entries freshEntries = with([](Entries& e) { e[3].data = randomBytes(30000, 44); });
    installFirst(zip_builder::build(older));
    const auto expected = installedOver(snapshot(folder), freshEntries, "2.0");
    publish(zip_builder::build(freshEntries), "2.0");
    app->Update();
    EXPECT_EQ(snapshot(folder), expected);
    EXPECT_TRUE(log.find("info", "Reusing 2 of 5 entries (").has_value()) << log.dump();
    EXPECT_TRUE(log.messages("warning").empty()) << log.dump();
}

// The kept archive an update replaces is set aside and removed after the update's reply
// (freeing a large file is slow); one left aside by a launcher that ended first goes at
// the next update, whether that one gets to keep an archive or not.
TEST_F(DeltaInstall, TheReplacedArchiveGoesAfterTheUpdateOrAtTheNext) {
    const std::string kept = zip_builder::build(base);
    const std::string fresh = zip_builder::build(with([](Entries& e) { e[3].data = randomBytes(30000, 44); }));
    const fs::path setAside = cache / "client-archive.zip.old";
    const auto names = [&] {
        std::set<std::string> found;
        for (const auto& item : fs::directory_iterator(cache)) found.insert(item.path().filename().string());
        return found;
    };

    installFirst(kept);
    publish(fresh, "2.0");
    app->Update();
    ASSERT_TRUE(log.find("info", "Update complete! Version 2.0").has_value()) << log.dump();
    EXPECT_EQ(readFile(cache / "client-archive.zip"), fresh);
    app.reset();  // waits for the removal
    EXPECT_EQ(names(), (std::set<std::string>{"client-archive.json", "client-archive.zip"}));

    const std::string leftover = randomBytes(50000, 5);
    for (const Serve serveAs : {Serve::notFound, Serve::ranges}) {
        SCOPED_TRACE(serveAs == Serve::notFound ? "the next update fails" : "the next update keeps its archive");
        app = std::make_unique<kestrune::App>(log.logger(), server.url("/"), "Kestrune", settings,
                                              client_tests::testEndpoints());
        serve = Serve::ranges;
        installFirst(kept);
        writeFile(setAside, leftover);
        publish(fresh, "2.0");
        serve = serveAs;
        app->Update();
        if (serveAs == Serve::notFound) {
            // Nothing was replaced, so nothing is removed after this update: the leftover
            // went at its start. The kept archive stays for the next.
            EXPECT_FALSE(log.messages("error").empty()) << log.dump();
            EXPECT_FALSE(fs::exists(setAside));
            EXPECT_EQ(readFile(cache / "client-archive.zip"), kept);
        } else {
            EXPECT_TRUE(log.find("info", "Update complete! Version 2.0").has_value()) << log.dump();
            EXPECT_EQ(readFile(cache / "client-archive.zip"), fresh);
        }
        app.reset();
        EXPECT_EQ(names(), (std::set<std::string>{"client-archive.json", "client-archive.zip"}));
    }
}

TEST_F(DeltaInstall, KeepArchiveFalseKeepsNothingAndDropsAKeptCopy) {
    const std::string kept = zip_builder::build(base);
    const Entries freshEntries = with([](Entries& e) { e[3].data = randomBytes(30000, 44); });
    installFirst(kept);
    settings.set("keep_archive", false);
    const auto expected = installedOver(snapshot(folder), freshEntries, "2.0");
    publish(zip_builder::build(freshEntries), "2.0");

    app->Update();

    EXPECT_EQ(snapshot(folder), expected);
    EXPECT_FALSE(fs::exists(folder / "update.zip"));
    EXPECT_FALSE(fs::exists(cache / "client-archive.zip"));
    EXPECT_FALSE(fs::exists(cache / "client-archive.json"));
    EXPECT_FALSE(log.find("info", "Reusing").has_value()) << log.dump();
    EXPECT_TRUE(log.messages("warning").empty()) << log.dump();
    EXPECT_EQ(rangeRequests, 0);

    // A text the setting reads as true turns it back on.
    settings.set("keep_archive", std::string("true"));
    app->Update();
    EXPECT_TRUE(fs::exists(cache / "client-archive.zip"));
}

TEST(KeptRecord, IsReadStrictly) {
    const std::string hash(64, 'a');
    struct Row {
        std::string text;
        bool valid;
    };
    const std::vector<Row> rows = {
        {kestrune::keptRecordText({"1.0", 12, hash}), true},
        {R"({"version":"1.0","size":12,"sha256":")" + hash + R"("})", true},
        {R"({"version":"1.0","size":-12,"sha256":")" + hash + R"("})", false},
        {R"({"version":"1.0","size":"12","sha256":")" + hash + R"("})", false},
        {R"({"version":"1.0","size":12,"sha256":")" + std::string(64, 'A') + R"("})", false},
        {R"({"version":"1.0","size":12,"sha256":")" + hash + R"(","more":1})", false},
        {R"({"version":"1.0","size":12})", false},
        {"[]", false},
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(kestrune::parseKeptRecord(row.text).has_value(), row.valid) << row.text;
    EXPECT_EQ(kestrune::parseKeptRecord(kestrune::keptRecordText({"1.0", 12, hash}))->version, "1.0");
}

// The cache folder may lie on another volume than the client folder: the archive is then
// copied, synced and removed, never left in the client folder.
TEST(KeptArchive, MovesToAnotherVolumeByCopy) {
    testing_support::TempDir here;
    const fs::path other = fs::path("/dev/shm") / ("kestrune-kept-" + std::to_string(::getpid()));
    std::error_code error;
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    struct stat hereStat {};
    struct stat otherStat {};
    ::stat(here.path().c_str(), &hereStat);
    ::stat("/dev/shm", &otherStat);
    if (hereStat.st_dev == otherStat.st_dev) GTEST_SKIP() << "/dev/shm is on the same volume as " << here.str();

    const std::string bytes = randomBytes(300'000, 9);
    writeFile(here / "update.zip", bytes);
    writeFile(other / "client-archive.zip", "an older kept archive");
    const kestrune::KeptArchive record{"2.0", bytes.size(), kestrune::sha256Hex(bytes)};
    const auto moved = kestrune::keepArchive((here / "update.zip").string(), other.string(), record);
    EXPECT_TRUE(moved.ok()) << moved.error().message();
    EXPECT_FALSE(fs::exists(here / "update.zip"));
    EXPECT_EQ(readFile(other / "client-archive.zip"), bytes);
    EXPECT_FALSE(fs::exists(other / "client-archive.zip.partial"));
    EXPECT_EQ(kestrune::parseKeptRecord(readFile(other / "client-archive.json"))->sha256, record.sha256);
    std::string removed;
    EXPECT_TRUE(kestrune::findKeptArchive(other.string(), &removed).has_value()) << removed;
    fs::remove_all(other, error);
}

// A multipart answer whose closing delimiter is followed by bytes without end: the
// answer is read up to its delimiter and no further.
TEST_F(DeltaInstall, AMultipartAnswerIsReadToItsClosingDelimiterOnly) {
    const Entries freshEntries = with([](Entries& e) {
        e[0].data = randomBytes(40000, 11);
        e[2].data = randomBytes(60000, 33);
    });
    const std::string fresh = zip_builder::build(freshEntries);
    installFirst(zip_builder::build(base));
    const auto expected = installedOver(snapshot(folder), freshEntries, "2.0");
    std::atomic<std::uint64_t> epilogue{0};
    testing_support::RawServer raw([&](int socket) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const auto send = [&](const std::string& text) {
            return ::send(socket, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
        };
        const auto at = request.find("Range: bytes=");
        if (at == std::string::npos) {
            send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", fresh.size()) +
                 fresh);
            return;
        }
        std::string body;
        std::vector<std::pair<std::size_t, std::size_t>> asked;
        std::istringstream ranges(request.substr(at + 13, request.find("\r\n", at) - at - 13));
        for (std::string range; std::getline(ranges, range, ',');) {
            const auto dash = range.find('-');
            if (dash == 0) {  // the last N bytes
                const std::size_t length = std::min<std::size_t>(fresh.size(), std::stoul(range.substr(1)));
                asked.emplace_back(fresh.size() - length, fresh.size() - 1);
            } else {
                asked.emplace_back(std::stoul(range.substr(0, dash)), std::stoul(range.substr(dash + 1)));
            }
        }
        if (asked.size() == 1) {
            const auto [first, last] = asked.front();
            send(fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\nContent-Range: bytes {}-{}/{}\r\n"
                             "ETag: \"e\"\r\nConnection: close\r\n\r\n",
                             last - first + 1, first, last, fresh.size()) +
                 fresh.substr(first, last - first + 1));
            return;
        }
        for (const auto& [first, last] : asked) {
            body += fmt::format("\r\n--B\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", first, last, fresh.size()) +
                    fresh.substr(first, last - first + 1);
        }
        body += "\r\n--B--\r\n";
        // No length declared: the body runs until the connection closes, and never does.
        if (!send("HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=B\r\nETag: \"e\"\r\n"
                  "Connection: close\r\n\r\n" +
                  body))
            return;
        const std::string junk(64 * 1024, 'e');
        while (send(junk)) epilogue += junk.size();
    });
    publish(fresh, "2.0", raw.url("/client.zip"));

    app->Update();

    EXPECT_EQ(snapshot(folder), expected);
    EXPECT_TRUE(log.messages("warning").empty()) << log.dump();
    // Kestrune.exe and data/one.dat fetched in one multipart request; a.dll copied.
    EXPECT_TRUE(log.find("info", "Reusing 1 of 5 entries (").has_value()) << log.dump();
    EXPECT_LT(epilogue.load(), 64u << 20) << "the epilogue was not read on";
}

// A folder where the kept archive belongs is no archive and cannot be removed: the update
// says so, every time, and downloads the whole archive; nothing claims it went.
TEST_F(DeltaInstall, AFolderAtTheKeptArchivesNameStaysAndIsSaidToStay) {
    installFirst(zip_builder::build(base));
    fs::remove(cache / "client-archive.zip");
    writeFile(cache / "client-archive.zip/inside.txt", "someone's");
    const Entries freshEntries = with([](Entries& e) { e[3].data = randomBytes(30000, 44); });
    publish(zip_builder::build(freshEntries), "2.0");
    const std::string kept = (cache / "client-archive.zip").string();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        log.clear();
        writeFile(folder / "client_version.txt", "1.0");
        app->Update();
        EXPECT_TRUE(log.has("info", "Update complete! Version 2.0")) << log.dump();
        const auto warnings = log.messages("warning");
        ASSERT_EQ(warnings.size(), 2u) << log.dump();
        EXPECT_EQ(warnings[0],
                  "Could not reuse the previous archive (the kept archive cannot be used and stays: open " + kept +
                      ": not a regular file); downloading the whole archive");
        EXPECT_TRUE(warnings[1].starts_with("Could not keep the archive for the next update: rename ")) << warnings[1];
        EXPECT_FALSE(log.find("info", "Removed").has_value()) << log.dump();
        EXPECT_EQ(readFile(cache / "client-archive.zip/inside.txt"), "someone's");
        EXPECT_FALSE(fs::exists(folder / "update.zip"));
    }
}
