// The platform layer on Windows. Everything inside the program is UTF-8; texts turn into
// UTF-16 only here, at the Windows API boundary, and back again on the way out.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/path.hpp"
#include "platform/platform.hpp"

namespace kestrune::platform {

namespace {

// ---- text at the API boundary -------------------------------------------------------

// Invalid UTF-8 turns into U+FFFD rather than failing: such a name can only come from
// outside data, and the replacement never adds a separator or a volume.
std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// The system's own text for an error code, in the lower case and without the final
// period that the rest of our messages use ("open C:\x: access is denied").
std::string systemMessage(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) return "system error " + std::to_string(error);
    std::string text = narrow(std::wstring_view(buffer, length));
    ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

Error sysError(std::string_view operation, const std::string& path, DWORD error) {
    return Error(std::string(operation) + " " + path + ": " + systemMessage(error),
                 error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? ErrorKind::noSpace : ErrorKind::generic);
}

bool isNotFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The path as the file APIs take it. A name with a NUL in it cannot be passed at all
// (the system would see only the part before the NUL, another file). Long paths get
// the "\\?\" form, which lifts the 260-character limit of the classic API; that form
// takes names verbatim, so the path is made absolute and clean first.
std::optional<std::wstring> apiPath(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    std::wstring wide = widen(path);
    // CreateDirectoryW stops 12 characters short of MAX_PATH (room for an 8.3 name).
    constexpr std::size_t classicLimit = MAX_PATH - 12;
    if (wide.size() < classicLimit) return wide;
    if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) return wide;
    DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) return wide;
    std::wstring full(size, L'\0');
    size = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (size == 0 || size >= full.size()) return wide;
    full.resize(size);
    if (full.size() >= 2 && isSeparator(full[0]) && isSeparator(full[1])) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && isSeparator(full[2])) return L"\\\\?\\" + full;
    return full;
}

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle owned(HANDLE handle) { return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle); }

struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

Status writeAll(HANDLE handle, const void* data, std::size_t size, const std::string& path) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, bytes, chunk, &written, nullptr)) return sysError("write", path, ::GetLastError());
        if (written == 0) return Error("write " + path + ": nothing was written");
        bytes += written;
        size -= written;
    }
    return {};
}

// A copy of the handle that a child process can inherit; null for a missing stream.
UniqueHandle inheritableCopy(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return owned(copy);
}

Result<std::string> environmentDirectory(const wchar_t* name, const char* failure) {
    std::wstring value(256, L'\0');
    while (true) {
        const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        // 0: unset or empty; both mean the folder is unknown.
        if (length == 0) return Error(failure);
        if (length < value.size()) {
            value.resize(length);
            return narrow(value);
        }
        value.resize(length);
    }
}

std::tm localParts(std::chrono::system_clock::time_point when, long* offsetSeconds) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_s(&local, &seconds);
    if (offsetSeconds != nullptr) {
        // The local fields read as if they were UTC, less the real instant: the zone's offset.
        std::tm copy = local;
        *offsetSeconds = static_cast<long>(::_mkgmtime(&copy) - seconds);
    }
    return local;
}

Status writeStandard(DWORD which, std::string_view text, const std::string& name) {
    const HANDLE handle = ::GetStdHandle(which);
    // A window program started without a console has nowhere to write: nothing is lost.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        // A console shows UTF-16 whatever its code page; bytes would come out garbled.
        const std::wstring wide = widen(text);
        std::size_t done = 0;
        while (done < wide.size()) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
            if (!::WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr)) {
                return sysError("write", name, ::GetLastError());
            }
            if (written == 0) return Error("write " + name + ": nothing was written");
            done += written;
        }
        return {};
    }
    return writeAll(handle, text.data(), text.size(), name);
}

bool hasVolumeOrRoot(std::wstring_view path) {
    return (path.size() >= 2 && path[1] == L':') || (!path.empty() && isSeparator(path[0]));
}

bool isFile(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Looks a bare program name up in %PATH%, trying ".com" and ".exe" when it has no
// extension. Only absolute entries count, so that a relative entry cannot pick up a
// program from whatever the current folder is. Batch files are never chosen: they run
// through cmd.exe, whose own parsing no argument quoting can make safe.
std::wstring searchPathFor(const std::wstring& name) {
    std::vector<std::wstring> candidates;
    const auto dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos && dot != 0) {
        std::wstring extension = name.substr(dot);
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](wchar_t c) { return std::towlower(c); });
        if (extension == L".exe" || extension == L".com") candidates.push_back(name);
    }
    if (candidates.empty()) {
        candidates.push_back(name + L".com");
        candidates.push_back(name + L".exe");
    }

    std::wstring path(1024, L'\0');
    while (true) {
        const DWORD length = ::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(length);
    }
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (dir.empty() || !hasVolumeOrRoot(dir)) continue;
        if (!isSeparator(dir.back())) dir += L'\\';
        for (const auto& candidate : candidates) {
            if (isFile(dir + candidate)) return dir + candidate;
        }
    }
    return {};
}

// Quotes one argument so that the usual Windows parsers (the C runtime's and
// CommandLineToArgvW) give it back unchanged: blanks and quotes need quoting, a quote
// inside is escaped with a backslash, and backslashes double only where they precede a
// quote, including the closing one.
void appendQuoted(std::wstring& commandLine, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        commandLine += argument;
        return;
    }
    commandLine += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            commandLine.append(backslashes * 2 + 1, L'\\');
        } else {
            commandLine.append(backslashes, L'\\');
        }
        backslashes = 0;
        commandLine += c;
    }
    commandLine.append(backslashes * 2, L'\\');
    commandLine += L'"';
}

// Memory for a process attribute list, released however the start ends.
class AttributeList {
public:
    explicit AttributeList(const std::vector<HANDLE>& inherited) : handles_(inherited) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<std::byte[]>(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            list_ = nullptr;
            return;
        }
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            ::DeleteProcThreadAttributeList(list_);
            list_ = nullptr;
        }
    }
    ~AttributeList() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;  // must outlive the list, which points into it
    std::unique_ptr<std::byte[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// One kind of information about this process's token (TokenUser, TokenOwner); empty when
// it cannot be read.
std::vector<std::byte> tokenInformation(TOKEN_INFORMATION_CLASS kind) {
    HANDLE rawToken = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return {};
    const UniqueHandle token(rawToken);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), kind, nullptr, 0, &size);
    std::vector<std::byte> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), kind, buffer.data(), size, &size)) buffer.clear();
    return buffer;
}

// Whether the file's owner is this process's user (or the owner it gives new files,
// Administrators when elevated). A file system without owners (FAT) has nobody else
// who could have planted the file.
bool ownedByUs(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const std::unique_ptr<void, LocalFreer> descriptorOwner(descriptor);
    if (owner == nullptr) return true;

    const auto user = tokenInformation(TokenUser);
    if (!user.empty() && ::EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) return true;
    const auto defaultOwner = tokenInformation(TokenOwner);
    return !defaultOwner.empty() && ::EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(defaultOwner.data())->Owner);
}

// An access list that lets this process's user alone at a file, protected from the
// folder's inherited entries, and a security descriptor holding it.
class UserOnlyAccess {
public:
    UserOnlyAccess() {
        user_ = tokenInformation(TokenUser);
        if (user_.empty()) return;
        PSID sid = reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
        const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
        acl_.resize(size);
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!::InitializeAcl(acl, size, ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            acl_.clear();
            return;
        }
        attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    }
    UserOnlyAccess(const UserOnlyAccess&) = delete;
    UserOnlyAccess& operator=(const UserOnlyAccess&) = delete;

    // For a file that CreateFileW makes; null (the folder's inherited access) when the
    // list could not be built.
    SECURITY_ATTRIBUTES* forNewFile() { return acl_.empty() ? nullptr : &attributes_; }

private:
    std::vector<std::byte> user_;  // holds the SID that the list names
    std::vector<std::byte> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

// ---- identity ----------------------------------------------------------------------

std::string_view osName() { return "windows"; }
std::string_view executableSuffix() { return ".exe"; }
std::string_view fileManagerProgram() { return "explorer"; }

char pathSeparator() { return '\\'; }
bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

std::size_t volumeNameLength(std::string_view path) {
    auto separator = [&](std::size_t i) { return i < path.size() && isPathSeparator(path[i]); };
    auto elementEnd = [&](std::size_t from) {
        while (from < path.size() && !isPathSeparator(path[from])) ++from;
        return from;
    };
    // "\\host\share" from `start` on: both parts present, or no volume at all.
    auto shareEnd = [&](std::size_t start) -> std::size_t {
        const std::size_t hostEnd = elementEnd(start);
        if (hostEnd == start || !separator(hostEnd)) return 0;
        const std::size_t end = elementEnd(hostEnd + 1);
        return end == hostEnd + 1 ? 0 : end;
    };

    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
        return 2;
    }
    if (!separator(0) || !separator(1)) return 0;
    // Device and verbatim forms: "\\?\C:", "\\.\PIPE", "\\?\UNC\host\share".
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && separator(3)) {
        const std::size_t end = elementEnd(4);
        const std::string_view first = path.substr(4, end - 4);
        if (first.size() == 3 && (first[0] == 'U' || first[0] == 'u') && (first[1] == 'N' || first[1] == 'n') &&
            (first[2] == 'C' || first[2] == 'c') && separator(end)) {
            const std::size_t share = shareEnd(end + 1);
            return share == 0 ? path.size() : share;
        }
        return end;
    }
    return shareEnd(2);
}

// ---- process and user --------------------------------------------------------------

entrynames::Rules fileNameRules() { return entrynames::Rules::windows; }

bool isMisreadFileName(std::string_view element) { return entrynames::isWindowsMisreadName(element); }

// The same folding as a publisher on Linux applies to a client folder: NTFS's table of
// upper-case letters, one UTF-16 unit for one (what CompareStringOrdinal ignoring case uses).
std::string fileNameKey(std::string_view path) { return entrynames::windowsNameKey(path); }

std::optional<std::string> longNameOf(const std::string& path) {
    const std::wstring wide = widen(path);
    const DWORD needed = ::GetLongPathNameW(wide.c_str(), nullptr, 0);
    if (needed == 0) return std::nullopt;  // missing, or not to be asked
    std::wstring longPath(needed, L'\0');
    const DWORD length = ::GetLongPathNameW(wide.c_str(), longPath.data(), needed);
    if (length == 0 || length >= needed) return std::nullopt;
    longPath.resize(length);
    const std::string given = baseName(path);
    const std::string found = baseName(narrow(longPath));
    if (found.empty() || fileNameKey(found) == fileNameKey(given)) return std::nullopt;
    return found;
}

namespace {

Result<std::string> readExecutablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return Error("GetModuleFileName: " + systemMessage(::GetLastError()));
        // A full buffer means the name was cut short.
        if (length < buffer.size()) {
            buffer.resize(length);
            return narrow(buffer);
        }
        if (buffer.size() >= 32768) return Error("GetModuleFileName: " + systemMessage(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

Result<std::string> executablePath() {
    static const Result<std::string> atStart = readExecutablePath();
    return atStart;
}

std::string runningImagePath() {
    const auto path = executablePath();
    return path ? *path : std::string();
}

// Windows has no SIGPIPE: a write to a closed pipe already fails with an error.
void ignoreBrokenPipes() {}

void attachCallerConsole() {
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started without a console
    const struct {
        DWORD which;
        const wchar_t* device;
    } streams[] = {{STD_INPUT_HANDLE, L"CONIN$"}, {STD_OUTPUT_HANDLE, L"CONOUT$"}, {STD_ERROR_HANDLE, L"CONOUT$"}};
    for (const auto& stream : streams) {
        // A stream the caller gave (a pipe, a file, NUL, its console) is kept: that is
        // where it reads. Only a missing one is the console's.
        const HANDLE handle = ::GetStdHandle(stream.which);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN) continue;
        const HANDLE console = ::CreateFileW(stream.device, GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (console != INVALID_HANDLE_VALUE) ::SetStdHandle(stream.which, console);
    }
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    // The C runtime's argv is in the ANSI code page, which cannot hold every name; the
    // command line itself is UTF-16.
    int count = 0;
    const std::unique_ptr<void, LocalFreer> list(::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (!list) return {argv, argv + argc};
    const auto* arguments = static_cast<wchar_t**>(list.get());
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(narrow(arguments[i]));
    return out;
}

Result<std::string> userConfigDir() { return environmentDirectory(L"AppData", "%AppData% is not defined"); }
Result<std::string> userCacheDir() { return environmentDirectory(L"LocalAppData", "%LocalAppData% is not defined"); }
Result<std::string> userDataDir() { return environmentDirectory(L"LocalAppData", "%LocalAppData% is not defined"); }

std::optional<std::string> environmentVariable(const std::string& name) {
    const std::wstring wide = widen(name);
    std::wstring value(256, L'\0');
    while (true) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return narrow(value);
        }
        value.resize(length);
    }
}

std::string tempDir() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    if (length == 0 || length >= buffer.size()) return "C:\\Windows\\Temp";
    buffer.resize(length);
    // "C:\Users\u\AppData\Local\Temp\" without its final separator, but "C:\" stays.
    if (buffer.size() > 3 && buffer.back() == L'\\' && buffer[buffer.size() - 2] != L':') buffer.pop_back();
    return narrow(buffer);
}

std::string localTimeRfc3339(std::chrono::system_clock::time_point when) {
    long offset = 0;
    const std::tm local = localParts(when, &offset);
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (offset == 0) return std::string(text.data()) + "Z";
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::array<char, 16> zone{};
    std::snprintf(zone.data(), zone.size(), "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return std::string(text.data()) + zone.data();
}

std::string localTimeStamp(std::chrono::system_clock::time_point when) {
    const std::tm local = localParts(when, nullptr);
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text.data();
}

Status writeStandardOutput(std::string_view text) { return writeStandard(STD_OUTPUT_HANDLE, text, "standard output"); }
Status writeStandardError(std::string_view text) { return writeStandard(STD_ERROR_HANDLE, text, "standard error"); }

// ---- files -------------------------------------------------------------------------

bool fileExists(const std::string& path) {
    if (path.empty()) return false;
    const auto wide = apiPath(path);
    // A name the system cannot even take is not reported missing.
    if (!wide) return true;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) return !isNotFound(::GetLastError());
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
    // A link exists when what it points to does, as for stat on POSIX.
    const UniqueHandle target =
        owned(::CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return target != nullptr || !isNotFound(::GetLastError());
}

// The permission bits have no meaning here: a new folder takes the access rules of its
// parent, which is what a user of Windows expects.
Status createDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return sysError("mkdir", path, ERROR_PATH_NOT_FOUND);
    const auto wide = apiPath(path);
    if (!wide) return sysError("mkdir", path, ERROR_INVALID_NAME);
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return Error("mkdir " + path + ": not a directory");
    }

    // The parent is everything before the last element; the volume ("C:",
    // "\\host\share") is never created.
    const std::size_t volume = volumeNameLength(path);
    std::size_t end = path.size();
    while (end > volume && isPathSeparator(path[end - 1])) --end;
    std::size_t parentEnd = end;
    while (parentEnd > volume && !isPathSeparator(path[parentEnd - 1])) --parentEnd;
    while (parentEnd > volume && isPathSeparator(path[parentEnd - 1])) --parentEnd;
    if (parentEnd > volume) {
        if (Status made = createDirectories(path.substr(0, parentEnd), mode); !made) return made;
    }

    const auto trimmed = apiPath(path.substr(0, end));
    if (!::CreateDirectoryW(trimmed->c_str(), nullptr)) {
        const DWORD error = ::GetLastError();
        // Another task may have made it meanwhile.
        const DWORD now = ::GetFileAttributesW(trimmed->c_str());
        if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return sysError("mkdir", path, error);
    }
    return {};
}

Status renameFile(const std::string& from, const std::string& to) {
    const auto wideFrom = apiPath(from);
    const auto wideTo = apiPath(to);
    if (!wideFrom || !wideTo) return Error("rename " + from + " " + to + ": " + systemMessage(ERROR_INVALID_NAME));
    // Replacing like rename(2); written through so that a swap is on disk when we go on.
    if (!::MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return Error("rename " + from + " " + to + ": " + systemMessage(::GetLastError()));
    }
    return {};
}

Status removeFile(const std::string& path) {
    const auto wide = apiPath(path);
    if (!wide) return sysError("remove", path, ERROR_INVALID_NAME);
    if (!::DeleteFileW(wide->c_str())) return sysError("remove", path, ::GetLastError());
    return {};
}

Status hideFile(const std::string& path) {
    const auto wide = apiPath(path);
    if (!wide) return sysError("hide", path, ERROR_INVALID_NAME);
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return sysError("hide", path, ::GetLastError());
    // FILE_ATTRIBUTE_NORMAL is only valid alone.
    if (!::SetFileAttributesW(wide->c_str(), (attributes & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | FILE_ATTRIBUTE_HIDDEN)) {
        return sysError("hide", path, ::GetLastError());
    }
    return {};
}

Status linkFile(const std::string& existing, const std::string& newName) {
    const auto wideExisting = apiPath(existing);
    const auto wideNew = apiPath(newName);
    if (!wideExisting || !wideNew) {
        return Error("link " + existing + " " + newName + ": " + systemMessage(ERROR_INVALID_NAME));
    }
    if (!::CreateHardLinkW(wideNew->c_str(), wideExisting->c_str(), nullptr)) {
        return Error("link " + existing + " " + newName + ": " + systemMessage(::GetLastError()));
    }
    return {};
}

// Renames are written through (MOVEFILE_WRITE_THROUGH); a folder cannot be flushed
// without administrator rights.
Status syncFolder(const std::string&) { return {}; }

// The file of a running program can be renamed but not replaced or deleted.
// The replacement itself reports a folder it cannot write; nothing to skip here.
bool canWriteFolder(const std::string&) { return true; }
bool isUsersOwnFile(const std::string&) { return true; }
bool canReplaceFile(const std::string&) { return true; }

bool replacesRunningProgramAtomically() { return false; }

Status replaceFileInOneStep(const std::string& from, const std::string& to) {
    const auto wideFrom = apiPath(from);
    const auto wideTo = apiPath(to);
    const auto failure = [&](DWORD error) { return Error("rename " + from + " " + to + ": " + systemMessage(error)); };
    if (!wideFrom || !wideTo) return failure(ERROR_INVALID_NAME);
    const UniqueHandle file = owned(::CreateFileW(wideFrom->c_str(), DELETE | SYNCHRONIZE,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                  OPEN_EXISTING, 0, nullptr));
    if (!file) return failure(::GetLastError());
    // FILE_RENAME_INFO with its name after it. The headers declare FileRenameInfoEx (22),
    // its flags and the DWORD that shares the first field with ReplaceIfExists only for
    // newer targets than this build's (Windows 7 and later), so they are spelt out here.
    constexpr auto fileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    constexpr DWORD replaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
    constexpr DWORD posixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
    const std::size_t nameBytes = wideTo->size() * sizeof(wchar_t);
    std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, wideTo->data(), nameBytes);
    const DWORD flags = replaceIfExists | posixSemantics;
    std::memcpy(buffer.data(), &flags, sizeof flags);
    if (!::SetFileInformationByHandle(file.get(), fileRenameInfoEx, info, static_cast<DWORD>(buffer.size()))) {
        return failure(::GetLastError());
    }
    // Flushed like MoveFileExW's MOVEFILE_WRITE_THROUGH would: the swap is on disk when we go on.
    (void)::FlushFileBuffers(file.get());
    return {};
}

bool isFileInUse(const std::string& path) {
    const auto wide = apiPath(path);
    if (!wide) return false;
    // With every sharing offered: readers that share writes (indexers, most scanners) do
    // not stand in the way, while a running program or a loaded library is refused
    // whatever the sharing (its image maps the file), as is a handle that denies writes.
    HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return false;
    }
    const DWORD error = ::GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

std::vector<std::string> filesInUse(const std::vector<std::string>& paths, std::chrono::milliseconds patience) {
    std::vector<std::string> busy;
    std::copy_if(paths.begin(), paths.end(), std::back_inserter(busy), isFileInUse);
    // A scanner looks at a file for some milliseconds; a running program stays. Doubling
    // waits from 25 ms ride out the first and give up on the second within `patience`.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto wait = std::chrono::milliseconds(25);
    while (!busy.empty() && std::chrono::steady_clock::now() + wait <= deadline) {
        ::Sleep(static_cast<DWORD>(wait.count()));
        std::erase_if(busy, [](const std::string& path) { return !isFileInUse(path); });
        wait = std::min(wait * 2, std::chrono::milliseconds(400));
    }
    return busy;
}

// Windows runs any .exe it may read; there is no execute permission to give.
Status markExecutable(const std::string&) { return {}; }

void limitReceiveBuffer(std::intptr_t socket, int bytes) {
    (void)::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                       sizeof bytes);
}

Result<std::uint64_t> freeDiskSpace(const std::string& path) {
    const auto wide = apiPath(path);
    if (!wide) return sysError("statfs", path, ERROR_INVALID_NAME);
    // The caller's share: disk quotas count, as they do for the files it writes.
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(wide->c_str(), &available, nullptr, nullptr)) {
        return sysError("statfs", path, ::GetLastError());
    }
    return static_cast<std::uint64_t>(available.QuadPart);
}

namespace {

// A link of some kind (a symbolic link, a junction): a reparse point that names another
// file. Others (cloud placeholders, deduplicated files) are the file itself.
bool isLinkReparsePoint(const std::wstring& path) {
    WIN32_FIND_DATAW data{};
    HANDLE found = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (found == INVALID_HANDLE_VALUE) return true;  // cannot tell: never read or written through
    ::FindClose(found);
    return IsReparseTagNameSurrogate(data.dwReserved0);
}

std::int64_t fileTime(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// Removes `path`, whose attributes are `attributes`: a folder after everything in it, a
// link to a folder as the link alone. A read-only file loses that attribute first, as
// deleting it would be refused.
Status removeAllWide(const std::wstring& path, const std::string& shown, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        (void)::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        if (!::DeleteFileW(path.c_str()) && !isNotFound(::GetLastError())) {
            return sysError("remove", shown, ::GetLastError());
        }
        return {};
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        WIN32_FIND_DATAW data{};
        HANDLE found =
            ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
        if (found == INVALID_HANDLE_VALUE) return sysError("open", shown, ::GetLastError());
        Status emptied;
        do {
            const std::wstring_view name = data.cFileName;
            if (name == L"." || name == L"..") continue;
            emptied = removeAllWide(path + L"\\" + data.cFileName, shown + "\\" + narrow(name), data.dwFileAttributes);
        } while (emptied && ::FindNextFileW(found, &data));
        ::FindClose(found);
        if (!emptied) return emptied;
    }
    if (!::RemoveDirectoryW(path.c_str()) && !isNotFound(::GetLastError())) {
        return sysError("remove", shown, ::GetLastError());
    }
    return {};
}

}  // namespace

Result<FileStatus> fileStatus(const std::string& path) {
    const auto wide = apiPath(path);
    if (!wide) return sysError("stat", path, ERROR_INVALID_NAME);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = ::GetLastError();
        if (isNotFound(error) || error == ERROR_DIRECTORY) return FileStatus{};
        return sysError("stat", path, error);
    }
    FileStatus status;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkReparsePoint(*wide)) {
        status.kind = FileStatus::Kind::other;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        status.kind = FileStatus::Kind::directory;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        status.kind = FileStatus::Kind::other;
    } else {
        status.kind = FileStatus::Kind::regular;
        status.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    status.modified = fileTime(data.ftLastWriteTime);
    return status;
}

Status removeAll(const std::string& path) {
    const auto wide = apiPath(path);
    if (!wide) return sysError("remove", path, ERROR_INVALID_NAME);
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (isNotFound(error)) return {};
        return sysError("remove", path, error);
    }
    return removeAllWide(*wide, path, attributes);
}

unsigned processorCount() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    const DWORD active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return active > 0 ? static_cast<unsigned>(active) : 1u;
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

// The permission bits map as far as Windows has them: a file created without the
// owner's write bit is created read-only. Other programs may read and write the file
// while it is open, as on POSIX; a file opened for reading may also be renamed or
// deleted meanwhile.
Result<File> File::open(const std::string& path, Mode mode, unsigned permissions) {
    const auto wide = apiPath(path);
    if (!wide) return sysError("open", path, ERROR_INVALID_NAME);
    DWORD access = 0;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    DWORD creation = OPEN_ALWAYS;
    DWORD flags = (permissions & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    switch (mode) {
        case Mode::read:
        case Mode::readRegular:
            access = GENERIC_READ;
            share |= FILE_SHARE_DELETE;
            creation = OPEN_EXISTING;
            break;
        // CREATE_ALWAYS would refuse an existing hidden file; the file is emptied below.
        case Mode::truncate: access = GENERIC_WRITE; break;
        // Existing content stays until it is overwritten and the file is cut to length.
        case Mode::overwrite: access = GENERIC_WRITE; break;
        // Append-only access makes every write land at the end, whoever else writes.
        case Mode::append: access = GENERIC_READ | FILE_APPEND_DATA; break;
        // The link itself is opened, never what it points to; READ_CONTROL lets us read
        // the owner. Emptied only once we know the file is ours.
        case Mode::privateTemp:
            access = GENERIC_READ | GENERIC_WRITE | READ_CONTROL;
            flags |= FILE_FLAG_OPEN_REPARSE_POINT;
            break;
    }
    HANDLE handle = ::CreateFileW(wide->c_str(), access, share, nullptr, creation, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return sysError("open", path, ::GetLastError());
    const bool existed = creation == OPEN_ALWAYS && ::GetLastError() == ERROR_ALREADY_EXISTS;

    File file;
    file.handle_ = reinterpret_cast<std::intptr_t>(handle);
    file.path_ = path;
    if (mode == Mode::readRegular) {
        // A device ("CON", "NUL", a pipe) is no file of the disk.
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return Error("open " + path + ": not a regular file");
        }
    }
    if (mode == Mode::privateTemp && existed) {
        // A link, a folder, a file with another name linked to it or one that another
        // user owns is not ours to write through.
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(handle, &info)) return sysError("stat", path, ::GetLastError());
        if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
            info.nNumberOfLinks != 1 || !ownedByUs(handle)) {
            return Error("open " + path + ": file exists and is not ours");
        }
    }
    if ((mode == Mode::truncate || mode == Mode::privateTemp) && existed) {
        if (!::SetEndOfFile(handle)) return sysError("truncate", path, ::GetLastError());
    }
    return file;
}

bool File::isOpen() const { return handle_ != -1; }

Result<std::size_t> File::read(std::span<std::byte> buffer) {
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer.data(), wanted, &got, nullptr)) {
        const DWORD error = ::GetLastError();
        // The writer of a pipe has gone: that is its end.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return std::size_t{0};
        return sysError("read", path_, error);
    }
    return static_cast<std::size_t>(got);
}

Result<std::size_t> File::readAt(std::span<std::byte> buffer, std::uint64_t offset) {
    // The offset travels with the call, so threads sharing the handle do not race over a
    // file position (Windows moves the position too; positional readers never use it).
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer.data(), wanted, &got, &at)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF) return std::size_t{0};
        return sysError("read", path_, error);
    }
    return static_cast<std::size_t>(got);
}

Result<std::uint64_t> File::size() {
    LARGE_INTEGER length{};
    if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &length)) return sysError("stat", path_, ::GetLastError());
    return static_cast<std::uint64_t>(length.QuadPart);
}

Status File::truncate(std::uint64_t length) {
    const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER position{};
    LARGE_INTEGER target{};
    target.QuadPart = static_cast<LONGLONG>(length);
    // SetEndOfFile cuts at the file position; put it back where writing left it.
    if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT) ||
        !::SetFilePointerEx(handle, target, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle) ||
        !::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) {
        return sysError("truncate", path_, ::GetLastError());
    }
    return {};
}

Status File::write(std::span<const std::byte> data) {
    return writeAll(reinterpret_cast<HANDLE>(handle_), data.data(), data.size(), path_);
}

Status File::write(std::string_view text) {
    return writeAll(reinterpret_cast<HANDLE>(handle_), text.data(), text.size(), path_);
}

Status File::writeAt(std::span<const std::byte> data, std::uint64_t offset) {
    // A write with an offset moves a synchronous handle's position too: it is put back.
    const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT))
        return sysError("write", path_, ::GetLastError());
    std::size_t done = 0;
    while (done < data.size()) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>((offset + done) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, data.data() + done, chunk, &written, &at))
            return sysError("write", path_, ::GetLastError());
        if (written == 0) return Error("write " + path_ + ": nothing was written");
        done += written;
    }
    if (!::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) return sysError("write", path_, ::GetLastError());
    return {};
}

Status File::sync() {
    if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return sysError("sync", path_, ::GetLastError());
    return {};
}

Status File::close() {
    if (handle_ == -1) return {};
    const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    handle_ = -1;
    if (!::CloseHandle(handle)) return sysError("close", path_, ::GetLastError());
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
    const auto wide = apiPath(path);
    if (!wide) return sysError("open", path, ERROR_INVALID_NAME);
    // Full sharing: the lock is the byte range below, not the handle's sharing, so that
    // every launcher can open the file to wait on it. Not inheritable. A file this call
    // makes is this user's alone: another user who could open it could hold the lock. A
    // lock file made before keeps its access list: wine 8 turns a list set on an existing
    // file into Unix permissions for everyone (rwxrwxrwx), so it is not rewritten.
    UserOnlyAccess access;
    HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, access.forNewFile(),
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return sysError("open", path, ::GetLastError());
    FileLock lock;
    lock.handle_ = reinterpret_cast<std::intptr_t>(handle);
    if (::GetFileType(handle) != FILE_TYPE_DISK) return Error("open " + path + ": not a regular file");
    const auto tryLock = [&] {
        OVERLAPPED range{};
        if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
            return DWORD{ERROR_SUCCESS};
        }
        const DWORD error = ::GetLastError();
        return error == ERROR_IO_PENDING ? DWORD{ERROR_LOCK_VIOLATION} : error;
    };
    DWORD locked = tryLock();
    if (locked == ERROR_SUCCESS) return lock;
    if (locked != ERROR_LOCK_VIOLATION) return sysError("lock", path, locked);
    if (onWait) onWait();
    if (!patience) {
        OVERLAPPED range{};
        if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range)) {
            return sysError("lock", path, ::GetLastError());
        }
        return lock;
    }
    // A wait with a limit: asked again, at most ten times a second.
    const auto deadline = std::chrono::steady_clock::now() + *patience;
    DWORD pause = 10;
    while (true) {
        locked = tryLock();
        if (locked == ERROR_SUCCESS) return lock;
        if (locked != ERROR_LOCK_VIOLATION) return sysError("lock", path, locked);
        const auto now = std::chrono::steady_clock::now();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (now >= deadline) {
            return Error(
                "lock " + path + ": still held by another process after " + std::to_string(patience->count()) + " ms",
                ErrorKind::timedOut);
        }
        ::Sleep(std::min<DWORD>(pause, static_cast<DWORD>(left.count())));
        pause = std::min<DWORD>(pause * 2, 100);
    }
}

// Closing the handle drops the lock; the system does the same for a process that ends.
void FileLock::release() {
    if (handle_ == -1) return;
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

Status writeFileAtomically(const std::string& path, std::string_view content, unsigned permissions) {
    const auto wide = apiPath(path);
    if (!wide) return sysError("open", path, ERROR_INVALID_NAME);
    // Write where a symbolic link points, so that a linked settings file stays linked.
    std::wstring target = *wide;
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        const UniqueHandle linked =
            owned(::CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (linked) {
            std::wstring final(32768, L'\0');
            const DWORD length = ::GetFinalPathNameByHandleW(linked.get(), final.data(),
                                                             static_cast<DWORD>(final.size()), VOLUME_NAME_DOS);
            if (length > 0 && length < final.size()) target = final.substr(0, length);
        }
    }

    std::size_t nameStart = target.size();
    while (nameStart > 0 && !isSeparator(target[nameStart - 1]) && target[nameStart - 1] != L':') --nameStart;
    const std::wstring folder = target.substr(0, nameStart);
    const std::wstring name = target.substr(nameStart);

    static std::atomic<unsigned> counter{0};
    std::random_device random;
    std::wstring temporary;
    UniqueHandle file;
    const DWORD createFlags = (permissions & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = folder + L"." + name + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                    std::to_wstring(counter++) + L"-" + std::to_wstring(random()) + L".tmp";
        file = owned(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, createFlags, nullptr));
        if (!file && ::GetLastError() != ERROR_FILE_EXISTS) return sysError("open", path, ::GetLastError());
    }
    if (!file) return sysError("open", path, ERROR_FILE_EXISTS);

    auto fail = [&](Error error) {
        file.reset();
        ::DeleteFileW(temporary.c_str());
        return error;
    };
    if (Status written = writeAll(file.get(), content.data(), content.size(), path); !written) {
        return fail(written.error());
    }
    if (!::FlushFileBuffers(file.get())) return fail(sysError("sync", path, ::GetLastError()));
    if (!::CloseHandle(file.release())) return fail(sysError("close", path, ::GetLastError()));
    // Two launchers started together write the file at the same moment, and Windows
    // refuses a rename over a file that another rename is replacing (access denied), as
    // it does while a scanner holds the file: such a refusal is retried for a moment.
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return {};
        }
        const DWORD error = ::GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 40) {
            return fail(sysError("rename", path, error));
        }
        ::Sleep(static_cast<DWORD>(std::min(attempt * 5, 50)));
    }
}

// ---- processes ---------------------------------------------------------------------

Result<std::int64_t> spawnDetached(const SpawnOptions& options) {
    const std::string failure = "fork/exec " + options.program;
    if (!options.environment.empty()) return Error(failure + ": setting the environment is not supported here");
    auto hasNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    if (options.program.empty() || hasNul(options.program) || hasNul(options.workingDirectory) ||
        std::any_of(options.args.begin(), options.args.end(), hasNul)) {
        return Error(failure + ": " + systemMessage(ERROR_INVALID_PARAMETER));
    }

    const std::wstring program = widen(options.program);
    const bool bareName = std::none_of(program.begin(), program.end(), isSeparator) && !hasVolumeOrRoot(program);
    std::wstring application;
    if (options.searchPath && bareName) {
        application = searchPathFor(program);
        if (application.empty()) {
            return Error("exec: \"" + options.program + "\": executable file not found in %PATH%");
        }
    } else {
        // Relative to the caller's folder, not the child's working folder.
        application = program;
        if (DWORD size = ::GetFullPathNameW(program.c_str(), 0, nullptr, nullptr); size > 0) {
            std::wstring full(size, L'\0');
            size = ::GetFullPathNameW(program.c_str(), size, full.data(), nullptr);
            if (size > 0 && size < full.size()) application = full.substr(0, size);
        }
    }

    std::wstring commandLine;
    appendQuoted(commandLine, program);
    for (const auto& argument : options.args) {
        commandLine += L' ';
        appendQuoted(commandLine, widen(argument));
    }

    // The child gets exactly its three streams: only the handles named in the list are
    // inherited, never another inheritable handle that some other task holds open.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const UniqueHandle null =
        owned(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, 0, nullptr));
    if (!null) return Error(failure + ": open NUL: " + systemMessage(::GetLastError()));
    std::array<UniqueHandle, 3> copies;
    std::array<HANDLE, 3> streams{null.get(), null.get(), null.get()};
    if (!options.nullStreams) {
        const std::array<DWORD, 3> which{STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        for (std::size_t i = options.inheritOutput ? 1 : 0; i < 3; ++i) {
            copies[i] = inheritableCopy(::GetStdHandle(which[i]));
            if (copies[i]) streams[i] = copies[i].get();
        }
    }
    std::vector<HANDLE> inherited;
    for (HANDLE stream : streams) {
        // Console pseudo-handles of old Windows versions cannot be listed; they pass on their own.
        const bool consolePseudoHandle = (reinterpret_cast<std::uintptr_t>(stream) & 3) == 3;
        if (!consolePseudoHandle && std::find(inherited.begin(), inherited.end(), stream) == inherited.end()) {
            inherited.push_back(stream);
        }
    }
    std::optional<AttributeList> attributes;
    if (!inherited.empty()) {
        attributes.emplace(inherited);
        if (attributes->get() == nullptr) return Error(failure + ": " + systemMessage(::GetLastError()));
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams[0];
    startup.StartupInfo.hStdOutput = streams[1];
    startup.StartupInfo.hStdError = streams[2];
    startup.lpAttributeList = attributes ? attributes->get() : nullptr;

    const std::wstring workingDirectory = widen(options.workingDirectory);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, attributes.has_value(),
                          attributes ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr,
                          workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup.StartupInfo,
                          &process)) {
        return Error(failure + ": " + systemMessage(::GetLastError()));
    }
    // Not waited for: the child runs on its own, and nothing of it stays open here.
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return static_cast<std::int64_t>(process.dwProcessId);
}

std::string findProgram(const std::string& program) {
    const std::wstring wide = widen(program);
    if (wide.empty()) return {};
    if (std::any_of(wide.begin(), wide.end(), isSeparator) || hasVolumeOrRoot(wide)) {
        return isFile(wide) ? program : std::string();
    }
    const std::wstring found = searchPathFor(wide);
    return found.empty() ? std::string() : narrow(found);
}

Status checkProgramFile(const std::string& path) {
    const auto wide = apiPath(path);
    if (!wide) return sysError("stat", path, ERROR_INVALID_NAME);
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return sysError("stat", path, ::GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error(path + ": is a folder");
    return {};
}

bool runsWindowsPrograms() { return true; }

Status replaceProcess(const std::string&, const std::vector<std::string>&) { return Error("not supported by windows"); }

void exitNow(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace kestrune::platform
