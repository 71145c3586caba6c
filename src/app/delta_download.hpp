#pragma once

// Updates that download only what changed. The archive of the installed version is kept
// in the cache folder ("client-archive.zip" with its record "client-archive.json"); the
// next update writes "update.zip" in order, byte for byte, from the entries the two
// archives share (copied from the kept one) and ranges of the new one (fetched). Nothing
// copied is trusted: the assembled archive passes the same SHA-256 check as a downloaded
// one, and any doubt on the way is an error that sends the caller to the whole download.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/result.hpp"
#include "core/zip_layout.hpp"
#include "platform/platform.hpp"

namespace kestrune {

// What the record says of the kept archive.
struct KeptArchive {
    std::string version;
    std::uint64_t size = 0;
    std::string sha256;
};

std::string keptArchivePath(const std::string& cacheFolder);
std::string keptRecordPath(const std::string& cacheFolder);

// The record's text, and its strict reading: a JSON object with exactly "version" (text),
// "size" (a whole number) and "sha256" (64 lower-case hexadecimal digits).
std::string keptRecordText(const KeptArchive& kept);
std::optional<KeptArchive> parseKeptRecord(std::string_view text);

// The kept archive, when it is there with a record it matches in size. A copy without a
// readable record, or of another size, is removed with its record; `removed` then says why.
std::optional<KeptArchive> findKeptArchive(const std::string& cacheFolder, std::string* removed);
// Removes the kept archive and its record, if any.
void forgetKeptArchive(const std::string& cacheFolder);
// Moves `archive` into the cache folder as the kept archive, then writes its record. A
// rename where both lie on one volume; otherwise a copy, synced, and the original removed.
// On failure the original is left for the caller to remove and no record stands.
Status keepArchive(const std::string& archive, const std::string& cacheFolder, const KeptArchive& record);

struct AssemblyHooks {
    std::function<void(std::uint64_t size)> onSize;             // the new archive's size is known
    std::function<void(const ziplayout::Plan&)> onPlan;         // before the first byte is written
    std::function<void(std::span<const std::byte>)> onWritten;  // bytes of the archive, in order
};

struct AssemblyOptions {
    std::uint64_t tailBytes = 8192;  // first read of the new archive's end
    std::size_t rangesPerRequest = 32;
    std::uint64_t minCopy = 4096;  // shorter copies between fetched ranges are fetched with them
};

// Writes the archive at `url` into `out` (open, empty) from `kept` (the kept archive, open
// for reading) and ranges of the server; answers the SHA-256 of what was written. Every
// range after the first carries the first answer's ETag (or Last-Modified) as If-Range.
// On failure `out` holds a partial file, and `keptDamaged` says whether the kept archive
// itself could not be read as one.
Result<std::string> assembleArchive(http::Client& client, const std::string& url, platform::File& kept,
                                    platform::File& out, const AssemblyHooks& hooks, bool& keptDamaged,
                                    const AssemblyOptions& options = {});

}  // namespace kestrune
