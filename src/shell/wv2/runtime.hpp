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

// The installed runtime's folder under the given version is where its
// EmbeddedBrowserWebView.dll lives; see runtime.cpp for what is known of it.
Result<std::string> runtimeLibraryPath(const RuntimeVersion& version);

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
