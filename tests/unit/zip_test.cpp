// The ZIP signature test and the extraction into a folder.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "core/zip.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using testing_support::makeRawZip;
using testing_support::makeZip;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::Stamp;
using testing_support::stampOf;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::ZipEntry;

namespace {

// Sets the process's file mode mask for one test.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

std::uint16_t readU16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Rewrites the compression method of the entry `name` in both of its headers.
std::string withMethod(std::string zip, const std::string& name, std::uint16_t method) {
    int patched = 0;
    for (std::size_t at = 0; at + 46 < zip.size(); ++at) {
        if (zip.compare(at, 4, "PK\x03\x04") == 0 && zip.compare(at + 30, name.size(), name) == 0 &&
            readU16(zip, at + 26) == name.size()) {
            zip[at + 8] = static_cast<char>(method & 0xFF);
            zip[at + 9] = static_cast<char>(method >> 8);
            ++patched;
        } else if (zip.compare(at, 4, "PK\x01\x02") == 0 && zip.compare(at + 46, name.size(), name) == 0 &&
                   readU16(zip, at + 28) == name.size()) {
            zip[at + 10] = static_cast<char>(method & 0xFF);
            zip[at + 11] = static_cast<char>(method >> 8);
            ++patched;
        }
    }
    EXPECT_EQ(patched, 2) << "entry " << name << " not found";
    return zip;
}

// Changes one byte of a stored entry's data, so that its CRC no longer matches.
std::string withDamagedData(std::string zip, const std::string& storedContent) {
    const auto at = zip.find(storedContent);
    EXPECT_NE(at, std::string::npos);
    zip[at + storedContent.size() / 2] ^= 0x20;
    return zip;
}

// Every file below `root`, by relative path, with its content; folders end in "/".
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(item.path(), root).generic_string();
        if (item.is_directory()) {
            found[relative + "/"] = "";
        } else {
            found[relative] = readFile(item.path());
        }
    }
    return found;
}

// Every file below `root` written an hour ago, as an installed client's files were.
void ageFiles(const fs::path& root) {
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (fs::is_regular_file(fs::symlink_status(item.path()))) {
            fs::last_write_time(item.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
    }
}

// The entries of an archive as an extraction's record of them has them.
struct ListedEntry {
    std::string name;
    std::uint32_t crc;
    std::uint64_t size;
};

std::vector<ListedEntry> listEntries(const std::string& zipBytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    EXPECT_NE(archive, nullptr);
    std::vector<ListedEntry> listed;
    for (zip_int64_t i = 0; archive != nullptr && i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        listed.push_back({stat.name, stat.crc, stat.size});
    }
    if (archive != nullptr) zip_discard(archive);
    zip_error_fini(&error);
    return listed;
}

kestrune::UnpackedFiles unpackedFiles(const fs::path& destination, const std::vector<ListedEntry>& listed) {
    std::vector<kestrune::UnpackedFiles::Entry> entries;
    for (const auto& entry : listed) entries.push_back({entry.name, entry.crc, entry.size});
    return kestrune::UnpackedFiles(destination.string(), entries);
}

struct Workers {
    unsigned count;
};

class Unzip : public testing::TestWithParam<Workers> {
protected:
    kestrune::UnzipOptions options() const { return {.workers = GetParam().count}; }

    // Writes the archive and unpacks it into <dir>/dest.
    kestrune::Status unpack(const std::string& zipBytes) {
        writeFile(dir / "archive.zip", zipBytes);
        return kestrune::unzipToFolder((dir / "archive.zip").string(), dest.string(), options());
    }

    TempDir dir;
    fs::path dest = dir / "dest";
    void SetUp() override { fs::create_directories(dest); }
};

}  // namespace

TEST(IsZipFile, LooksAtTheFirstTwoBytesOnly) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nothing: no such file
        bool expected;
    };
    const std::vector<Case> rows = {
        {"html error page", "<!DOCTYPE html><html>Not Found</html>", false},
        {"empty file", "", false},
        {"one byte", "P", false},
        {"PK alone", "PK", true},
        {"PK and anything", "PK\xFF\xFF garbage", true},
        {"a real archive", makeZip({{"a.txt", "a"}}), true},
        {"lower case", "pk\x03\x04", false},
        {"missing file", std::nullopt, false},
    };
    for (const auto& row : rows) {
        const fs::path path = dir / (std::string(row.name) + ".bin");
        if (row.content) writeFile(path, *row.content);
        EXPECT_EQ(kestrune::isZipFile(path.string()), row.expected) << "row: " << row.name;
    }
    EXPECT_FALSE(kestrune::isZipFile(dir.str())) << "a folder";
}

TEST(IsZipFile, AnArchiveThatIsNoRegularFileIsRefusedAtOnce) {
    // A FIFO in the archive's place held both the signature test and the extraction in
    // their open; a link to a device fed them without end.
    TempDir dir;
    const fs::path fifo = dir / "update.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", dir / "zeros.zip");
    for (const fs::path& path : {fifo, dir / "zeros.zip"}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(kestrune::isZipFile(path.string()));
        const kestrune::Status unpacked = kestrune::unzipToFolder(path.string(), (dir / "out").string());
        ASSERT_FALSE(unpacked.ok());
        EXPECT_EQ(unpacked.error().message(), "open " + path.string() + ": not a regular file");
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_P(Unzip, DropsTheCommonTopFolder) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::map<std::string, std::string> expected;
    };
    const std::vector<Case> rows = {
        {"every entry under Client",
         {{"Client/", ""}, {"Client/bin/", ""}, {"Client/bin/a.dll", "dll"}, {"Client/readme.txt", "hi", false}},
         {{"bin/", ""}, {"bin/a.dll", "dll"}, {"readme.txt", "hi"}}},
        {"no top folder", {{"a/x", "1"}, {"b/y", "2"}}, {{"a/", ""}, {"a/x", "1"}, {"b/", ""}, {"b/y", "2"}}},
        {"a single file is its own top folder but keeps its name", {{"readme.txt", "r"}}, {{"readme.txt", "r"}}},
        {"the scan stops at the first different element",
         {{"Client/a", "1"}, {"Other/b", "2"}, {"Client/c", "3"}},
         {{"Client/", ""}, {"Client/a", "1"}, {"Client/c", "3"}, {"Other/", ""}, {"Other/b", "2"}}},
        {"a name equal to the top folder without a slash is used whole",
         {{"Client/a", "1"}, {"Client", "file"}},
         {{"a", "1"}, {"Client", "file"}}},
        {"dot elements vanish",
         {{"C/./x/../y.txt", "y"}, {"C/z//w.txt", "w"}},
         {{"y.txt", "y"}, {"z/", ""}, {"z/w.txt", "w"}}},
        {"a folder marked by its attributes only",
         {{"C/data", "", true, 040755}, {"C/data/f.txt", "f"}},
         {{"data/", ""}, {"data/f.txt", "f"}}},
        {"empty files",
         {{"C/empty.bin", ""}, {"C/stored-empty.bin", "", false}},
         {{"empty.bin", ""}, {"stored-empty.bin", ""}}},
        // The entry's own name is relative; only the remainder after "C/" starts with "/".
        {"a doubled slash after the top folder", {{"C//x", "x"}, {"C/y", "y"}}, {{"x", "x"}, {"y", "y"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("row: ") + row.name);
        fs::remove_all(dest);
        fs::create_directories(dest);
        const kestrune::Status done = unpack(makeZip(row.entries));
        ASSERT_TRUE(done.ok()) << done.error().message();
        EXPECT_EQ(tree(dest), row.expected);
    }
}

TEST_P(Unzip, OverwritesFilesAndLeavesOthersAlone) {
    writeFile(dest / "bin/a.dll", "old dll, longer than the new one");
    writeFile(dest / "config.toml", "kept");
    const std::string big = randomBytes(3 << 20, 7);  // spans several copy buffers
    const kestrune::Status done =
        unpack(makeZip({{"Client/bin/a.dll", "new"}, {"Client/big.pak", big}, {"Client/big-stored.pak", big, false}}));
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(readFile(dest / "bin/a.dll"), "new");
    EXPECT_EQ(readFile(dest / "config.toml"), "kept");
    EXPECT_EQ(readFile(dest / "big.pak"), big);
    EXPECT_EQ(readFile(dest / "big-stored.pak"), big);
}

// A file that holds its entry's bytes already is not written again: it keeps its
// identity and times. Every other one ends as a full extraction leaves it, whether the
// extraction reads the files itself or is told what the last one left (read before, or
// not yet).
TEST_P(Unzip, FilesHoldingTheirBytesAreLeftAloneAndTheOthersRepaired) {
    const std::string blob = randomBytes(200'000, 5);
    const std::string zip = makeZip({
        {"C/same.txt", "unchanged"},
        {"C/bin/", ""},
        {"C/bin/blob.pak", blob},
        {"C/bin/damaged.pak", blob, false},
        {"C/data/truncated.dat", std::string(5000, 't')},
        {"C/data/longer.dat", "short"},
        {"C/data/missing.dat", "m"},
        {"C/data/folder.dat", "f"},
        {"C/data/link.dat", "l"},
        {"C/run.sh", "#!/bin/sh\n", true, 0100755},
        {"C/program", "#!/bin/sh\nexit 0\n", true, 0100755},
        {"C/empty", ""},
    });
    const fs::path fresh = dir / "fresh";
    writeFile(dir / "archive.zip", zip);
    ASSERT_TRUE(kestrune::unzipToFolder((dir / "archive.zip").string(), fresh.string(), options()).ok());

    enum class Told { nothing, checked, unchecked, checkedThenChanged };
    for (const Told told : {Told::nothing, Told::checked, Told::unchecked, Told::checkedThenChanged}) {
        SCOPED_TRACE("told " + std::to_string(static_cast<int>(told)));
        fs::remove_all(dest);
        fs::remove_all(dir / "outside.dat");
        ASSERT_TRUE(unpack(zip).ok());
        ageFiles(dest);
        // The damage the next extraction repairs.
        std::string damaged = blob;
        damaged[123'456] = static_cast<char>(damaged[123'456] ^ 1);
        writeFile(dest / "bin/damaged.pak", damaged);
        fs::resize_file(dest / "data/truncated.dat", 4000);
        writeFile(dest / "data/longer.dat", "short, and more");
        fs::remove(dest / "data/missing.dat");
        fs::remove(dest / "data/folder.dat");
        writeFile(dest / "data/folder.dat/inside.txt", "f");
        fs::remove(dest / "data/link.dat");
        writeFile(dir / "outside.dat", "l");
        fs::create_symlink(dir / "outside.dat", dest / "data/link.dat");
        fs::permissions(dest / "program", fs::perms(0644));
        const std::vector<std::string> untouched = {"same.txt", "bin/blob.pak", "run.sh", "empty", "program"};
        std::map<std::string, Stamp> before;
        for (const auto& name : untouched) before[name] = stampOf(dest / name);

        auto unpacked = unpackedFiles(dest, listEntries(zip));
        kestrune::UnzipOptions told_ = options();
        if (told != Told::nothing) told_.unpacked = &unpacked;
        if (told == Told::checked || told == Told::checkedThenChanged) unpacked.check();
        if (told == Told::checkedThenChanged) writeFile(dest / "bin/blob.pak", damaged);

        const kestrune::Status done = kestrune::unzipToFolder((dir / "archive.zip").string(), dest.string(), told_);

        ASSERT_TRUE(done.ok()) << done.error().message();
        EXPECT_EQ(tree(dest), tree(fresh));
        EXPECT_FALSE(fs::is_symlink(dest / "data/link.dat"));
        EXPECT_EQ(readFile(dir / "outside.dat"), "l");
        EXPECT_EQ(testing_support::fileMode(dest / "program"), testing_support::fileMode(fresh / "program"));
        for (const auto& name : untouched) {
            if (told == Told::checkedThenChanged && name == "bin/blob.pak") continue;
            const Stamp now = stampOf(dest / name);
            EXPECT_EQ(now.inode, before[name].inode) << name;
            EXPECT_EQ(now.modified, before[name].modified) << name;
            // Made runnable: only the program's mode (and so its change time) moves.
            if (name != "program") {
                EXPECT_EQ(now.changed, before[name].changed) << name;
            }
        }
    }
}

// What an earlier extraction left is known by where it landed: an archive that puts
// the same names elsewhere (another top folder rule) finds nothing of it.
TEST_P(Unzip, WhatAnEarlierExtractionLeftCountsWhereItLanded) {
    const std::string before = makeZip({{"C/a.txt", "a"}, {"C/b.txt", "b"}});
    const std::string after = makeZip({{"C/a.txt", "a"}, {"C/b.txt", "b"}, {"readme.txt", "r"}});
    ASSERT_TRUE(unpack(before).ok());
    auto unpacked = unpackedFiles(dest, listEntries(before));
    unpacked.check();
    kestrune::UnzipOptions told = options();
    told.unpacked = &unpacked;
    writeFile(dir / "archive.zip", after);
    const kestrune::Status done = kestrune::unzipToFolder((dir / "archive.zip").string(), dest.string(), told);
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(
        tree(dest),
        (std::map<std::string, std::string>{
            {"C/", ""}, {"C/a.txt", "a"}, {"C/b.txt", "b"}, {"a.txt", "a"}, {"b.txt", "b"}, {"readme.txt", "r"}}));
}

// Two names of one file (a hard link): the later entry is what both hold in the end, as
// one entry after the other leaves them, though its file looked equal before the earlier
// entry wrote through the other name.
TEST_P(Unzip, AFileWrittenUnderAnotherNameIsLookedAtAgain) {
    writeFile(dest / "b.txt", "second");
    fs::create_hard_link(dest / "b.txt", dest / "a.txt");
    ageFiles(dest);
    // A large entry first holds the turn while other workers take the next two ahead: the
    // later one's file is read before the earlier one is written.
    const kestrune::Status done = unpack(makeZip({{"C/first.bin", std::string(24 << 20, 'f'), false},
                                                  {"C/a.txt", randomBytes(1 << 20, 9), false},
                                                  {"C/b.txt", "second"}}));
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_TRUE(readFile(dest / "a.txt") == "second");
    EXPECT_TRUE(readFile(dest / "b.txt") == "second");
}

TEST_P(Unzip, ManyEntriesLandIntact) {
    std::vector<ZipEntry> entries{{"Game/", ""}};
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 300; ++i) {
        const std::string relative = "data/" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".txt";
        const std::string content =
            i % 10 == 0 ? randomBytes(70'000 + i, static_cast<unsigned>(i))
                        : std::string(static_cast<std::size_t>(i) * 13, static_cast<char>('a' + i % 26));
        entries.push_back({"Game/" + relative, content, i % 3 != 0});
        expected[relative] = content;
        expected["data/" + std::to_string(i % 7) + "/"] = "";
    }
    expected["data/"] = "";
    const kestrune::Status done = unpack(makeZip(entries));
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(tree(dest), expected);
}

TEST_P(Unzip, RepeatedNamesEndWithTheLastEntry) {
    // Whatever the file held before: the first entry, the last, or nothing.
    const std::string zip =
        makeZip({{"C/x.txt", "first"}, {"C/y.txt", "y"}, {"C/X.TXT", "other case"}, {"C/./x.txt", "second"}});
    for (const std::optional<std::string>& before :
         {std::optional<std::string>(), std::optional<std::string>("first"), std::optional<std::string>("second")}) {
        SCOPED_TRACE("before: " + before.value_or("nothing"));
        fs::remove_all(dest);
        if (before) writeFile(dest / "x.txt", *before);
        const kestrune::Status done = unpack(zip);
        ASSERT_TRUE(done.ok()) << done.error().message();
        EXPECT_EQ(readFile(dest / "x.txt"), "second");
    }
}

TEST_P(Unzip, SetsFolderAndFilePermissionsBeforeTheMask) {
    for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        ScopedUmask umask(mask);
        fs::remove_all(dest);
        fs::create_directories(dest);
        // Stored attributes are not applied, except that a program stays a program.
        const kestrune::Status done = unpack(makeZip({{"C/dir/", "", true, 040700},
                                                      {"C/dir/notes.txt", "x", true, 0100600},
                                                      {"C/dir/run.sh", "#!", true, 0100700},
                                                      {"C/plain.txt", "y", true}}));
        ASSERT_TRUE(done.ok()) << done.error().message();
        EXPECT_EQ(testing_support::fileMode(dest / "dir"), 0755u & ~mask);
        EXPECT_EQ(testing_support::fileMode(dest / "dir/notes.txt"), 0666u & ~mask);
        EXPECT_EQ(testing_support::fileMode(dest / "plain.txt"), 0666u & ~mask);
        EXPECT_EQ(testing_support::fileMode(dest / "dir/run.sh"), 0777u & ~mask);
    }
}

TEST_P(Unzip, AProgramReplacingAPlainFileBecomesRunnable) {
    writeFile(dest / "Kestrune.exe", "old, not runnable");
    fs::permissions(dest / "Kestrune.exe", fs::perms::owner_read | fs::perms::owner_write);
    const kestrune::Status done = unpack(makeZip({{"Kestrune/Kestrune.exe", "#!/bin/sh\n", true, 0100755}}));
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(testing_support::fileMode(dest / "Kestrune.exe"), 0700u);
}

TEST_P(Unzip, RefusesEntriesThatLeaveTheDestination) {
    struct Case {
        const char* name;
        std::string badEntry;
        std::string error;
        std::string landing;  // where the other entries land: the top folder is dropped or not
    };
    const std::vector<Case> rows = {
        {"climbing with ..", "C/../evil.txt", "entry \"C/../evil.txt\" would land outside the destination", ""},
        {"climbing inside the name", "C/sub/../../evil.txt",
         "entry \"C/sub/../../evil.txt\" would land outside the destination", ""},
        {"a sibling that shares the prefix", "C/../dest-evil/evil.txt",
         "entry \"C/../dest-evil/evil.txt\" would land outside the destination", ""},
        // Its empty first element ends the top-folder scan: the others keep "C/".
        {"an absolute name", "/evil.txt", "entry \"/evil.txt\" has an absolute path", "C/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("row: ") + row.name);
        fs::remove_all(dir.path());
        fs::create_directories(dest);
        const kestrune::Status done = unpack(
            makeZip({{"C/first.txt", "1"}, {"C/sub/second.txt", "2"}, {row.badEntry, "evil"}, {"C/after.txt", "3"}}));
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().message(), row.error);
        // Everything before the entry is written, nothing of it or after it.
        EXPECT_EQ(readFile(dest / (row.landing + "first.txt")), "1");
        EXPECT_EQ(readFile(dest / (row.landing + "sub/second.txt")), "2");
        EXPECT_FALSE(fs::exists(dest / (row.landing + "after.txt")));
        for (const auto& item : fs::recursive_directory_iterator(dir.path())) {
            EXPECT_NE(item.path().filename(), "evil.txt") << item.path();
            EXPECT_NE(item.path().filename(), "dest-evil") << item.path();
        }
    }
}

TEST_P(Unzip, ACheckBeforeWritingSeesEveryFileAndCanStopWithNothingWritten) {
    writeFile(dest / "bin/a.dll", "old dll");
    const std::string zip = makeZip({{"C/", ""}, {"C/bin/", ""}, {"C/bin/a.dll", "new dll"}, {"C/data/x.dat", "x"}});
    std::vector<std::string> seen;
    kestrune::UnzipOptions checked = options();
    checked.beforeWriting = [&seen](const std::vector<std::string>& files) -> kestrune::Status {
        seen = files;
        return kestrune::Error("the client is running");
    };
    writeFile(dir / "archive.zip", zip);

    const kestrune::Status done = kestrune::unzipToFolder((dir / "archive.zip").string(), dest.string(), checked);

    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), "the client is running");
    EXPECT_EQ(seen, (std::vector<std::string>{(dest / "bin/a.dll").string(), (dest / "data/x.dat").string()}));
    EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"bin/", ""}, {"bin/a.dll", "old dll"}}));

    checked.beforeWriting = [](const std::vector<std::string>&) { return kestrune::Status{}; };
    ASSERT_TRUE(kestrune::unzipToFolder((dir / "archive.zip").string(), dest.string(), checked).ok());
    EXPECT_EQ(readFile(dest / "bin/a.dll"), "new dll");
}

TEST_P(Unzip, StopsAtTheFirstBrokenEntryWithEarlierOnesWritten) {
    const std::string stored = "stored data whose CRC will not match any more";
    struct Case {
        const char* name;
        std::string zip;
        std::string error;
        std::size_t badFileSize;  // of the existing file in the broken entry's place, afterwards
    };
    const std::vector<ZipEntry> entries = {
        {"C/a.txt", "a"}, {"C/b.txt", "b", false}, {"C/bad.bin", stored, false}, {"C/z.txt", "z"}};
    const std::vector<Case> rows = {
        {"damaged data (CRC)", withDamagedData(makeZip(entries), stored), "read entry \"C/bad.bin\": CRC error",
         stored.size()},
        {"compression method other than stored and Deflate", withMethod(makeZip(entries), "C/bad.bin", 12),
         "open entry \"C/bad.bin\": unsupported compression method 12", 1000},
        {"LZMA", withMethod(makeZip(entries), "C/bad.bin", 14),
         "open entry \"C/bad.bin\": unsupported compression method 14", 1000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("row: ") + row.name);
        fs::remove_all(dest);
        writeFile(dest / "bad.bin", std::string(1000, 'o'));
        const kestrune::Status done = unpack(row.zip);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().message(), row.error);
        // A partly copied file holds what was copied, nothing of its old content after it.
        EXPECT_EQ(fs::file_size(dest / "bad.bin"), row.badFileSize);
        EXPECT_EQ(readFile(dest / "a.txt"), "a");
        EXPECT_EQ(readFile(dest / "b.txt"), "b");
        // Nothing after it, whatever the workers: they inflate ahead into memory only.
        EXPECT_FALSE(fs::exists(dest / "z.txt"));
    }
}

TEST_P(Unzip, EveryEntryBeforeADamagedOneIsWritten) {
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 200; ++i) {
        entries.push_back({"C/f" + std::to_string(i) + ".txt", std::string(static_cast<std::size_t>(i) * 97 + 1, 'x')});
    }
    const std::string stored = "stored data in the middle of the archive";
    entries.insert(entries.begin() + 120, ZipEntry{"C/bad.bin", stored, false});
    const kestrune::Status done = unpack(withDamagedData(makeZip(entries), stored));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), "read entry \"C/bad.bin\": CRC error");
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(readFile(dest / ("f" + std::to_string(i) + ".txt")).size(), static_cast<std::size_t>(i) * 97 + 1)
            << i;
    }
    for (int i = 120; i < 200; ++i) EXPECT_FALSE(fs::exists(dest / ("f" + std::to_string(i) + ".txt"))) << i;
}

TEST_P(Unzip, NothingAfterAFailingEntryIsTouched) {
    // Existing files after the damaged entry keep their bytes, a large entry (more than the
    // workers hold in memory ahead of their turn) is not begun, no folder is made.
    // A program after it that holds its bytes already is not made runnable either.
    const std::string stored = "stored data whose CRC will not match";
    writeFile(dest / "z.txt", "old z");
    writeFile(dest / "late/existing.bin", "old existing");
    writeFile(dest / "late/program", "#!/bin/sh\n");
    fs::permissions(dest / "late/program", fs::perms(0644));
    const std::vector<ZipEntry> entries = {
        {"C/a.txt", "a"},
        {"C/slow.bin", randomBytes(2 << 20, 3)},
        {"C/bad.bin", stored, false},
        {"C/z.txt", "new z"},
        {"C/late/existing.bin", "new existing"},
        {"C/late/program", "#!/bin/sh\n", true, 0100755},
        {"C/big.bin", std::string(20 << 20, 'b')},
        {"C/new-folder/", ""},
        {"C/new-folder/file.txt", "f"},
    };
    const std::string zip = withDamagedData(makeZip(entries), stored);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const kestrune::Status done = unpack(zip);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().message(), "read entry \"C/bad.bin\": CRC error");
        EXPECT_EQ(readFile(dest / "a.txt"), "a");
        EXPECT_EQ(fs::file_size(dest / "slow.bin"), 2u << 20);
        EXPECT_EQ(readFile(dest / "z.txt"), "old z");
        EXPECT_EQ(readFile(dest / "late/existing.bin"), "old existing");
        EXPECT_EQ(testing_support::fileMode(dest / "late/program"), 0644u);
        EXPECT_FALSE(fs::exists(dest / "big.bin"));
        EXPECT_FALSE(fs::exists(dest / "new-folder"));
    }
}

TEST_P(Unzip, RefusesRecordsSharedByEntriesWithNothingWritten) {
    using testing_support::RawZipEntry;
    struct Case {
        const char* name;
        std::vector<RawZipEntry> entries;
        std::string error;
    };
    std::vector<RawZipEntry> many = {{"C/first.txt", "1"}, {"C/data/0.bin", "", 1 << 20}};
    for (std::size_t i = 1; i < 63; ++i) many.push_back({"C/data/" + std::to_string(i) + ".bin", "", 0, {}, 1});
    const std::vector<Case> rows = {
        {"two names for one record",
         {{"C/first.txt", "1"}, {"C/a.bin", "aaaa"}, {"C/b.bin", "", 0, {}, 1}},
         "entries \"C/a.bin\" and \"C/b.bin\" share data in the archive"},
        // 63 megabytes from a few kilobytes, within what the space check lets through.
        {"63 names for one mebibyte of zeros", many,
         "entries \"C/data/0.bin\" and \"C/data/1.bin\" share data in the archive"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("row: ") + row.name);
        fs::remove_all(dest);
        fs::create_directories(dest);
        const std::string zip = testing_support::makeRawZip(row.entries);
        ASSERT_LT(zip.size(), 10'000u);
        const kestrune::Status done = unpack(zip);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().message(), row.error);
        EXPECT_TRUE(fs::is_empty(dest));
    }
}

TEST_P(Unzip, RefusesMoreEntriesThanAllowedBeforeReadingThem) {
    using testing_support::RawZipEntry;
    std::vector<RawZipEntry> entries;
    for (std::uint64_t i = 0; i <= kestrune::maxZipEntries; ++i) entries.push_back({"C/" + std::to_string(i), ""});
    const kestrune::Status done = unpack(testing_support::makeRawZip(entries));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), fmt::format("open {}: the archive has 65536 entries, more than the 65535 allowed",
                                                  (dir / "archive.zip").string()));
    EXPECT_TRUE(fs::is_empty(dest));
}

// Python's zipfile writes 65,535 entries with all ones in the end record's counts and no
// ZIP64 record (it adds one only past that count); unzip -t reads it, and so must we.
TEST(UnzipLimits, TheMostEntriesAClassicEndRecordHoldsAreRead) {
    TempDir dir;
    const fs::path archive = dir / "python.zip";
    const auto made = testing_support::runProcess(
        {"/usr/bin/python3", "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    for i in range(65535): z.writestr(f'C/{i // 256:03}/{i % 256:03}.txt', str(i))\n",
         archive.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string bytes = readFile(archive);
    ASSERT_EQ(bytes.substr(bytes.size() - 12, 2), "\xff\xff") << "counts saturated";
    ASSERT_EQ(bytes.find("PK\x06\x06"), std::string::npos) << "no ZIP64 record";

    const kestrune::Status done = kestrune::unzipToFolder(archive.string(), (dir / "dest").string());
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(readFile(dir / "dest/000/000.txt"), "0");
    EXPECT_EQ(readFile(dir / "dest/255/254.txt"), "65534");
}

TEST_P(Unzip, StopsWhenATargetCannotBeWritten) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::function<void()> arrange;
        std::string error;
        std::vector<std::string> reserved = {};
    };
    const std::vector<Case> rows = {
        {"a file where the archive has a folder",
         {{"C/first.txt", "1"}, {"C/bin/a.dll", "dll"}, {"C/last.txt", "z"}},
         [&] { writeFile(dest / "bin", "a file of the same name"); },
         "mkdir " + (dest / "bin").string() + ": not a directory"},
        // The archive itself made it a folder: one after the other would stop there too.
        {"a folder the archive made where it has a file",
         {{"C/first.txt", "1"}, {"C/bin/a.dll/x.txt", "x"}, {"C/bin/a.dll", "dll"}, {"C/last.txt", "z"}},
         [] {},
         "open " + (dest / "bin/a.dll").string() + ": is a directory"},
        {"a folder holding a reserved path",
         {{"C/first.txt", "1"}, {"C/bin", "dll"}, {"C/last.txt", "z"}},
         [&] { writeFile(dest / "bin/own.log", "the launcher's"); },
         "open " + (dest / "bin").string() + ": is a directory holding the launcher's own \"own.log\"",
         {(dest / "bin/own.log").string()}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("row: ") + row.name);
        fs::remove_all(dest);
        fs::create_directories(dest);
        row.arrange();
        writeFile(dir / "archive.zip", makeZip(row.entries));
        kestrune::UnzipOptions reserving = options();
        reserving.reserved = row.reserved;
        const kestrune::Status done = kestrune::unzipToFolder((dir / "archive.zip").string(), dest.string(), reserving);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().message(), row.error);
        EXPECT_EQ(readFile(dest / "first.txt"), "1");
        EXPECT_FALSE(fs::exists(dest / "last.txt"));
    }
    EXPECT_EQ(readFile(dest / "bin/own.log"), "the launcher's");
}

// What stands where the archive has a file and is no regular file goes, and the file is
// written in its place; a link is never written through.
TEST_P(Unzip, WhatStandsInAFilesPlaceIsReplacedByTheFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& place)> arrange;
    };
    const fs::path outside = dir / "outside";
    const std::vector<Case> rows = {
        {"a folder with files and folders in it",
         [](const fs::path& place) {
             writeFile(place / "old.txt", "old");
             writeFile(place / "deeper/older.txt", "older");
         }},
        {"an empty folder", [](const fs::path& place) { fs::create_directories(place); }},
        {"a link to a file outside", [&](const fs::path& place) { fs::create_symlink(outside / "file.txt", place); }},
        {"a link to a folder outside", [&](const fs::path& place) { fs::create_directory_symlink(outside, place); }},
        {"a folder holding a link to a folder outside",
         [&](const fs::path& place) {
             fs::create_directories(place);
             fs::create_directory_symlink(outside, place / "link");
         }},
        {"a dangling link", [&](const fs::path& place) { fs::create_symlink(dir / "nothing", place); }},
        {"a FIFO", [](const fs::path& place) { ASSERT_EQ(::mkfifo(place.c_str(), 0644), 0); }},
    };
    const std::string zip = makeZip({{"C/first.txt", "1"}, {"C/bin/a.dll", "new dll"}, {"C/last.txt", "z"}});
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("row: ") + row.name);
        fs::remove_all(dest);
        fs::remove_all(outside);
        fs::create_directories(dest / "bin");
        writeFile(outside / "file.txt", "outside");
        row.arrange(dest / "bin/a.dll");

        const kestrune::Status done = unpack(zip);

        ASSERT_TRUE(done.ok()) << done.error().message();
        EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{
                                  {"bin/", ""}, {"bin/a.dll", "new dll"}, {"first.txt", "1"}, {"last.txt", "z"}}));
        EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"file.txt", "outside"}}));
    }
}

TEST_P(Unzip, ALinkStoredInTheArchiveBecomesAPlainFile) {
    writeFile(dir / "outside.txt", "untouched");
    const kestrune::Status done = unpack(makeZip({{"C/link", (dir / "outside.txt").string(), true, 0120777},
                                                  {"C/up", "..", true, 0120777},
                                                  {"C/up/escaped.txt", "x"}}));
    // "up" is a plain file holding "..": the entry meant to climb through it finds no
    // folder there and stops the extraction.
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), "mkdir " + (dest / "up").string() + ": not a directory");
    EXPECT_FALSE(fs::is_symlink(dest / "link"));
    EXPECT_EQ(readFile(dest / "link"), (dir / "outside.txt").string());
    EXPECT_FALSE(fs::is_symlink(dest / "up"));
    EXPECT_EQ(readFile(dest / "up"), "..");
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
    EXPECT_EQ(readFile(dir / "outside.txt"), "untouched");
}

// ZIP bombs: an archive may not unpack to more than it claims, nor claim more than the
// disk can take.
TEST_P(Unzip, AnEntryInflatingPastItsClaimIsCutThere) {
    const std::string bomb =
        makeRawZip({{"C/first.txt", "1"}, {"C/bomb.bin", "", 64 << 20, 1000}, {"C/after.txt", "z"}});
    ASSERT_LT(bomb.size(), 100'000u) << "64 MiB in a small archive";
    const kestrune::Status done = unpack(bomb);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), "read entry \"C/bomb.bin\": more data than the 1000 bytes it declares");
    EXPECT_EQ(readFile(dest / "first.txt"), "1");
    EXPECT_LE(fs::file_size(dest / "bomb.bin"), 1000u);
    EXPECT_FALSE(fs::exists(dest / "after.txt"));
}

TEST_P(Unzip, AnArchiveClaimingMoreThanTheDiskHoldsWritesNothing) {
    constexpr std::uint64_t pebibyte = std::uint64_t{1} << 50;
    const std::string bomb =
        makeRawZip({{"C/first.txt", "1"}, {"C/huge.bin", "tiny", 0, pebibyte}, {"C/last.txt", "z"}});
    ASSERT_LT(bomb.size(), 1000u);
    const kestrune::Status done = unpack(bomb);
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(done.error().message().starts_with(
        fmt::format("not enough disk space to unpack: {} bytes needed, ", pebibyte + 2)))
        << done.error().message();
    EXPECT_TRUE(fs::is_empty(dest)) << "refused before anything is written";
}

TEST_P(Unzip, AnHonestArchiveOfZerosUnpacksWhole) {
    // Highly compressible content is no bomb by itself: only claims decide.
    const kestrune::Status done = unpack(makeRawZip({{"C/zeros.bin", "head", 32 << 20}, {"C/b.txt", "b"}}));
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(fs::file_size(dest / "zeros.bin"), (32u << 20) + 4);
    EXPECT_EQ(readFile(dest / "b.txt"), "b");
}

TEST_P(Unzip, FailsOnFilesThatAreNotArchives) {
    struct Case {
        const char* name;
        std::string content;
    };
    for (const auto& row :
         std::vector<Case>{{"empty file", ""},
                           {"html page", "<html><body>Bad Gateway</body></html>"},
                           {"cut-off archive", makeZip({{"C/a.txt", std::string(5000, 'a')}}).substr(0, 60)}}) {
        SCOPED_TRACE(std::string("row: ") + row.name);
        const kestrune::Status done = unpack(row.content);
        ASSERT_FALSE(done.ok());
        EXPECT_TRUE(done.error().message().starts_with("open " + (dir / "archive.zip").string() + ": "))
            << done.error().message();
        EXPECT_TRUE(fs::is_empty(dest));
    }
    const kestrune::Status missing = kestrune::unzipToFolder((dir / "none.zip").string(), dest.string(), options());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "open " + (dir / "none.zip").string() + ": no such file or directory");
}

INSTANTIATE_TEST_SUITE_P(Workers, Unzip, testing::Values(Workers{1}, Workers{2}, Workers{4}),
                         [](const testing::TestParamInfo<Workers>& param) {
                             return std::to_string(param.param.count) + "_workers";
                         });
