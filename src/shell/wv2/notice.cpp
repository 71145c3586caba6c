// Notices of the App on Windows: a message box (no operation of the Windows launcher
// raises one today; the Linux launcher tells of a missing wine this way).

#include <windows.h>

#include "shell/window.hpp"
#include "shell/wv2/runtime.hpp"

namespace kestrune::shell {

void showNotice(const std::string& text) { (void)wv2::showMessageBox({"Error", text, MB_OK | MB_ICONERROR}); }

void setNoticeHookForTests(std::function<void(const std::string&)>) {}

}  // namespace kestrune::shell
