// The settings store: its written form, its readings, and its file under concurrency.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "app/app.hpp"
#include "core/settings.hpp"
#include "support/support.hpp"

namespace kestrune {
namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Writes a table with a single entry, so a test can compare one complete line. The value is taken
// as an rvalue and moved into the table.
std::string encodeOne(std::string_view key, toml::node&& value) {
    toml::table table;
    table.insert(key, std::move(value));
    return encodeToml(table);
}

// A key stays bare if it has only ASCII letters, digits, underscores and dashes. Otherwise it gets
// single quotes, or double quotes with escapes when it holds a single quote or a line feed. The
// quotes carry meaning: a bare a.b would be read as key b inside table a, and an empty key has no
// bare form.
TEST(SettingsWriter, KeyForms) {
    const std::pair<std::string, std::string> cases[] = {
        {"base_url", "base_url = true\n"},
        {"a-b_9", "a-b_9 = true\n"},
        {"a.b", "'a.b' = true\n"},
        {"with blank", "'with blank' = true\n"},
        {"it's", "\"it's\" = true\n"},
        {"line\nfeed", "\"line\\nfeed\" = true\n"},
        {"", "'' = true\n"},
        {"ação", "'ação' = true\n"},
    };
    for (const auto& [key, line] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(encodeOne(key, toml::value<bool>(true)), line);
    }
}

// Single quotes are preferred because nothing is escaped inside them, which keeps Windows paths
// readable. A single quote or a control character other than tab forces double quotes. A tab is
// therefore kept as it is in 'tab\tstays', but becomes an escape once another character forces the
// double-quoted form.
TEST(SettingsWriter, TextValueForms) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://dist.kestrune.com/", "k = 'https://dist.kestrune.com/'\n"},
        {"", "k = ''\n"},
        {R"(C:\Games\Kestrune)", "k = 'C:\\Games\\Kestrune'\n"},
        {"tab\tstays", "k = 'tab\tstays'\n"},
        {"Olá", "k = 'Olá'\n"},
        {"it's", "k = \"it's\"\n"},
        {"a\"b'c\\d", "k = \"a\\\"b'c\\\\d\"\n"},
        {"cr\rlf\n", "k = \"cr\\rlf\\n\"\n"},
        {"tab\tand'quote", "k = \"tab\\tand'quote\"\n"},
        {std::string("bs\b ff\f", 7), "k = \"bs\\b ff\\f\"\n"},
        {std::string("\x01\x1f\x7f", 3), "k = \"\\u0001\\u001F\\u007F\"\n"},
    };
    for (const auto& [text, line] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(encodeOne("k", toml::value<std::string>(text)), line);
        // Whatever the form, a TOML reader gets the text back.
        EXPECT_EQ(toml::parse(line)["k"].value<std::string>(), text);
    }
}

// Plain keys must come before the first section, since a key written after a header would belong
// to that section on the next read.
TEST(SettingsWriter, SortedPlainKeysThenTablesAsSectionsWithInlineTablesInside) {
    // Keys and sections are given out of order on purpose. [server.limits] and
    // [server.limits.hard] are headers here but come out as inline tables, since only top-level
    // tables become sections.
    const toml::table table = toml::parse(R"(
        zeta = 1
        alpha = false
        [server]
        port = 7171
        name = 'x'
        [server.limits]
        max = 3
        [server.limits.hard]
        max = 5
        [art]
        theme = 'ice'
    )");
    EXPECT_EQ(encodeToml(table),
              "alpha = false\n"
              "zeta = 1\n"
              "\n[art]\n"
              "theme = 'ice'\n"
              "\n[server]\n"
              "name = 'x'\n"
              "port = 7171\n"
              "limits = { hard = { max = 5 }, max = 3 }\n");
    // The layout may change but the content may not: reading the written form has to give an equal
    // table.
    EXPECT_EQ(toml::parse(encodeToml(table)), table);
}

// An array of tables is written as a value, not as [[...]] headers, so servers is sorted among the
// plain keys ahead of top. An element without keys is kept as {}, or the list would lose an entry.
TEST(SettingsWriter, ArraysOfTablesAsInlineValues) {
    const toml::table table = toml::parse(R"(
        top = 1
        [[servers]]
        name = 'a'
        [servers.limits]
        max = 3
        [[servers]]
        name = 'b'
        mixed = [1, { a = 2 }]
        [[servers.ports]]
        n = 7171
        [inner]
        [[inner.list]]
        [[inner.list]]
        k = 'v'
    )");
    EXPECT_EQ(encodeToml(table),
              "servers = [{ limits = { max = 3 }, name = 'a' }, { mixed = [1, { a = 2 }], name = 'b', "
              "ports = [{ n = 7171 }] }]\n"
              "top = 1\n"
              "\n[inner]\n"
              "list = [{}, { k = 'v' }]\n");
    EXPECT_EQ(toml::parse(encodeToml(table)), table);
}

// The written form names every key once, however deep the tables nest or however long
// the keys are: the rewrite grows with the file, never with the square of it.
TEST(SettingsWriter, WrittenSizeGrowsWithTheInputAlone) {
    // A long key makes repetition visible: a writer that spelled it out again for each level or
    // element would exceed the size bound by far.
    const std::string longKey(4000, 'k');
    // One header of 63 long parts plus the key x, which makes 64 levels, the deepest a file may
    // nest. A header per level would repeat the outer keys again and again.
    std::string chain = "[" + longKey;
    for (int i = 1; i < 63; ++i) chain += "." + longKey;
    chain += "]\nx = 1\n";
    // Headers of 1 to 63 parts, each with a value of its own, so no level can be dropped or merged
    // into another.
    std::string everyLevel;
    std::string path = "a";
    for (int i = 0; i < 63; ++i, path += ".a") everyLevel += "[" + path + "]\nv = " + std::to_string(i) + "\n";
    // The key has 4000 bytes and the 2000 elements take 3 bytes each, about 10 KB in all. Written
    // as one [[...]] header per element, the key alone would take 8 MB.
    std::string manyElements = "'" + longKey + "' = [";
    for (int i = 0; i < 2000; ++i) manyElements += "{},";
    manyElements += "]\n";
    for (const auto& file : {chain, everyLevel, manyElements}) {
        SCOPED_TRACE(file.substr(0, 60));
        SettingsStore store;
        ASSERT_TRUE(store.readText(file).ok());
        const std::string written = store.encode();
        // Twice the input leaves room for added spaces and braces, and the constant covers very
        // short files.
        EXPECT_LE(written.size(), 2 * file.size() + 64);
        SettingsStore again;
        ASSERT_TRUE(again.readText(written).ok()) << written.substr(0, 300);
        // Writing is stable: reading the written text and writing it again changes nothing, so
        // repeated saves do not make the file grow.
        EXPECT_EQ(again.encode(), written);
    }
}

// Section headers, dotted keys and inline values all nest; a file may nest 64 levels (each
// key part and each array counts one), and what reads must still read once rewritten.
TEST(SettingsReader, NestingUpToTheLimitReadsAndSurvivesTheRewrite) {
    // Builds a path with the given number of parts: dotted(3) is k0.k1.k2.
    const auto dotted = [](int parts) {
        std::string path = "k0";
        for (int i = 1; i < parts; ++i) path += ".k" + std::to_string(i);
        return path;
    };
    // Each file reaches exactly 64 in a different way. The header has 63 parts plus leaf; [[list]]
    // counts 2 (key and array) plus 62; the three nested lists count 6 plus 58; mixed counts its
    // key, the array and 62 parts; x counts 1 plus 63 brackets.
    const std::vector<std::string> files = {
        "[" + dotted(63) + "]\nleaf = true\n",
        dotted(64) + " = 1\n",
        "[[list]]\n" + dotted(62) + " = 1\n",
        "[[a]]\n[[a.b]]\n[[a.b.c]]\n" + dotted(58) + " = 'deep'\n",
        "mixed = [0, { " + dotted(62) + " = 1, k0.other = {} }]\n",
        "x = " + std::string(63, '[') + std::string(63, ']') + "\n",
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.substr(0, 60));
        SettingsStore store;
        ASSERT_TRUE(store.readText(file).ok());
        const std::string written = store.encode();
        // The rewrite may replace headers by inline tables, but by the same count it must stay at
        // 64. One level more and the program would refuse the file it had just written.
        EXPECT_EQ(settingsNesting(written), std::optional<std::size_t>(64)) << written.substr(0, 300);
        // The store keeps keys in lower case, so the original is folded the same way before the
        // comparison.
        EXPECT_EQ(toml::parse(written), lowerCaseKeys(toml::parse(file))) << written.substr(0, 300);
    }
}

// One level more is refused before the TOML reader runs (toml++ recurses once per level:
// a header of 32,000 parts overflowed the stack), and the file layer stays empty.
TEST(SettingsReader, DeeperNestingReadsAsMalformed) {
    // Joins copies of a part with the separator between them only: repeat("a", 3, ".") gives
    // a.a.a.
    const auto repeat = [](std::string_view part, int times, std::string_view separator = "") {
        std::string out;
        for (int i = 0; i < times; ++i) out += (i == 0 ? "" : std::string(separator)) + std::string(part);
        return out;
    };
    // Several rows are just one level over: 64 header parts plus leaf, [s] plus 64 parts, or x
    // plus 64 brackets, each 65. The last header has only 63 parts, but a and b are lists and add
    // a level each, so 2 + 2 + 61 is again 65.
    const std::vector<std::string> files = {
        "[" + repeat("a", 65, ".") + "]\n",
        "[" + repeat("a", 64, ".") + "]\nleaf = true\n",
        "[" + repeat("a", 32000, ".") + "]\n",
        repeat("a", 65, ".") + " = 1\n",
        "[s]\n" + repeat("a", 64, " . ") + " = 1\n",
        "x = " + std::string(64, '[') + std::string(64, ']') + "\n",
        "x = " + std::string(100000, '[') + "\n",
        "x = " + repeat("{ a = ", 64) + "1" + std::string(64, '}') + "\n",
        "x = [" + repeat("[{ a = ", 40) + "1" + repeat("}]", 40) + "]\n",
        // Arrays of tables reached through a later header nest deeper than the header says.
        "[[a]]\n[[a.b]]\n[a.b." + repeat("c", 61, ".") + "]\n",
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.substr(0, 60));
        SettingsStore store;
        // A valid file is read first, so the checks below show that a refused file clears what was
        // there and does not merely add nothing.
        ASSERT_TRUE(store.readText("keep = true\n").ok());
        const Status read = store.readText(file);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message(), "While parsing config: keys nest deeper than 64 levels");
        EXPECT_FALSE(store.has("keep"));
        EXPECT_EQ(store.encode(), "");
    }
}

// An inline table adds no level by itself, only its keys do, so x = {} counts 1 while x = []
// counts 2.
TEST(SettingsReader, TheNestingCountFollowsTomlSyntax) {
    // In the row for m the deepest path is m, c, two arrays and d, which gives 5; the branch a.b
    // only reaches 3. The dates contain a blank and the literal string ends in four quotes, one of
    // them content, and the count has to get past both without losing its place.
    const std::pair<std::string, std::optional<std::size_t>> cases[] = {
        {"", 0},
        {"a = 1\n", 1},
        {"[a]\n", 1},
        {"x = []\n", 2},
        {"x = {}\n", 1},
        {"[[a]]\n", 2},
        {"\xEF\xBB\xBF[a]\nb = 'x'\n", 2},
        {"'lit' . \"q.r\" = 2\r\n", 2},
        {"t = 1979-05-27 07:32:00\nu = [1979-05-27 07:32:00, 2] # [[[[\n", 2},
        // Brackets, dots and quotes inside strings and comments do not count.
        {"s = \"\"\"[a.b.c]\n\\\"\"\"\"\"\nk = 1\n", 1},
        {"l = '''{[x]}''''\n# [a.b.c]\n", 1},
        {"e = \"[\\\"{\"\n", 1},
        {"m = { a.b = 1, c = [ [ {d = 1} ] ] }\n", 5},
        {"a = [\n 1, # c\n [2],\n]\n", 3},
        // What the count cannot follow is refused as well.
        {"[broken\n", std::nullopt},
        {"s = 'unclosed\n", std::nullopt},
        {"x = [1}\n", std::nullopt},
        {"[a] b = 1\n", std::nullopt},
    };
    for (const auto& [text, depth] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(settingsNesting(text), depth);
    }
}

// Covers each kind of value inside one table, including dates and times with and without an
// offset, mixed arrays and a quoted key in an inline table.
TEST(SettingsWriter, EveryTomlValueTypeSurvivesTheRewrite) {
    // whole = 3.0 has to be written as a float, since a plain 3 would come back as an integer and
    // compare unequal. ratio and tiny need enough digits to read back as the same double.
    const char* handWritten = R"(
        ratio = 0.1
        whole = 3.0
        big = 1e300
        tiny = -5e-324
        infinite = -inf
        hex = 0xff
        list = [1, 'two', [3.5, true], {inner = 'x', "Odd Key" = 2}]
        empty = []
        point = { x = 1, y = 'z' }
        day = 1979-05-27
        clock = 07:32:00.999999
        local = 1979-05-27T07:32:00
        zoned = 1979-05-27T00:32:00.5-07:00
        utc = 1979-05-27T07:32:00Z
        [deep.er]
        key = "value"
    )";
    const toml::table original = toml::parse(handWritten);
    const std::string written = encodeToml(original);
    const toml::table reread = toml::parse(written);
    EXPECT_EQ(reread, original) << written;
}

// A number is true when it is not zero, negatives and fractions included. Among texts only 1, t,
// T, true, True and TRUE are true; other spellings such as tRUE or yes are false. Arrays and dates
// are false as well, not an error.
TEST(SettingsReadings, AsBoolean) {
    const std::pair<const char*, bool> cases[] = {
        {"v = true", true},      {"v = false", false},    {"v = 1", true},       {"v = 0", false},
        {"v = -3", true},        {"v = 0.0", false},      {"v = 0.5", true},     {"v = '1'", true},
        {"v = 't'", true},       {"v = 'T'", true},       {"v = 'TRUE'", true},  {"v = 'true'", true},
        {"v = 'True'", true},    {"v = 'tRUE'", false},   {"v = 'yes'", false},  {"v = '0'", false},
        {"v = 'f'", false},      {"v = 'False'", false},  {"v = ''", false},     {"v = [true]", false},
        {"v = 1979-05-27", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const toml::table table = toml::parse(text);
        // get() returns a pointer into the table, so the table must live through the check. Each
        // row defines v, so the pointer is not null.
        EXPECT_EQ(readAsBool(*table.get("v")), expected);
    }
}

// Numbers and booleans are turned into text, while a value with no simple text form, here an
// array, gives an empty string.
TEST(SettingsReadings, AsText) {
    const std::pair<const char*, const char*> cases[] = {
        {"v = 'warn'", "warn"}, {"v = 42", "42"}, {"v = true", "true"}, {"v = false", "false"}, {"v = [1]", ""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const toml::table table = toml::parse(text);
        EXPECT_EQ(readAsText(*table.get("v")), expected);
    }
}

// The store has two layers, values read from a file and values set by the program, and lookups
// ignore letter case in both.
TEST(SettingsStoreLayers, KeysIgnoreCaseAndSetValuesWin) {
    SettingsStore store;
    ASSERT_TRUE(store.readText("EnableLocal = true\nLog_Level = 'warn'\n[Section]\nInner_Key = 1\n").ok());
    EXPECT_EQ(store.getBool("enableLocal"), true);
    EXPECT_EQ(store.getString("LOG_LEVEL"), "warn");
    // The spelling differs from the one in the file, yet it is the same key: the set value hides
    // the file's true.
    store.set("ENABLELOCAL", false);
    EXPECT_EQ(store.getBool("enablelocal"), false);
    EXPECT_FALSE(store.has("missing"));
    // The written form merges the layers: enablelocal appears once with the set value, the other
    // keys come from the file, and keys are in lower case inside sections too.
    EXPECT_EQ(store.encode(), "enablelocal = false\nlog_level = 'warn'\n\n[section]\ninner_key = 1\n");
}

// A failed read does not fall back to the file read earlier; its keys are gone afterwards.
TEST(SettingsStoreLayers, MalformedFileLeavesTheFileLayerEmpty) {
    SettingsStore store;
    ASSERT_TRUE(store.readText("keep = true\n").ok());
    EXPECT_FALSE(store.readText("this is = = not toml").ok());
    EXPECT_FALSE(store.has("keep"));
}

// An App with its own store and its log lines kept in memory. The order of the members matters:
// the logger writes to lines and the App uses the logger and the store, so each must be built
// before its user and destroyed after it. The logger also captures this, so an instance must stay
// where it was built.
struct AppOnStore {
    std::vector<std::string> lines;
    Logger logger{LogLevel::info,
                  {[this](std::string_view line) {
                      // The view is copied into a string, so the stored line does not depend on
                      // the logger's buffer.
                      lines.emplace_back(line);
                      return Status{};
                  }},
                  [] { return std::string("2026-12-15T17:05:35Z"); },
                  nullptr};
    SettingsStore store;
    App app{logger, "http://127.0.0.1:9/", "Tallowen", store};
};

// A missing key gives local off and music on. The defaults apply only to missing keys:
// musicenabled = 'yes' is present, reads as false like any unknown word, and so switches music
// off.
TEST(SettingsOperations, LocalAndMusicReadings) {
    const std::tuple<const char*, bool, bool> cases[] = {
        // file content, LocalEnabled, MusicEnabled
        {"", false, true},
        {"enableLocal = true", true, true},
        {"enablelocal = 1", true, true},
        {"enablelocal = 'yes'", false, true},
        {"musicenabled = 'yes'", false, false},
        {"musicEnabled = false", false, false},
        {"MUSICENABLED = 'True'", false, true},
    };
    for (const auto& [content, local, music] : cases) {
        SCOPED_TRACE(content);
        // A new fixture for each row, so no value carries over from the row before.
        AppOnStore fixture;
        ASSERT_TRUE(fixture.store.readText(content).ok());
        EXPECT_EQ(fixture.app.LocalEnabled(), local);
        EXPECT_EQ(fixture.app.MusicEnabled(), music);
    }
}

TEST(SettingsOperations, ToggleLogsSetsAndRewritesTheFile) {
    TempDir dir;
    AppOnStore fixture;
    fixture.store.setFile((dir / "config.toml").string());
    // Set before the first toggle to show that a toggle writes the complete settings and not just
    // its own key.
    fixture.store.set("base_url", std::string("http://127.0.0.1:9/"));
    fixture.app.ToggleLocal(true);
    EXPECT_EQ(readFile(dir / "config.toml"), "base_url = 'http://127.0.0.1:9/'\nenablelocal = true\n");
    // The mask checks that the owner can read and write and the others can read, and ignores
    // further bits.
    EXPECT_EQ(testing_support::fileMode(dir / "config.toml") & 0644, 0644u);
    fixture.app.ToggleMusic(false);
    EXPECT_EQ(readFile(dir / "config.toml"),
              "base_url = 'http://127.0.0.1:9/'\nenablelocal = true\nmusicenabled = false\n");
    ASSERT_EQ(fixture.lines.size(), 2u);
    // Searches within the line, which also carries the time and the level. The log uses the
    // mixed-case name, while the file has the key in lower case.
    EXPECT_NE(fixture.lines[0].find("msg=\"Setting enableLocal to true\""), std::string::npos) << fixture.lines[0];
    EXPECT_NE(fixture.lines[1].find("msg=\"Setting musicEnabled to false\""), std::string::npos) << fixture.lines[1];
}

TEST(SettingsOperations, AFailedWriteIsLoggedAndTheValueStays) {
    TempDir dir;
    AppOnStore fixture;
    // A regular file cannot take the place of a folder, so the write fails whatever rights the
    // test runs with.
    std::filesystem::create_directory(dir / "config.toml");  // a folder where the file should be
    fixture.store.setFile((dir / "config.toml").string());
    fixture.app.ToggleLocal(true);
    // The new value is in force for the running program although it could not be saved.
    EXPECT_TRUE(fixture.app.LocalEnabled());
    // The usual line about the setting comes first and the error second, so the toggle was
    // announced before the write was tried.
    ASSERT_EQ(fixture.lines.size(), 2u);
    EXPECT_NE(fixture.lines[1].find("level=error msg=\"Error writing config: "), std::string::npos) << fixture.lines[1];
}

TEST(SettingsFile, WriteReplacesAtomicallyAndLeavesNoTemporaryFiles) {
    TempDir dir;
    SettingsStore store;
    store.setFile((dir / "config.toml").string());
    // The store never reads this file, so its key must be gone afterwards: write() replaces the
    // content and does not merge with it.
    writeFile(dir / "config.toml", "old = 'content'\n");
    store.set("base_url", std::string("x"));
    ASSERT_TRUE(store.write().ok());
    EXPECT_EQ(readFile(dir / "config.toml"), "base_url = 'x'\n");
    // Counting the folder's entries finds a leftover temporary file under any name; the settings
    // file itself is the one expected.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(SettingsFile, ALinkedSettingsFileStaysLinked) {
    TempDir dir;
    writeFile(dir / "dotfiles" / "config.toml", "");
    std::filesystem::create_symlink(dir / "dotfiles" / "config.toml", dir / "config.toml");
    SettingsStore store;
    store.setFile((dir / "config.toml").string());
    store.set("base_url", std::string("x"));
    ASSERT_TRUE(store.write().ok());
    // Renaming a new file over the path would replace the link with a regular file. The link has
    // to survive and the content has to reach the file it points to.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.toml"));
    EXPECT_EQ(readFile(dir / "dotfiles" / "config.toml"), "base_url = 'x'\n");
}

// Each toggle changes a value and rewrites the file. If a thread with an older state could write
// last, the file would lag behind memory, and the checks after the join would show it.
TEST(SettingsConcurrency, ParallelTogglesLeaveAParsableFileWithTheNewestState) {
    TempDir dir;
    AppOnStore fixture;
    const auto path = dir / "config.toml";
    fixture.store.setFile(path.string());
    fixture.store.set("base_url", std::string("http://127.0.0.1:9/"));
    std::vector<std::thread> workers;
    // Six threads toggle local and six toggle music, 25 times each, which makes 300 rewrites of
    // the same file.
    for (int t = 0; t < 12; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        workers.emplace_back([&fixture, t] {
            for (int i = 0; i < 25; ++i) {
                if (t % 2 == 0) {
                    fixture.app.ToggleLocal((t + i) % 2 == 0);
                } else {
                    fixture.app.ToggleMusic((t + i) % 3 == 0);
                }
                (void)fixture.app.LocalEnabled();
            }
        });
    }
    // All writers must be finished before the file and the store are compared, or a late toggle
    // could change one between the two reads.
    for (auto& worker : workers) worker.join();
    const std::string content = readFile(path);
    // toml::parse fails on text that is cut off or mixed from two writes, so this line already
    // checks that the file is whole.
    const toml::table parsed = toml::parse(content);
    EXPECT_EQ(parsed["enablelocal"].value<bool>(), fixture.app.LocalEnabled());
    EXPECT_EQ(parsed["musicenabled"].value<bool>(), fixture.app.MusicEnabled());
    // The strictest check: the file equals, byte for byte, what the store would write now, so no
    // key is stale or lost.
    EXPECT_EQ(content, fixture.store.encode());
}

}  // namespace
}  // namespace kestrune
