// The Windows window: a stand-in until the WebView2 window lands. No web view can be
// created in this build, so it does what the launcher does whenever that happens: the
// "[WebView2 Error]" line on standard output and exit code 1, never a silent success.

#include "platform/platform.hpp"
#include "shell/window.hpp"

namespace kestrune::shell {

Status runPlatformWindow(const WindowSetup&) {
    (void)platform::writeStandardOutput("[WebView2 Error] no WebView2 window in this build\n");
    platform::exitNow(1);
}

}  // namespace kestrune::shell
