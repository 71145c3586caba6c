// Arbitrary bytes as the end of a new archive, its central directory and a multipart
// answer, the way an update assembled from the kept archive reads what a server sends
// before any digest vouches for it. The reading may fail but never crash or read past
// its buffer, and a plan of an archive against itself must give back its own bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_ranges.hpp"
#include "core/zip_layout.hpp"

namespace {

using namespace kestrune;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "zip layout: %s\n", what);
    std::abort();
}

void planAgainstItself(std::span<const std::byte> archive) {
    ziplayout::MemorySource source(archive);
    auto location = ziplayout::findDirectory(source, archive.size());
    if (!location) return;
    if (location->offset + location->size > archive.size()) fail("a directory past the archive was accepted");
    if (!ziplayout::checkLimits(*location, "it")) return;
    auto directory = ziplayout::Directory::read(archive.subspan(location->offset, location->size), *location);
    if (!directory) return;
    auto kept = ziplayout::readKept(source, archive.size(), *directory);
    if (!kept) return;
    ziplayout::PlanOptions options;
    options.memoryFrom = location->offset;
    auto plan = ziplayout::planAssembly(*directory, archive.size(), *kept, options);
    if (!plan) return;
    ziplayout::coalesce(*plan, 4096, 1 << 20);
    // A fetched header that is not of the length the plan left it makes the writer give up:
    // only then may the copies after it be wrong.
    for (const auto& check : plan->headerChecks) {
        auto header = ziplayout::readLocalHeader(source, check.offset, archive.size());
        if (!header || header->length != check.length || header->name.size() != check.nameLength) return;
    }
    std::uint64_t at = 0;
    for (const auto& piece : plan->pieces) {
        if (piece.offset != at || piece.length == 0) fail("pieces out of order or empty");
        if (piece.offset + piece.length > archive.size()) fail("a piece past the archive");
        if (piece.source == ziplayout::Piece::Source::copy) {
            if (piece.from + piece.length > archive.size()) fail("a copy past the kept archive");
            for (std::uint64_t k = 0; k < piece.length; ++k) {
                if (archive[piece.from + k] != archive[piece.offset + k]) fail("a plan against itself changed bytes");
            }
        }
        at += piece.length;
    }
    if (at != archive.size()) fail("the pieces do not cover the archive");
    if (plan->copiedBytes + plan->fetchedBytes != archive.size()) fail("the totals do not add up");
}

void readMultipart(std::span<const std::byte> body) {
    std::uint64_t declared = 0;
    std::uint64_t received = 0;
    ranges::MultipartReader reader(
        "B",
        [&](const ranges::ContentRange& range) {
            if (range.last < range.first) fail("a reversed range was accepted");
            declared += range.last - range.first + 1;
            return Status{};
        },
        [&](std::span<const std::byte> bytes) {
            received += bytes.size();
            return Status{};
        });
    const std::size_t half = body.size() / 2;
    if (reader.feed(body.subspan(0, half)) && reader.feed(body.subspan(half))) (void)reader.finish();
    if (received > declared) fail("more bytes than the parts declare");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    planAgainstItself(bytes);
    readMultipart(bytes);
    (void)ranges::parseContentRange(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)ranges::multipartBoundary(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
