#pragma once

// The WebView2 runtime check that runs before the Windows window exists: the installed
// runtime's version from the registry, and when it is missing or too old, the offer to
// download and run Microsoft's bootstrapper installer.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::shell::wv2 {

// The oldest runtime the window works with.
inline constexpr std::string_view kMinimumRuntimeVersion = "94.0.992.31";

// Microsoft's published link to the bootstrapper; builds may point it elsewhere.
#ifndef KESTRUNE_WEBVIEW2_BOOTSTRAPPER_URL
#define KESTRUNE_WEBVIEW2_BOOTSTRAPPER_URL "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
#endif
inline constexpr std::string_view kBootstrapperUrl = KESTRUNE_WEBVIEW2_BOOTSTRAPPER_URL;
inline constexpr std::string_view kBootstrapperFile = "MicrosoftEdgeWebview2Setup.exe";

inline constexpr std::string_view kMissingCaption = "Missing Requirements";
inline constexpr std::string_view kMissingText =
    "The WebView2 runtime is required. Press Ok to download and install. Note: The installer will download "
    "silently so please wait.";
inline constexpr std::string_view kOutdatedText =
    "The WebView2 runtime needs updating. Press Ok to download and install. Note: The installer will download "
    "silently so please wait.";
inline constexpr std::string_view kErrorCaption = "Error";
inline constexpr std::string_view kInstallFailedText = "The runtime failed to install correctly. Please try again.";
inline constexpr std::string_view kNotInstalled = "WebView2 runtime not installed";

// A four-part runtime version, "94.0.992.31".
using RuntimeVersion = std::array<std::uint32_t, 4>;
// Nothing for text that is not four dot-separated decimal numbers (a channel name after a
// blank is ignored).
std::optional<RuntimeVersion> parseRuntimeVersion(std::string_view text);

// The Evergreen runtime's registry entry: HKLM and HKCU, each in the 32-bit and the
// 64-bit view. The newest version above 0.0.0.0 found there; nothing when none is. A
// value that is there but cannot be read is a failure.
Result<std::optional<RuntimeVersion>> installedRuntimeVersion();

// Where the runtime the window enters lives, and how it is entered.
struct RuntimeEntry {
    std::string library;  // the full path of its EmbeddedBrowserWebView.dll
    RuntimeVersion version{};
    int runtimeType = 0;  // 0 an installed (Evergreen) runtime, 1 a fixed-version folder
};

enum class RegistryRoot { machine, user };

// What the lookup reads from the system, so that a test can give it a name or an
// environment of its own. The registry and the files are the real ones in the product.
struct RuntimeSources {
    // A text value; nothing when the key or the value is absent. `wow32`: the 32-bit
    // view (KEY_WOW64_32KEY), else the process's own.
    std::function<Result<std::optional<std::string>>(RegistryRoot root, bool wow32, const std::string& key,
                                                     const std::string& name)>
        registryText;
    std::function<bool(const std::string& path)> isFile;
    // The product version in a library's version resource.
    std::function<Result<RuntimeVersion>(const std::string& path)> libraryVersion;
    std::function<std::optional<std::string>(const std::string& name)> environment;
    // The running executable's full path (its name is the policy's value name, its
    // folder the base of a relative fixed-version folder).
    std::function<Result<std::string>()> executablePath;
};
// The system's registry, files, environment and executable.
RuntimeSources systemRuntimeSources();

// The fixed-version folder that WEBVIEW2_BROWSER_EXECUTABLE_FOLDER or, failing that, the
// BrowserExecutableFolder policy (machine, then user; the executable's name, then "*")
// selects; nothing when neither does. Relative folders are taken from the executable's.
Result<std::optional<std::string>> fixedRuntimeFolder(const RuntimeSources& sources);

// The runtime the window enters, as Microsoft's loader finds it: a fixed-version folder
// when one is selected, else the installed runtime whose "EBWebView" value under
// EdgeUpdate\ClientState (32-bit view) names its version folder: machine before user,
// then the Beta, Dev and Canary channels. A candidate counts only if its library is
// there and its version is at least kMinimumRuntimeVersion. Fails saying why nothing
// was found.
Result<RuntimeEntry> findRuntime(const RuntimeSources& sources);

// A message box's request: what the user is shown.
struct BoxRequest {
    std::string caption;
    std::string text;
    unsigned flags = 0;  // MB_* buttons and icon
};

// Shows a message box (owner-less, before the window exists) and answers the button
// pressed (IDOK, IDCANCEL, ...).
int showMessageBox(const BoxRequest& box);

// For the tests only: message boxes go to `hook` instead of the screen, and the
// bootstrapper is fetched from another address. The product never sets these.
struct TestHooks {
    std::function<int(const BoxRequest&)> messageBox;
    std::string bootstrapperUrl;
};
void setTestHooks(TestHooks hooks);

// The whole check: goes on (success) when a new enough runtime is installed, or after
// the installer has run; fails with "WebView2 runtime not installed" when the user
// declines, or with the download's or the start's failure.
Status ensureRuntime();

// Fetches `url` into the file `path` (replacing it).
Status downloadFile(const std::string& url, const std::string& path);

}  // namespace kestrune::shell::wv2
