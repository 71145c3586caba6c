// The archive writer: what real tools make of its archives, headers equal to their records,
// the same bytes for the same inputs.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "core/zip.hpp"
#include "core/zip_layout.hpp"
#include "core/zip_writer.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::runProcess;
using testing_support::TempDir;
using testing_support::writeFile;

namespace kestrune {
namespace {

using zipwriter::Input;

// A small client: folders, text that deflates, noise, an image kept as it is, an empty
// file, an executable, a name beyond ASCII and a file of several blocks.
struct Client {
    TempDir dir;
    // Tests pick entries by position: index 3 is data/big.bin and index 4 is data/empty.txt, so an
    // entry added before those shifts them and the tests that change them must follow. The archive
    // is also expected to list its entries in this order.
    std::vector<Input> inputs;

    Client() {
        // Writes the content to disk and adds the matching entry. The source file is named after
        // the count of inputs so far (the executable becomes src-1, big.bin src-3), which stays
        // unique because the folders take a number too. The odd modification second makes the
        // writer round, as zip times count in steps of two seconds.
        const auto file = [&](const std::string& name, const std::string& content, bool executable = false) {
            const fs::path path = dir / ("src-" + std::to_string(inputs.size()));
            writeFile(path, content);
            inputs.push_back({"Kestrune/" + name, path.string(), content.size(), 1767225601, executable,
                              zipwriter::isCompressedFormat(name)});
        };
        inputs.push_back({"Kestrune/", "", 0, 1767225600});
        file("Kestrune.exe", "MZ" + randomBytes(5000, 1), true);
        inputs.push_back({"Kestrune/data/", "", 0, 1767225600});
        // 3,597,152 bytes in all: a run that deflates to almost nothing, a stretch of noise that
        // hardly shrinks, then another run.
        file("data/big.bin", std::string(1 << 20, 'a') + randomBytes(1 << 20, 2) + std::string(1'500'000, 'b'));
        file("data/empty.txt", "");
        file("data/logo.png", "\x89PNG" + randomBytes(3000, 3));
        file("data/notes.txt", std::string(10'000, 'n'));
        file("data/\xC3\xA9t\xC3\xA9.txt", "summer");
    }

    // Reads the inputs afresh on each call, so a test can change one between two writes and
    // compare the results. The checks are EXPECT because gtest's ASSERT macros can't be used in a
    // function that returns a value.
    std::string write(const fs::path& out, unsigned workers) const {
        auto file = platform::File::open(out.string(), platform::File::Mode::truncate);
        EXPECT_TRUE(file.ok());
        zipwriter::Options options;
        options.workers = workers;
        auto written = zipwriter::writeArchive(inputs, *file, options);
        EXPECT_TRUE(written.ok()) << (written ? "" : written.error().message());
        // Closed before the file is read back, so the returned bytes are those of the finished
        // archive.
        EXPECT_TRUE(file->close().ok());
        return readFile(out);
    }
};

TEST(ZipWriter, RealToolsReadWhatItWrites) {
    Client client;
    const fs::path archive = client.dir / "client.zip";
    client.write(archive, 4);
    const std::string a = archive.string();
    const std::string out = (client.dir / "out").string();
    const std::vector<std::vector<std::string>> tools = {
        {"/usr/bin/unzip", "-tq", a},
        {"/usr/bin/bsdtar", "-xf", a, "-C", out + "-bsdtar"},
        {"/usr/bin/python3", "-c",
         "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\nz.extractall(sys.argv[2])",
         a, out + "-python"},
        {"/usr/bin/unzip", "-q", a, "-d", out + "-unzip"},
    };
    // bsdtar's -C needs a folder that exists; unzip and Python's extractall create their own.
    fs::create_directories(out + "-bsdtar");
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.front());
        const auto ran = runProcess(tool);
        EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
    }
    // The launcher's own unpacker drops the top folder, so its tree is compared from the output
    // folder itself, while the other three are compared from Kestrune/ inside theirs.
    ASSERT_TRUE(unzipToFolder(a, out + "-launcher").ok());
    for (const std::string& tree :
         {out + "-bsdtar/Kestrune", out + "-python/Kestrune", out + "-unzip/Kestrune", out + "-launcher"}) {
        SCOPED_TRACE(tree);
        for (const auto& input : client.inputs) {
            // Folder entries have no source file to compare with.
            if (input.name.ends_with('/')) continue;
            const fs::path unpacked = fs::path(tree) / input.name.substr(std::string("Kestrune/").size());
            EXPECT_EQ(readFile(unpacked), readFile(input.path)) << input.name;
        }
    }
    struct stat info {};
    ASSERT_EQ(::stat((out + "-launcher/Kestrune.exe").c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXUSR, 0u) << "the executable keeps its bit";
}

// The span only views the text, so the string must outlive it; a temporary would leave it
// dangling.
std::span<const std::byte> bytesOf(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(ZipWriter, LocalHeadersEqualTheirCentralRecords) {
    Client client;
    const std::string bytes = client.write(client.dir / "client.zip", 3);
    ziplayout::MemorySource source(bytesOf(bytes));
    const auto location = ziplayout::findDirectory(source, bytes.size());
    ASSERT_TRUE(location.ok());
    const auto directory =
        ziplayout::Directory::read(bytesOf(bytes).subspan(location->offset, location->size), *location);
    ASSERT_TRUE(directory.ok());
    // Fatal, because the loop uses the same index for the directory and the inputs.
    ASSERT_EQ(directory->size(), client.inputs.size());
    // Position of the current central record in the archive, kept by hand so that raw bytes can be
    // compared. The version needed sits at 6 there but at 4 in a local header, since a central
    // record first holds two bytes for the version that made it.
    std::uint64_t record = location->offset;
    for (std::size_t i = 0; i < directory->size(); ++i) {
        const ziplayout::Record entry = directory->record(i);
        SCOPED_TRACE(std::string(entry.name));
        EXPECT_EQ(entry.name, client.inputs[i].name) << "in the order given";
        // The local header's fields from the version needed to the extra's length are the
        // central record's, byte for byte; then the same name and no extra field at all.
        EXPECT_EQ(bytes.substr(entry.localHeaderOffset + 4, 26), bytes.substr(record + 6, 26));
        EXPECT_EQ(bytes.substr(entry.localHeaderOffset + 30, entry.name.size()), entry.name);
        EXPECT_EQ(entry.bytes.size(), 46 + entry.name.size()) << "no extra field, no comment";
        EXPECT_EQ(entry.flags & 0x08, 0) << "no data descriptor";
        // Method 0 is stored and 8 is deflated. Folders and empty.txt have size 0 and logo.png is
        // marked to be stored, so those give 0; the executable gives 8 although its content is
        // nearly all noise.
        EXPECT_EQ(entry.method, client.inputs[i].store || client.inputs[i].size == 0 ? 0 : 8);
        EXPECT_EQ((entry.flags & 0x0800) != 0, entry.name.find('\xC3') != std::string::npos) << "UTF-8 flag";
        // What an update checks of it: its local header says what its central record says.
        ziplayout::MemorySource local(bytesOf(bytes));
        const auto header = ziplayout::readLocalHeader(local, entry.localHeaderOffset, location->offset);
        ASSERT_TRUE(header.ok());
        EXPECT_TRUE(ziplayout::headerAgrees(*header, entry));
        // Holds only while records carry no extra field or comment: "Kestrune/" has 9 characters,
        // so the second record starts 55 bytes after the first.
        record += 46 + entry.name.size();
    }
}

TEST(ZipWriter, TheSameInputsGiveTheSameBytesWhateverTheWorkers) {
    Client client;
    const std::string one = client.write(client.dir / "one.zip", 1);
    const std::string many = client.write(client.dir / "many.zip", 8);
    EXPECT_EQ(one, many);
    // Two seconds are a whole step of the zip time, so the stored field is certain to change: from
    // 0 to 1 here.
    client.inputs[3].modified += 2;  // data/big.bin two seconds later
    EXPECT_NE(client.write(client.dir / "later.zip", 8), one);
}

TEST(ZipWriter, AFileThatShrankFailsTheArchive) {
    Client client;
    client.inputs[4].size += 10;  // data/empty.txt was said to hold ten bytes
    auto file = platform::File::open((client.dir / "client.zip").string(), platform::File::Mode::truncate);
    ASSERT_TRUE(file.ok());
    const auto written = zipwriter::writeArchive(client.inputs, *file);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), "entry \"Kestrune/data/empty.txt\": " + client.inputs[4].path +
                                             " changed while it was read: it holds fewer than the 10 bytes it had");
}

// A date packs years since 1980, month and day; a time packs hours, minutes and half seconds, so
// 56 seconds become 28. Times outside 1980 to 2107 are held at the nearest end.
TEST(ZipWriter, TimesAndFormats) {
    struct Case {
        std::int64_t seconds;
        std::uint16_t time;
        std::uint16_t date;
    };
    const Case cases[] = {
        {1767225600, 0, (46 << 9) | (1 << 5) | 1},                                  // 2026-01-01 00:00:00
        {1767225601, 0, (46 << 9) | (1 << 5) | 1},                                  // odd seconds round down
        {1709210096, (12 << 11) | (34 << 5) | 28, (44 << 9) | (2 << 5) | 29},       // 2024-02-29 12:34:56
        {0, 0, (0 << 9) | (1 << 5) | 1},                                            // before 1980: 1980-01-01
        {9'000'000'000, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},  // past 2107
    };
    for (const auto& [seconds, time, date] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(zipwriter::dosTimeDate(seconds), std::make_pair(time, date));
    }
    for (const char* name : {"a/b.png", "x.OGG", "music.mp3", "old.zip", "font.woff2"})
        EXPECT_TRUE(zipwriter::isCompressedFormat(name)) << name;
    // Only an extension at the very end of the last path part counts: a bare "png", a folder
    // called a.png and a .zip followed by .part don't.
    for (const char* name : {"a.txt", "data.dat", "Kestrune.exe", "png", "a.png/b", "archive.zip.part"})
        EXPECT_FALSE(zipwriter::isCompressedFormat(name)) << name;
}

}  // namespace
}  // namespace kestrune
