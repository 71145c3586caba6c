#pragma once

// Shared helpers of the test suites: temporary folders, files, child processes, a
// loopback HTTP server and ZIP archives built on the spot.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
// `size` bytes that do not compress, the same for the same seed.
std::string randomBytes(std::size_t size, unsigned seed);
void writeFile(const std::filesystem::path& path, const std::string& content);
// Permission bits of a file (for example 0644).
unsigned fileMode(const std::filesystem::path& path);

// Closed until opened: threads wait at it until the test lets them on.
class Gate {
public:
    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }
    // False when it stayed closed for `limit`.
    bool waitOpen(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A file's identity and times (links not followed): what writing it would change.
struct Stamp {
    std::uint64_t inode = 0;
    std::int64_t modified = 0;  // ns
    std::int64_t changed = 0;   // ns
    bool operator==(const Stamp&) const = default;
};
Stamp stampOf(const std::filesystem::path& path);

struct ProcessResult {
    int exitCode = -1;      // the exit status, or 128 + signal
    bool timedOut = false;  // killed after the time limit
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // Environment changes over this process's own: a value sets, nothing removes.
    std::map<std::string, std::optional<std::string>> environment;
    std::string workingDirectory;
    std::chrono::milliseconds timeout{30'000};
    std::string input;  // fed to standard input
};

// The argument and environment arrays execve takes, over strings it owns: this process's
// environment with `changes` applied (a value sets, nothing removes).
class ExecArgs {
public:
    ExecArgs(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& changes);
    ExecArgs(const ExecArgs&) = delete;
    ExecArgs& operator=(const ExecArgs&) = delete;

    const char* program() const { return argStorage_.front().c_str(); }
    char* const* argv() { return args_.data(); }
    char* const* envp() { return envp_.data(); }

private:
    std::vector<std::string> argStorage_;
    std::vector<std::string> envStorage_;
    std::vector<char*> args_;
    std::vector<char*> envp_;
};

// Runs a program to its end, capturing both streams.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The launcher executable built beside the tests.
std::string launcherExecutable();
// A launcher built to talk to a closed loopback port instead of the distribution server.
std::string offlineLauncherExecutable();

// A cpp-httplib server on 127.0.0.1 and a free port, serving on its own thread while the
// object lives.
class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Routes are added before start().
    httplib::Server& routes() { return *server_; }
    void start();
    void stop();
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// A raw TCP listener on 127.0.0.1 that runs `handler` for each accepted connection on a
// thread of its own: for servers that misbehave below HTTP (never answer, drip, reset).
class RawServer {
public:
    using Handler = std::function<void(int socket)>;
    explicit RawServer(Handler handler);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;

private:
    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
    std::atomic<bool> stopping_{false};
};

struct ZipEntry {
    std::string name;  // a name ending in "/" is a folder entry
    std::string content;
    bool deflate = true;  // else stored
    // Unix file type and permission bits to store in the entry's attributes (for example
    // 040755 marks a folder whatever the name says); nothing keeps libzip's default.
    std::optional<std::uint32_t> unixMode = std::nullopt;
};
// Writes a ZIP archive with the entries in this order.
void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);
std::string makeZip(const std::vector<ZipEntry>& entries);

// An entry of an archive written header by header, for archives no honest tool makes.
struct RawZipEntry {
    std::string name;
    std::string content;      // Deflate-compressed in the archive
    std::uint64_t zeros = 0;  // this many zero bytes after the content, compressed ~1000:1
    // What both headers claim the entry unpacks to; nothing claims the truth. Claims of
    // 4 GiB and more are written as ZIP64 fields.
    std::optional<std::uint64_t> claimedSize = std::nullopt;
    // Listed in the directory with the record of that earlier entry (its data shared)
    // instead of a record of its own.
    std::optional<std::size_t> recordOf = std::nullopt;
};
// More than 65,535 entries get the 64-bit end records.
std::string makeRawZip(const std::vector<RawZipEntry>& entries);

// Pieces of archives written by hand: a little-endian number, and the end of an archive
// whose central directory ends where `archive` ends.
void putLE(std::string& out, std::uint64_t value, int bytes);
struct EndRecords {
    std::uint64_t entries = 0;
    std::uint64_t directoryOffset = 0;
    std::uint64_t directorySize = 0;
    // The 64-bit end record and its locator before the classic one, whose entry counts
    // then say "see there"; with saturateAll its directory size and offset do too.
    bool zip64 = false;
    bool saturateAll = false;
    std::string comment;
};
void appendEndRecords(std::string& archive, const EndRecords& end);

}  // namespace testing_support
