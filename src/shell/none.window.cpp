// The window of a build without a web view (LAUNCHER_WITH_SHELL off, or a platform whose
// window has not landed yet): the start-up sequence reports that no window can be
// opened.

#include "shell/window.hpp"

#include "platform/platform.hpp"

namespace kestrune::shell {

Status runPlatformWindow(const WindowSetup&) { return Error("no window shell in this build"); }

void showNotice(const std::string& text) { (void)platform::writeStandardError(text + "\n"); }

void setNoticeHookForTests(std::function<void(const std::string&)>) {}

}  // namespace kestrune::shell
