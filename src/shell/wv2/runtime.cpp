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

constexpr std::string_view kClientStateKey = "Software\\Microsoft\\EdgeUpdate\\ClientState\\";
constexpr std::string_view kBrowserFolderVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
constexpr std::string_view kBrowserFolderPolicyKey =
    "Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";
constexpr int kInstalledRuntime = 0;
constexpr int kFixedRuntime = 1;

// The channels in the loader's order, most stable first.
struct Channel {
    const char* name;
    const char* guid;
};
constexpr Channel kChannels[] = {
    {"Stable", "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {"Beta", "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"},
    {"Dev", "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"},
    {"Canary", "{65C35B14-6C1D-4122-AC46-7148CC9D6497}"},
};

// A runtime folder's library for this build's processor.
std::string libraryIn(const std::string& folder) {
#if defined(__aarch64__) || defined(_M_ARM64)
    constexpr const char* kArchitecture = "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
    constexpr const char* kArchitecture = "x64";
#else
    constexpr const char* kArchitecture = "x86";
#endif
    return folder + "\\EBWebView\\" + kArchitecture + "\\EmbeddedBrowserWebView.dll";
}

// What follows the last separator: empty for a path that ends in one.
std::string_view lastComponent(std::string_view path) {
    const auto separator = path.find_last_of("\\/");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::string versionText(const RuntimeVersion& version) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]) + "." +
           std::to_string(version[3]);
}

std::mutex hooksLock;
TestHooks hooks;

TestHooks currentHooks() {
    const std::lock_guard lock(hooksLock);
    return hooks;
}

// A text value under one root and view: nothing when the key or value is absent.
Result<std::optional<std::wstring>> readText(HKEY root, REGSAM view, const wchar_t* path, const wchar_t* name) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE | view, &key);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::optional<std::wstring>{};
    if (status != ERROR_SUCCESS) {
        return Error("cannot open the registry key " + narrow(path) + ": " + systemMessage(static_cast<DWORD>(status)));
    }
    DWORD type = 0;
    DWORD size = 0;
    status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    std::wstring value;
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        value.resize(size / sizeof(wchar_t) + 1);
        DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes);
        value.resize(bytes / sizeof(wchar_t));
    }
    RegCloseKey(key);
    const std::string where = narrow(path) + "\\" + narrow(name);
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::wstring>{};
    if (status != ERROR_SUCCESS) {
        return Error("cannot read the registry value " + where + ": " + systemMessage(static_cast<DWORD>(status)));
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return Error("cannot read the registry value " + where + ": it is not text");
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
        auto value = readText(place.root, place.view, kClientKey, L"pv");
        if (!value) return value.error().wrap("cannot read the WebView2 runtime version");
        if (!*value || (*value)->empty()) continue;
        const std::string text = narrow(**value);
        const auto version = parseRuntimeVersion(text);
        if (!version) return Error("cannot read the WebView2 runtime version: \"" + text + "\" is not a version");
        if (compare(*version, RuntimeVersion{}) == 0) continue;
        if (!newest || compare(*version, *newest) > 0) newest = version;
    }
    return newest;
}

RuntimeSources systemRuntimeSources() {
    RuntimeSources sources;
    sources.registryText = [](RegistryRoot root, bool wow32, const std::string& key,
                              const std::string& name) -> Result<std::optional<std::string>> {
        auto value = readText(root == RegistryRoot::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                              wow32 ? KEY_WOW64_32KEY : 0, widen(key).c_str(), widen(name).c_str());
        if (!value) return value.error();
        if (!*value) return std::optional<std::string>{};
        return std::optional<std::string>(narrow(**value));
    };
    sources.isFile = [](const std::string& path) {
        const DWORD attributes = GetFileAttributesW(widen(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    };
    sources.libraryVersion = [](const std::string& path) -> Result<RuntimeVersion> {
        const std::wstring file = widen(path);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
        std::string block(size, '\0');
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        if (size == 0 || !GetFileVersionInfoW(file.c_str(), 0, size, block.data()) ||
            !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr ||
            length < sizeof *fixed) {
            return Error("cannot read the version resource of " + path + ": " + systemMessage(GetLastError()));
        }
        return RuntimeVersion{HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                              HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};
    };
    sources.environment = [](const std::string& name) -> std::optional<std::string> {
        const std::wstring wide = widen(name);
        const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
        if (size == 0) return std::nullopt;
        std::wstring value(size, L'\0');
        value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), size));
        return narrow(value);
    };
    sources.executablePath = [] { return platform::executablePath(); };
    return sources;
}

Result<std::optional<std::string>> fixedRuntimeFolder(const RuntimeSources& sources) {
    std::string folder;
    if (auto given = sources.environment(std::string(kBrowserFolderVariable)); given && !given->empty()) {
        folder = *given;
    } else {
        auto executable = sources.executablePath();
        if (!executable) return executable.error().wrap("cannot read the BrowserExecutableFolder policy");
        const std::string names[] = {baseName(*executable), "*"};
        for (const RegistryRoot root : {RegistryRoot::machine, RegistryRoot::user}) {
            for (const std::string& name : names) {
                auto value = sources.registryText(root, false, std::string(kBrowserFolderPolicyKey), name);
                if (!value) return value.error();
                if (*value && !(*value)->empty()) {
                    folder = **value;
                    break;
                }
            }
            if (!folder.empty()) break;
        }
        if (folder.empty()) return std::optional<std::string>{};
    }
    // Absolute: "C:\..." or "\\server\share..."; anything else is taken from the
    // executable's folder, as the loader does.
    const bool absolute =
        (folder.size() >= 3 && folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/')) ||
        (folder.size() >= 2 && (folder[0] == '\\' || folder[0] == '/') && (folder[1] == '\\' || folder[1] == '/'));
    if (!absolute) {
        auto executable = sources.executablePath();
        if (!executable) return executable.error().wrap("cannot resolve the fixed WebView2 runtime folder " + folder);
        folder = dirName(*executable) + "\\" + folder;
    }
    return std::optional<std::string>(std::move(folder));
}

Result<RuntimeEntry> findRuntime(const RuntimeSources& sources) {
    const RuntimeVersion minimum = *parseRuntimeVersion(kMinimumRuntimeVersion);
    auto fixed = fixedRuntimeFolder(sources);
    if (!fixed) return fixed.error();
    if (*fixed) {
        const std::string library = libraryIn(**fixed);
        if (!sources.isFile(library)) return Error("the fixed-version WebView2 runtime has no " + library);
        auto version = sources.libraryVersion(library);
        if (!version) return version.error();
        if (compare(*version, minimum) < 0) {
            return Error("the fixed-version WebView2 runtime " + library + " is version " + versionText(*version) +
                         ", older than " + std::string(kMinimumRuntimeVersion));
        }
        return RuntimeEntry{library, *version, kFixedRuntime};
    }

    std::string rejected;
    for (const Channel& channel : kChannels) {
        for (const RegistryRoot root : {RegistryRoot::machine, RegistryRoot::user}) {
            const std::string key = std::string(kClientStateKey) + channel.guid;
            auto value = sources.registryText(root, true, key, "EBWebView");
            if (!value) return value.error();
            if (!*value || (*value)->empty()) continue;
            const std::string& folder = **value;
            const std::string where =
                std::string(root == RegistryRoot::machine ? "HKLM " : "HKCU ") + channel.name + " " + folder;
            if (!rejected.empty()) rejected += "; ";
            // The folder's last component is its version; "...\120.0.1.2\" has none.
            const auto version = parseRuntimeVersion(lastComponent(folder));
            const std::string library = libraryIn(folder);
            if (!version) {
                rejected += where + ": no version";
            } else if (!sources.isFile(library)) {
                rejected += where + ": no " + library;
            } else if (compare(*version, minimum) < 0) {
                rejected += where + ": older than " + std::string(kMinimumRuntimeVersion);
            } else {
                return RuntimeEntry{library, *version, kInstalledRuntime};
            }
        }
    }
    if (rejected.empty()) {
        return Error("cannot find the WebView2 runtime's files: no EBWebView value under HKLM or HKCU " +
                     std::string(kClientStateKey.substr(0, kClientStateKey.size() - 1)));
    }
    return Error("cannot find the WebView2 runtime's files: " + rejected);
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
    // A fixed-version runtime, when one is selected, is the one the window will use: its
    // own version counts. One whose library is missing or unreadable is left to the
    // window's entry, which names what is wrong.
    const RuntimeSources sources = systemRuntimeSources();
    auto fixed = fixedRuntimeFolder(sources);
    if (!fixed) return fixed.error();
    Result<std::optional<RuntimeVersion>> installed = std::optional<RuntimeVersion>{};
    if (*fixed) {
        const std::string library = libraryIn(**fixed);
        if (!sources.isFile(library)) return {};
        auto version = sources.libraryVersion(library);
        if (!version) return {};
        installed = std::optional<RuntimeVersion>(*version);
    } else {
        installed = installedRuntimeVersion();
    }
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
