// The lexical path rules with Windows separators and volumes: drive letters, shares,
// device and verbatim forms, both slashes, "..".

#include <gtest/gtest.h>

#include <tuple>

#include "core/path.hpp"
#include "platform/platform.hpp"

namespace kestrune {
namespace {

TEST(WindowsPaths, VolumeNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:", "C:"},
        {"c:\\Users", "c:"},
        {"C:relative", "C:"},
        {"\\\\host\\share\\dir", "\\\\host\\share"},
        {"//host/share/dir", "//host/share"},
        {"\\\\host\\share", "\\\\host\\share"},
        {"\\\\host", ""},
        {"\\\\host\\", ""},
        {"\\\\?\\C:\\long\\path", "\\\\?\\C:"},
        {"\\\\.\\PIPE\\name", "\\\\.\\PIPE"},
        {"\\\\?\\UNC\\host\\share\\x", "\\\\?\\UNC\\host\\share"},
        {"\\rooted", ""},
        {"relative\\x", ""},
        {"1:\\not-a-drive", ""},
        {"", ""},
    };
    for (const auto& [path, volume] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(std::string(path).substr(0, platform::volumeNameLength(path)), volume);
    }
}

TEST(WindowsPaths, Clean) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},
        {"C:", "C:"},
        {"C:\\", "C:\\"},
        {"C:/Users/u/", "C:\\Users\\u"},
        {"C:\\a\\..\\..", "C:\\"},
        {"C:\\a/b\\.\\c\\..", "C:\\a\\b"},
        {"C:a\\..\\..\\b", "C:..\\b"},
        {"a/b\\c", "a\\b\\c"},
        {"..\\a\\..\\..", "..\\.."},
        {"\\a\\\\b\\", "\\a\\b"},
        {"\\\\host\\share\\a\\..\\..", "\\\\host\\share\\"},
        {"//host/share/a/b", "\\\\host\\share\\a\\b"},
        {"\\\\host\\share", "\\\\host\\share"},
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
        {"C:\\Users\\Ação ❄\\..\\Ação ❄\\x", "C:\\Users\\Ação ❄\\x"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(cleanPath(in), out);
    }
}

TEST(WindowsPaths, Join) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"C:\\Users\\u\\AppData\\Roaming", "Tallowen", "C:\\Users\\u\\AppData\\Roaming\\Tallowen"},
        {"C:\\Users\\u\\AppData\\Roaming\\", "Tallowen", "C:\\Users\\u\\AppData\\Roaming\\Tallowen"},
        {"C:\\dest", "bin/a.dll", "C:\\dest\\bin\\a.dll"},
        {"C:\\dest", "..\\evil", "C:\\evil"},
        {"C:\\dest", "C:\\Windows", "C:\\dest\\C:\\Windows"},
        {"C:\\dest", "\\\\host\\share", "C:\\dest\\host\\share"},
        {"\\\\host\\share", "Tallowen", "\\\\host\\share\\Tallowen"},
        {"", "Kestrune.exe", "Kestrune.exe"},
        {"C:\\Users\\Ação ❄", "Kestrune.exe", "C:\\Users\\Ação ❄\\Kestrune.exe"},
    };
    for (const auto& [a, b, joined] : cases) {
        SCOPED_TRACE(std::string(a) + " + " + b);
        EXPECT_EQ(joinPath(a, b), joined);
    }
}

TEST(WindowsPaths, Within) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"C:\\dest", "C:\\dest", true},
        {"C:\\dest", "C:\\dest\\a", true},
        {"C:\\dest", "C:/dest/a/../b", true},
        {"C:\\dest", "C:\\dest\\..\\x", false},
        {"C:\\dest", "C:\\dest/../x", false},
        {"C:\\dest", "C:\\destination", false},
        {"C:\\dest", "D:\\dest\\a", false},
        {"C:\\dest", "C:\\", false},
        {"\\\\host\\share\\dest", "\\\\host\\share\\dest\\a", true},
        {"\\\\host\\share\\dest", "\\\\host\\share\\other", false},
        {".", "a\\b", true},
        {".", "..\\a", false},
        {".", "\\rooted", false},
        {".", "C:relative", false},
        {".", "\\\\host\\share\\x", false},
    };
    for (const auto& [base, target, inside] : cases) {
        SCOPED_TRACE(std::string(base) + " / " + target);
        EXPECT_EQ(isWithin(base, target), inside);
    }
    // What an archive entry written with backslashes can reach after joining.
    EXPECT_FALSE(isWithin("C:\\dest", joinPath("C:\\dest", "..\\..\\Windows\\evil.dll")));
    EXPECT_FALSE(isWithin("C:\\dest", joinPath("C:\\dest", "a/..\\../evil.dll")));
}

TEST(WindowsPaths, NamesAndFolders) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        // path, baseName, dirName
        {"C:\\Program Files\\Kestrune\\Tallowen.exe", "Tallowen.exe", "C:\\Program Files\\Kestrune"},
        {"C:/Program Files/Kestrune/a.b.exe", "a.b.exe", "C:\\Program Files\\Kestrune"},
        {"C:\\Tallowen.exe", "Tallowen.exe", "C:\\"},
        {"C:Tallowen.exe", "Tallowen.exe", "C:"},
        {"C:\\", "\\", "C:\\"},
        {"\\\\host\\share\\Tallowen.exe", "Tallowen.exe", "\\\\host\\share\\"},
        {"\\\\?\\C:\\Games\\Ação ❄.exe", "Ação ❄.exe", "\\\\?\\C:\\Games"},
        {"Tallowen.exe", "Tallowen.exe", "."},
    };
    for (const auto& [path, base, folder] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(baseName(path), base);
        EXPECT_EQ(dirName(path), folder);
    }
    EXPECT_EQ(stripExtension(baseName("C:\\Games\\Ação ❄.exe")), "Ação ❄");
}

}  // namespace
}  // namespace kestrune
