// Stands in for Microsoft's WebView2 bootstrapper in the window tests: notes that it ran
// in the file KESTRUNE_STAND_IN_MARK names, with the folder it was started from, and
// ends with the code KESTRUNE_STAND_IN_EXIT gives (0 without it).

#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main() {
    if (const char* mark = std::getenv("KESTRUNE_STAND_IN_MARK")) {
        if (FILE* file = std::fopen(mark, "w")) {
            wchar_t self[MAX_PATH] = {};
            GetModuleFileNameW(nullptr, self, MAX_PATH);
            std::fprintf(file, "%ls\n", self);
            std::fclose(file);
        }
    }
    const char* code = std::getenv("KESTRUNE_STAND_IN_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
}
