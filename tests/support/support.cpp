#include "support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <httplib.h>

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("kestrune-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave folders without write permission behind; give it back first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

unsigned fileMode(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
    return info.st_mode & 07777;
}

Stamp stampOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
    return {static_cast<std::uint64_t>(info.st_ino), info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec,
            info.st_ctim.tv_sec * 1'000'000'000 + info.st_ctim.tv_nsec};
}

ExecArgs::ExecArgs(const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& changes)
    : argStorage_(argv) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    for (const auto& [name, value] : env) envStorage_.push_back(name + "=" + value);
    for (auto& entry : envStorage_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
    for (auto& arg : argStorage_) args_.push_back(arg.data());
    args_.push_back(nullptr);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ExecArgs exec(argv, options.environment);

    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
        ::execve(exec.program(), exec.argv(), exec.envp());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (!options.input.empty()) (void)!::write(in[1], options.input.data(), options.input.size());
    ::close(in[1]);

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string launcherExecutable() {
#ifdef LAUNCHER_EXE_PATH
    return LAUNCHER_EXE_PATH;
#else
    throw std::runtime_error("the launcher's path is not known to this test");
#endif
}

std::string offlineLauncherExecutable() {
#ifdef LAUNCHER_OFFLINE_PATH
    return LAUNCHER_OFFLINE_PATH;
#else
    throw std::runtime_error("the offline launcher's path is not known to this test");
#endif
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
        while (true) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            if (stopping_) {
                ::close(client);
                return;
            }
            connections_.emplace_back([this, client] {
                handler_(client);
                ::close(client);
            });
        }
    });
}

RawServer::~RawServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (auto& connection : connections_) connection.join();
}

std::string RawServer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("cannot create " + path.string());
    for (const auto& entry : entries) {
        if (!entry.name.empty() && entry.name.back() == '/') {
            const zip_int64_t index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
            if (index >= 0 && entry.unixMode) {
                zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                 *entry.unixMode << 16);
            }
            continue;
        }
        // libzip takes ownership of a buffer it frees, except of an empty one.
        void* copy = entry.content.empty() ? nullptr : std::malloc(entry.content.size());
        if (copy != nullptr) std::memcpy(copy, entry.content.data(), entry.content.size());
        zip_source_t* source = zip_source_buffer(archive, copy, entry.content.size(), copy != nullptr ? 1 : 0);
        const zip_int64_t index =
            zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error("cannot add " + entry.name);
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        if (entry.unixMode) {
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             *entry.unixMode << 16);
        }
    }
    if (zip_close(archive) != 0) throw std::runtime_error("cannot write " + path.string());
}

std::string makeZip(const std::vector<ZipEntry>& entries) {
    TempDir dir;
    const auto path = dir / "archive.zip";
    writeZip(path, entries);
    return readFile(path);
}

void putLE(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void appendEndRecords(std::string& archive, const EndRecords& end) {
    constexpr std::uint64_t saturated = 0xFFFFFFFF;
    if (end.zip64) {
        const std::uint64_t recordOffset = archive.size();
        putLE(archive, 0x06064b50, 4);
        putLE(archive, 44, 8);  // the record's size after this field
        putLE(archive, (3 << 8) | 45, 2);
        putLE(archive, 45, 2);
        putLE(archive, 0, 4);
        putLE(archive, 0, 4);
        putLE(archive, end.entries, 8);
        putLE(archive, end.entries, 8);
        putLE(archive, end.directorySize, 8);
        putLE(archive, end.directoryOffset, 8);
        putLE(archive, 0x07064b50, 4);
        putLE(archive, 0, 4);
        putLE(archive, recordOffset, 8);
        putLE(archive, 1, 4);
    }
    const bool allWide = end.zip64 && end.saturateAll;
    putLE(archive, 0x06054b50, 4);
    putLE(archive, 0, 2);
    putLE(archive, 0, 2);
    putLE(archive, end.zip64 ? 0xFFFF : end.entries, 2);
    putLE(archive, end.zip64 ? 0xFFFF : end.entries, 2);
    putLE(archive, allWide ? saturated : end.directorySize, 4);
    putLE(archive, allWide ? saturated : end.directoryOffset, 4);
    putLE(archive, end.comment.size(), 2);
    archive += end.comment;
}

namespace {

// Raw Deflate of `content` followed by `zeros` zero bytes. The zeros go in 1 MiB blocks,
// each ended by a full flush: every such block compresses to the same bytes, so a block
// is compressed once and repeated.
std::string deflateWithZeros(const std::string& content, std::uint64_t zeros, std::uint32_t& crc) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out;
    const auto run = [&](const char* data, std::size_t size, int flush) {
        std::string produced;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream.avail_in = static_cast<uInt>(size);
        char buffer[65536];
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            produced.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0 || stream.avail_in > 0);
        return produced;
    };
    crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    out += run(content.data(), content.size(), Z_FULL_FLUSH);
    constexpr std::uint64_t blockSize = 1 << 20;
    const std::string block(blockSize, '\0');
    std::string compressedBlock;
    for (std::uint64_t left = zeros; left > 0;) {
        const std::uint64_t size = std::min(left, blockSize);
        if (size == blockSize) {
            if (compressedBlock.empty()) compressedBlock = run(block.data(), blockSize, Z_FULL_FLUSH);
            out += compressedBlock;
        } else {
            out += run(block.data(), static_cast<std::size_t>(size), Z_FULL_FLUSH);
        }
        crc = static_cast<std::uint32_t>(
            crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(size)));
        left -= size;
    }
    out += run(nullptr, 0, Z_FINISH);
    deflateEnd(&stream);
    return out;
}

}  // namespace

std::string makeRawZip(const std::vector<RawZipEntry>& entries) {
    constexpr std::uint64_t limit32 = 0xFFFFFFFF;
    std::string archive;
    std::string directory;
    std::vector<std::uint64_t> offsets;
    std::vector<std::size_t> directoryStarts;
    for (const auto& entry : entries) {
        if (entry.recordOf) {
            // The central header of the earlier entry, pointing at its record, with this name.
            std::string header = directory.substr(directoryStarts.at(*entry.recordOf));
            header.resize(46);
            header[28] = static_cast<char>(entry.name.size() & 0xFF);
            header[29] = static_cast<char>(entry.name.size() >> 8);
            header[30] = 0;
            header[31] = 0;
            directoryStarts.push_back(directory.size());
            offsets.push_back(offsets.at(*entry.recordOf));
            directory += header + entry.name;
            continue;
        }
        std::uint32_t crc = 0;
        const std::string data = deflateWithZeros(entry.content, entry.zeros, crc);
        const std::uint64_t size = entry.claimedSize.value_or(entry.content.size() + entry.zeros);
        const bool zip64 = size >= limit32;
        std::string extra;
        if (zip64) {
            putLE(extra, 0x0001, 2);
            putLE(extra, 16, 2);
            putLE(extra, size, 8);
            putLE(extra, data.size(), 8);
        }
        const std::uint64_t offset = archive.size();
        offsets.push_back(offset);
        directoryStarts.push_back(directory.size());
        const auto common = [&](std::string& out) {
            putLE(out, zip64 ? 45 : 20, 2);  // version needed
            putLE(out, 0x0800, 2);           // names in UTF-8
            putLE(out, 8, 2);                // Deflate
            putLE(out, 0, 4);                // time and date
            putLE(out, crc, 4);
            putLE(out, zip64 ? limit32 : data.size(), 4);
            putLE(out, zip64 ? limit32 : size, 4);
            putLE(out, entry.name.size(), 2);
            putLE(out, extra.size(), 2);
        };
        putLE(archive, 0x04034b50, 4);
        common(archive);
        archive += entry.name + extra + data;

        putLE(directory, 0x02014b50, 4);
        putLE(directory, (3 << 8) | 45, 2);  // made by: Unix
        common(directory);
        putLE(directory, 0, 2);  // comment
        putLE(directory, 0, 2);  // disk
        putLE(directory, 0, 2);  // internal attributes
        putLE(directory, static_cast<std::uint64_t>(0100644) << 16, 4);
        putLE(directory, offset, 4);
        directory += entry.name + extra;
    }
    const std::uint64_t directoryOffset = archive.size();
    archive += directory;
    // More than 65,534 entries do not fit the classic end record's count.
    appendEndRecords(archive, {.entries = entries.size(),
                               .directoryOffset = directoryOffset,
                               .directorySize = directory.size(),
                               .zip64 = entries.size() > 0xFFFE});
    return archive;
}

}  // namespace testing_support
