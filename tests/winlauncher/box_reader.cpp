// Reads a message box of another program under wine, for the window tests: waits for a
// dialog with the given caption, prints "<caption>|<text>" and presses its OK button.
//   box_reader <caption> <seconds>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

BOOL CALLBACK collect(HWND child, LPARAM into) {
    wchar_t name[32] = {};
    GetClassNameW(child, name, 32);
    if (lstrcmpiW(name, L"Static") != 0) return TRUE;
    wchar_t text[1024] = {};
    // WM_GETTEXT crosses processes; GetWindowText does not for other programs' controls.
    SendMessageTimeoutW(child, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, nullptr);
    if (text[0] != L'\0') *reinterpret_cast<std::wstring*>(into) += text;
    return TRUE;
}

std::string utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: box_reader <caption> <seconds>\n");
        return 2;
    }
    const int tenths = _wtoi(argv[2]) * 10;
    for (int i = 0; i < tenths; ++i) {
        if (HWND box = FindWindowW(L"#32770", argv[1])) {
            Sleep(200);  // let it draw its text
            std::wstring text;
            EnumChildWindows(box, collect, reinterpret_cast<LPARAM>(&text));
            std::printf("%s|%s\n", utf8(argv[1]).c_str(), utf8(text).c_str());
            std::fflush(stdout);
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            return 0;
        }
        Sleep(100);
    }
    std::printf("no box\n");
    return 1;
}
