// Which WebView2 runtime the Windows window enters, over real registry rows and real
// folders under wine: both roots, both registry views, the channels and their order, the
// folder's form, the library's presence and version, and the fixed-version folder that
// the environment or a policy selects.

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/wv2/runtime.hpp"
#include "support.hpp"

namespace {

using namespace kestrune::testing_windows;
using kestrune::shell::wv2::findRuntime;
using kestrune::shell::wv2::RegistryRoot;
using kestrune::shell::wv2::RuntimeSources;
using kestrune::shell::wv2::systemRuntimeSources;

constexpr const char* kStable = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* kBeta = "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
constexpr const char* kDev = "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}";
constexpr const char* kCanary = "{65C35B14-6C1D-4122-AC46-7148CC9D6497}";
constexpr const char* kChannels[] = {kStable, kBeta, kDev, kCanary};
constexpr wchar_t kPolicyKey[] = L"Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";

enum class View { wow32, wow64 };

// One "EBWebView" value; "@" in the folder stands for the test's scratch folder.
struct Row {
    HKEY root;
    View view;
    const char* channel;
    std::string folder;
};
struct Policy {
    HKEY root;
    std::string name;
    std::string folder;
};
// A folder made with a library in it: "new" (version 120.0.2210.91 in its resource),
// "old" (90.0.818.66) or "none" (the folder only).
struct Library {
    std::string folder;
    std::string kind;
};
struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<Library> libraries;
    std::optional<std::string> variable;  // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
    std::vector<Policy> policies;
    // Found: the library's folder ("@..."), the version and runtime type; else the
    // failure's text must hold `failure`.
    std::string library;
    std::string version;
    int runtimeType = 0;
    std::string failure;
};

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::wstring clientState(const char* channel) {
    return L"Software\\Microsoft\\EdgeUpdate\\ClientState\\" + widen(channel);
}

REGSAM viewFlag(View view) { return view == View::wow32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

void setText(HKEY root, REGSAM view, const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(opened, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(opened);
}

// Every row any case writes, in both roots and views.
void clearRegistry() {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
            for (const char* channel : kChannels) RegDeleteKeyExW(root, clientState(channel).c_str(), view, 0);
            RegDeleteKeyExW(root, kPolicyKey, view, 0);
        }
    }
}

std::string replaceAt(const std::string& text, const std::string& folder) {
    std::string out;
    for (char c : text) {
        if (c == '@') {
            out += folder;
        } else {
            out += c;
        }
    }
    return out;
}

std::string versionText(const kestrune::shell::wv2::RuntimeVersion& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

constexpr const char* kLib = "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";

TEST(Wv2Runtime, IsFoundAsMicrosoftsLoaderFindsIt) {
    if (!underWine()) GTEST_SKIP() << "writes the WebView2 runtime's registry entries: only under wine";
    const std::string current = "@\\app\\120.0.2210.91";
    const std::string older = "@\\app\\110.0.1587.50";
    const Library currentFiles{current, "new"};
    const Library olderFiles{older, "new"};
    const std::vector<Case> cases = {
        {"nothing registered", {}, {}, {}, {}, "", "", 0, "no EBWebView value under HKLM or HKCU"},
        {"machine, 32-bit view",
         {{HKEY_LOCAL_MACHINE, View::wow32, kStable, current}},
         {currentFiles},
         {},
         {},
         current,
         "120.0.2210.91",
         0,
         ""},
        {"machine, only in the 64-bit view: not found",
         {{HKEY_LOCAL_MACHINE, View::wow64, kStable, current}},
         {currentFiles},
         {},
         {},
         "",
         "",
         0,
         "no EBWebView value"},
        {"user",
         {{HKEY_CURRENT_USER, View::wow32, kStable, current}},
         {currentFiles},
         {},
         {},
         current,
         "120.0.2210.91",
         0,
         ""},
        {"machine before user, even when older",
         {{HKEY_CURRENT_USER, View::wow32, kStable, current}, {HKEY_LOCAL_MACHINE, View::wow32, kStable, older}},
         {currentFiles, olderFiles},
         {},
         {},
         older,
         "110.0.1587.50",
         0,
         ""},
        {"Beta alone",
         {{HKEY_CURRENT_USER, View::wow32, kBeta, current}},
         {currentFiles},
         {},
         {},
         current,
         "120.0.2210.91",
         0,
         ""},
        {"Stable per user before Beta per machine",
         {{HKEY_LOCAL_MACHINE, View::wow32, kBeta, current}, {HKEY_CURRENT_USER, View::wow32, kStable, older}},
         {currentFiles, olderFiles},
         {},
         {},
         older,
         "110.0.1587.50",
         0,
         ""},
        {"Dev before Canary",
         {{HKEY_LOCAL_MACHINE, View::wow32, kCanary, current}, {HKEY_LOCAL_MACHINE, View::wow32, kDev, older}},
         {currentFiles, olderFiles},
         {},
         {},
         older,
         "110.0.1587.50",
         0,
         ""},
        {"Canary alone",
         {{HKEY_CURRENT_USER, View::wow32, kCanary, current}},
         {currentFiles},
         {},
         {},
         current,
         "120.0.2210.91",
         0,
         ""},
        {"a trailing backslash names no version",
         {{HKEY_LOCAL_MACHINE, View::wow32, kStable, current + "\\"}},
         {currentFiles},
         {},
         {},
         "",
         "",
         0,
         "120.0.2210.91\\: no version"},
        {"the library missing",
         {{HKEY_LOCAL_MACHINE, View::wow32, kStable, current}},
         {{current, "none"}},
         {},
         {},
         "",
         "",
         0,
         "no " + current + kLib},
        {"older than the minimum",
         {{HKEY_LOCAL_MACHINE, View::wow32, kStable, "@\\app\\86.0.500.0"}},
         {{"@\\app\\86.0.500.0", "new"}},
         {},
         {},
         "",
         "",
         0,
         "86.0.500.0: older than 94.0.992.31"},
        {"an unusable Stable gives way to Beta",
         {{HKEY_LOCAL_MACHINE, View::wow32, kStable, "@\\app\\86.0.500.0"},
          {HKEY_CURRENT_USER, View::wow32, kBeta, current}},
         {{"@\\app\\86.0.500.0", "new"}, currentFiles},
         {},
         {},
         current,
         "120.0.2210.91",
         0,
         ""},
        {"fixed folder by the variable, its version from the library",
         {{HKEY_LOCAL_MACHINE, View::wow32, kStable, current}},
         {currentFiles, {"@\\fixed", "new"}},
         "@\\fixed",
         {},
         "@\\fixed",
         "120.0.2210.91",
         1,
         ""},
        {"fixed folder by the variable, library too old",
         {},
         {{"@\\fixed", "old"}},
         "@\\fixed",
         {},
         "",
         "",
         0,
         "is version 90.0.818.66, older than 94.0.992.31"},
        {"fixed folder by the variable, no library",
         {{HKEY_LOCAL_MACHINE, View::wow32, kStable, current}},
         {currentFiles, {"@\\fixed", "none"}},
         "@\\fixed",
         {},
         "",
         "",
         0,
         "the fixed-version WebView2 runtime has no @\\fixed" + std::string(kLib)},
        {"fixed folder by the machine policy for the executable's name",
         {},
         {{"@\\fixed", "new"}},
         {},
         {{HKEY_LOCAL_MACHINE, "Tallowen.exe", "@\\fixed"}},
         "@\\fixed",
         "120.0.2210.91",
         1,
         ""},
        {"fixed folder by the user policy for every program",
         {},
         {{"@\\fixed", "new"}},
         {},
         {{HKEY_CURRENT_USER, "*", "@\\fixed"}},
         "@\\fixed",
         "120.0.2210.91",
         1,
         ""},
        {"the machine policy before the user's",
         {},
         {{"@\\fixed", "new"}, {"@\\other", "new"}},
         {},
         {{HKEY_CURRENT_USER, "Tallowen.exe", "@\\other"}, {HKEY_LOCAL_MACHINE, "*", "@\\fixed"}},
         "@\\fixed",
         "120.0.2210.91",
         1,
         ""},
        {"the executable's name before *",
         {},
         {{"@\\fixed", "new"}, {"@\\other", "new"}},
         {},
         {{HKEY_LOCAL_MACHINE, "*", "@\\other"}, {HKEY_LOCAL_MACHINE, "Tallowen.exe", "@\\fixed"}},
         "@\\fixed",
         "120.0.2210.91",
         1,
         ""},
        {"another program's policy does not count",
         {},
         {{"@\\fixed", "new"}},
         {},
         {{HKEY_LOCAL_MACHINE, "Other.exe", "@\\fixed"}},
         "",
         "",
         0,
         "no EBWebView value"},
        {"the variable before the policy",
         {},
         {{"@\\fixed", "new"}, {"@\\other", "old"}},
         "@\\fixed",
         {{HKEY_LOCAL_MACHINE, "Tallowen.exe", "@\\other"}},
         "@\\fixed",
         "120.0.2210.91",
         1,
         ""},
        {"a relative policy folder is the executable's",
         {},
         {{"@\\bin\\Runtime", "new"}},
         {},
         {{HKEY_LOCAL_MACHINE, "Tallowen.exe", "Runtime"}},
         "@\\bin\\Runtime",
         "120.0.2210.91",
         1,
         ""},
    };

    const std::string newLibrary = helperProgram("recording-runtime\\new\\EmbeddedBrowserWebView.dll");
    const std::string oldLibrary = helperProgram("recording-runtime\\old\\EmbeddedBrowserWebView.dll");
    ASSERT_TRUE(exists(newLibrary)) << newLibrary;
    ASSERT_TRUE(exists(oldLibrary)) << oldLibrary;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRegistry();
        TempDir scratch;
        const auto at = [&](const std::string& text) { return replaceAt(text, scratch.path()); };
        for (const Library& library : c.libraries) {
            makeDirectories(at(library.folder) + "\\EBWebView\\x64");
            if (library.kind != "none") {
                copyFile(library.kind == "new" ? newLibrary : oldLibrary, at(library.folder) + kLib);
            }
        }
        for (const Row& row : c.rows) {
            setText(row.root, viewFlag(row.view), clientState(row.channel), L"EBWebView", widen(at(row.folder)));
        }
        for (const Policy& policy : c.policies) {
            setText(policy.root, 0, kPolicyKey, widen(policy.name), widen(at(policy.folder)));
        }
        RuntimeSources sources = systemRuntimeSources();
        sources.environment = [&](const std::string& name) -> std::optional<std::string> {
            if (name == "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER" && c.variable) return at(*c.variable);
            return std::nullopt;
        };
        const std::string executable = scratch / "bin\\Tallowen.exe";
        sources.executablePath = [executable]() -> kestrune::Result<std::string> { return executable; };

        const auto found = findRuntime(sources);
        if (c.failure.empty()) {
            ASSERT_TRUE(found.ok()) << found.error().message();
            EXPECT_EQ(found->library, at(c.library) + kLib);
            EXPECT_EQ(versionText(found->version), c.version);
            EXPECT_EQ(found->runtimeType, c.runtimeType);
        } else {
            ASSERT_FALSE(found.ok()) << found->library;
            EXPECT_NE(found.error().message().find(at(c.failure)), std::string::npos) << found.error().message();
        }
    }
    clearRegistry();
}

}  // namespace
