// The pure parts of updates assembled from the kept archive: byte ranges, multipart
// bodies, the ZIP end records and central directory, and the plan of what is copied.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

TEST(ByteRanges, RangeHeadersAndBatches) {
    const std::vector<ranges::Span> spans = {{0, 100}, {200, 1}, {1000, 24}};
    EXPECT_EQ(ranges::rangeHeader(spans), "bytes=0-99,200-200,1000-1023");
    const auto split = ranges::batches(spans, 2);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0], (std::vector<ranges::Span>{{0, 100}, {200, 1}}));
    EXPECT_EQ(split[1], (std::vector<ranges::Span>{{1000, 24}}));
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
// from the new one. The result must be the new archive, byte for byte.
std::string assemble(const ziplayout::Plan& plan, const std::string& kept, const std::string& fresh) {
    std::string out;
    for (const auto& piece : plan.pieces) {
        EXPECT_EQ(piece.offset, out.size()) << "pieces in order, without gaps";
        out += piece.source == Piece::Source::copy ? kept.substr(piece.from, piece.length)
                                                   : fresh.substr(piece.offset, piece.length);
    }
    return out;
}

struct Parsed {
    ziplayout::DirectoryLocation location;
    std::vector<ziplayout::DirectoryEntry> entries;
};

Parsed parse(const std::string& archive, std::uint64_t tailLength = 8192) {
    std::uint64_t tailOffset = archive.size() > tailLength ? archive.size() - tailLength : 0;
    for (int round = 0; round < 3; ++round) {
        auto scan = ziplayout::scanTail(bytesOf(archive).subspan(tailOffset), tailOffset, archive.size());
        EXPECT_TRUE(scan.ok()) << (scan ? "" : scan.error().message());
        if (!scan) return {};
        if (scan->location) {
            auto entries = ziplayout::parseDirectory(
                bytesOf(archive).subspan(scan->location->offset, scan->location->size), *scan->location);
            EXPECT_TRUE(entries.ok()) << (entries ? "" : entries.error().message());
            return {*scan->location, entries ? *entries : std::vector<ziplayout::DirectoryEntry>{}};
        }
        tailOffset = *scan->needFrom;
    }
    ADD_FAILURE() << "the end records were not found";
    return {};
}

std::vector<ziplayout::KeptEntry> keptEntries(const std::string& archive) {
    const Parsed parsed = parse(archive);
    std::vector<ziplayout::DirectoryEntry> order = parsed.entries;
    std::ranges::sort(order, {}, &ziplayout::DirectoryEntry::localHeaderOffset);
    std::vector<ziplayout::KeptEntry> kept;
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto length = ziplayout::localHeaderLength(bytesOf(archive).subspan(order[i].localHeaderOffset), order[i]);
        EXPECT_TRUE(length.ok());
        kept.push_back({order[i], length.valueOr(0),
                        i + 1 < order.size() ? order[i + 1].localHeaderOffset : parsed.location.offset});
    }
    return kept;
}

TEST(ZipLayout, EndRecordsAndDirectoryOfEveryForm) {
    const std::vector<zip_builder::Entry> entries = {{"Client/a.bin", randomBytes(5000, 1)}, {"Client/b.txt", "bee"}};
    struct Row {
        const char* name;
        zip_builder::Options options;
        std::uint64_t tail;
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
        const Parsed parsed = parse(archive, row.tail);
        ASSERT_EQ(parsed.entries.size(), 2u);
        EXPECT_EQ(parsed.entries[0].name, "Client/a.bin");
        EXPECT_EQ(parsed.entries[0].compressedSize, 5000u);
        EXPECT_EQ(parsed.entries[0].uncompressedSize, 5000u);
        EXPECT_EQ(parsed.entries[0].localHeaderOffset, 0u);
        EXPECT_EQ(parsed.entries[1].uncompressedSize, 3u);
        EXPECT_GT(parsed.entries[1].localHeaderOffset, 5000u);
        EXPECT_EQ(parsed.entries[1].extra, "") << "the ZIP64 field is left out of the compared extras";
    }

    // Damage that must be refused, not read past.
    const std::string good = zip_builder::build(entries);
    const Parsed parsed = parse(good);
    struct Bad {
        const char* name;
        std::string archive;
        std::string error;
    };
    std::string shortDirectory = good;
    shortDirectory[parsed.location.offset] = 'X';
    std::string bigDirectory = good;
    bigDirectory[good.size() - 22 + 12] = '\x7f';  // the directory's size: past the archive
    const std::vector<Bad> bad = {
        {"no end record", good.substr(0, good.size() - 22), "no end of central directory record"},
        {"a damaged directory entry", shortDirectory, "central directory entry 0 is damaged"},
        {"a directory larger than the archive", bigDirectory, "the central directory lies outside the archive"},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.name);
        auto scan = ziplayout::scanTail(bytesOf(row.archive), 0, row.archive.size());
        Status failed = scan ? Status{} : Status(scan.error());
        if (scan && scan->location) {
            auto read = ziplayout::parseDirectory(
                bytesOf(row.archive).subspan(scan->location->offset, scan->location->size), *scan->location);
            if (!read) failed = read.error();
        }
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message(), row.error);
    }
}

TEST(ZipLayout, PlansCopyWhatTheArchivesShare) {
    using Entries = std::vector<zip_builder::Entry>;
    const Entries base = {{"Client/game.exe", randomBytes(20000, 1)},
                          {"Client/lib/a.dll", randomBytes(9000, 2)},
                          {"Client/data/one.dat", randomBytes(30000, 3)},
                          {"Client/data/two.dat", randomBytes(12000, 4)},
                          {"Client/readme.txt", "read me"}};
    const auto with = [&](const std::function<void(Entries&)>& change) {
        Entries entries = base;
        change(entries);
        return entries;
    };
    const auto descriptors = [](Entries entries) {
        for (auto& entry : entries) entry.descriptor = true;
        return entries;
    };
    struct Row {
        const char* name;
        Entries kept;
        Entries fresh;
        zip_builder::Options options;
        std::size_t reused;
        bool headersFetched = false;  // data copied without its header
    };
    const std::vector<Row> rows = {
        {"the same archive", base, base, {}, 4},
        {"an entry changed", base, with([](Entries& e) { e[3].data = randomBytes(12000, 44); }), {}, 3},
        {"an entry added",
         base,
         with([](Entries& e) {
             e.insert(e.begin() + 2, {"Client/new.dat", randomBytes(7000, 5)});
         }),
         {},
         4},
        {"an entry removed", base, with([](Entries& e) { e.erase(e.begin() + 1); }), {}, 3},
        {"an entry renamed", base, with([](Entries& e) { e[2].name = "Client/data/1.dat"; }), {}, 3},
        {"entries reordered", base, with([](Entries& e) { std::ranges::reverse(e); }), {}, 4},
        {"zipped again at another time",
         base,
         with([](Entries& e) {
             for (auto& entry : e) entry.time = 0x7000;
         }),
         {},
         4,
         true},
        {"ZIP64", base, with([](Entries& e) { e[3].data = randomBytes(12000, 44); }), {true, ""}, 3},
        {"data descriptors",
         descriptors(base),
         descriptors(with([](Entries& e) { e[0].data = randomBytes(20000, 11); })),
         {},
         3},
        {"data descriptors, ZIP64, at another time",
         descriptors(base),
         descriptors(with([](Entries& e) {
             for (auto& entry : e) entry.time = 0x7000;
         })),
         {true, ""},
         4,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string kept = zip_builder::build(row.kept, row.options);
        const std::string fresh = zip_builder::build(row.fresh, row.options);
        const Parsed parsed = parse(fresh);
        ziplayout::PlanOptions options;
        options.memoryFrom = parsed.location.offset;
        auto plan = ziplayout::planAssembly(parsed.entries, parsed.location, fresh.size(), keptEntries(kept), options);
        ASSERT_TRUE(plan.ok()) << plan.error().message();
        EXPECT_EQ(assemble(*plan, kept, fresh), fresh);
        EXPECT_EQ(plan->entries, row.fresh.size());
        EXPECT_EQ(plan->reused, row.reused) << "the small readme is fetched, not copied";
        EXPECT_EQ(plan->copiedBytes + plan->fetchedBytes, fresh.size());
        // A copy that begins inside an entry copies its data without the header before it.
        const bool headerFetched = std::ranges::any_of(plan->pieces, [&](const Piece& piece) {
            return piece.source == Piece::Source::copy && std::ranges::none_of(parsed.entries, [&](const auto& e) {
                       return e.localHeaderOffset == piece.offset;
                   });
        });
        EXPECT_EQ(headerFetched, row.headersFetched);
    }
}

TEST(ZipLayout, SmallCopiesAndTheMemoryEndAreFetchedWithTheirNeighbours) {
    const std::vector<zip_builder::Entry> kept = {{"C/big1", randomBytes(10000, 1)},
                                                  {"C/tiny", "t"},
                                                  {"C/big2", randomBytes(10000, 2)},
                                                  {"C/big3", randomBytes(10000, 3)}};
    std::vector<zip_builder::Entry> fresh = kept;
    fresh[0].data = randomBytes(10000, 9);
    const std::string keptBytes = zip_builder::build(kept);
    const std::string freshBytes = zip_builder::build(fresh);
    const Parsed parsed = parse(freshBytes);
    ziplayout::PlanOptions options;
    options.memoryFrom = parsed.entries[3].localHeaderOffset + 100;  // the end held from inside big3
    auto plan =
        ziplayout::planAssembly(parsed.entries, parsed.location, freshBytes.size(), keptEntries(keptBytes), options);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(assemble(*plan, keptBytes, freshBytes), freshBytes);
    std::vector<Piece::Source> sources;
    for (const auto& piece : plan->pieces) sources.push_back(piece.source);
    // big1 changed and tiny is too small to copy: one fetch; big2 and the start of big3 one
    // copy; the rest from memory.
    EXPECT_EQ(sources, (std::vector<Piece::Source>{Piece::Source::fetch, Piece::Source::copy, Piece::Source::memory}));
    EXPECT_EQ(plan->reused, 2u);

    // Entries that overlap are refused.
    auto overlapping = parsed.entries;
    overlapping[1].localHeaderOffset = overlapping[0].localHeaderOffset + 10;
    EXPECT_FALSE(ziplayout::planAssembly(overlapping, parsed.location, freshBytes.size(), {}, options).ok());
}

}  // namespace
