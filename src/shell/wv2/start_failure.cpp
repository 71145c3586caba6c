// The start's failure told in a message box (Windows): the launcher is a window program
// without a console, so a player who started it from the desktop would otherwise see
// nothing at all.

#include <windows.h>

#include <mutex>

#include "shell/shell.hpp"
#include "shell/wv2/runtime.hpp"

namespace kestrune::shell {

namespace {

std::mutex hookLock;
std::function<void(const std::string&, const std::string&)> testHook;

}  // namespace

void setStartFailureTestHook(std::function<void(const std::string& title, const std::string& text)> hook) {
    const std::lock_guard lock(hookLock);
    testHook = std::move(hook);
}

void showStartFailure(const StartFailure& failure) {
    const std::string text = startFailureText(failure);
    std::function<void(const std::string&, const std::string&)> hook;
    {
        const std::lock_guard lock(hookLock);
        hook = testHook;
    }
    if (hook) {
        hook(failure.title, text);
        return;
    }
    (void)wv2::showMessageBox({failure.title, text, MB_OK | MB_ICONERROR | MB_SETFOREGROUND});
}

}  // namespace kestrune::shell
