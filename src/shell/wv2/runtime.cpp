#include "shell/wv2/runtime.hpp"

#include <windows.h>

#include <charconv>
#include <mutex>

#include "core/path.hpp"
#include "platform/platform.hpp"
#include "shell/wv2/text.hpp"

namespace kestrune::shell::wv2 {

namespace {

// The Evergreen runtime's client entry; its value "pv" holds the installed version.
constexpr wchar_t kClientKey[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::mutex hooksLock;
TestHooks hooks;

TestHooks currentHooks() {
    const std::lock_guard lock(hooksLock);
    return hooks;
}

// The "pv" value under one root and view: nothing when the key or value is absent.
Result<std::optional<std::wstring>> readVersionValue(HKEY root, REGSAM view) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(root, kClientKey, 0, KEY_QUERY_VALUE | view, &key);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::optional<std::wstring>{};
    if (status != ERROR_SUCCESS) {
        return Error("cannot read the WebView2 runtime's registry entry: " + systemMessage(static_cast<DWORD>(status)));
    }
    DWORD type = 0;
    DWORD size = 0;
    status = RegQueryValueExW(key, L"pv", nullptr, &type, nullptr, &size);
    std::wstring value;
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        value.resize(size / sizeof(wchar_t) + 1);
        DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        status = RegQueryValueExW(key, L"pv", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes);
        value.resize(bytes / sizeof(wchar_t));
    }
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::wstring>{};
    if (status != ERROR_SUCCESS) {
        return Error("cannot read the WebView2 runtime version: " + systemMessage(static_cast<DWORD>(status)));
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return Error("cannot read the WebView2 runtime version: the registry value is not text");
    }
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return std::optional<std::wstring>(std::move(value));
}

int compare(const RuntimeVersion& a, const RuntimeVersion& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

struct Process {
    HANDLE handle = nullptr;
    ~Process() {
        if (handle != nullptr) CloseHandle(handle);
    }
};

// Runs the installer without arguments and waits for it: its exit code.
Result<DWORD> runAndWait(const std::string& program) {
    const std::wstring path = widen(program);
    std::wstring commandLine = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
        return Error("failed to start the WebView2 installer: " + systemMessage(GetLastError()));
    }
    CloseHandle(info.hThread);
    const Process process{info.hProcess};
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(info.hProcess, &code)) {
        return Error("failed to run the WebView2 installer: " + systemMessage(GetLastError()));
    }
    return code;
}

// Download, run, wait, delete. Fails only when the installer could not be fetched or
// started; an installer that ends badly is told to the user and the start goes on.
Status install() {
    const TestHooks current = currentHooks();
    const std::string url = current.bootstrapperUrl.empty() ? std::string(kBootstrapperUrl) : current.bootstrapperUrl;
    const std::string path = joinPath(platform::tempDir(), std::string(kBootstrapperFile));

    Result<DWORD> code = [&]() -> Result<DWORD> {
        if (auto downloaded = downloadFile(url, path); !downloaded) return downloaded.error();
        return runAndWait(path);
    }();
    (void)platform::removeFile(path);
    if (!code) {
        showMessageBox({std::string(kErrorCaption), code.error().message(), MB_OK | MB_ICONERROR});
        return code.error();
    }
    if (*code != 0) {
        showMessageBox({std::string(kErrorCaption), std::string(kInstallFailedText), MB_OK | MB_ICONERROR});
    }
    return {};
}

}  // namespace

std::optional<RuntimeVersion> parseRuntimeVersion(std::string_view text) {
    if (const auto blank = text.find(' '); blank != std::string_view::npos) text = text.substr(0, blank);
    RuntimeVersion version{};
    std::size_t part = 0;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (;;) {
        if (part == version.size() || at == end || *at < '0' || *at > '9') return std::nullopt;
        const auto [next, error] = std::from_chars(at, end, version[part]);
        if (error != std::errc()) return std::nullopt;
        ++part;
        at = next;
        if (at == end) break;
        if (*at != '.') return std::nullopt;
        ++at;
    }
    if (part != version.size()) return std::nullopt;
    return version;
}

Result<std::optional<RuntimeVersion>> installedRuntimeVersion() {
    const struct {
        HKEY root;
        REGSAM view;
    } places[] = {
        {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
        {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
        {HKEY_CURRENT_USER, KEY_WOW64_32KEY},
        {HKEY_CURRENT_USER, KEY_WOW64_64KEY},
    };
    std::optional<RuntimeVersion> newest;
    for (const auto& place : places) {
        auto value = readVersionValue(place.root, place.view);
        if (!value) return value.error();
        if (!*value || (*value)->empty()) continue;
        const std::string text = narrow(**value);
        const auto version = parseRuntimeVersion(text);
        if (!version) return Error("cannot read the WebView2 runtime version: \"" + text + "\" is not a version");
        if (compare(*version, RuntimeVersion{}) == 0) continue;
        if (!newest || compare(*version, *newest) > 0) newest = version;
    }
    return newest;
}

// What is known from Microsoft's documentation: the runtime's version (above) and that
// its entry point is exported by EmbeddedBrowserWebView.dll in the runtime's installation
// folder. Where that folder lies, for a per-machine or a per-user install, is not
// documented in what this build was written from, so the file is not guessed at: the
// environment cannot be created until that layout is known.
Result<std::string> runtimeLibraryPath(const RuntimeVersion&) {
    return Error("cannot locate EmbeddedBrowserWebView.dll of the installed WebView2 runtime");
}

int showMessageBox(const BoxRequest& box) {
    if (const TestHooks current = currentHooks(); current.messageBox) return current.messageBox(box);
    return MessageBoxW(nullptr, widen(box.text).c_str(), widen(box.caption).c_str(), box.flags);
}

void setTestHooks(TestHooks given) {
    const std::lock_guard lock(hooksLock);
    hooks = std::move(given);
}

Status ensureRuntime() {
    auto installed = installedRuntimeVersion();
    if (!installed) return installed.error();
    const RuntimeVersion minimum = *parseRuntimeVersion(kMinimumRuntimeVersion);
    if (*installed && compare(**installed, minimum) >= 0) return {};

    const std::string_view text = *installed ? kOutdatedText : kMissingText;
    if (showMessageBox({std::string(kMissingCaption), std::string(text), MB_OKCANCEL}) != IDOK) {
        return Error(std::string(kNotInstalled));
    }
    return install();
}

}  // namespace kestrune::shell::wv2
