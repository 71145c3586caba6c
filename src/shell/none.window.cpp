// The window of a build without a web view (LAUNCHER_WITH_SHELL off, or a platform whose
// window has not landed yet): the start-up sequence reports that no window can be
// opened.

#include "shell/window.hpp"

namespace kestrune::shell {

Status runPlatformWindow(const WindowSetup&) { return Error("no window shell in this build"); }

}  // namespace kestrune::shell
