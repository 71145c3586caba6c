// Lexical path rules: cleaning, joining and the containment test.

#include <gtest/gtest.h>

#include "core/path.hpp"

namespace kestrune {
namespace {

TEST(Paths, Clean) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},           {".", "."},         {"a/b", "a/b"},         {"a//b/", "a/b"},
        {"./a/./b", "a/b"},  {"a/../b", "b"},    {"a/b/../..", "."},     {"../a", "../a"},
        {"a/../../b", "../b"}, {"/..", "/"},     {"/../a", "/a"},        {"/a/b/../c", "/a/c"},
        {"//a", "/a"},       {"a/b/c/../../d", "a/d"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(cleanPath(in), out);
    }
}

TEST(Paths, Join) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/home/u/.config", "Tallowen", "/home/u/.config/Tallowen"},
        {"", "Kestrune.exe", "Kestrune.exe"},
        {"/dest", "", "/dest"},
        {"", "", ""},
        {"/dest", "bin/a.dll", "/dest/bin/a.dll"},
        {"/dest", "../evil", "/evil"},
        {"/dest", "/etc/passwd", "/dest/etc/passwd"},
        {"/dest/", "./x", "/dest/x"},
    };
    for (const auto& [a, b, joined] : cases) {
        SCOPED_TRACE(std::string(a) + " + " + b);
        EXPECT_EQ(joinPath(a, b), joined);
    }
}

TEST(Paths, Within) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/dest", "/dest", true},        {"/dest", "/dest/a", true},     {"/dest", "/dest/a/../b", true},
        {"/dest", "/destination", false}, {"/dest", "/dest/../x", false}, {"/dest", "/", false},
        {"/", "/anything", true},         {".", "a/b", true},            {".", "../a", false},
        {".", "..", false},               {".", "/abs", false},          {"rel", "rel/x", true},
    };
    for (const auto& [base, target, inside] : cases) {
        SCOPED_TRACE(std::string(base) + " / " + target);
        EXPECT_EQ(isWithin(base, target), inside);
    }
}

TEST(Paths, NamesWindowsWouldWriteElsewhere) {
    const std::pair<const char*, bool> cases[] = {
        {"CON", true},
        {"con", true},
        {"Con.txt", true},
        {"nul.tar.gz", true},
        {"NUL .txt", true},
        {"PRN", true},
        {"aux", true},
        {"COM1", true},
        {"com9.dll", true},
        {"LPT5", true},
        {"lpt1.txt", true},
        {"COM\xC2\xB9", true},
        {"file.", true},
        {"file ", true},
        {"...", true},
        {"a:b", true},
        {"C:", true},
        {"data.dat:stream", true},
        {"CONIN$", true},
        {"conout$.txt", true},
        {"LPT\xC2\xB3.log", true},
        {"q?.txt", true},
        {"a<b", true},
        {"a>b", true},
        {"say \"hi\"", true},
        {"a|b", true},
        {"*.dll", true},
        {"tab\there", true},
        {"line\x1F", true},
        {"PROGRA~1.TXT", true},
        {"progra~1", true},
        {"A~12.B", true},
        {"CONIN", false},
        {"CONIN$$", false},
        {"COM\xC2\xB4", false},
        {"PROGRAM~1.TXT", false},
        {"PROGRA~1.TEXT", false},
        {"PROGRA~X.TXT", false},
        {"~1", true},
        {"a~", false},
        {"backup~.txt", false},
        {"CONSOLE", false},
        {"CON_", false},
        {"xCON", false},
        {"COM0", false},
        {"COM10", false},
        {"LPT", false},
        {"COMA", false},
        {"nul_data.txt", false},
        {"file.txt", false},
        {".hidden", false},
        {"a b", false},
        {"", false},
        {"Kestrune.exe", false},
        {"\xC2\xB9", false},
        {".", false},
        {"..", false},
    };
    for (const auto& [element, misread] : cases) {
        SCOPED_TRACE(element);
        EXPECT_EQ(isWindowsMisreadName(element), misread);
    }
    // At most 255 UTF-16 units: "é" is one, "😀" (four bytes of UTF-8) two.
    EXPECT_FALSE(isWindowsMisreadName(std::string(255, 'a')));
    EXPECT_TRUE(isWindowsMisreadName(std::string(256, 'a')));
    std::string accents;
    for (int i = 0; i < 255; ++i) accents += "\xC3\xA9";
    EXPECT_FALSE(isWindowsMisreadName(accents));
    std::string faces;
    for (int i = 0; i < 128; ++i) faces += "\xF0\x9F\x98\x80";
    EXPECT_TRUE(isWindowsMisreadName(faces));
    EXPECT_FALSE(isWindowsMisreadName(faces.substr(4)));
}

TEST(Paths, NamesAndExtensions) {
    EXPECT_EQ(baseName("/opt/kestrune/Tallowen"), "Tallowen");
    EXPECT_EQ(baseName("/opt/kestrune/"), "kestrune");
    EXPECT_EQ(baseName("/"), "/");
    EXPECT_EQ(dirName("/opt/kestrune/Tallowen"), "/opt/kestrune");
    EXPECT_EQ(dirName("Tallowen"), ".");
    const std::pair<const char*, const char*> extensions[] = {
        {"Launcher.exe", "Launcher"}, {"a.b.exe", "a.b"}, {".exe", ""}, {"Tallowen", "Tallowen"}, {"a.", "a"},
    };
    for (const auto& [file, name] : extensions) {
        SCOPED_TRACE(file);
        EXPECT_EQ(stripExtension(file), name);
    }
}

}  // namespace
}  // namespace kestrune
