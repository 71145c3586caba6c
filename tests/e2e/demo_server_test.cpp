// The demo distribution server as the end-to-end tests and the run command rely on it:
// started as a child process on a free loopback port, asked over HTTP (and over a bare
// socket where it is meant to break HTTP), its archives opened with libzip.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/minisign.hpp"
#include "core/sha256.hpp"
#include "support/support.hpp"
#include "window/window_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing_support::readFile;
using testing_support::TempDir;
using window_testing::ChildProcess;

class Server {
public:
    // Without a work folder, the server makes its own.
    explicit Server(std::vector<std::string> options, const std::optional<fs::path>& work,
                    const std::map<std::string, std::string>& environment = {}) {
        std::vector<std::string> argv = {DEMO_SERVER, "--port", "0", "--client-exe", DEMO_CLIENT, "--data-kib", "64"};
        if (work) argv.insert(argv.end(), {"--work", work->string()});
        argv.insert(argv.end(), options.begin(), options.end());
        process = std::make_unique<ChildProcess>(argv, environment);
        const auto line = process->waitForLine("listening on http://127.0.0.1:", 20s);
        if (!line) throw std::runtime_error("the demo server did not start: " + process->err());
        port = std::stoi(*line);
        const std::string marker = "; control token ";
        if (line->find(marker) == std::string::npos) throw std::runtime_error("no control token: " + *line);
        token = line->substr(line->find(marker) + marker.size());
    }
    ~Server() {
        if (process->waitForExit(0ms)) return;
        process->signal(SIGTERM);
        process->waitForExit(10s);
    }

    // Control requests carry the token.
    httplib::Result get(const std::string& path, int timeoutSeconds = 20) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(timeoutSeconds, 0);
        if (!path.starts_with("/control/")) return client.Get(path);
        return client.Get(path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + token);
    }
    std::string body(const std::string& path) {
        auto result = get(path);
        if (!result) throw std::runtime_error(path + ": " + httplib::to_string(result.error()));
        if (result->status != 200) throw std::runtime_error(path + ": status " + std::to_string(result->status));
        return result->body;
    }
    Json manifest() { return Json::parse(body("/client.windows.json")); }
    // The archive's path on the server, from the manifest's address.
    std::string archivePath() {
        const std::string url = manifest()["download_url"];
        const std::string prefix = "http://127.0.0.1:" + std::to_string(port);
        EXPECT_TRUE(url.starts_with(prefix + "/files/")) << url;
        return url.substr(prefix.size());
    }

    std::unique_ptr<ChildProcess> process;
    int port = 0;
    std::string token;
};

// What a bare socket receives for a GET: the head and the body up to the close.
struct RawReply {
    std::string head;
    std::string body;
};

// `host`: the Host header's value; empty sends the right one, "-" none at all.
RawReply rawGet(int port, const std::string& path, std::string host = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect");
    }
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    const std::string request =
        "GET " + path + " HTTP/1.1\r\n" + (host == "-" ? "" : "Host: " + host + "\r\n") + "Connection: close\r\n\r\n";
    (void)::write(fd, request.data(), request.size());
    std::string all;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    const auto end = all.find("\r\n\r\n");
    if (end == std::string::npos) return {all, {}};
    return {all.substr(0, end), all.substr(end + 4)};
}

std::size_t declaredLength(const std::string& head) {
    std::smatch match;
    if (!std::regex_search(head, match, std::regex("Content-Length: (\\d+)", std::regex::icase))) return 0;
    return std::stoul(match[1]);
}

struct ArchiveEntry {
    std::string content;
    unsigned mode = 0;  // Unix permission bits recorded for the entry
};

std::map<std::string, ArchiveEntry> openArchive(const std::string& bytes, const fs::path& scratch) {
    testing_support::writeFile(scratch, bytes);
    int error = 0;
    zip_t* archive = zip_open(scratch.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) throw std::runtime_error("not a ZIP archive");
    std::map<std::string, ArchiveEntry> entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_index(archive, index, 0, &stat);
        ArchiveEntry entry;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, index, 0, &system, &attributes);
        if (system == ZIP_OPSYS_UNIX) entry.mode = (attributes >> 16) & 07777;
        entry.content.resize(stat.size);
        if (stat.size > 0) {
            zip_file_t* file = zip_fopen_index(archive, index, 0);
            zip_fread(file, entry.content.data(), stat.size);
            zip_fclose(file);
        }
        entries[stat.name] = std::move(entry);
    }
    zip_close(archive);
    return entries;
}

std::string sha256(const std::string& bytes) {
    kestrune::Sha256 digest;
    digest.update(bytes);
    return digest.finishHex();
}

class DemoServer : public testing::Test {
protected:
    TempDir root;
};

TEST_F(DemoServer, ServesAManifestAndTheArchiveItDescribes) {
    Server server({}, root / "work");
    const Json manifest = server.manifest();
    EXPECT_EQ(manifest["version"], "1.0.0");
    EXPECT_EQ(manifest["executable"], "Kestrune.exe");
    EXPECT_EQ(manifest["download_url"], "http://127.0.0.1:" + std::to_string(server.port) + "/files/client-1.0.0.zip");

    const std::string archive = server.body(server.archivePath());
    EXPECT_EQ(manifest["size"], archive.size());
    EXPECT_EQ(manifest["hash"], sha256(archive));
    const auto entries = openArchive(archive, root / "client.zip");
    std::vector<std::string> names;
    for (const auto& [name, entry] : entries) names.push_back(name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Kestrune/", "Kestrune/Kestrune.exe", "Kestrune/NOTES.txt", "Kestrune/data/",
                                        "Kestrune/data/readme.txt", "Kestrune/data/world.dat"}));
    EXPECT_EQ(entries.at("Kestrune/Kestrune.exe").content, readFile(DEMO_CLIENT));
    EXPECT_EQ(entries.at("Kestrune/Kestrune.exe").mode, 0755u) << "the client is recorded as a program";
    EXPECT_EQ(entries.at("Kestrune/NOTES.txt").content, "Kestrune demo client, version 1.0.0\n");
    EXPECT_EQ(entries.at("Kestrune/data/world.dat").content.size(), 64u * 1024u);

    EXPECT_EQ(server.get("/files/client-0.9.zip")->status, 404);
    EXPECT_EQ(server.get("/Tallowen")->status, 404) << "no launcher published unless given one";
}

TEST_F(DemoServer, PublishesANewerClientWhileRunning) {
    Server server({"--version", "1.0.0"}, root / "work");
    const std::string before = server.archivePath();
    server.body("/control/publish?version=1.1.0");
    const Json manifest = server.manifest();
    EXPECT_EQ(manifest["version"], "1.1.0");
    const std::string archive = server.body(server.archivePath());
    EXPECT_EQ(manifest["hash"], sha256(archive));
    EXPECT_EQ(openArchive(archive, root / "client.zip").at("Kestrune/NOTES.txt").content,
              "Kestrune demo client, version 1.1.0\n");
    EXPECT_EQ(server.get(before)->status, 404) << "only the published archive is served";
    // Versions name files in the server's work folder.
    for (const std::string bad : {"../x", "", "a/b", ".."}) {
        EXPECT_EQ(server.get("/control/publish?version=" + bad)->status, 400) << bad;
    }
    EXPECT_EQ(server.manifest()["version"], "1.1.0");
}

TEST_F(DemoServer, FaultsBreakWhatTheirNamesSay) {
    Server server({}, root / "work");
    const std::string path = server.archivePath();
    const std::string archive = server.body(path);
    const auto status = [&](const std::string& at) { return server.get(at)->status; };

    struct Case {
        std::string fault;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"manifest-500", [&] { EXPECT_EQ(status("/client.windows.json"), 500); }},
        {"archive-500",
         [&] {
             EXPECT_EQ(status("/client.windows.json"), 200);
             EXPECT_EQ(status(path), 500);
         }},
        {"status-500", [&] { EXPECT_EQ(status("/api/tibia/server/status"), 500); }},
        {"wrong-hash",
         [&] {
             EXPECT_EQ(server.manifest()["hash"], std::string(64, '0'));
             EXPECT_EQ(server.body(path), archive) << "the archive itself is the right one";
         }},
        {"html",
         [&] {
             const auto reply = server.get(path);
             EXPECT_EQ(reply->status, 200);
             EXPECT_TRUE(reply->body.starts_with("<!DOCTYPE html>")) << reply->body;
             EXPECT_EQ(reply->get_header_value("Content-Type"), "text/html");
         }},
        {"drop",
         [&] {
             const RawReply reply = rawGet(server.port, path);
             EXPECT_NE(reply.head.find("200 OK"), std::string::npos) << reply.head;
             EXPECT_EQ(declaredLength(reply.head), archive.size()) << "the full length is declared";
             EXPECT_EQ(reply.body.size(), archive.size() / 2) << "and half of it sent";
             EXPECT_EQ(reply.body, archive.substr(0, archive.size() / 2));
         }},
        {"slow",
         [&] {
             // About 90 KiB at 256 KiB/s.
             const auto start = std::chrono::steady_clock::now();
             EXPECT_EQ(server.body(path), archive);
             EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
         }},
        {"",
         [&] {
             EXPECT_EQ(server.body(path), archive);
             EXPECT_EQ(server.manifest()["hash"], sha256(archive));
             EXPECT_EQ(status("/api/tibia/server/status"), 200);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("fault \"" + c.fault + "\"");
        server.body("/control/fault?name=" + c.fault);
        c.check();
    }
}

// What an update assembled from the kept archive asks of the server: ranges with an ETag
// that If-Range holds to, one range or several as a multipart body.
TEST_F(DemoServer, AnswersRangesHeldToTheirETag) {
    Server server({"--data-files", "10"}, root / "work");
    const std::string path = server.archivePath();
    const std::string archive = server.body(path);
    httplib::Client client("127.0.0.1", server.port);

    auto single = client.Get(path, {{"Range", "bytes=-100"}});
    ASSERT_TRUE(single);
    EXPECT_EQ(single->status, 206);
    EXPECT_EQ(single->body, archive.substr(archive.size() - 100));
    EXPECT_EQ(single->get_header_value("Content-Range"),
              fmt::format("bytes {}-{}/{}", archive.size() - 100, archive.size() - 1, archive.size()));
    const std::string etag = single->get_header_value("ETag");
    EXPECT_FALSE(etag.empty());

    auto many = client.Get(path, {{"Range", "bytes=0-9,100-199"}, {"If-Range", etag}});
    ASSERT_TRUE(many);
    EXPECT_EQ(many->status, 206);
    const std::string type = many->get_header_value("Content-Type");
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
    const std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_NE(many->body.find("Content-Range: bytes 0-9/" + std::to_string(archive.size()) + "\r\n\r\n" +
                              archive.substr(0, 10) + "\r\n--" + boundary),
              std::string::npos);
    EXPECT_NE(many->body.find("Content-Range: bytes 100-199/" + std::to_string(archive.size()) + "\r\n\r\n" +
                              archive.substr(100, 100) + "\r\n--" + boundary + "--"),
              std::string::npos);

    auto stale = client.Get(path, {{"Range", "bytes=0-9"}, {"If-Range", "\"another\""}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 200) << "an ETag that is no longer the archive's gets it whole";
    EXPECT_EQ(stale->body, archive);

    // The faults of ranges.
    struct Case {
        std::string fault;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"no-ranges",
         [&] {
             auto reply = client.Get(path, {{"Range", "bytes=0-9"}});
             EXPECT_EQ(reply->status, 200);
             EXPECT_EQ(reply->body, archive);
         }},
        {"wrong-range",
         [&] {
             auto reply = client.Get(path, {{"Range", "bytes=10-19"}});
             EXPECT_EQ(reply->status, 206);
             EXPECT_EQ(reply->get_header_value("Content-Range"), "bytes 11-20/" + std::to_string(archive.size()));
         }},
        {"etag-change",
         [&] {
             auto first = client.Get(path, {{"Range", "bytes=0-9"}});
             auto second = client.Get(path, {{"Range", "bytes=0-9"}, {"If-Range", first->get_header_value("ETag")}});
             EXPECT_NE(first->get_header_value("ETag"), second->get_header_value("ETag"));
             EXPECT_EQ(second->status, 200);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        server.body("/control/fault?name=" + c.fault);
        c.check();
    }
    server.body("/control/fault?name=");

    // The next version with a share of its data files changed: the others keep their bytes.
    const auto before = openArchive(archive, root / "before.zip");
    server.body("/control/publish?version=1.1.0&changed=20");
    const auto after = openArchive(server.body(server.archivePath()), root / "after.zip");
    int same = 0;
    int data = 0;
    for (const auto& [name, entry] : after) {
        if (!name.starts_with("Kestrune/data/part-")) continue;
        ++data;
        if (before.at(name).content == entry.content) ++same;
    }
    EXPECT_EQ(data, 10);
    EXPECT_EQ(same, 8);
    EXPECT_EQ(server.get("/control/publish?version=1.2.0&changed=101")->status, 400);
}

TEST_F(DemoServer, ADropAtStartBreaksTheFirstDownloadAlready) {
    Server server({"--fault", "drop"}, root / "work");
    const std::string path = server.archivePath();
    const RawReply reply = rawGet(server.port, path);
    EXPECT_LT(reply.body.size(), declaredLength(reply.head));
}

TEST_F(DemoServer, StatusFollowsItsControls) {
    Server server({"--players", "42"}, root / "work");
    EXPECT_EQ(Json::parse(server.body("/api/tibia/server/status")), (Json{{"online", true}, {"players_online", 42}}));

    server.body("/control/status?online=0&players=7");
    EXPECT_EQ(Json::parse(server.body("/api/tibia/server/status")), (Json{{"online", false}, {"players_online", 7}}));
    EXPECT_EQ(server.get("/control/status?players=many")->status, 400);

    server.body("/control/status?online=1&delay-ms=300");
    auto start = std::chrono::steady_clock::now();
    server.body("/api/tibia/server/status");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "the answer waits for the delay";
    server.body("/control/status?delay-ms=0");

    // Not answering: the request is held until answers are switched on again.
    server.body("/control/status?answer=0");
    EXPECT_FALSE(server.get("/api/tibia/server/status", 1)) << "no answer within a second";
    server.body("/control/status?answer=1");
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(Json::parse(server.body("/api/tibia/server/status"))["online"], true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(DemoServer, PublishesTheLauncherUnderItsNameWithItsChecksum) {
    testing_support::writeFile(root / "build-of-the-launcher", "launcher bytes");
    fs::create_directories(root / "published");
    testing_support::writeFile(root / "published" / "Other", "other bytes");
    Server server({"--launcher", (root / "build-of-the-launcher").string(), "--launcher-name", "Tallowen",
                   "--launcher-dir", (root / "published").string()},
                  root / "work");
    EXPECT_EQ(server.body("/Tallowen"), "launcher bytes");
    EXPECT_EQ(server.body("/Tallowen.sha256"), sha256("launcher bytes") + "  Tallowen\n");
    EXPECT_EQ(server.get("/build-of-the-launcher")->status, 404);

    server.body("/control/launcher?path=" + (root / "published" / "Other").string());
    EXPECT_EQ(server.body("/Other.sha256"), sha256("other bytes") + "  Other\n");
    EXPECT_EQ(server.get("/Tallowen")->status, 404);
    EXPECT_EQ(server.get("/control/launcher?path=" + (root / "published" / "Other").string() + "&name=../x")->status,
              400);

    // Only the launcher of the command line and the files of the folder given at start:
    // a control request cannot publish any other file the server can read.
    testing_support::writeFile(root / "secret", "not to be published");
    fs::create_symlink(root / "secret", root / "published" / "link");
    for (const std::string& path :
         {(root / "secret").string(), std::string("/etc/passwd"), (root / "published" / ".." / "secret").string(),
          (root / "published" / "link").string(), (root / "published").string(),
          (root / "published" / "missing").string()}) {
        EXPECT_EQ(server.get("/control/launcher?path=" + path + "&name=Leak")->status, 400) << path;
        EXPECT_EQ(server.get("/Leak")->status, 404) << path;
    }
    EXPECT_EQ(server.body("/Other"), "other bytes") << "a refused request changes nothing";
    server.body("/control/launcher?path=" + (root / "build-of-the-launcher").string() + "&name=Tallowen");
    EXPECT_EQ(server.body("/Tallowen"), "launcher bytes");

    server.body("/control/launcher?path=");
    EXPECT_EQ(server.get("/Tallowen")->status, 404) << "withdrawn";
}

// Any local user, and any web page (a cross-site <img>, a name rebound to 127.0.0.1), can
// reach the port: control needs the token printed at start, and every request the
// server's own address as its Host.
// With the demo's key the release is signed as kestrune-publish signs one: Debian's
// minisign accepts the manifest and the launcher, and a fault that changes the manifest
// signs the changed one, so the launcher meets the fault itself, not a bad signature.
TEST_F(DemoServer, SignsWhatItServesWithItsKey) {
    const auto key = kestrune::minisign::SecretKey::generate();
    testing_support::writeFile(root / "demo.key", kestrune::minisign::secretKeyFile(key, std::nullopt, "demo key"));
    testing_support::writeFile(root / "Tallowen", "launcher bytes");
    const std::string publicKey = kestrune::minisign::publicKeyLine(key.publicKey());
    Server server({"--sign", (root / "demo.key").string(), "--launcher", (root / "Tallowen").string()}, root / "work");
    const auto minisignAccepts = [&](const std::string& file, const std::string& signature) {
        testing_support::writeFile(root / "checked", file);
        testing_support::writeFile(root / "checked.minisig", signature);
        return testing_support::runProcess(
                   {"/usr/bin/minisign", "-V", "-P", publicKey, "-m", (root / "checked").string()})
                   .exitCode == 0;
    };
    EXPECT_TRUE(minisignAccepts(server.body("/client.windows.json"), server.body("/client.windows.json.minisig")));
    EXPECT_TRUE(minisignAccepts(server.body("/Tallowen"), server.body("/Tallowen.minisig")));
    server.body("/control/publish?version=1.1.0");
    EXPECT_TRUE(minisignAccepts(server.body("/client.windows.json"), server.body("/client.windows.json.minisig")));
    server.body("/control/fault?name=wrong-hash");
    EXPECT_EQ(server.manifest()["hash"], std::string(64, '0'));
    EXPECT_TRUE(minisignAccepts(server.body("/client.windows.json"), server.body("/client.windows.json.minisig")));

    Server unsigned_({}, root / "work-unsigned");
    EXPECT_EQ(unsigned_.get("/client.windows.json.minisig")->status, 404) << "no key, no signature";
}

TEST_F(DemoServer, AnswersOnlyItsOwnHostAndControlsOnlyWithTheToken) {
    Server server({}, root / "work");
    EXPECT_EQ(server.token.size(), 32u);
    EXPECT_EQ(server.token.find_first_not_of("0123456789abcdef"), std::string::npos) << server.token;
    const std::string own = "127.0.0.1:" + std::to_string(server.port);
    struct Row {
        std::string path;
        std::string host;  // empty: the server's own
        int status;
    };
    const std::vector<Row> rows = {
        {"/control/fault?name=manifest-500", "", 403},
        {"/control/fault?name=manifest-500&token=", "", 403},
        {"/control/fault?name=manifest-500&token=" + std::string(32, '0'), "", 403},
        {"/control/fault?name=manifest-500&token=" + server.token.substr(1), "", 403},
        {"/control/fault?name=manifest-500&token=" + server.token, "attacker.example", 421},
        {"/control/fault?name=manifest-500&token=" + server.token, "localhost:" + std::to_string(server.port), 421},
        {"/control/fault?name=manifest-500&token=" + server.token, "127.0.0.1", 421},
        {"/control/fault?name=manifest-500&token=" + server.token, "-", 421},
        {"/client.windows.json", "attacker.example:" + std::to_string(server.port), 421},
        {"/client.windows.json", "", 200},
    };
    for (const auto& row : rows) {
        const RawReply reply = rawGet(server.port, row.path, row.host);
        EXPECT_NE(reply.head.find("HTTP/1.1 " + std::to_string(row.status) + " "), std::string::npos)
            << row.path << " Host " << (row.host.empty() ? own : row.host) << "\n"
            << reply.head;
    }
    EXPECT_EQ(server.get("/client.windows.json")->status, 200) << "no refused request switched the fault on";
    const RawReply allowed = rawGet(server.port, "/control/fault?name=manifest-500&token=" + server.token);
    EXPECT_NE(allowed.head.find("HTTP/1.1 200 "), std::string::npos) << allowed.head;
    EXPECT_EQ(server.get("/client.windows.json")->status, 500);

    Server another({}, root / "work2");
    EXPECT_NE(another.token, server.token) << "a new token at every start";
}

TEST_F(DemoServer, PrintsRequestPathsWithOddBytesEscaped) {
    Server server({}, root / "work");
    (void)rawGet(server.port, "/x%1b[2J%0d%0aGET%20/forged%20200%5c");
    server.body("/client.windows.json");
    // Each line is printed once its answer has gone out, so it may come a moment later.
    ASSERT_TRUE(server.process->waitForLine("GET /x", 10s)) << server.process->out();
    const auto lines = [&] {
        std::vector<std::string> found;
        std::stringstream out(server.process->out());
        for (std::string line; std::getline(out, line);) found.push_back(line);
        return found;
    }();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /x\\x1b[2J\\x0d\\x0aGET /forged 200\\x5c 404"), lines.end())
        << server.process->out();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "GET /forged 200"), lines.end());
    EXPECT_EQ(server.process->out().find('\x1b'), std::string::npos);
}

// The work folder: by default a new private one; either way, at exit only what the
// server wrote goes.
TEST_F(DemoServer, RemovesOnlyWhatItMade) {
    fs::create_directories(root / "tmp");
    {
        Server server({}, std::nullopt, {{"TMPDIR", (root / "tmp").string()}});
        std::vector<fs::path> made;
        for (const auto& entry : fs::directory_iterator(root / "tmp")) made.push_back(entry.path());
        ASSERT_EQ(made.size(), 1u);
        EXPECT_TRUE(made[0].filename().string().starts_with("kestrune-demo-")) << made[0];
        EXPECT_EQ(fs::status(made[0]).permissions() & fs::perms::all, fs::perms::owner_all) << "private (mkdtemp)";
        EXPECT_TRUE(fs::exists(made[0] / "release-1.0.0/files/client-1.0.0.zip"));
        server.process->signal(SIGTERM);
        EXPECT_EQ(server.process->waitForExit(10s), 0);
    }
    EXPECT_TRUE(fs::is_empty(root / "tmp")) << "its own folder is gone";

    // A folder someone else made: their files stay, and so does the folder.
    fs::create_directories(root / "shared");
    testing_support::writeFile(root / "shared" / "notes.txt", "mine");
    {
        Server server({}, root / "shared");
        server.body("/control/publish?version=1.1.0");
        EXPECT_TRUE(fs::exists(root / "shared" / "release-1.1.0/files/client-1.1.0.zip"));
        server.process->signal(SIGTERM);
        EXPECT_EQ(server.process->waitForExit(10s), 0);
    }
    EXPECT_EQ(readFile(root / "shared" / "notes.txt"), "mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "shared"), fs::directory_iterator()), 1)
        << "only the notes are left";
}

TEST_F(DemoServer, StopsOnATerminationSignalEvenWithARequestHeld) {
    auto server = std::make_unique<Server>(std::vector<std::string>{}, root / "work");
    server->body("/control/status?answer=0");
    std::thread held([port = server->port] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        (void)client.Get("/api/tibia/server/status");
    });
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    server->process->signal(SIGTERM);
    EXPECT_EQ(server->process->waitForExit(10s), 0) << server->process->err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the held request does not keep it running";
    held.join();
    EXPECT_FALSE(fs::exists(root / "work")) << "its work folder is removed";
}

TEST_F(DemoServer, RefusesOptionsItCannotUse) {
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{{"--port", "70000"},
                                                                                         {"--rate-kib", "fast"},
                                                                                         {"--version", "../1"},
                                                                                         {"--launcher-name", "a/b"},
                                                                                         {"--unknown"},
                                                                                         {"--port"}}) {
        std::vector<std::string> argv = {DEMO_SERVER};
        argv.insert(argv.end(), options.begin(), options.end());
        const auto result = testing_support::runProcess(argv);
        EXPECT_EQ(result.exitCode, 2) << testing::PrintToString(options) << result.err;
    }
}

}  // namespace
