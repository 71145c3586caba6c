#pragma once

// Everything the launcher asks of the operating system. One implementation per OS
// (posix.cpp, windows.cpp), chosen by CMake; shared code never tests the platform.
// Paths and texts are UTF-8 everywhere; an implementation converts at its own edge.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/entry_names.hpp"
#include "core/result.hpp"

namespace kestrune::platform {

// ---- identity of this platform ---------------------------------------------------

// What App.OS answers: "linux", "windows".
std::string_view osName();
// The suffix of executables on this platform ("" or ".exe").
std::string_view executableSuffix();
// Program that opens a folder in the user's file manager, found through the search path.
std::string_view fileManagerProgram();

// Path rules: the separator this platform writes, whether a character separates path
// elements ("/" on POSIX; "\\" and "/" on Windows), and the length of a leading volume
// name ("C:", "\\\\host\\share"; always 0 on POSIX).
char pathSeparator();
bool isPathSeparator(char c);
std::size_t volumeNameLength(std::string_view path);
// The file rules of this platform (core/entry_names.hpp), which the calls below apply.
entrynames::Rules fileNameRules();
// Whether this platform would write a file under another name than the path element
// given, or to a device instead (Windows: "CON", "nul.txt", "a.", "a:b"); never on POSIX.
bool isMisreadFileName(std::string_view element);
// A path as this platform's file system compares names: two paths with the same key name
// the same file. Windows folds letter case (non-ASCII letters too: "É.bin" and "é.bin"
// are one file); POSIX keeps the path as it is.
std::string fileNameKey(std::string_view path);
// When the last element of `path` opens an existing file that has another name, the one it
// was given a short alias of (Windows: "PROGRA~1.TXT" for "Program Files.txt"), that other
// name; nothing otherwise, and always nothing on POSIX.
std::optional<std::string> longNameOf(const std::string& path);

// ---- process and user ------------------------------------------------------------

// Full path of the running executable's file (links resolved), as the operating system
// recorded it at the first call, which the start makes before anything else: every later
// call answers the same, whatever became of the file since. (Asked again, Linux names a
// file replaced by another launcher "... (deleted)"; a path read after such a
// replacement, between the exec and the first call, is taken back to the path itself.)
Result<std::string> executablePath();
// A path that reads the running program's own image whatever became of the file at its
// path (Linux: /proc/self/exe); elsewhere the executable path, whose file a running
// program keeps unless it is renamed away.
std::string runningImagePath();
// Makes a write to a pipe or socket whose reader has gone fail with an error instead of
// ending the process (SIGPIPE on POSIX; nothing to do elsewhere). Programs started later
// get the default behaviour back.
void ignoreBrokenPipes();
// A window program has no console of its own (Windows): where the caller has one, the
// streams it was given none for, and Ctrl+C, come from that console. Streams a
// caller redirected stay as they are. Nothing to do on POSIX.
void attachCallerConsole();
// The program's arguments as UTF-8, program name first.
std::vector<std::string> commandLineArguments(int argc, char** argv);
// The user's roaming configuration folder ("AppData" on Windows, XDG config on Linux).
Result<std::string> userConfigDir();
// The user's local cache folder ("LocalAppData" on Windows, XDG cache on Linux).
Result<std::string> userCacheDir();
// The user's folder for application data ("LocalAppData" on Windows, XDG data on Linux).
Result<std::string> userDataDir();
// The system's folder for temporary files.
std::string tempDir();
// An environment variable of this process; nothing when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);
// The current local time as RFC 3339 with whole seconds and the zone offset ("Z" for UTC).
std::string localTimeRfc3339(std::chrono::system_clock::time_point when);
// The current local date and time as "YYYY/MM/DD hh:mm:ss".
std::string localTimeStamp(std::chrono::system_clock::time_point when);

// Writes straight to the process's standard streams (no buffering of our own), so
// that a line is out before an abrupt exit.
Status writeStandardOutput(std::string_view text);
Status writeStandardError(std::string_view text);

// ---- files -----------------------------------------------------------------------

// False only when the path, or a folder on the way to it, does not exist; true when it
// exists or when examining it fails for another reason (access denied, ...).
bool fileExists(const std::string& path);
// Creates the folder and any missing parents with the given permission bits (before the
// umask). An existing folder is no error.
Status createDirectories(const std::string& path, unsigned mode = 0755);
// Moves `from` to `to` on the same volume, replacing a file already at `to`. Works on
// the running executable's own file.
Status renameFile(const std::string& from, const std::string& to);
// Deletes a file. May fail where the platform refuses to delete a file in use (the
// running executable on Windows).
Status removeFile(const std::string& path);
// Lets a file be run as a program where the platform keeps such a permission (execute
// bits wherever read bits are set, POSIX; a file that has them is not touched); a no-op
// elsewhere.
Status markExecutable(const std::string& path);
// Marks a file hidden where the platform has such an attribute; a no-op elsewhere.
Status hideFile(const std::string& path);
// Gives an existing file a second name (a hard link). Fails where the file system has no
// such links.
Status linkFile(const std::string& existing, const std::string& newName);
// Makes the folder's entries (a rename, a new name) durable; a no-op where the platform
// offers no such flush.
Status syncFolder(const std::string& path);
// Whether a file can be renamed over the file of a running program in one step, so that
// its path never goes without a file (POSIX); Windows refuses it with renameFile.
bool replacesRunningProgramAtomically();
// Replaces `to` by `from` in one step even where handles to `to` are open: rename(2) on
// POSIX; on Windows a rename with POSIX semantics (FileRenameInfoEx with
// FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS, Windows 10 1809
// and later), which older systems and wine 8 refuse as an invalid parameter and which may
// refuse the file of a running program. Callers keep a way back for the refusal.
Status replaceFileInOneStep(const std::string& from, const std::string& to);
// Whether a program holds the file so that it cannot be rewritten now without changing
// what that program sees: Linux refuses to open a running program for writing (text file
// busy); Windows refuses to open for writing, whatever sharing is offered, a running
// program or a loaded library, and a file that another handle holds without sharing
// writes. A file that others hold open with full sharing (an indexer) is not in use.
// False for a missing file and for any other failure.
bool isFileInUse(const std::string& path);
// Whether this user may create, rename and delete files in the folder (false also for a
// folder on a read-only file system). Windows answers true: there the attempt itself
// tells.
bool canWriteFolder(const std::string& path);
// Whether the file is the running user's own to replace rather than the system's: on
// POSIX it belongs to the process's effective user (whoever that is, root too) and lies
// outside the folders that the system's packages and its administrator install programs
// into: "/usr" (with "/usr/local"), "/opt", "/bin" and "/sbin", and everything below
// them. False for a file that cannot be examined. Windows answers true: there the
// replacement itself tells.
bool isUsersOwnFile(const std::string& path);
// Whether the system would let this user rename another file over `path`, or remove it,
// now (for a missing path: create a file there and rename it): the folder can be written;
// a sticky folder (one that others may write to, such as /tmp) spares only files of the
// user's own or of a folder of the user's own; and neither the file nor its folder is
// immutable or append-only (Linux file attributes, which refuse even root). Windows
// answers true: there the attempt itself tells.
bool canReplaceFile(const std::string& path);
// The files of `paths` that are in use (above), asked again with a short backoff for up to
// `patience` where a hold may be brief (Windows: a virus scanner or an indexer that opened
// a file without sharing writes for a moment); at once where only a running program
// counts (POSIX), since a running program does not go away by waiting.
std::vector<std::string> filesInUse(const std::vector<std::string>& paths, std::chrono::milliseconds patience);
// Bytes that this user may still write to the file system holding `path` (an existing
// file or folder): space reserved for the administrator does not count.
Result<std::uint64_t> freeDiskSpace(const std::string& path);

// What stands at a path, a link at its end not followed.
struct FileStatus {
    // `other`: a link (to anything), a FIFO, a device, a socket.
    enum class Kind { missing, regular, directory, other };
    Kind kind = Kind::missing;
    std::uint64_t size = 0;     // of a regular file
    std::int64_t modified = 0;  // the last write, in this platform's own units
    bool operator==(const FileStatus&) const = default;
};
// Missing is no error; a path that cannot be examined (access denied) is.
Result<FileStatus> fileStatus(const std::string& path);
// Removes whatever stands at `path`: a file, a link (never what it points to), or a folder
// with everything in it (links inside are removed, not followed). Nothing there is no
// error.
Status removeAll(const std::string& path);
// Processors this process may run on (those its affinity allows, where the system keeps
// one), at least 1.
unsigned processorCount();

// An open file handle, closed when it goes out of scope.
class File {
public:
    enum class Mode {
        read,  // existing file, read only
        // Existing regular file, read only: opening never waits (a FIFO without a writer,
        // a device), and anything but a regular file (a FIFO, a device, a folder, a link
        // to one) is refused.
        readRegular,
        truncate,  // create or empty, write only
        // Create when missing, write only, existing content kept until overwritten: for
        // rewriting a file in place and then cutting it with truncate(). Some file systems
        // flush a file emptied on open when it is closed; this avoids that.
        overwrite,
        append,  // create when missing, read and write, writes at the end
        // Create or empty, read and write; refuses to follow a link and refuses a file
        // that another user owns, that is not a regular file or that has other names
        // linked to it. For fixed names in folders other users can write to.
        privateTemp,
    };

    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens `path`; `permissions` apply to a file the call creates (before the umask).
    static Result<File> open(const std::string& path, Mode mode, unsigned permissions = 0666);

    bool isOpen() const;
    // Reads up to buffer.size() bytes; 0 at the end of the file.
    Result<std::size_t> read(std::span<std::byte> buffer);
    // Reads up to buffer.size() bytes at `offset` without moving the file position, so
    // that several threads may read one handle at once; 0 at or past the end.
    Result<std::size_t> readAt(std::span<std::byte> buffer, std::uint64_t offset);
    // The file's current size in bytes.
    Result<std::uint64_t> size();
    // Writes all of data or fails.
    Status write(std::span<const std::byte> data);
    Status write(std::string_view text);
    // Writes all of data at `offset` (over bytes already written, such as a header whose
    // values are known last) without moving the position where write() goes on.
    Status writeAt(std::span<const std::byte> data, std::uint64_t offset);
    // Cuts or extends the file to `size` bytes.
    Status truncate(std::uint64_t size);
    // Flushes the file's data to the storage device.
    Status sync();
    Status close();
    const std::string& path() const { return path_; }

private:
    std::intptr_t handle_ = -1;
    std::string path_;
};

// An exclusive lock on a file, held until the object goes (or the process ends: the
// system releases it then, however the process died). The file is created when missing
// (hidden where the platform has the attribute) and left in place: deleting a lock file
// would let a third process lock a new file while a second still waits on the old one.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Takes the lock, waiting while another process holds it; `onWait` runs once before
    // such a wait. With `patience`, a lock still held after that long is an error of kind
    // ErrorKind::timedOut; without, the wait has no end. Not inherited by programs this
    // process starts. A lock file the call creates is for this user alone (rw------- on
    // POSIX, an access list of this user alone on Windows): another user who could open
    // it could hold it, and every launcher waiting on it. On POSIX a lock file of this
    // user's with wider permissions is narrowed to rw------- too.
    static Result<FileLock> acquire(const std::string& path, const std::function<void()>& onWait = {},
                                    std::optional<std::chrono::milliseconds> patience = std::nullopt);
    bool held() const { return handle_ != -1; }
    void release();

private:
    std::intptr_t handle_ = -1;
};

// Writes `content` to `path` so that a crash or a full disk never leaves a half-written
// file: a temporary file beside it is written, synced and renamed over the target. A link
// at `path` is written through when it leads to a regular file (or to nothing yet);
// a link to anything else (a device, a FIFO) is itself replaced by the file.
Status writeFileAtomically(const std::string& path, std::string_view content, unsigned permissions);

// ---- connections -----------------------------------------------------------------

// Asks the system to hold at most about `bytes` of a connection's incoming data that the
// program has not read yet (its receive buffer), before the connection is made: the peer
// then sends little ahead of the reader, so that an answer not wanted costs little. Best
// effort: a refusal changes nothing.
void limitReceiveBuffer(std::intptr_t socket, int bytes);

// ---- processes -------------------------------------------------------------------

struct SpawnOptions {
    std::string program;            // path of the program; a relative one is taken from the caller's folder
    bool searchPath = false;        // a name without a separator is looked up in the search path instead
    std::vector<std::string> args;  // arguments after the program name, passed as they are (no shell)
    std::string workingDirectory;   // empty: the caller's
    bool nullStreams = true;        // stdin, stdout and stderr on the null device
    bool inheritOutput = false;     // with nullStreams off: keep stdout and stderr, stdin on null
    // Variables set for the program on top of the caller's environment (POSIX; refused
    // on Windows, where nothing needs them).
    std::vector<std::pair<std::string, std::string>> environment;
};

// Starts a process and does not wait for it: the program gets `program` as its own name
// and then `args`, the caller's environment unchanged, no signal blocked or ignored, and
// no process handle of ours that has to be waited for or closed (no zombie is left
// behind, and the caller may exit while it runs). Answers its process identifier once the
// program itself has been started; a program that cannot be started (missing, not
// executable, bad working folder) is a failure, "fork/exec <program>: <reason>".
Result<std::int64_t> spawnDetached(const SpawnOptions& options);

// The path `program` would be started from with searchPath set (a name with a separator
// is taken as it is, when it names a program file); empty when there is none. The search
// path's entries that are not absolute (an empty one means the working folder) are
// skipped: a program is never taken from whatever folder the launcher runs in.
std::string findProgram(const std::string& program);
// Why the file at `path` cannot be started as a program ("no such file or directory",
// "is a folder", "is not executable"...); success when it can.
Status checkProgramFile(const std::string& path);

// Whether this system runs programs built for Windows (files that begin with "MZ") by
// itself; elsewhere they need a compatibility layer such as wine.
bool runsWindowsPrograms();

// Replaces the running process in place by `program`: same process identifier, same
// environment and standard streams, `program` as its own name followed by `args`. Returns
// only on failure, with the reason; platforms without such an operation fail at once.
Status replaceProcess(const std::string& program, const std::vector<std::string>& args);

// Ends the process at once with the exit code, without running any clean-up.
[[noreturn]] void exitNow(int code);

}  // namespace kestrune::platform
