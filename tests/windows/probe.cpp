// A child process for the tests: it reports what it received from its parent as
// records (records.hpp): its arguments as the C runtime parsed them and as the platform
// layer reads them, the raw command line, its executable's path, working folder,
// process id and standard streams.
//
// Environment: KESTRUNE_PROBE_WAIT names a file to wait for before reporting (so that
// a test can show it was not waited for); KESTRUNE_PROBE_REPORT names a file for the
// report (written whole under a temporary name, then renamed), otherwise it goes to
// standard output; KESTRUNE_PROBE_HANDLE holds a handle value whose validity in this
// process is reported.

#include <windows.h>

#include <string>

#include "platform/platform.hpp"
#include "records.hpp"
#include "wide_text.hpp"

namespace {

using kestrune::testing_windows::appendRecord;
using kestrune::testing_windows::narrow;

std::wstring environment(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    value.resize(length < value.size() ? length : 0);
    return value;
}

// "console", "char" (a character device such as NUL), "pipe", "disk" or "none".
std::string describe(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) return "console";
    switch (::GetFileType(handle)) {
        case FILE_TYPE_CHAR: return "char";
        case FILE_TYPE_PIPE: return "pipe";
        case FILE_TYPE_DISK: return "disk";
        default: return "unknown";
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (const std::wstring wait = environment(L"KESTRUNE_PROBE_WAIT"); !wait.empty()) {
        for (int i = 0; i < 3000 && ::GetFileAttributesW(wait.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(20);
    }

    std::string report;
    for (int i = 0; i < argc; ++i) appendRecord(report, "argv", narrow(argv[i]));
    for (const auto& argument : kestrune::platform::commandLineArguments(0, nullptr)) {
        appendRecord(report, "args", argument);
    }
    appendRecord(report, "cmdline", narrow(::GetCommandLineW()));
    const auto exe = kestrune::platform::executablePath();
    appendRecord(report, "exe", exe ? *exe : "error: " + exe.error().message());
    wchar_t cwd[MAX_PATH * 4];
    const DWORD cwdLength = ::GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    appendRecord(report, "cwd", narrow(std::wstring_view(cwd, cwdLength)));
    appendRecord(report, "pid", std::to_string(::GetCurrentProcessId()));

    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    appendRecord(report, "stdin", describe(input));
    appendRecord(report, "stdout", describe(::GetStdHandle(STD_OUTPUT_HANDLE)));
    appendRecord(report, "stderr", describe(::GetStdHandle(STD_ERROR_HANDLE)));
    if (describe(input) == "char") {
        // NUL answers a read at once with nothing; a real device would wait.
        char buffer[16];
        DWORD got = 0;
        const BOOL read = ::ReadFile(input, buffer, sizeof buffer, &got, nullptr);
        appendRecord(report, "stdin-read", read ? std::to_string(got) : "error");
    }
    if (const std::wstring value = environment(L"KESTRUNE_PROBE_HANDLE"); !value.empty()) {
        const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(value)));
        DWORD flags = 0;
        appendRecord(report, "inherited-handle", ::GetHandleInformation(handle, &flags) ? "valid" : "invalid");
    }

    const std::wstring reportPath = environment(L"KESTRUNE_PROBE_REPORT");
    if (reportPath.empty()) return kestrune::platform::writeStandardOutput(report).ok() ? 0 : 1;
    const std::wstring part = reportPath + L".part";
    const HANDLE file = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
    ::CloseHandle(file);
    if (!ok || written != report.size()) return 1;
    return ::MoveFileExW(part.c_str(), reportPath.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
