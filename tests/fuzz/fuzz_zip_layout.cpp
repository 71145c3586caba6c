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
    auto scan = ziplayout::scanTail(archive, 0, archive.size());
    if (!scan || !scan->location) return;
    const auto& location = *scan->location;
    if (location.offset + location.size > archive.size()) fail("a directory past the archive was accepted");
    auto entries = ziplayout::parseDirectory(archive.subspan(location.offset, location.size), location);
    if (!entries) return;
    std::vector<ziplayout::DirectoryEntry> order = *entries;
    std::ranges::stable_sort(order, {}, &ziplayout::DirectoryEntry::localHeaderOffset);
    std::vector<ziplayout::KeptEntry> kept;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i].localHeaderOffset >= archive.size()) return;
        auto length = ziplayout::localHeaderLength(archive.subspan(order[i].localHeaderOffset), order[i]);
        if (!length) return;
        const std::uint64_t spanEnd = i + 1 < order.size() ? order[i + 1].localHeaderOffset : location.offset;
        kept.push_back({order[i], *length, spanEnd});
    }
    auto plan = ziplayout::planAssembly(*entries, location, archive.size(), kept, {});
    if (!plan) return;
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
