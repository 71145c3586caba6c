#pragma once

// The seam between the shared shell and the platform's window. Each platform has one
// implementation, picked by CMake: gtk.window.cpp (GTK 3 + WebKitGTK 4.1); a WebView2
// window takes its place on Windows.
//
// What every implementation does: one window of the options' title and logical size, not
// resizable, without decorations, centred, the options' background behind a transparent
// web view, shown once the first load of the page has finished; the page served from
// `pages` at the page origin, with the transport script injected into the top document
// only; every message of the page handed to `bindings` (each call on a worker of the
// window's call pool, page_calls.hpp, answers back on the window's thread in the order
// they finish); the web view
// locked down (no context menu, no developer tools, no zoom by keys or wheel, no
// navigation to other origins); dragging; interrupts close the window in order.

#include <functional>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/window_options.hpp"
#include "core/result.hpp"
#include "shell/bindings.hpp"
#include "shell/embedded.hpp"
#include "shell/page_server.hpp"

namespace kestrune::shell {

struct WindowSetup {
    WindowOptions options;
    // Shared with the calls' workers, which may outlive the window.
    std::shared_ptr<const PageServer> pages;
    std::shared_ptr<const Bindings> bindings;
    // Runs on a worker of the calls that may block, once the window and the web view exist.
    std::function<void(ShellContext)> startup;
    // The window icon, as PNG images of several sizes.
    EmbeddedFiles icons;
};

// The launcher's icon in the seven sizes (resources/icons), embedded with the window.
EmbeddedFiles windowIcons();

// Opens the window and runs its loop until the window closes. Fails at once when the
// window cannot be opened.
Status runPlatformWindow(const WindowSetup& setup);

// Tells the user `text` in a native message dialog over the launcher's window (on
// standard error when no window is open). Callable from any thread; does not wait for
// the user.
void showNotice(const std::string& text);
// For the tests only: called on the window's thread with the text of every dialog shown.
void setNoticeHookForTests(std::function<void(const std::string&)> hook);

// The interrupt notice, written to standard error before the window closes.
inline constexpr std::string_view kInterruptNotice = "\nCtrl+C detected. Shutting down...\n";
// What the user is told when the web view's process dies under the window.
inline constexpr std::string_view kCrashCaption = "Error";
inline constexpr std::string_view kCrashText =
    "The WebView2 process crashed and the application needs to be restarted.";

}  // namespace kestrune::shell
