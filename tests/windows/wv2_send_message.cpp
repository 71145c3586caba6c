// Sends the launcher's window what the system sends it when the user or the session
// closes it, for the window tests:
//   wv2_send_message close        WM_CLOSE (Alt+F4, Task Manager's "End task")
//   wv2_send_message close shown  the same once the window is visible
//   wv2_send_message endsession   WM_QUERYENDSESSION, then WM_ENDSESSION (log-off, shut-down)
// The window may be hidden; it is looked for by its class for up to 20 s. Prints "sent"
// once the messages have been handled, exits 1 when no window appeared.

#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const bool endSession = argc > 1 && std::strcmp(argv[1], "endsession") == 0;
    const bool whenShown = argc > 2 && std::strcmp(argv[2], "shown") == 0;
    HWND window = nullptr;
    for (int tries = 0; tries < 200 && (window == nullptr || (whenShown && !IsWindowVisible(window))); ++tries) {
        window = FindWindowW(L"KestruneLauncherWindow", nullptr);
        if (window == nullptr || (whenShown && !IsWindowVisible(window))) Sleep(100);
    }
    if (window == nullptr) {
        std::printf("no window\n");
        return 1;
    }
    DWORD_PTR answer = 0;
    if (endSession) {
        SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
        SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
    } else {
        SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_NORMAL, 10000, &answer);
    }
    std::printf("sent\n");
    return 0;
}
