// The rules for the names of a client archive's entries, by the system it installs on.

#include <gtest/gtest.h>

#include <vector>

#include "core/entry_names.hpp"

namespace kestrune::entrynames {
namespace {

TEST(EntryNames, NamesWindowsWouldWriteElsewhere) {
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
        {"CONIN", false},
        {"CONIN$$", false},
        {"COM\xC2\xB4", false},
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

TEST(EntryNames, ShortAliasShapes) {
    const std::pair<const char*, bool> cases[] = {
        {"PROGRA~1.TXT", true},
        {"progra~1", true},
        {"A~12.B", true},
        {"PR3F2A~1.TXT", true},
        {"PROGR~5Y.TXT", true},
        {"~1", false},
        {"a~", false},
        {"backup~.txt", false},
        {"PROGRAM~1.TXT", false},
        {"PROGRA~1.TEXT", false},
        {"PROGRA~1.A.B", false},
        {"Program Files", false},
    };
    for (const auto& [element, shaped] : cases) {
        SCOPED_TRACE(element);
        EXPECT_EQ(looksLikeShortAlias(element), shaped);
    }
}

TEST(EntryNames, WhichLongNameAShortOneMayStandFor) {
    struct Case {
        const char* alias;
        const char* longName;
        bool may;
    };
    const Case cases[] = {
        {"PROGRA~1.TXT", "Program Files.txt", true},
        {"progra~2.txt", "program files.txt", true},
        {"PR3F2A~1.TXT", "Program Files.txt", true},  // hashed: two characters of the basis
        {"PROGR~5Y.TXT", "Program Files.txt", true},  // wine's form
        {"TEXTUR~1.PNG", "Textures Large.png", true},
        {"LONGNA~1", "longname folder", true},
        {"READMEFI~1.TXT", "readme file.txt", false},  // no alias: nine characters
        {"PROGRA~1.TXT", "Program Files.dat", false},  // another extension
        {"PROGRA~1.TXT", "Other long name.txt", false},
        {"README~1.TXT", "README.TXT", false},  // a valid short name has no alias
        {"README~1.TXT", "readme.txt", false},
        {"DATA~1", "data", false},
        {"VERSIO~1.JSO", "version.json", true},  // the extension's first three characters
        {"VERSIO~1.JSON", "version.json", false},
    };
    for (const auto& [alias, longName, may] : cases) {
        SCOPED_TRACE(std::string(alias) + " for " + longName);
        EXPECT_EQ(mayBeShortAliasOf(alias, longName), may);
    }
}

TEST(EntryNames, WindowsFoldsLetterCaseOneUnitForOne) {
    EXPECT_EQ(windowsNameKey("Kestrune/data/a.bin"), "KESTRUNE/DATA/A.BIN");
    EXPECT_EQ(windowsNameKey("\xC3\xA9t\xC3\xA9.bin"), windowsNameKey("\xC3\x89T\xC3\x89.bin"));  // été, ÉTÉ
    EXPECT_EQ(windowsNameKey("\xCE\xB1\xCE\xB2"), "\xCE\x91\xCE\x92");                            // αβ
    EXPECT_EQ(windowsNameKey("stra\xC3\x9F"
                             "e"),
              "STRA\xC3\x9F"
              "E");                                                     // "ß" has no one-letter capital
    EXPECT_EQ(windowsNameKey("\xF0\x90\x90\xA8"), "\xF0\x90\x90\xA8");  // beyond the BMP: as it is
    EXPECT_EQ(windowsNameKey("bad\xFF"
                             "byte"),
              "BAD\xFF"
              "BYTE");
    EXPECT_EQ(nameKey(Rules::posix, "A.bin"), "A.bin");
}

std::vector<EntryName> entriesOf(const std::vector<const char*>& names) {
    std::vector<EntryName> out;
    for (const char* name : names) {
        const std::string_view full(name);
        out.push_back({full, full.substr(full.find('/') + 1), full.ends_with('/')});
    }
    return out;
}

TEST(EntryNames, ArchivesWhoseNamesClashOnWindows) {
    struct Case {
        std::vector<const char*> names;
        const char* misread;  // the refusals' messages, "" for none
        const char* alias;
        const char* collision;
    };
    const Case cases[] = {
        {{"K/Kestrune.exe", "K/data/a.bin", "K/PROGRA~1.TXT"}, "", "", ""},
        {{"K/Program Files.txt", "K/PROGRA~1.TXT"},
         "",
         "entry \"K/PROGRA~1.TXT\" has a short name that may stand for \"Program Files.txt\" beside it",
         ""},
        // Under a folder of another letter case, still beside it; in another folder, not.
        {{"K/data/Long file name.bin", "K/DATA/LONGFI~1.BIN"},
         "",
         "entry \"K/DATA/LONGFI~1.BIN\" has a short name that may stand for \"Long file name.bin\" beside it",
         ""},
        {{"K/a/Long file name.bin", "K/b/LONGFI~1.BIN"}, "", "", ""},
        // A folder element may be an alias too.
        {{"K/Textures Large/a.png", "K/TEXTUR~1/b.png"},
         "",
         "entry \"K/TEXTUR~1/b.png\" has a short name that may stand for \"Textures Large\" beside it",
         ""},
        {{"K/ok.txt", "K/data/nul.txt", "K/q?.txt"},
         "entry \"K/data/nul.txt\" has a name this system cannot create as it is",
         "",
         ""},
        {{"K/\xC3\x89.bin", "K/\xC3\xA9.bin"},
         "",
         "",
         "entries \"K/\xC3\x89.bin\" and \"K/\xC3\xA9.bin\" name one file on Windows"},
        {{"K/data/", "K/DATA/x.bin", "K/Data/"},
         "",
         "",
         "entries \"K/data/\" and \"K/Data/\" name one file on Windows"},
    };
    for (const auto& [names, misread, alias, collision] : cases) {
        SCOPED_TRACE(names.back());
        const auto entries = entriesOf(names);
        const auto message = [](const std::optional<Refusal>& refusal) { return refusal ? refusal->message : ""; };
        EXPECT_EQ(message(findMisreadName(entries, Rules::windows)), misread);
        EXPECT_EQ(message(findShortAliasClash(entries, Rules::windows)), alias);
        EXPECT_EQ(message(findNameCollision(entries, Rules::windows)), collision);
        // POSIX keeps every name: none of them clash there.
        EXPECT_FALSE(findMisreadName(entries, Rules::posix));
        EXPECT_FALSE(findShortAliasClash(entries, Rules::posix));
        EXPECT_FALSE(findNameCollision(entries, Rules::posix));
    }
}

TEST(EntryNames, TheLaunchersOwnNames) {
    const std::vector<std::string> names = {"config.toml", ".config.toml.*", "client_version.txt"};
    std::vector<std::string> keys;
    for (const auto& name : names) keys.push_back(windowsNameKey("C/" + name));
    const std::pair<const char*, const char*> cases[] = {
        {"C/config.toml", "config.toml"},
        {"C/CONFIG.TOML", "config.toml"},
        {"C/.config.toml.123456", ".config.toml.*"},
        {"C/client_version.txt/x", "client_version.txt"},
        {"C/config.toml.bak", ""},
        {"C/data/config.toml", ""},
        {"C/client_version", ""},
    };
    for (const auto& [path, hit] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ownNameHit(windowsNameKey(path), keys, names, '/').value_or(""), hit);
    }
    EXPECT_EQ(ownNameMessage("Kestrune/config.toml", "config.toml"),
              "entry \"Kestrune/config.toml\" would overwrite the launcher's own \"config.toml\"");
}

}  // namespace
}  // namespace kestrune::entrynames
