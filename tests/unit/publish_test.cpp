// kestrune-publish, the program itself: what it refuses before writing anything, the same
// archive for the same folder, signatures that Debian's minisign accepts, and an update
// report equal to what the launcher then fetches from nginx.

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "client_harness.hpp"
#include "core/minisign.hpp"
#include "core/sha256.hpp"
#include "support/real_servers.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using client_tests::CapturedLog;
using client_tests::IsolatedUser;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::RealServer;
using testing_support::runProcess;
using testing_support::ServerKind;
using testing_support::TempDir;
using testing_support::writeFile;

namespace kestrune {
namespace {

constexpr const char* kMinisign = "/usr/bin/minisign";

ProcessResult publish(const std::vector<std::string>& arguments, const ProcessOptions& options = {}) {
    std::vector<std::string> argv = {KESTRUNE_PUBLISH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProcess(argv, options);
}

// A small client folder, "Kestrune/".
fs::path makeClient(const fs::path& under) {
    const fs::path client = under / "Kestrune";
    writeFile(client / "Kestrune.exe", "MZ" + randomBytes(20'000, 1));
    writeFile(client / "data/world.dat", randomBytes(300'000, 2));
    writeFile(client / "data/notes.txt", std::string(50'000, 'n'));
    writeFile(client / "textures/grass.png", "\x89PNG" + randomBytes(40'000, 3));
    return client;
}

TEST(Publish, RefusesWhatTheLauncherWouldNotInstallBeforeWritingAnything) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& client)> change;
        std::string error;  // after "kestrune-publish: <client> cannot be installed by the launcher: "
    };
    const std::vector<Case> cases = {
        {"a device name", [](const fs::path& c) { writeFile(c / "data/nul.txt", "x"); },
         "entry \"Kestrune/data/nul.txt\" has a name this system cannot create as it is"},
        {"a trailing dot", [](const fs::path& c) { writeFile(c / "readme.", "x"); },
         "entry \"Kestrune/readme.\" has a name this system cannot create as it is"},
        {"the launcher's settings", [](const fs::path& c) { writeFile(c / "config.toml", "x"); },
         "entry \"Kestrune/config.toml\" would overwrite the launcher's own \"config.toml\""},
        {"the stamp, in another case", [](const fs::path& c) { writeFile(c / "Client_Version.txt", "x"); },
         "entry \"Kestrune/Client_Version.txt\" would overwrite the launcher's own \"client_version.txt\""},
        {"the kept archive", [](const fs::path& c) { fs::create_directories(c / "client-archive.zip"); },
         "entry \"Kestrune/client-archive.zip/\" would overwrite the launcher's own \"client-archive.zip\""},
        {"a short name beside its long one",
         [](const fs::path& c) {
             writeFile(c / "Program Files.txt", "long");
             writeFile(c / "PROGRA~1.TXT", "short");
         },
         "entry \"Kestrune/PROGRA~1.TXT\" has a short name that may stand for \"Program Files.txt\" beside it"},
        {"two names of one file",
         [](const fs::path& c) {
             writeFile(c / "data/\xC3\x89t\xC3\xA9.bin", "upper");
             writeFile(c / "data/\xC3\xA9t\xC3\xA9.bin", "lower");
         },
         "entries \"Kestrune/data/\xC3\x89t\xC3\xA9.bin\" and \"Kestrune/data/\xC3\xA9t\xC3\xA9.bin\" name one file "
         "on Windows"},
        {"no client program", [](const fs::path& c) { fs::remove(c / "Kestrune.exe"); },
         "the client folder has no Kestrune.exe: the launcher starts that file"},
    };
    for (const auto& [what, change, error] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        const fs::path client = makeClient(dir.path());
        change(client);
        const auto ran = publish({"--client", client.string(), "--version", "1.0", "--base-url",
                                  "https://dist.example.com/", "--out", (dir / "release").string()});
        EXPECT_EQ(ran.exitCode, 1);
        EXPECT_EQ(ran.err, fmt::format("kestrune-publish: {} cannot be installed by the launcher: {}\n",
                                       client.string(), error));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
            << "nothing beside the client folder";
    }
    // Arguments that name no release.
    TempDir dir;
    const fs::path client = makeClient(dir.path());
    writeFile(dir / "taken/old.txt", "x");
    fs::create_symlink("/etc/hostname", dir / "linked");
    const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
        {{"--version", "1.0/../x"},
         "--version \"1.0/../x\": letters, digits, '.', '-', '_' or '+' (it names the "
         "archive)"},
        {{"--base-url", "ftp://dist.example.com/"}, "--base-url \"ftp://dist.example.com/\": an http or https address"},
        {{"--out", (dir / "taken").string()},
         (dir / "taken").string() + " exists and is not an empty folder: a release goes into a folder "
                                    "of its own"},
    };
    for (const auto& [changed, error] : refusals) {
        SCOPED_TRACE(error);
        std::vector<std::string> argv = {
            "--client", client.string(),           "--version", "1.0", "--base-url", "https://dist.example.com/",
            "--out",    (dir / "release").string()};
        for (std::size_t i = 0; i < argv.size(); i += 2) {
            if (argv[i] == changed[0]) argv[i + 1] = changed[1];
        }
        const auto ran = publish(argv);
        EXPECT_EQ(ran.exitCode, 1);
        EXPECT_EQ(ran.err, "kestrune-publish: " + error + "\n");
        EXPECT_FALSE(fs::exists(dir / "release"));
    }
    fs::create_symlink(dir / "linked", client / "data/link");
    const auto linked = publish({"--client", client.string(), "--version", "1.0", "--base-url",
                                 "https://dist.example.com/", "--out", (dir / "release").string()});
    EXPECT_EQ(linked.err,
              "kestrune-publish: \"data/link\" is a symbolic link: an archive holds files and folders only\n");
}

TEST(Publish, TheSameFolderGivesTheSameArchive) {
    TempDir dir;
    const fs::path client = makeClient(dir.path());
    const auto run = [&](const std::string& out, const std::string& jobs, std::optional<std::string> epoch) {
        ProcessOptions options;
        options.environment["SOURCE_DATE_EPOCH"] = epoch;
        const auto ran = publish({"--client", client.string(), "--version", "1.0", "--base-url",
                                  "https://dist.example.com/kestrune", "--out", (dir / out).string(), "--jobs", jobs},
                                 options);
        EXPECT_EQ(ran.exitCode, 0) << ran.err;
        return readFile(dir / out / "files/client-1.0.zip");
    };
    const std::string first = run("one", "1", std::nullopt);
    EXPECT_EQ(run("two", "8", std::nullopt), first) << "times from the files";
    const std::string pinned = run("three", "3", "1767225600");
    EXPECT_NE(pinned, first);
    fs::last_write_time(client / "data/notes.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
    EXPECT_EQ(run("four", "2", "1767225600"), pinned) << "SOURCE_DATE_EPOCH stands for every time";
    const auto listing = runProcess({"/usr/bin/unzip", "-l", (dir / "four/files/client-1.0.zip").string()});
    EXPECT_NE(listing.out.find("2026-01-01 00:00   Kestrune/data/notes.txt"), std::string::npos) << listing.out;
    EXPECT_NE(readFile(dir / "one/client.windows.json")
                  .find("\"download_url\": \"https://dist.example.com/kestrune/files/client-1.0.zip\""),
              std::string::npos);
}

TEST(Publish, SignaturesMinisignAccepts) {
    TempDir dir;
    const fs::path client = makeClient(dir.path());
    writeFile(dir / "Tallowen.exe", "MZ a launcher");
    // A key minisign made, with a password on standard input.
    ProcessOptions password;
    password.input = "release password\nrelease password\n";
    password.timeout = std::chrono::seconds(120);
    ASSERT_EQ(runProcess({kMinisign, "-G", "-p", (dir / "release.pub").string(), "-s", (dir / "release.key").string()},
                         password)
                  .exitCode,
              0);
    password.input = "release password\n";
    const auto ran = publish({"--client", client.string(), "--version", "1.4.3", "--base-url",
                              "https://dist.example.com/", "--out", (dir / "release").string(), "--launcher",
                              (dir / "Tallowen.exe").string(), "--sign", (dir / "release.key").string()},
                             password);
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    for (const char* file : {"client.windows.json", "Tallowen.exe"}) {
        SCOPED_TRACE(file);
        const auto checked = runProcess(
            {kMinisign, "-V", "-p", (dir / "release.pub").string(), "-m", (dir / "release" / file).string()});
        EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find(std::string("Trusted comment: timestamp:")), std::string::npos);
        EXPECT_NE(checked.out.find(std::string("\tfile:") + file + "\thashed"), std::string::npos) << checked.out;
    }
    EXPECT_EQ(readFile(dir / "release/Tallowen.exe.sha256"),
              kestrune::sha256Hex(std::string("MZ a launcher")) + "  Tallowen.exe\n");
    password.input = "wrong\n";
    const auto wrong =
        publish({"--client", client.string(), "--version", "1.4.4", "--base-url", "https://dist.example.com/", "--out",
                 (dir / "other").string(), "--sign", (dir / "release.key").string()},
                password);
    EXPECT_EQ(wrong.err,
              "kestrune-publish: --sign " + (dir / "release.key").string() + ": wrong password for the secret key\n");
    EXPECT_FALSE(fs::exists(dir / "other"));
}

// What the report says a player fetches, and what the launcher fetches then.
TEST(Publish, TheUpdateReportIsWhatTheLauncherFetches) {
    REQUIRE_REAL_SERVER(ServerKind::nginx);
    IsolatedUser user;
    TempDir dir;
    TempDir site;
    RealServer server(ServerKind::nginx, site.path());
    const fs::path client = dir / "Kestrune";
    writeFile(client / "Kestrune.exe", "MZ" + randomBytes(30'000, 9));
    for (int i = 0; i < 40; ++i)
        writeFile(client / fmt::format("data/part-{:02}.dat", i), randomBytes(64 * 1024, 100 + i));
    writeFile(client / "data/readme.txt", std::string(20'000, 'r'));
    const auto key = minisign::SecretKey::generate();
    writeFile(dir / "release.key", minisign::secretKeyFile(key, std::nullopt, "test key"));
    const auto release = [&](const std::string& version, std::vector<std::string> extra) {
        std::vector<std::string> argv = {"--client",   client.string(),
                                         "--version",  version,
                                         "--base-url", server.url(),
                                         "--out",      (dir / version).string(),
                                         "--sign",     (dir / "release.key").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto ran = publish(argv);
        EXPECT_EQ(ran.exitCode, 0) << ran.err;
        // The operator copies the release folder onto the server.
        fs::copy(dir / version, site.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        return ran.out;
    };
    AppEndpoints endpoints = client_tests::testEndpoints();
    endpoints.releaseKeys = {key.publicKey()};
    CapturedLog log;
    SettingsStore settings;
    App app(log.logger(), server.url(), "Kestrune", settings, endpoints);

    release("1.0", {});
    app.Update();
    ASSERT_EQ(readFile(user.clientFolder() / "client_version.txt"), "1.0") << log.dump();

    // Version 1.1: four data files and the program change, one is new, the rest stays.
    // The folders keep their times, so that their entries are the same whichever second
    // of the archive's two-second clock the test runs in.
    const auto clientTime = fs::last_write_time(client);
    const auto dataTime = fs::last_write_time(client / "data");
    for (const int i : {3, 17, 25, 38})
        writeFile(client / fmt::format("data/part-{:02}.dat", i), randomBytes(64 * 1024, 900 + i));
    writeFile(client / "Kestrune.exe", "MZ" + randomBytes(30'000, 10));
    writeFile(client / "data/part-new.dat", randomBytes(10'000, 11));
    fs::last_write_time(client / "data", dataTime);
    fs::last_write_time(client, clientTime);
    const std::string report = release("1.1", {"--previous", (dir / "1.0").string()});
    std::smatch said;
    ASSERT_TRUE(std::regex_search(
        report, said,
        std::regex(R"(a player on 1\.0 fetches ([0-9.]+) MB of ([0-9.]+) MB: ([0-9,]+) of ([0-9,]+) entries reused)")))
        << report;
    log.clear();
    app.Update();
    ASSERT_EQ(readFile(user.clientFolder() / "client_version.txt"), "1.1") << log.dump();
    const auto reusing = log.find("info", "Reusing ");
    ASSERT_TRUE(reusing) << log.dump();
    std::smatch fetched;
    ASSERT_TRUE(std::regex_match(
        *reusing, fetched,
        std::regex(
            R"(Reusing (\d+) of (\d+) entries \(([0-9.]+) MB\) from the previous archive; fetching ([0-9.]+) MB)")));
    const auto plain = [](std::string number) {
        number.erase(std::remove(number.begin(), number.end(), ','), number.end());
        return number;
    };
    EXPECT_EQ(plain(said[3]), fetched[1].str()) << report << *reusing;
    EXPECT_EQ(plain(said[4]), fetched[2].str()) << report << *reusing;
    EXPECT_EQ(fmt::format("{:.1f}", std::stod(fetched[4])), said[1].str()) << report << *reusing;
    // Every unchanged file is copied, the small notes too: a copy between two copies costs
    // no range (only one between two fetched ranges is fetched with them).
    EXPECT_EQ(std::stoi(fetched[1]), 37);
}

}  // namespace
}  // namespace kestrune
