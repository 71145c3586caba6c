// Prints the short name the system gives a file ("LONGFI~1.TXT" under Windows' rules,
// "LONGF~5Y.TXT" under wine's), for the extraction tests of launcher_test.sh:
//   short_name PATH
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    wchar_t shortPath[MAX_PATH];
    const DWORD length = ::GetShortPathNameW(argv[1], shortPath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 1;
    const std::wstring path(shortPath, length);
    const std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    std::string out(static_cast<std::size_t>(::WideCharToMultiByte(
                        CP_UTF8, 0, name.c_str(), static_cast<int>(name.size()), nullptr, 0, nullptr, nullptr)),
                    '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, name.c_str(), static_cast<int>(name.size()), out.data(),
                          static_cast<int>(out.size()), nullptr, nullptr);
    std::printf("%s\n", out.c_str());
    return 0;
}
