// A demo distribution server on 127.0.0.1, shaped like the real one: a release made by
// kestrune-publish's own code (the client manifest, its signature when the server has a
// key, the client archive), the game server's status, and the launcher's own published
// executable with its checksum (and signature). Faults can be switched on at start or while
// it runs, so the same server serves the end-to-end tests.
//
//   kestrune-demo-server [--port 47613] [--client-exe path/to/demo_client]
//                        [--launcher path/to/Tallowen [--launcher-name Tallowen]]
//                        [--launcher-dir DIR] [--version 1.0.0] [--data-kib 32768 | --data-mib 32]
//                        [--data-files 1] [--rate-kib 8192] [--players 42] [--status-delay-ms 0]
//                        [--fault NAME] [--work DIR] [--sign SECRET_KEY]
//
// --sign takes a minisign secret key without a password (the demo's, which the build makes
// beside the demo launcher that trusts it): the manifest and the launcher are then served
// with their ".minisig".
//
// --port 0 takes a free port. The first line on standard output is
// "listening on http://127.0.0.1:PORT/ (...); control token TOKEN"; then one line per
// request answered: "GET /path STATUS", the path with odd bytes escaped.
//
// It runs on developers' machines, where other users and any web page (a cross-site
// <img>, DNS rebinding) can reach 127.0.0.1: it answers only requests whose Host is
// 127.0.0.1:PORT, and control requests only with the token (a new random one at every
// start) as the query parameter token=TOKEN.
//
// The data is split into --data-files files ("data/world.dat" when 1, else
// "data/part-NNNN.dat"). The archive answers Range requests (one range, or several as a
// multipart body) with an ETag, and honours If-Range: an ETag that is no longer the
// archive's gets the whole archive (200).
//
// Control while running (GET, each with &token=TOKEN):
//   /control/publish?version=V[&changed=P]         a new client archive and manifest; with
//                                                  P (a percentage) only that share of the
//                                                  data files changes, the rest keeps its bytes
//   /control/fault?name=NAME                       NAME empty switches faults off
//   /control/status?online=0|1&players=N&answer=0|1&delay-ms=N
//   /control/rate?kib=N                            0 is as fast as it goes
//   /control/launcher?path=P[&name=N]              P empty withdraws the launcher; P is the
//                                                  --launcher file or a file in --launcher-dir
// Faults: slow, drop (the archive stops halfway, after its full length was declared),
// wrong-hash, html, manifest-500, archive-500, status-500, no-ranges (Range is ignored:
// always 200 and the whole archive), wrong-range (206 with a Content-Range one byte off
// what was asked), etag-change (every answer names a new ETag, as if the archive changed
// between two requests of one update: If-Range never holds).
//
// Each version is published as kestrune-publish publishes it: a client folder
// ("client-V/Kestrune") becomes a release folder ("release-V": files/client-V.zip,
// client.windows.json and its signature), whose files are then served as they are. The
// work folder (by default a new one made with mkdtemp) keeps them; at exit the server
// removes what it wrote there, and the folder if it made it.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/minisign.hpp"
#include "publish/publish.hpp"

namespace fs = std::filesystem;

namespace {

std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Versions name files in the work folder: nothing that could leave it.
bool isSafeVersion(const std::string& version) {
    return !version.empty() && version.size() <= 64 && version != "." && version != ".." &&
           std::all_of(version.begin(), version.end(), [](unsigned char c) {
               return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_' || c == '+';
           });
}

bool isSafeFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

struct Options {
    int port = 47613;
    fs::path clientExe;
    fs::path launcher;
    std::string launcherName;
    fs::path launcherDir;  // canonical; the only folder /control/launcher may read from
    fs::path work;
    bool workIsOurs = false;  // made by this process, so removed at exit
    std::string version = "1.0.0";
    long long dataKiB = 32 * 1024;
    int dataFiles = 1;
    int rateKiB = 0;
    long long players = 42;
    int statusDelayMs = 0;
    std::string fault;
    fs::path signingKey;
};

// Everything a request may read, switched by the control endpoints.
struct State {
    std::mutex mutex;
    std::condition_variable changed;  // for the status requests that are held
    bool stopping = false;
    std::string version;
    std::string archiveName;
    std::string archive;  // the whole archive, kept in memory to serve quickly
    std::string archiveHash;
    std::string manifest;           // the release's client.windows.json as it is
    std::string manifestSignature;  // its .minisig; empty without a key
    std::optional<kestrune::minisign::SecretKey> key;
    std::string baseURL;
    std::vector<std::uint64_t> dataSeeds;  // one per data file: the same seed, the same bytes
    std::uint64_t etagCounter = 0;         // for the etag-change fault
    std::string launcherName;
    std::string launcher;
    std::string launcherSignature;
    std::string fault;
    int rateKiB = 0;
    bool online = true;
    bool answerStatus = true;
    int statusDelayMs = 0;
    long long players = 42;
    std::set<fs::path> written;  // files this process created in the work folder
};

// The demo client's folder under its top folder: the demo client as "Kestrune.exe", a notes
// file naming the version, and incompressible data so that the download takes a visible
// moment.
void writeClient(const fs::path& folder, const Options& options, const std::vector<std::uint64_t>& seeds,
                 const std::string& version) {
    fs::remove_all(folder);
    fs::create_directories(folder / "data");
    const auto write = [&](const std::string& name, const std::string& content) {
        std::ofstream out(folder / name, std::ios::binary);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + (folder / name).string());
    };
    write("Kestrune.exe", readWholeFile(options.clientExe));
    fs::permissions(folder / "Kestrune.exe", fs::perms(0755));
    write("NOTES.txt", "Kestrune demo client, version " + version + "\n");
    const std::size_t dataBytes = static_cast<std::size_t>(options.dataKiB) * 1024;
    for (std::size_t file = 0; file < seeds.size(); ++file) {
        const std::size_t begin = dataBytes * file / seeds.size();
        const std::size_t end = dataBytes * (file + 1) / seeds.size();
        std::mt19937_64 random(seeds[file]);
        std::string data(end - begin, '\0');
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            const std::uint64_t word = random();
            std::memcpy(&data[i], &word, 8);
        }
        char name[64];
        std::snprintf(name, sizeof name, "data/part-%04zu.dat", file);
        write(seeds.size() == 1 ? std::string("data/world.dat") : std::string(name), data);
    }
    write("data/readme.txt", std::string(20000, 'k'));
}

// A new version: every data file new, or with `changedPercent` only that share of them
// (spread through the archive), the others keeping their bytes.
void publish(State& state, const Options& options, const std::string& version,
             std::optional<int> changedPercent = std::nullopt) {
    std::vector<std::uint64_t> seeds;
    std::optional<kestrune::minisign::SecretKey> key;
    std::string baseURL;
    {
        const std::lock_guard lock(state.mutex);
        const std::size_t files = static_cast<std::size_t>(std::max(options.dataFiles, 1));
        const auto seedOf = [&](std::size_t file) {
            return std::hash<std::string>{}(version) ^ (files == 1 ? 0 : std::hash<std::size_t>{}(file)*31);
        };
        if (!changedPercent || state.dataSeeds.size() != files) {
            state.dataSeeds.resize(files);
            for (std::size_t file = 0; file < files; ++file) state.dataSeeds[file] = seedOf(file);
        } else {
            const std::size_t changed = (files * static_cast<std::size_t>(*changedPercent) + 50) / 100;
            for (std::size_t k = 0; k < changed; ++k) {
                const std::size_t file = k * files / changed;
                state.dataSeeds[file] = seedOf(file);
            }
        }
        seeds = state.dataSeeds;
        key = state.key;
        baseURL = state.baseURL;
        for (const auto& folder : {"client-" + version, "release-" + version}) {
            if (!fs::exists(fs::symlink_status(options.work / folder))) state.written.insert(options.work / folder);
        }
    }
    const fs::path client = options.work / ("client-" + version) / "Kestrune";
    const fs::path release = options.work / ("release-" + version);
    writeClient(client, options, seeds, version);
    fs::remove_all(release);
    kestrune::publish::Options publishing;
    publishing.clientFolder = client.string();
    publishing.version = version;
    publishing.baseURL = baseURL;
    publishing.outFolder = release.string();
    publishing.signingKey = key;
    // One fixed time for every entry: an unchanged file keeps its local header from one
    // version to the next, as a build that keeps file times would.
    publishing.sourceDateEpoch = 1767225600;
    publishing.signedAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto made = kestrune::publish::publishRelease(publishing);
    fs::remove_all(client.parent_path());
    if (!made) throw std::runtime_error("publishing " + version + ": " + made.error().message());

    std::string archive = readWholeFile(release / made->archivePath);
    std::string manifest = readWholeFile(release / "client.windows.json");
    std::string signature = key ? readWholeFile(release / "client.windows.json.minisig") : std::string();
    const std::lock_guard lock(state.mutex);
    state.version = version;
    state.archiveName = fs::path(made->archivePath).filename().string();
    state.archive = std::move(archive);
    state.archiveHash = made->sha256;
    state.manifest = std::move(manifest);
    state.manifestSignature = std::move(signature);
}

// A launcher file that a control request names: the one given on the command line, or a
// plain file in the folder given at start. Anything else could publish any file the
// server can read.
fs::path allowedLauncher(const Options& options, const fs::path& requested) {
    if (requested.empty()) return {};
    std::error_code error;
    const fs::path real = fs::canonical(requested, error);
    if (error) throw std::runtime_error("no such launcher file");
    if (!options.launcher.empty() && real == fs::canonical(options.launcher, error)) return real;
    if (!options.launcherDir.empty() && real.parent_path() == options.launcherDir && fs::is_regular_file(real))
        return real;
    throw std::runtime_error("launcher files come from --launcher or --launcher-dir only");
}

// A request path as it may be printed: bytes outside printable ASCII, and the backslash,
// as \xNN, so that a request cannot write terminal controls or fake lines.
std::string printable(const std::string& text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

std::string randomToken() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the control token");
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += hex[byte >> 4];
        token += hex[byte & 15];
    }
    return token;
}

bool sameToken(const std::string& given, const std::string& token) {
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The new work folder, private to this user, that the server removes at exit.
fs::path makeWorkFolder() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a work folder in " + pattern);
    return pattern;
}

std::string signedBy(const kestrune::minisign::SecretKey& key, const std::string& bytes, const std::string& name) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return kestrune::minisign::sign(std::as_bytes(std::span(bytes.data(), bytes.size())), key,
                                    kestrune::minisign::trustedComment(now.count(), name),
                                    "signature from the Kestrune demo server's demo key");
}

void loadLauncher(State& state, const fs::path& path, std::string name) {
    std::string bytes = path.empty() ? std::string() : readWholeFile(path);
    if (name.empty() && !path.empty()) name = path.filename().string();
    const std::lock_guard lock(state.mutex);
    state.launcherName = path.empty() ? std::string() : std::move(name);
    state.launcher = std::move(bytes);
    state.launcherSignature =
        state.key && !path.empty() ? signedBy(*state.key, state.launcher, state.launcherName) : "";
}

// Streams `body` at the configured rate; with the drop fault it closes the connection
// halfway, after declaring the full length. cpp-httplib cuts the ranges a request asks for
// out of it (one, or several as a multipart body), asking for `length` bytes at a time.
void serveBody(httplib::Response& response, std::string body, int rateKiB, bool dropHalfway,
               const std::string& type = "application/zip") {
    auto shared = std::make_shared<std::string>(std::move(body));
    const std::size_t total = shared->size();
    response.set_content_provider(
        total, type, [shared, rateKiB, dropHalfway](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::size_t stopAt = dropHalfway ? shared->size() / 2 : shared->size();
            if (offset >= stopAt) return false;
            const std::size_t chunk = std::min({std::size_t{64 * 1024}, stopAt - offset, length});
            if (rateKiB > 0) {
                std::this_thread::sleep_for(
                    std::chrono::microseconds(chunk * 1'000'000 / (static_cast<std::size_t>(rateKiB) * 1024)));
            }
            return sink.write(shared->data() + offset, chunk);
        });
}

// The multipart/byteranges body for `ranges` of `body` and its boundary; nothing when a
// range lies outside the body.
std::optional<std::pair<std::string, std::string>> multipartRanges(const std::string& body,
                                                                   const httplib::Ranges& ranges) {
    const std::string boundary = "kestrune-demo-" + sha256Hex(body).substr(0, 16);
    std::string out;
    for (const auto& [first, last] : ranges) {
        std::size_t begin = 0;
        std::size_t end = 0;  // one past the last byte
        if (first < 0) {
            if (last <= 0) return std::nullopt;
            begin = body.size() - std::min(body.size(), static_cast<std::size_t>(last));
            end = body.size();
        } else {
            begin = static_cast<std::size_t>(first);
            end = last < 0 ? body.size() : std::min(body.size(), static_cast<std::size_t>(last) + 1);
        }
        if (begin >= end) return std::nullopt;
        out += "\r\n--" + boundary + "\r\nContent-Type: application/zip\r\nContent-Range: bytes " +
               std::to_string(begin) + "-" + std::to_string(end - 1) + "/" + std::to_string(body.size()) + "\r\n\r\n";
        out.append(body, begin, end - begin);
    }
    out += "\r\n--" + boundary + "--\r\n";
    return std::pair{boundary, out};
}

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << problem << "\n"
              << "usage: kestrune-demo-server [--port N] [--client-exe PATH] [--launcher PATH [--launcher-name NAME]]\n"
                 "       [--version V] [--data-kib N | --data-mib N] [--data-files N] [--rate-kib N] [--players N]\n"
                 "       [--status-delay-ms N] [--fault NAME] [--work DIR] [--launcher-dir DIR] [--sign SECRET_KEY]\n";
    std::exit(2);
}

long long number(const std::string& flag, const std::string& text, long long low, long long high) {
    try {
        std::size_t used = 0;
        const long long value = std::stoll(text, &used);
        if (used == text.size() && value >= low && value <= high) return value;
    } catch (const std::exception&) {
    }
    usage(flag + " wants a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ": " + text);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value after " + flag);
            return argv[++i];
        };
        if (flag == "--port")
            options.port = static_cast<int>(number(flag, value(), 0, 65535));
        else if (flag == "--client-exe")
            options.clientExe = value();
        else if (flag == "--launcher")
            options.launcher = value();
        else if (flag == "--launcher-name")
            options.launcherName = value();
        else if (flag == "--work")
            options.work = value();
        else if (flag == "--launcher-dir")
            options.launcherDir = value();
        else if (flag == "--version")
            options.version = value();
        else if (flag == "--data-kib")
            options.dataKiB = number(flag, value(), 0, 4 << 20);
        else if (flag == "--data-mib")
            options.dataKiB = number(flag, value(), 0, 4 << 10) * 1024;
        else if (flag == "--data-files")
            options.dataFiles = static_cast<int>(number(flag, value(), 1, 100'000));
        else if (flag == "--rate-kib")
            options.rateKiB = static_cast<int>(number(flag, value(), 0, 1 << 30));
        else if (flag == "--players")
            options.players = number(flag, value(), 0, 1LL << 62);
        else if (flag == "--status-delay-ms")
            options.statusDelayMs = static_cast<int>(number(flag, value(), 0, 60'000));
        else if (flag == "--fault")
            options.fault = value();
        else if (flag == "--sign")
            options.signingKey = value();
        else
            usage("unknown option " + flag);
    }
    if (!isSafeVersion(options.version)) usage("--version wants letters, digits, '.', '-', '_' or '+'");
    if (!options.launcherName.empty() && !isSafeFileName(options.launcherName)) usage("--launcher-name is a file name");
    if (options.clientExe.empty()) {
        options.clientExe = fs::canonical("/proc/self/exe").parent_path() / "kestrune-demo-client";
    }
    if (!options.launcherDir.empty()) {
        std::error_code error;
        options.launcherDir = fs::canonical(options.launcherDir, error);
        if (error || !fs::is_directory(options.launcherDir)) usage("--launcher-dir wants an existing folder");
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    // SIGINT and SIGTERM are taken by one thread below, which stops the server; every
    // other thread inherits this mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    State state;
    // Only what this process made: the archives it wrote, then the folder if it made it
    // (and only when nothing else is left in it).
    const auto removeWhatWeMade = [&] {
        std::error_code ignored;
        for (const auto& path : state.written) fs::remove_all(path, ignored);
        if (options.workIsOurs) fs::remove(options.work, ignored);
    };
    state.fault = options.fault;
    state.rateKiB = options.rateKiB;
    state.players = options.players;
    state.statusDelayMs = options.statusDelayMs;
    std::string token;
    try {
        token = randomToken();
        if (options.work.empty()) {
            options.work = makeWorkFolder();
            options.workIsOurs = true;
        } else if (!fs::exists(fs::symlink_status(options.work))) {
            fs::create_directories(options.work);
            options.workIsOurs = true;
        }
        if (!options.signingKey.empty()) {
            auto key = kestrune::minisign::parseSecretKey(readWholeFile(options.signingKey), nullptr);
            if (!key) throw std::runtime_error("--sign " + options.signingKey.string() + ": " + key.error().message());
            state.key = std::move(*key);
        }
        loadLauncher(state, options.launcher, options.launcherName);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        removeWhatWeMade();
        return 1;
    }

    httplib::Server server;
    int port = 0;
    std::mutex outputMutex;
    server.set_logger([&](const httplib::Request& request, const httplib::Response& response) {
        const std::lock_guard lock(outputMutex);
        std::cout << printable(request.method) << " " << printable(request.path) << " " << response.status << std::endl;
    });
    // Only requests addressed to this server by its loopback address: a page that rebinds
    // its own name to 127.0.0.1 still sends its own name as the Host. Control requests
    // also need the token, which no page and no other user knows.
    server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("Host") != "127.0.0.1:" + std::to_string(port)) {
            response.status = 421;
            response.set_content("wrong Host\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.path.starts_with("/control/") && !sameToken(request.get_param_value("token"), token)) {
            response.status = 403;
            response.set_content("control requests need the token printed at start\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // The release's manifest and its signature as kestrune-publish wrote them. With the
    // wrong-hash fault the manifest names another digest, signed all the same: what a
    // release of a damaged archive looks like to the launcher.
    const auto servedManifest = [&state]() -> std::pair<std::string, std::string> {
        if (state.fault != "wrong-hash") return {state.manifest, state.manifestSignature};
        nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(state.manifest);
        manifest["hash"] = std::string(64, '0');
        std::string text = manifest.dump(2) + "\n";
        std::string signature = state.key ? signedBy(*state.key, text, "client.windows.json") : std::string();
        return {std::move(text), std::move(signature)};
    };
    server.Get("/client.windows.json", [&](const httplib::Request&, httplib::Response& response) {
        const std::lock_guard lock(state.mutex);
        if (state.fault == "manifest-500") {
            response.status = 500;
            response.set_content("<html><body>Internal Server Error</body></html>", "text/html");
            return;
        }
        response.set_content(servedManifest().first, "application/json");
    });
    server.Get("/client.windows.json.minisig", [&](const httplib::Request&, httplib::Response& response) {
        const std::lock_guard lock(state.mutex);
        std::string signature = servedManifest().second;
        if (state.fault == "manifest-500" || signature.empty()) {
            response.status = state.fault == "manifest-500" ? 500 : 404;
            return;
        }
        response.set_content(signature, "text/plain");
    });

    server.Get(R"(/files/(.+))", [&](const httplib::Request& request, httplib::Response& response) {
        const std::lock_guard lock(state.mutex);
        if (request.matches[1] != state.archiveName) {
            response.status = 404;
            return;
        }
        if (state.fault == "archive-500") {
            response.status = 500;
            response.set_content("<html><body>Internal Server Error</body></html>", "text/html");
            return;
        }
        if (state.fault == "html") {
            response.set_content("<!DOCTYPE html><html><body>Please log in</body></html>", "text/html");
            return;
        }
        // cpp-httplib serves the ranges of request.ranges by itself and knows no If-Range:
        // clearing them (the request object is this handler's to change, whatever its
        // type says) answers with the whole archive instead.
        auto& ranges = const_cast<httplib::Request&>(request).ranges;
        std::string etag = "\"" + state.archiveHash.substr(0, 16) + "\"";
        if (state.fault == "etag-change")
            etag = "\"" + state.archiveHash.substr(0, 16) + "-" + std::to_string(++state.etagCounter) + "\"";
        if (request.has_header("If-Range") && request.get_header_value("If-Range") != etag) ranges.clear();
        if (state.fault == "no-ranges") {
            ranges.clear();
        } else {
            response.set_header("ETag", etag);
            response.set_header("Accept-Ranges", "bytes");
        }
        if (state.fault == "wrong-range") {
            // One byte off: a suffix one byte shorter, a span one byte later.
            for (auto& [first, last] : ranges) {
                if (first < 0) {
                    last = std::max<ssize_t>(1, last - 1);
                } else if (last < 0 || static_cast<std::size_t>(last) + 1 < state.archive.size()) {
                    ++first;
                    if (last >= 0) ++last;
                }
            }
        }
        const int rate = state.fault == "slow" && state.rateKiB == 0 ? 256 : state.rateKiB;
        if (ranges.size() > 1) {
            // Several ranges: the multipart body is made here, as cpp-httplib (0.11) gives
            // the parts of a streamed body a total of 0 in their Content-Range.
            auto parts = multipartRanges(state.archive, ranges);
            ranges.clear();
            if (!parts) {
                response.status = 416;
                response.set_header("Content-Range", "bytes */" + std::to_string(state.archive.size()));
                return;
            }
            response.status = 206;
            serveBody(response, std::move(parts->second), rate, state.fault == "drop",
                      "multipart/byteranges; boundary=" + parts->first);
            return;
        }
        serveBody(response, state.archive, rate, state.fault == "drop");
    });

    server.Get("/api/tibia/server/status", [&](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(state.mutex);
        if (!state.answerStatus) {
            // Hold the request, as a server that has stopped answering would, until answers
            // are switched on again or the server stops; the launcher gives up long before.
            state.changed.wait_for(lock, std::chrono::seconds(60),
                                   [&] { return state.answerStatus || state.stopping; });
            response.status = 503;
            return;
        }
        if (state.statusDelayMs > 0) {
            // A game server some way off: the launcher shows the latency it measures.
            const auto delay = std::chrono::milliseconds(state.statusDelayMs);
            state.changed.wait_for(lock, delay, [&] { return state.stopping; });
        }
        if (state.fault == "status-500") {
            response.status = 500;
            response.set_content("<html><body>Internal Server Error</body></html>", "text/html");
            return;
        }
        const nlohmann::json status = {{"online", state.online}, {"players_online", state.players}};
        response.set_content(status.dump(), "application/json");
    });

    server.Get(R"(/([^/]+))", [&](const httplib::Request& request, httplib::Response& response) {
        const std::lock_guard lock(state.mutex);
        const std::string name = request.matches[1];
        if (state.launcherName.empty()) {
            response.status = 404;
        } else if (name == state.launcherName) {
            response.set_content(state.launcher, "application/octet-stream");
        } else if (name == state.launcherName + ".sha256") {
            response.set_content(sha256Hex(state.launcher) + "  " + state.launcherName + "\n", "text/plain");
        } else if (name == state.launcherName + ".minisig" && !state.launcherSignature.empty()) {
            response.set_content(state.launcherSignature, "text/plain");
        } else {
            response.status = 404;
        }
    });

    auto refuse = [](httplib::Response& response, const std::string& why) {
        response.status = 400;
        response.set_content(why + "\n", "text/plain");
    };
    server.Get("/control/publish", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string version = request.get_param_value("version");
        if (!isSafeVersion(version)) return refuse(response, "version wants letters, digits, '.', '-', '_' or '+'");
        std::optional<int> changed;
        if (request.has_param("changed")) {
            const std::string text = request.get_param_value("changed");
            if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), ::isdigit) ||
                std::stoi(text) > 100)
                return refuse(response, "changed wants a percentage from 0 to 100");
            changed = std::stoi(text);
        }
        try {
            publish(state, options, version, changed);
        } catch (const std::exception& error) {
            response.status = 500;
            response.set_content(std::string(error.what()) + "\n", "text/plain");
            return;
        }
        response.set_content("published " + version + "\n", "text/plain");
    });
    server.Get("/control/fault", [&](const httplib::Request& request, httplib::Response& response) {
        const std::lock_guard lock(state.mutex);
        state.fault = request.get_param_value("name");
        response.set_content("fault " + state.fault + "\n", "text/plain");
    });
    server.Get("/control/status", [&](const httplib::Request& request, httplib::Response& response) {
        try {
            const std::lock_guard lock(state.mutex);
            if (request.has_param("online")) state.online = request.get_param_value("online") == "1";
            if (request.has_param("players")) state.players = std::stoll(request.get_param_value("players"));
            if (request.has_param("answer")) state.answerStatus = request.get_param_value("answer") == "1";
            if (request.has_param("delay-ms")) state.statusDelayMs = std::stoi(request.get_param_value("delay-ms"));
        } catch (const std::exception&) {
            return refuse(response, "players and delay-ms want whole numbers");
        }
        state.changed.notify_all();
        response.set_content("ok\n", "text/plain");
    });
    server.Get("/control/rate", [&](const httplib::Request& request, httplib::Response& response) {
        try {
            const int rate = std::stoi(request.get_param_value("kib"));
            const std::lock_guard lock(state.mutex);
            state.rateKiB = std::max(rate, 0);
        } catch (const std::exception&) {
            return refuse(response, "kib wants a whole number");
        }
        response.set_content("ok\n", "text/plain");
    });
    server.Get("/control/launcher", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string name = request.get_param_value("name");
        if (!name.empty() && !isSafeFileName(name)) return refuse(response, "name is a file name");
        try {
            loadLauncher(state, allowedLauncher(options, request.get_param_value("path")), name);
        } catch (const std::exception& error) {
            return refuse(response, error.what());
        }
        response.set_content("ok\n", "text/plain");
    });

    port = options.port == 0 ? server.bind_to_any_port("127.0.0.1")
                             : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    if (port <= 0) {
        std::cerr << "cannot listen on 127.0.0.1:" << options.port << "\n";
        removeWhatWeMade();
        return 1;
    }
    // The release names its archive by the address it is served at.
    state.baseURL = "http://127.0.0.1:" + std::to_string(port) + "/";
    try {
        publish(state, options, options.version);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        removeWhatWeMade();
        return 1;
    }

    std::atomic<bool> listenEnded{false};
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        {
            const std::lock_guard lock(state.mutex);
            state.stopping = true;
        }
        state.changed.notify_all();
        // A signal that comes right after the first line may find the server not yet
        // listening, and stop() does nothing then: wait for it to run.
        while (!listenEnded) {
            if (server.is_running()) {
                server.stop();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    {
        const std::lock_guard lock(outputMutex);
        std::cout << "listening on http://127.0.0.1:" << port << "/ (client " << state.version << ", "
                  << state.archive.size() << " bytes); control token " << token << std::endl;
    }
    server.listen_after_bind();
    listenEnded = true;
    if (stopper.joinable()) {
        // The server ended by itself: let the signal thread go as well.
        pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
    }
    removeWhatWeMade();
    return 0;
}
