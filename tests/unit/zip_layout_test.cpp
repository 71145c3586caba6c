// The pure parts of updates assembled from the kept archive: byte ranges, multipart
// bodies, the ZIP end records and central directory, and the plan of what is copied.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/byte_ranges.hpp"
#include "core/zip_layout.hpp"
#include "support/support.hpp"
#include "zip_builder.hpp"

using testing_support::randomBytes;

namespace {

using namespace kestrune;
using ranges::ContentRange;
using ziplayout::Piece;

std::span<const std::byte> bytesOf(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(ByteRanges, ContentRangeIsReadStrictly) {
    struct Row {
        std::string value;
        std::optional<ContentRange> expected;
    };
    const std::vector<Row> rows = {
        {"bytes 0-99/1000", ContentRange{0, 99, 1000}},
        {"bytes 999-999/1000", ContentRange{999, 999, 1000}},
        {"bytes 0-99/*", ContentRange{0, 99, std::nullopt}},
        {"  BYTES 5-9/10\r\n", ContentRange{5, 9, 10}},
        {"bytes 0-1000/1000", std::nullopt},  // past the end
        {"bytes 99-0/1000", std::nullopt},
        {"bytes 0-99", std::nullopt},
        {"bytes -5-9/10", std::nullopt},
        {"bytes */1000", std::nullopt},  // the form of a 416
        {"items 0-9/10", std::nullopt},
        {"bytes 0-99999999999999999999/100000000000000000000", std::nullopt},
        {"bytes 0x1-2/3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ranges::parseContentRange(row.value), row.expected) << "\"" << row.value << "\"";
    }
    EXPECT_TRUE(ranges::covers({10, 19, 100}, {10, 10}, 100));
    EXPECT_FALSE(ranges::covers({10, 19, 100}, {10, 10}, 101)) << "another total: another file";
    EXPECT_FALSE(ranges::covers({10, 19, std::nullopt}, {10, 10}, 100));
    EXPECT_FALSE(ranges::covers({11, 20, 100}, {10, 10}, 100));
}

TEST(ByteRanges, RangeHeaders) {
    const std::vector<ranges::Span> spans = {{0, 100}, {200, 1}, {1000, 24}};
    EXPECT_EQ(ranges::rangeHeader(spans), "bytes=0-99,200-200,1000-1023");
}

// A Last-Modified is taken for If-Range only when it is a second or more before the
// answer's Date: both are read in their preferred form and no other.
TEST(ByteRanges, HttpDatesInTheirPreferredFormOnly) {
    struct Row {
        std::string text;
        std::optional<std::int64_t> seconds;
    };
    const std::vector<Row> rows = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Mon, 04 Jan 2027 16:31:47 GMT", 1799080307},
        {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
        {" Sun, 06 Nov 1994 08:49:37 GMT\r\n", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // the two obsolete forms
        {"Sun Nov  6 08:49:37 1994", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(ranges::parseHttpDate(row.text), row.seconds) << row.text;
}

TEST(ByteRanges, MultipartBoundaryOnlyOfByteranges) {
    struct Row {
        std::string type;
        std::optional<std::string> boundary;
    };
    const std::vector<Row> rows = {
        {"multipart/byteranges; boundary=3d6b6a416f9b5", "3d6b6a416f9b5"},
        {"Multipart/ByteRanges;charset=x; Boundary=\"a b\"", "a b"},
        {"multipart/byteranges; boundary=--cpp-httplib-multipart-data-X", "--cpp-httplib-multipart-data-X"},
        {"multipart/byteranges", std::nullopt},
        {"multipart/mixed; boundary=x", std::nullopt},
        {"application/zip", std::nullopt},
        {"multipart/byteranges; boundary=" + std::string(71, 'b'), std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(ranges::multipartBoundary(row.type), row.boundary) << row.type;
}

TEST(ByteRanges, MultipartBodiesFedInAnyPieces) {
    // As nginx writes them (a line end before each delimiter) and as cpp-httplib does (none
    // before the first).
    const std::string nginx =
        "\r\n--B\r\nContent-Type: application/zip\r\nContent-Range: bytes 0-4/50\r\n\r\nhello"
        "\r\n--B\r\nContent-Type: application/zip\r\nContent-Range: bytes 40-49/50\r\n\r\n--B--\r\n--B"
        "\r\n--B--\r\n";
    const std::string httplib =
        "--B\r\nContent-Range: bytes 0-4/50\r\n\r\nhello\r\n--B\r\ncontent-range: bytes "
        "40-49/50\r\n\r\n--B--\r\n--B\r\n"
        "--B--\r\n";
    for (const std::string& body : {nginx, httplib}) {
        for (const std::size_t piece : {body.size(), std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(piece);
            std::vector<ContentRange> parts;
            std::string data;
            ranges::MultipartReader reader(
                "B",
                [&](const ContentRange& range) {
                    parts.push_back(range);
                    return Status{};
                },
                [&](std::span<const std::byte> bytes) {
                    data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                    return Status{};
                });
            for (std::size_t at = 0; at < body.size(); at += piece) {
                ASSERT_TRUE(reader.feed(bytesOf(body.substr(at, piece))).ok());
            }
            EXPECT_TRUE(reader.finish().ok());
            EXPECT_EQ(parts, (std::vector<ContentRange>{{0, 4, 50}, {40, 49, 50}}));
            EXPECT_EQ(data, "hello--B--\r\n--B") << "a part's bytes are its declared length, whatever they hold";
        }
    }

    struct Bad {
        std::string body;
        std::string error;  // of feed, or of finish when feed passes
    };
    const std::vector<Bad> bad = {
        {"--B\r\nContent-Type: x\r\n\r\nhello\r\n--B--\r\n", "a part of the multipart body has no Content-Range"},
        {"--B\r\nContent-Range: bytes 4-0/9\r\n\r\n", "a part has a malformed Content-Range \"bytes 4-0/9\""},
        {"--B\r\nContent-Range: bytes 0-4/50\r\n\r\nhel", "the multipart body ended before its closing delimiter"},
        {"--Bxx", "the multipart body has a malformed delimiter"},
        {std::string(2000, 'j') + "--B\r\n", "the multipart body has no delimiter where one belongs"},
        {"--B\r\n" + std::string(9000, 'h'), "a part of the multipart body has endless headers"},
    };
    for (const auto& row : bad) {
        ranges::MultipartReader reader(
            "B", [](const ContentRange&) { return Status{}; }, [](std::span<const std::byte>) { return Status{}; });
        Status fed = reader.feed(bytesOf(row.body));
        if (fed) fed = reader.finish();
        ASSERT_FALSE(fed.ok()) << row.body.substr(0, 40);
        EXPECT_EQ(fed.error().message(), row.error);
    }
}

// The plan applied to the two archives' bytes: copies come from the kept one, the rest
// from the new one. The result must be the new archive, byte for byte, and every fetched
// header the plan checks must be one of the length it says.
std::string assemble(const ziplayout::Plan& plan, const std::string& kept, const std::string& fresh) {
    std::string out;
    for (const auto& piece : plan.pieces) {
        EXPECT_EQ(piece.offset, out.size()) << "pieces in order, without gaps";
        out += piece.source == Piece::Source::copy ? kept.substr(piece.from, piece.length)
                                                   : fresh.substr(piece.offset, piece.length);
    }
    for (const auto& check : plan.headerChecks) {
        ziplayout::MemorySource source(bytesOf(fresh));
        auto header = ziplayout::readLocalHeader(source, check.offset, fresh.size());
        EXPECT_TRUE(header.ok() && header->length == check.length && header->name.size() == check.nameLength)
            << "the header at " << check.offset;
    }
    return out;
}

// The directory of an archive held in memory; the archive's bytes must outlive it.
ziplayout::Directory directoryOf(const std::string& archive, std::uint64_t firstRead = 8192) {
    ziplayout::MemorySource source(bytesOf(archive));
    auto location = ziplayout::findDirectory(source, archive.size(), firstRead);
    EXPECT_TRUE(location.ok()) << (location ? "" : location.error().message());
    if (!location) return *ziplayout::Directory::read({}, {});
    auto directory = ziplayout::Directory::read(bytesOf(archive).subspan(location->offset, location->size), *location);
    EXPECT_TRUE(directory.ok()) << (directory ? "" : directory.error().message());
    if (!directory) return *ziplayout::Directory::read({}, {});
    return std::move(*directory);
}

std::vector<ziplayout::KeptEntry> keptOf(const std::string& kept, const ziplayout::Directory& fresh) {
    ziplayout::MemorySource source(bytesOf(kept));
    auto found = ziplayout::readKept(source, kept.size(), fresh);
    EXPECT_TRUE(found.ok()) << (found ? "" : found.error().message());
    return found ? *found : std::vector<ziplayout::KeptEntry>{};
}

TEST(ZipLayout, EndRecordsAndDirectoryOfEveryForm) {
    const std::vector<zip_builder::Entry> entries = {{"Client/a.bin", randomBytes(5000, 1)}, {"Client/b.txt", "bee"}};
    struct Row {
        const char* name;
        zip_builder::Options options;
        std::uint64_t firstRead;
    };
    const std::vector<Row> rows = {
        {"plain, the tail holds everything", {}, 8192},
        {"plain, a tail of the end record alone", {}, 22},
        {"a long comment: the first tail misses the record", {false, std::string(9000, 'c')}, 100},
        {"ZIP64", {true, ""}, 8192},
        {"ZIP64, a tail without the ZIP64 record", {true, ""}, 30},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string archive = zip_builder::build(entries, row.options);
        const ziplayout::Directory directory = directoryOf(archive, row.firstRead);
        ASSERT_EQ(directory.size(), 2u);
        EXPECT_EQ(directory.record(0).name, "Client/a.bin");
        EXPECT_EQ(directory.record(0).compressedSize, 5000u);
        EXPECT_EQ(directory.record(0).uncompressedSize, 5000u);
        EXPECT_EQ(directory.record(0).localHeaderOffset, 0u);
        EXPECT_EQ(directory.record(1).uncompressedSize, 3u);
        EXPECT_GT(directory.record(1).localHeaderOffset, 5000u);
        EXPECT_EQ(directory.named("Client/b.txt"), std::vector<std::size_t>{1});
        EXPECT_TRUE(directory.named("Client/c.txt").empty());
    }

    // Damage that must be refused, not read past.
    const std::string good = zip_builder::build(entries);
    const std::uint64_t directoryAt = directoryOf(good).location().offset;
    struct Bad {
        const char* name;
        std::string archive;
        std::string error;
    };
    std::string shortDirectory = good;
    shortDirectory[directoryAt] = 'X';
    std::string bigDirectory = good;
    bigDirectory[good.size() - 22 + 12] = '\x7f';  // the directory's size: past the archive
    // The ZIP64 record "at 0" of an archive larger than the end records can be.
    std::string farLocator = zip_builder::build({{"Client/big.bin", randomBytes(70000, 2)}}, {true, ""});
    farLocator.replace(farLocator.size() - 22 - 20 + 8, 8, std::string(8, '\0'));
    const std::vector<Bad> bad = {
        {"no end record", good.substr(0, good.size() - 22), "no end of central directory record"},
        {"a damaged directory entry", shortDirectory, "central directory entry 0 is damaged"},
        {"a directory larger than the archive", bigDirectory, "the central directory lies outside the archive"},
        {"a ZIP64 locator pointing far back", farLocator, "the ZIP64 end record lies far before its locator"},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.name);
        ziplayout::MemorySource source(bytesOf(row.archive));
        auto location = ziplayout::findDirectory(source, row.archive.size());
        Status failed = location ? Status{} : Status(location.error());
        if (location) {
            auto read =
                ziplayout::Directory::read(bytesOf(row.archive).subspan(location->offset, location->size), *location);
            if (!read) failed = read.error();
        }
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message(), row.error);
    }
}

// 65,535 entries fit a classic end record, whose count then holds all ones without any
// ZIP64 record (Python's zipfile writes them so); one more is past the limit.
TEST(ZipLayout, TheEntryLimitIsOneForEveryReader) {
    std::vector<zip_builder::Entry> entries;
    for (std::size_t i = 0; i < 65535; ++i) entries.push_back({fmt::format("C/{:05}", i), ""});
    const std::string archive = zip_builder::build(entries);
    ASSERT_EQ(archive.substr(archive.size() - 12, 2), "\xff\xff") << "a saturated count";
    const ziplayout::Directory directory = directoryOf(archive);
    EXPECT_EQ(directory.size(), 65535u);
    EXPECT_EQ(directory.record(65534).name, "C/65534");

    struct Row {
        ziplayout::DirectoryLocation location;
        std::string error;
    };
    const std::vector<Row> rows = {
        {{0, 16u << 20, 65535}, ""},
        {{0, 100, 65536}, "the archive has 65536 entries, more than the 65535 allowed"},
        {{0, (16u << 20) + 1, 1}, "the archive's directory takes 16777217 bytes, more than the 16777216 allowed"},
    };
    for (const auto& row : rows) {
        const Status checked = ziplayout::checkLimits(row.location, "the archive");
        EXPECT_EQ(checked ? std::string() : checked.error().message(), row.error);
    }
}

TEST(ZipLayout, PlansCopyWhatTheRecordsVouchForAndFetchTheRest) {
    using Entries = std::vector<zip_builder::Entry>;
    const Entries base = {{"Client/game.exe", randomBytes(20000, 1)},
                          {"Client/lib/a.dll", randomBytes(9000, 2)},
                          {"Client/data/one.dat", randomBytes(30000, 3)},
                          {"Client/data/two.dat", randomBytes(12000, 4)},
                          {"Client/readme.txt", "read me"}};
    const auto with = [](const std::function<void(Entries&)>& change, Entries entries) {
        change(entries);
        return entries;
    };
    const auto descriptors = [](Entries entries, bool signature = true) {
        for (auto& entry : entries) {
            entry.descriptor = true;
            entry.descriptorSignature = signature;
        }
        return entries;
    };
    const auto retimed = [](Entries entries) {
        for (auto& entry : entries) entry.time = 0x7000;
        return entries;
    };
    // As Info-ZIP writes them: the access time in the local header, not in the directory.
    const auto infoZip = [](Entries entries, std::uint32_t accessed) {
        for (auto& entry : entries) {
            entry.localExtra = zip_builder::timestampField(1700000000, accessed);
            entry.centralExtra = zip_builder::timestampField(1700000000);
        }
        return entries;
    };
    struct Row {
        const char* name;
        Entries kept;
        Entries fresh;
        zip_builder::Options options;
        std::size_t reused;
        std::size_t headersFetched;
    };
    const std::vector<Row> rows = {
        {"the same archive", base, base, {}, 5, 0},
        {"an entry changed", base, with([](Entries& e) { e[3].data = randomBytes(12000, 44); }, base), {}, 4, 0},
        {"an entry added",
         base,
         with(
             [](Entries& e) {
                 e.insert(e.begin() + 2, {"Client/new.dat", randomBytes(7000, 5)});
             },
             base),
         {},
         5,
         0},
        {"an entry removed", base, with([](Entries& e) { e.erase(e.begin() + 1); }, base), {}, 4, 0},
        {"an entry renamed", base, with([](Entries& e) { e[2].name = "Client/data/1.dat"; }, base), {}, 4, 0},
        {"entries reordered", base, with([](Entries& e) { std::ranges::reverse(e); }, base), {}, 5, 0},
        {"zipped again at another time: the records differ", base, retimed(base), {}, 5, 5},
        {"ZIP64", base, with([](Entries& e) { e[3].data = randomBytes(12000, 44); }, base), {true, ""}, 4, 0},
        {"data descriptors",
         descriptors(base),
         descriptors(with([](Entries& e) { e[0].data = randomBytes(20000, 11); }, base)),
         {},
         4,
         0},
        {"data descriptors, ZIP64, at another time", descriptors(base), descriptors(retimed(base)), {true, ""}, 5, 5},
        {"data descriptors without their signature, at another time",
         descriptors(base, false),
         descriptors(retimed(base), false),
         {},
         5,
         5},
        {"local headers that differ from their records, zipped again unchanged",
         infoZip(base, 1700000100),
         infoZip(base, 1700000200),
         {},
         5,
         5},
        {"one local header that differs: the producer's headers are not taken on trust",
         with([](Entries& e) { e[1].localExtra = zip_builder::timestampField(1, 2); }, base),
         base,
         {},
         5,
         5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string kept = zip_builder::build(row.kept, row.options);
        const std::string fresh = zip_builder::build(row.fresh, row.options);
        const ziplayout::Directory directory = directoryOf(fresh);
        ziplayout::PlanOptions options;
        options.memoryFrom = directory.location().offset;
        auto plan = ziplayout::planAssembly(directory, fresh.size(), keptOf(kept, directory), options);
        ASSERT_TRUE(plan.ok()) << plan.error().message();
        EXPECT_EQ(assemble(*plan, kept, fresh), fresh);
        EXPECT_EQ(plan->entries, row.fresh.size());
        EXPECT_EQ(plan->reused.size(), row.reused);
        EXPECT_EQ(plan->headersFetched, row.headersFetched);
        EXPECT_EQ(plan->headerChecks.size(), row.headersFetched);
        EXPECT_EQ(plan->copiedBytes + plan->fetchedBytes, fresh.size());
        // Fetched headers: of the entries' data nothing but their headers (and descriptors).
        std::uint64_t copiedData = 0;
        for (const auto& reuse : plan->reused) copiedData += reuse.length;
        if (row.headersFetched == row.reused) {
            EXPECT_EQ(plan->copiedBytes, copiedData);
        }
    }
}

// The kept archive is read as the archive it claims to be: damage anywhere the plan would
// draw on refuses it.
TEST(ZipLayout, AKeptArchiveThatIsNotWhatItClaimsIsRefused) {
    const std::vector<zip_builder::Entry> entries = {{"C/a.bin", randomBytes(5000, 1)},
                                                     {"C/b.bin", randomBytes(5000, 2)}};
    const std::string fresh = zip_builder::build(entries);
    const ziplayout::Directory directory = directoryOf(fresh);
    const std::uint64_t second = directory.localHeaderOffset(1);
    struct Row {
        const char* name;
        std::function<void(std::string&)> damage;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"a local header's signature", [&](std::string& a) { a[second] = 'X'; },
         fmt::format("entry \"C/b.bin\": no local header at byte {}", second)},
        {"a local header naming another entry", [&](std::string& a) { a[second + 30 + 2] = 'x'; },
         "the local header of entry \"C/b.bin\" names another entry"},
        {"a local header running into the next entry",
         [](std::string& a) { a[28] = a[29] = '\xff'; },  // a.bin's extra fields: 65,535 bytes
         "entry \"C/a.bin\": the local header at byte 0 runs into the next entry"},
        {"the end record", [](std::string& a) { a.resize(a.size() - 1); }, "no end of central directory record"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string kept = fresh;
        row.damage(kept);
        ziplayout::MemorySource source(bytesOf(kept));
        auto found = ziplayout::readKept(source, kept.size(), directory);
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().message(), row.error);
    }
}

TEST(ZipLayout, CopiesBetweenFetchedRangesAreFetchedWithinTheBudget) {
    using Source = Piece::Source;
    // fetch, copy 100, fetch, copy 5000, fetch, copy 300, memory
    const std::vector<Piece> pieces = {{Source::fetch, 0, 50, 0},    {Source::copy, 50, 100, 1000},
                                       {Source::fetch, 150, 50, 0},  {Source::copy, 200, 5000, 2000},
                                       {Source::fetch, 5200, 50, 0}, {Source::copy, 5250, 300, 9000},
                                       {Source::memory, 5550, 50, 0}};
    struct Row {
        std::uint64_t gapLimit;
        std::uint64_t budget;
        std::vector<Piece> expected;
        std::size_t reused;
    };
    const std::vector<Row> rows = {
        {50, 1'000'000, pieces, 3},
        {4096, 1'000'000, {{Source::fetch, 0, 200, 0}, pieces[3], pieces[4], pieces[5], pieces[6]}, 2},
        {10'000, 1000, {{Source::fetch, 0, 200, 0}, pieces[3], pieces[4], pieces[5], pieces[6]}, 2},
        {10'000, 1'000'000, {{Source::fetch, 0, 5250, 0}, pieces[5], pieces[6]}, 1},
        {10'000, 99, pieces, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("gaps under {}, budget {}", row.gapLimit, row.budget));
        ziplayout::Plan plan;
        plan.pieces = pieces;
        plan.reused = {{0, 60, 90}, {1, 300, 4900}, {2, 5260, 290}};
        ziplayout::coalesce(plan, row.gapLimit, row.budget);
        EXPECT_EQ(plan.pieces, row.expected);
        EXPECT_EQ(plan.reused.size(), row.reused);
        EXPECT_EQ(plan.copiedBytes + plan.fetchedBytes, 5600u);
        EXPECT_EQ(ziplayout::bytesToFetch(plan) + plan.copiedBytes + 50, 5600u);
    }
}

TEST(ZipLayout, TheEndInMemoryIsTakenFromThereAndOverlapsAreRefused) {
    const std::vector<zip_builder::Entry> kept = {{"C/big1", randomBytes(10000, 1)},
                                                  {"C/tiny", "t"},
                                                  {"C/big2", randomBytes(10000, 2)},
                                                  {"C/big3", randomBytes(10000, 3)}};
    std::vector<zip_builder::Entry> fresh = kept;
    fresh[0].data = randomBytes(10000, 9);
    const std::string keptBytes = zip_builder::build(kept);
    const std::string freshBytes = zip_builder::build(fresh);
    const ziplayout::Directory directory = directoryOf(freshBytes);
    ziplayout::PlanOptions options;
    options.memoryFrom = directory.localHeaderOffset(3) + 100;  // the end held from inside big3
    auto plan = ziplayout::planAssembly(directory, freshBytes.size(), keptOf(keptBytes, directory), options);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(assemble(*plan, keptBytes, freshBytes), freshBytes);
    std::vector<Piece::Source> sources;
    for (const auto& piece : plan->pieces) sources.push_back(piece.source);
    // big1 changed: fetched; tiny, big2 and the start of big3 one copy; the rest from memory.
    EXPECT_EQ(sources, (std::vector<Piece::Source>{Piece::Source::fetch, Piece::Source::copy, Piece::Source::memory}));
    EXPECT_EQ(plan->reused.size(), 2u) << "big3's data is in memory, not copied";

    // Entries that overlap are refused.
    std::string overlapping = freshBytes;
    const ziplayout::Record second = directory.record(1);
    const std::size_t offsetField = static_cast<std::size_t>(second.at + 42);
    const std::uint64_t inside = 10;
    for (int i = 0; i < 4; ++i) overlapping[offsetField + i] = static_cast<char>((inside >> (8 * i)) & 0xFF);
    const ziplayout::Directory broken = directoryOf(overlapping);
    const auto refused = ziplayout::planAssembly(broken, overlapping.size(), {}, options);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "entry \"C/big1\" overlaps the next one or the directory");
}

}  // namespace
