#include "support.hpp"

#include <windows.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace kestrune::testing_windows {

namespace fs = std::filesystem;

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + " failed, error " + std::to_string(::GetLastError()));
}

// Deletes a folder with everything in it; read-only and hidden files too.
void removeTree(const std::wstring& folder) {
    WIN32_FIND_DATAW entry{};
    const HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                removeTree(path);
            } else {
                ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(path.c_str());
            }
        } while (::FindNextFileW(search, &entry));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(folder.c_str());
}

}  // namespace

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    check(length > 0, "GetTempPathW");
    std::wstring base(temp, length);
    if (base.back() != L'\\') base += L'\\';
    const std::wstring folder = base + L"kestrune-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount());
    check(::CreateDirectoryW(folder.c_str(), nullptr), "CreateDirectoryW");
    path_ = narrow(folder);
}

TempDir::~TempDir() {
    // The verbatim form reaches paths longer than 260 characters too.
    removeTree(L"\\\\?\\" + widen(path_));
}

EnvOverride::EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    const std::wstring wideName = widen(name_);
    std::wstring old(32768, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), old.data(), static_cast<DWORD>(old.size()));
    if (length > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
        old.resize(length);
        old_ = old;
    }
    check(::SetEnvironmentVariableW(wideName.c_str(), value ? widen(*value).c_str() : nullptr) ||
              (!value && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND),
          "SetEnvironmentVariableW " + name_);
}

EnvOverride::~EnvOverride() { ::SetEnvironmentVariableW(widen(name_).c_str(), old_ ? old_->c_str() : nullptr); }

void writeFile(const std::string& path, std::string_view content) {
    std::ofstream out(fs::path(widen(path)), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    check(out.good(), "write " + path);
}

std::string readFile(const std::string& path) {
    // A file another process has just renamed into place may still be open there for a
    // moment (wine's MoveFileExW holds the source until it returns).
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 250; ++attempt) {
        file = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION) break;
        ::Sleep(20);
    }
    check(file != INVALID_HANDLE_VALUE, "read " + path);
    std::string content;
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) content.append(buffer, got);
    ::CloseHandle(file);
    return content;
}

bool exists(const std::string& path) { return attributes(path) != INVALID_FILE_ATTRIBUTES; }

std::uint32_t attributes(const std::string& path) { return ::GetFileAttributesW(widen(path).c_str()); }

void makeDirectories(const std::string& path) { fs::create_directories(fs::path(widen(path))); }

void copyFile(const std::string& from, const std::string& to) {
    check(::CopyFileW(widen(from).c_str(), widen(to).c_str(), FALSE), "copy " + from + " to " + to);
}

std::string helperProgram(std::string_view name) {
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return narrow(self.substr(0, self.find_last_of(L"\\/") + 1)) + std::string(name);
}

void waitForExit(std::int64_t pid) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return;  // already gone
    ::WaitForSingleObject(process, 30000);
    ::CloseHandle(process);
}

bool waitForFile(const std::string& path, int timeoutMilliseconds) {
    for (int waited = 0; waited <= timeoutMilliseconds; waited += 20) {
        if (exists(path)) return true;
        ::Sleep(20);
    }
    return false;
}

Run runProgram(const std::string& application, const std::wstring& commandLine) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    check(::CreatePipe(&readEnd, &writeEnd, &inheritable, 0), "CreatePipe");
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                OPEN_EXISTING, 0, nullptr);
    HANDLE errors = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE), ::GetCurrentProcess(), &errors, 0,
                           TRUE, DUPLICATE_SAME_ACCESS)) {
        errors = null;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null;
    startup.hStdOutput = writeEnd;
    startup.hStdError = errors;
    PROCESS_INFORMATION process{};
    std::wstring line = commandLine;
    const BOOL started = ::CreateProcessW(widen(application).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          nullptr, &startup, &process);
    const DWORD startError = ::GetLastError();
    ::CloseHandle(writeEnd);
    ::CloseHandle(null);
    if (errors != null) ::CloseHandle(errors);
    if (!started) {
        ::CloseHandle(readEnd);
        ::SetLastError(startError);
        check(false, "CreateProcessW " + application);
    }

    Run run;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) run.output.append(buffer, got);
    ::CloseHandle(readEnd);
    ::WaitForSingleObject(process.hProcess, 60000);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    run.exitCode = code;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return run;
}

Records readReport(const std::string& path) { return parseRecords(readFile(path)); }

}  // namespace kestrune::testing_windows
