// Lexical path rules: cleaning, joining and the containment test.

#include <gtest/gtest.h>

#include "core/path.hpp"

namespace kestrune {
namespace {

TEST(Paths, Clean) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},
        {".", "."},
        {"a/b", "a/b"},
        {"a//b/", "a/b"},
        {"./a/./b", "a/b"},
        {"a/../b", "b"},
        {"a/b/../..", "."},
        {"../a", "../a"},
        {"a/../../b", "../b"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"/a/b/../c", "/a/c"},
        {"//a", "/a"},
        {"a/b/c/../../d", "a/d"},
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
        {"/dest", "/dest", true},
        {"/dest", "/dest/a", true},
        {"/dest", "/dest/a/../b", true},
        {"/dest", "/destination", false},
        {"/dest", "/dest/../x", false},
        {"/dest", "/", false},
        {"/", "/anything", true},
        {".", "a/b", true},
        {".", "../a", false},
        {".", "..", false},
        {".", "/abs", false},
        {"rel", "rel/x", true},
    };
    for (const auto& [base, target, inside] : cases) {
        SCOPED_TRACE(std::string(base) + " / " + target);
        EXPECT_EQ(isWithin(base, target), inside);
    }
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
