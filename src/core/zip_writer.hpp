#pragma once

// Writes client archives the way the launcher's updates want them: every local header
// equal to its central record (the sizes and CRC-32 in both, no data descriptors, no
// extra fields: no access times, no owner ids), the entries in the order given, files of
// already compressed formats stored and the rest deflated. The same inputs give the same
// bytes, whatever the number of workers: a file is deflated in blocks of a fixed size, each
// primed with the end of the block before it (one valid Deflate stream, as pigz writes it),
// so that the blocks of one large file are compressed side by side.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kestrune::zipwriter {

// One entry: a folder (its name ends in "/") or a file read from `path`.
struct Input {
    std::string name;
    std::string path;
    std::uint64_t size = 0;     // of the file, as it was found; it must still hold that many bytes
    std::int64_t modified = 0;  // Unix seconds; stored as an MS-DOS time in UTC
    bool executable = false;    // recorded as Unix mode 0755 (else 0644)
    bool store = false;         // stored as it is, not deflated
};

struct Options {
    // Blocks compressed at the same time; 0 takes one per core.
    unsigned workers = 0;
    // zlib's level for the deflated entries.
    int level = 6;
    // Called from the writing thread as the archive grows: bytes of the inputs read so far
    // and in all.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress = nullptr;
};

struct Summary {
    std::uint64_t size = 0;  // of the archive
    std::size_t entries = 0;
    std::uint64_t inputBytes = 0;
};

// Writes the archive into `out` (open for writing, empty). The files are read with
// positional reads while the archive is written; a file that holds fewer bytes than its
// Input says fails the whole archive.
Result<Summary> writeArchive(const std::vector<Input>& inputs, platform::File& out, const Options& options = {});

// Whether a file of this name is already compressed (images, sound, video, archives,
// fonts): deflating it again costs time and saves nothing.
bool isCompressedFormat(std::string_view name);

// The MS-DOS time and date of a moment, in UTC, at the format's two seconds; moments
// before 1980 are 1980-01-01 00:00, after 2107 the last moment the format holds.
std::pair<std::uint16_t, std::uint16_t> dosTimeDate(std::int64_t unixSeconds);

}  // namespace kestrune::zipwriter
