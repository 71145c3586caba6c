// The platform layer on Linux and other POSIX systems.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.hpp"

extern char** environ;

namespace kestrune::platform {

namespace {

// strerror's text in the lower case that the rest of our messages use
// ("open /x: permission denied").
std::string errnoText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

Error sysError(std::string_view operation, const std::string& path, int error) {
    return Error(fmt::format("{} {}: {}", operation, path, errnoText(error)),
                 error == ENOSPC || error == EDQUOT ? ErrorKind::noSpace : ErrorKind::generic);
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

Result<std::string> xdgDir(const char* variable, const char* homeSuffix) {
    // A relative value is ignored, as the XDG rules ask: the folders must not depend on
    // the folder the launcher happens to be started from.
    if (std::string dir = environment(variable); !dir.empty() && dir.front() == '/') return dir;
    if (std::string home = environment("HOME"); !home.empty()) return home + homeSuffix;
    return Error(fmt::format("neither ${} nor $HOME are defined", variable));
}

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool isProgramFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks a bare program name up in PATH the way execvp would, before any fork, so that
// the child only makes async-signal-safe calls.
std::string searchPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    std::string path = environment("PATH");
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = path.substr(start, end - start);
        start = end + 1;
        // An empty entry means the working folder, and a relative one ("." or "bin") a
        // folder below it, where anyone who can drop a file named like the program would
        // have it run: skipped, like the Windows side skips relative entries.
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = dir + "/" + program;
        if (isProgramFile(candidate)) return candidate;
    }
    return {};
}

Status writeAll(int fd, const void* data, std::size_t size, const std::string& path) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return sysError("write", path, errno);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

// Reads exactly `size` bytes unless the other end closes first; answers how many arrived.
std::size_t readFully(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, bytes + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Marks every descriptor from 3 up close-on-exec, so that a program we start gets our
// standard streams and nothing else (libraries such as libcurl open sockets without the
// flag). `highest` is the bound the fallback walks to. Only async-signal-safe calls: it
// runs between fork and exec.
void keepOnlyStandardStreams(int highest) {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = 3; fd < highest; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

int descriptorBound() {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    return limit > 0 && limit < 65536 ? static_cast<int>(limit) : 65536;
}

}  // namespace

// ---- identity ----------------------------------------------------------------------

std::string_view osName() { return "linux"; }
std::string_view executableSuffix() { return ""; }
std::string_view fileManagerProgram() { return "xdg-open"; }

char pathSeparator() { return '/'; }
bool isPathSeparator(char c) { return c == '/'; }
std::size_t volumeNameLength(std::string_view) { return 0; }
entrynames::Rules fileNameRules() { return entrynames::Rules::posix; }
bool isMisreadFileName(std::string_view) { return false; }
std::string fileNameKey(std::string_view path) { return std::string(path); }
std::optional<std::string> longNameOf(const std::string&) { return std::nullopt; }

// ---- process and user --------------------------------------------------------------

namespace {

// The kernel names the file of a running program that was unlinked or renamed over
// "<path> (deleted)": another launcher replaced ours between our exec and this read. The
// path we were started from is the part before; a file truly named so is told apart by
// being our own image.
Result<std::string> readExecutablePath() {
    std::array<char, PATH_MAX> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length < 0) return sysError("readlink", "/proc/self/exe", errno);
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) {
        struct stat named {};
        struct stat image {};
        const bool sameFile = ::stat(path.c_str(), &named) == 0 && ::stat("/proc/self/exe", &image) == 0 &&
                              named.st_dev == image.st_dev && named.st_ino == image.st_ino;
        if (!sameFile) path.resize(path.size() - deleted.size());
    }
    return path;
}

}  // namespace

Result<std::string> executablePath() {
    static const Result<std::string> atStart = readExecutablePath();
    return atStart;
}

std::string runningImagePath() { return "/proc/self/exe"; }

void ignoreBrokenPipes() {
    // spawnDetached gives every started program the default handling back.
    (void)::signal(SIGPIPE, SIG_IGN);
}

void attachCallerConsole() {}

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

Result<std::string> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", "/.config"); }
Result<std::string> userCacheDir() { return xdgDir("XDG_CACHE_HOME", "/.cache"); }

std::string tempDir() {
    std::string dir = environment("TMPDIR");
    return dir.empty() ? "/tmp" : dir;
}

Result<std::string> userDataDir() { return xdgDir("XDG_DATA_HOME", "/.local/share"); }

std::optional<std::string> environmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string localTimeRfc3339(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const long offset = local.tm_gmtoff;
    if (offset == 0) return text + "Z";
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string localTimeStamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
}

Status writeStandardOutput(std::string_view text) { return writeAll(1, text.data(), text.size(), "/dev/stdout"); }
Status writeStandardError(std::string_view text) { return writeAll(2, text.data(), text.size(), "/dev/stderr"); }

// ---- files -------------------------------------------------------------------------

bool fileExists(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return true;
    return errno != ENOENT;
}

Status createDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return Error("mkdir : no such file or directory");
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return sysError("mkdir", path, ENOTDIR);
    }
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::string parent = parentOf(trimmed);
    if (parent != trimmed && parent != "." && parent != "/") {
        if (Status made = createDirectories(parent, mode); !made) return made;
    }
    if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
        const int error = errno;
        // Another task may have made it meanwhile.
        if (::stat(trimmed.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
        return sysError("mkdir", path, error);
    }
    return {};
}

Status renameFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return Error(fmt::format("rename {} {}: {}", from, to, errnoText(errno)));
    }
    return {};
}

Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return sysError("remove", path, errno);
    return {};
}

Status hideFile(const std::string&) { return {}; }

Status linkFile(const std::string& existing, const std::string& newName) {
    if (::link(existing.c_str(), newName.c_str()) != 0) {
        return Error(fmt::format("link {} {}: {}", existing, newName, errnoText(errno)));
    }
    return {};
}

Status syncFolder(const std::string& path) {
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return sysError("open", path, errno);
    const int synced = ::fsync(dir);
    const int error = errno;
    ::close(dir);
    if (synced != 0) return sysError("sync", path, error);
    return {};
}

bool canWriteFolder(const std::string& path) {
    // The effective ids decide, as they will for the rename; a read-only mount refuses too.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

namespace {

// The folders of the system's own programs: what the package manager installs (/usr,
// and /bin and /sbin, which are links into it on most systems), the administrator's
// /usr/local below it, and /opt, where packaged software of others lives. A launcher
// there is updated with the system, whoever runs it.
bool liesInSystemFolder(const std::string& path) {
    constexpr std::array<std::string_view, 4> systemFolders{"/usr", "/opt", "/bin", "/sbin"};
    return std::any_of(systemFolders.begin(), systemFolders.end(), [&](std::string_view folder) {
        return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
    });
}

// The file's attributes that refuse a rename over it or a removal of it, to root too
// (chattr +i, +a); none where the file system keeps no attributes.
bool isImmutableOrAppendOnly(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool read = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return read && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

}  // namespace

bool isUsersOwnFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    // The path as the system resolves it: a link in the home folder to /usr/bin/x is
    // still the system's file.
    std::string resolved = path;
    if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
        resolved = real;
        std::free(real);  // NOLINT(cppcoreguidelines-no-malloc)
    }
    return info.st_uid == ::geteuid() && !liesInSystemFolder(resolved);
}

bool canReplaceFile(const std::string& path) {
    const std::string folder = parentOf(path);
    if (!canWriteFolder(folder)) return false;
    struct stat folderInfo {};
    if (::stat(folder.c_str(), &folderInfo) != 0) return false;
    if (isImmutableOrAppendOnly(folder)) return false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    // The sticky bit lets only the file's owner, the folder's owner and root remove or
    // replace a file there.
    const uid_t user = ::geteuid();
    if ((folderInfo.st_mode & S_ISVTX) != 0 && user != 0 && info.st_uid != user && folderInfo.st_uid != user) {
        return false;
    }
    return !isImmutableOrAppendOnly(path);
}

bool replacesRunningProgramAtomically() { return true; }

Status replaceFileInOneStep(const std::string& from, const std::string& to) { return renameFile(from, to); }

bool isFileInUse(const std::string& path) {
    // Not truncated, and no wait on a pipe without a reader.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == ETXTBSY;
}

std::vector<std::string> filesInUse(const std::vector<std::string>& paths, std::chrono::milliseconds) {
    std::vector<std::string> busy;
    std::copy_if(paths.begin(), paths.end(), std::back_inserter(busy), isFileInUse);
    return busy;
}

Status markExecutable(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return sysError("chmod", path, errno);
    const mode_t mode = info.st_mode & 07777;
    const mode_t wanted = mode | ((mode & 0444) >> 2);
    // A file that has the bits already is left as it is, its change time too.
    if (wanted != mode && ::chmod(path.c_str(), wanted) != 0) return sysError("chmod", path, errno);
    return {};
}

void limitReceiveBuffer(std::intptr_t socket, int bytes) {
    (void)::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

Result<std::uint64_t> freeDiskSpace(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return sysError("statvfs", path, errno);
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

Result<FileStatus> fileStatus(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileStatus{};
        return sysError("stat", path, errno);
    }
    FileStatus status;
    status.kind = S_ISREG(info.st_mode)   ? FileStatus::Kind::regular
                  : S_ISDIR(info.st_mode) ? FileStatus::Kind::directory
                                          : FileStatus::Kind::other;
    if (status.kind == FileStatus::Kind::regular) status.size = static_cast<std::uint64_t>(info.st_size);
    status.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return status;
}

namespace {

// Empties the open folder `fd` (taken over and closed): relative to its descriptor, so
// that nothing a link points to is ever reached, whatever is renamed meanwhile.
Status removeContents(int fd, const std::string& path) {
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        const int error = errno;
        ::close(fd);
        return sysError("open", path, error);
    }
    const auto closer = std::unique_ptr<DIR, int (*)(DIR*)>(folder, &::closedir);
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            if (errno != 0) return sysError("read", path, errno);
            return {};
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string inner = path + "/" + entry->d_name;
        struct stat info {};
        if (::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return sysError("stat", inner, errno);
        }
        if (S_ISDIR(info.st_mode)) {
            const int child = ::openat(::dirfd(folder), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) return sysError("open", inner, errno);
            if (Status emptied = removeContents(child, inner); !emptied) return emptied;
        }
        if (::unlinkat(::dirfd(folder), entry->d_name, S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
            errno != ENOENT) {
            return sysError("remove", inner, errno);
        }
    }
}

}  // namespace

Status removeAll(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return sysError("stat", path, errno);
    }
    if (S_ISDIR(info.st_mode)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return sysError("open", path, errno);
        if (Status emptied = removeContents(fd, path); !emptied) return emptied;
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
        return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
    return {};
}

unsigned processorCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

File::~File() { (void)close(); }

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

Result<File> File::open(const std::string& path, Mode mode, unsigned permissions) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::read: flags |= O_RDONLY; break;
        // O_NONBLOCK: a FIFO without a writer would hold the open itself.
        case Mode::readRegular: flags |= O_RDONLY | O_NONBLOCK | O_NOCTTY; break;
        case Mode::truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        case Mode::overwrite: flags |= O_WRONLY | O_CREAT; break;
        case Mode::append: flags |= O_RDWR | O_CREAT | O_APPEND; break;
        // Not truncated until we know the file is ours: a planted file must stay untouched.
        // O_NONBLOCK keeps a planted FIFO or device from stalling the open itself.
        case Mode::privateTemp: flags |= O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK; break;
    }
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return sysError("open", path, errno);

    File file;
    file.handle_ = fd;
    file.path_ = path;
    if (mode == Mode::readRegular) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return sysError("stat", path, errno);
        if (!S_ISREG(info.st_mode)) return Error(fmt::format("open {}: not a regular file", path));
        if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return sysError("open", path, errno);
    }
    if (mode == Mode::privateTemp) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return sysError("stat", path, errno);
        // A file someone else owns, or one with another name linked to it, is not ours
        // to write through.
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
            return Error(fmt::format("open {}: file exists and is not ours", path));
        }
        if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return sysError("open", path, errno);
        if (::ftruncate(fd, 0) != 0) return sysError("truncate", path, errno);
    }
    return file;
}

bool File::isOpen() const { return handle_ >= 0; }

Result<std::size_t> File::read(std::span<std::byte> buffer) {
    while (true) {
        const ssize_t got = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return sysError("read", path_, errno);
    }
}

Result<std::size_t> File::readAt(std::span<std::byte> buffer, std::uint64_t offset) {
    while (true) {
        const ssize_t got =
            ::pread(static_cast<int>(handle_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return sysError("read", path_, errno);
    }
}

Result<std::uint64_t> File::size() {
    struct stat info {};
    if (::fstat(static_cast<int>(handle_), &info) != 0) return sysError("stat", path_, errno);
    return static_cast<std::uint64_t>(info.st_size);
}

Status File::write(std::span<const std::byte> data) {
    return writeAll(static_cast<int>(handle_), data.data(), data.size(), path_);
}

Status File::write(std::string_view text) {
    return writeAll(static_cast<int>(handle_), text.data(), text.size(), path_);
}

Status File::writeAt(std::span<const std::byte> data, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::pwrite(static_cast<int>(handle_), data.data() + done, data.size() - done,
                                         static_cast<off_t>(offset + done));
        if (written < 0) {
            if (errno == EINTR) continue;
            return sysError("write", path_, errno);
        }
        done += static_cast<std::size_t>(written);
    }
    return {};
}

Status File::truncate(std::uint64_t size) {
    while (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return sysError("truncate", path_, errno);
    }
    return {};
}

Status File::sync() {
    if (::fsync(static_cast<int>(handle_)) != 0) return sysError("sync", path_, errno);
    return {};
}

Status File::close() {
    if (handle_ < 0) return {};
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return sysError("close", path_, errno);
    return {};
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

Result<FileLock> FileLock::acquire(const std::string& path, const std::function<void()>& onWait,
                                   std::optional<std::chrono::milliseconds> patience) {
    // No link is followed and nothing but a regular file is taken (O_NONBLOCK: a FIFO
    // planted there must not hold the open). Close-on-exec: an exec'd launcher takes the
    // lock again on its own. flock needs no more than a descriptor for reading, so the
    // file is the user's alone: anyone who could read it could hold the lock.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return sysError("open", path, errno);
    FileLock lock;
    lock.handle_ = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return sysError("stat", path, errno);
    if (!S_ISREG(info.st_mode)) return Error(fmt::format("open {}: not a regular file", path));
    // A lock file made readable to others by an earlier launcher is narrowed.
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) (void)::fchmod(fd, info.st_mode & 0700);
    // flock, not fcntl locks: those belong to the process, not the descriptor, and any
    // close of the file by the same process would drop them.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK) return sysError("lock", path, errno);
    if (onWait) onWait();
    if (!patience) {
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return sysError("lock", path, errno);
        }
        return lock;
    }
    // flock has no time limit of its own: asked again, at most ten times a second.
    const auto deadline = std::chrono::steady_clock::now() + *patience;
    auto pause = std::chrono::milliseconds(10);
    while (true) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno != EWOULDBLOCK && errno != EINTR) return sysError("lock", path, errno);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return Error(fmt::format("lock {}: still held by another process after {} ms", path, patience->count()),
                         ErrorKind::timedOut);
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

void FileLock::release() {
    if (handle_ < 0) return;
    ::close(static_cast<int>(handle_));  // drops the lock
    handle_ = -1;
}

Status writeFileAtomically(const std::string& path, std::string_view content, unsigned permissions) {
    // Write where a symbolic link points, so that a linked settings file stays linked; but
    // never into a device or a FIFO (a link to /dev/zero): such a link is replaced.
    std::string target = path;
    if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
        struct stat pointed {};
        if (::stat(real, &pointed) == 0 && S_ISREG(pointed.st_mode)) target = real;
        std::free(real);  // NOLINT(cppcoreguidelines-no-malloc)
    }
    struct stat existing {};
    const bool hadFile = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

    static std::atomic<unsigned> counter{0};
    std::random_device random;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = fmt::format("{}/.{}.{}-{}-{:x}.tmp", parentOf(target), target.substr(target.find_last_of('/') + 1),
                                ::getpid(), counter++, random());
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(permissions));
        if (fd < 0 && errno != EEXIST) return sysError("open", path, errno);
    }
    if (fd < 0) return sysError("open", path, EEXIST);

    auto fail = [&](Error error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return error;
    };
    if (hadFile) (void)::fchmod(fd, existing.st_mode & 07777);
    if (Status written = writeAll(fd, content.data(), content.size(), path); !written) return fail(written.error());
    if (::fsync(fd) != 0) return fail(sysError("sync", path, errno));
    if (::close(fd) != 0) {
        ::unlink(temporary.c_str());
        return sysError("close", path, errno);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return sysError("rename", path, error);
    }
    // The rename is durable only once the folder's entry is on disk too.
    if (int dir = ::open(parentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

// ---- processes ---------------------------------------------------------------------

Result<std::int64_t> spawnDetached(const SpawnOptions& options) {
    std::string program = options.program.find('/') == std::string::npos && !options.searchPath
                              ? "./" + options.program
                              : searchPath(options.program);
    if (program.empty()) return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", options.program));
    // The child changes folder before exec, so a relative path must be made absolute
    // while it still means what the caller meant.
    if (program.front() != '/') {
        std::array<char, PATH_MAX> cwd{};
        if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            return Error(fmt::format("fork/exec {}: {}", options.program, errnoText(errno)));
        }
        program = std::string(cwd.data()) + "/" + program;
    }
    // A started program must not inherit our blocked or ignored signals (a client that
    // cannot be terminated, or one that dies quietly on a closed pipe).
    sigset_t noSignals;
    sigemptyset(&noSignals);
    const int highestDescriptor = descriptorBound();

    // Everything the child needs is prepared before the fork.
    std::vector<std::string> argvStorage;
    argvStorage.push_back(options.program);
    argvStorage.insert(argvStorage.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& arg : argvStorage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const char* workDir = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    // Our environment with the given variables set over it.
    std::vector<std::string> envStorage;
    char** envp = environ;
    std::vector<char*> envPointers;
    if (!options.environment.empty()) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const bool replaced =
                std::any_of(options.environment.begin(), options.environment.end(), [&](const auto& v) {
                    return text.size() > v.first.size() && text.starts_with(v.first) && text[v.first.size()] == '=';
                });
            if (!replaced) envStorage.emplace_back(text);
        }
        for (const auto& [name, value] : options.environment) envStorage.push_back(name + "=" + value);
        for (auto& entry : envStorage) envPointers.push_back(entry.data());
        envPointers.push_back(nullptr);
        envp = envPointers.data();
    }

    // The grandchild reports its pid, or the errno of a failed start, through this pipe;
    // a successful exec closes it (close-on-exec) without a word.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error(fmt::format("pipe: {}", errnoText(errno)));

    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return Error(fmt::format("fork/exec {}: {}", options.program, errnoText(error)));
    }
    if (child == 0) {
        // The intermediate child forks the real one and leaves at once, so that init
        // adopts the grandchild and nobody has to wait for it.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            struct Report {
                std::int32_t kind;
                std::int32_t value;
            } report{grandchild < 0 ? 1 : 0, grandchild < 0 ? errno : grandchild};
            (void)!::write(pipeFds[1], &report, sizeof report);
            ::_exit(0);
        }
        auto failWith = [&](int error) {
            struct Report {
                std::int32_t kind;
                std::int32_t value;
            } report{1, error};
            (void)!::write(pipeFds[1], &report, sizeof report);
            ::_exit(127);
        };
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigemptyset(&defaultAction.sa_mask);
        for (int number = 1; number < NSIG; ++number) {
            if (number != SIGKILL && number != SIGSTOP) (void)::sigaction(number, &defaultAction, nullptr);
        }
        ::pthread_sigmask(SIG_SETMASK, &noSignals, nullptr);
        keepOnlyStandardStreams(highestDescriptor);
        if (workDir != nullptr && ::chdir(workDir) != 0) failWith(errno);
        if (options.nullStreams || options.inheritOutput) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0) failWith(errno);
            ::dup2(null, 0);
            if (options.nullStreams) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            if (null > 2) ::close(null);
        }
        ::execve(program.c_str(), argv.data(), envp);
        failWith(errno);
    }

    ::close(pipeFds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    struct Report {
        std::int32_t kind;
        std::int32_t value;
    };
    Report first{};
    Report second{};
    const std::size_t gotFirst = readFully(pipeFds[0], &first, sizeof first);
    const std::size_t gotSecond = gotFirst == sizeof first ? readFully(pipeFds[0], &second, sizeof second) : 0;
    ::close(pipeFds[0]);

    if (gotFirst != sizeof first) return Error(fmt::format("fork/exec {}: start failed", options.program));
    if (first.kind == 1) return Error(fmt::format("fork/exec {}: {}", options.program, errnoText(first.value)));
    if (gotSecond == sizeof second && second.kind == 1) {
        return Error(fmt::format("fork/exec {}: {}", options.program, errnoText(second.value)));
    }
    return static_cast<std::int64_t>(first.value);
}

std::string findProgram(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return isProgramFile(program) ? program : std::string();
    return searchPath(program);
}

Status checkProgramFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return sysError("stat", path, errno);
    if (S_ISDIR(info.st_mode)) return Error(fmt::format("{}: is a folder", path));
    if (!S_ISREG(info.st_mode)) return Error(fmt::format("{}: not a regular file", path));
    // The effective ids decide, as they will for the exec.
    if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
        return Error(fmt::format("{}: not executable ({})", path, errnoText(errno)));
    }
    return {};
}

bool runsWindowsPrograms() { return false; }

Status replaceProcess(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> storage;
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // Only the standard streams pass to the new image. Should exec fail, the flag harms
    // nothing: it only acts on exec.
    keepOnlyStandardStreams(descriptorBound());
    ::execve(program.c_str(), argv.data(), environ);
    return Error(fmt::format("exec {}: {}", program, errnoText(errno)));
}

void exitNow(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace kestrune::platform
