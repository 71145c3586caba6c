#pragma once

// Updates that download only what changed. The archive of the installed version is kept
// in the cache folder ("client-archive.zip" with its record "client-archive.json"); the
// next update writes "update.zip" in order, byte for byte, from the entries the two
// archives share (copied from the kept one) and ranges of the new one (fetched). Nothing
// copied is trusted: the assembled archive must have the manifest's SHA-256, and any doubt
// on the way sends the install to the whole download.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/range_fetcher.hpp"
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

// The kept archive, when it is there with a record it matches in size. Both are opened as
// regular files without waiting (a FIFO or a device there holds nothing up). A copy
// without a readable record, or of another size, is removed with its record, and so is
// anything but a regular file at their names that can be removed; `why` then says what
// happened ("the kept archive was removed: …"), and what stays where it cannot be.
std::optional<KeptArchive> findKeptArchive(const std::string& cacheFolder, std::string* why);
// Removes the kept archive and its record, and a previous one set aside; whether there was
// a kept archive to remove.
bool forgetKeptArchive(const std::string& cacheFolder);
// Moves `archive` into the cache folder as the kept archive, then writes its record. A
// rename where both lie on one volume; otherwise a copy, synced, and the original removed.
// On failure the original is left for the caller to remove and no record stands.
//
// The archive it replaces is not removed but set aside (setAsideArchivePath): freeing a
// file of a GiB takes the file system a good part of a second, which the caller spends
// after the update (removeSetAsideArchive). One left there by a process that ended first
// goes at the next update's start.
Status keepArchive(const std::string& archive, const std::string& cacheFolder, const KeptArchive& record);
std::string setAsideArchivePath(const std::string& cacheFolder);
// Removes the archive set aside; whether there was one.
bool removeSetAsideArchive(const std::string& cacheFolder);

// The update's side of an assembly.
struct KeptUpdate {
    std::string url;
    std::optional<std::uint64_t> size;  // the manifest's, when it gives one
    std::string sha256;                 // the manifest's: what the assembled archive must have
    std::string cacheFolder;            // where the kept archive lies
    std::string clientFolder;           // where update.zip is written (its free space counts)
};

// What an assembly will fetch, known before its first byte is written.
struct AssemblySummary {
    std::size_t entries = 0;  // of the new archive
    std::size_t reused = 0;   // entries whose data comes from the kept archive
    std::uint64_t archiveSize = 0;
    std::uint64_t copiedBytes = 0;
    std::uint64_t toFetch = 0;  // from the server in all, the end and directory already read included
};

struct AssemblyHooks {
    // "update.zip", empty and open for writing, once the server's first answer (206) came.
    std::function<Result<platform::File*>()> createArchive;
    std::function<void(const AssemblySummary&)> onPlan;  // before the first byte is written
    std::function<void(std::uint64_t bytes)> onFetched;  // bytes of the archive from the server, as they come
};

struct AssemblyOptions {
    std::uint64_t tailBytes = 16 * 1024;  // the first read of the new archive's end
    std::uint64_t minCopy = 4096;         // shorter copies between fetched ranges are fetched with them
    ranges::RangeFetcher::Options fetcher;
};

// What became of an update from the kept archive.
struct FromKept {
    enum class Verdict {
        assembled,      // update.zip holds the new archive, with the manifest's digest
        wholeDownload,  // the install downloads the whole archive
        stop,           // the download itself failed, as a whole download would have
    };
    Verdict verdict = Verdict::wholeDownload;
    std::string sha256;  // assembled: the digest of what was written
    // wholeDownload: why, for the one warning; empty when there was nothing to try (no
    // kept archive). `dropKept`: the kept archive goes first (it is damaged, or its room
    // is needed).
    std::string why;
    bool dropKept = false;
    bool forRoom = false;  // dropped for the room it takes
    std::string stopLine;  // stop: the install's error line
    // assembled: the new archive's entries (by index in its directory) whose data came
    // from the kept archive.
    std::vector<std::uint32_t> reusedEntries;
    // What the server's answers brought in all (heads and multipart framing included), and
    // in how many requests.
    std::uint64_t wireBytes = 0;
    std::uint64_t headBytes = 0;  // of them, in the answers' heads
    std::size_t requests = 0;
    bool http2 = false;  // as streams of HTTP/2 connections
};

// The plan an update from `kept` to the new archive on disk follows, its end read as the
// launcher reads it from a server (its last options.tailBytes, then back to its end records
// and directory, taken from memory), with copies between fetched ranges coalesced as on a
// link without latency: what the publisher reports a player fetches.
Result<ziplayout::Plan> planUpdateFromFiles(platform::File& kept, platform::File& archive,
                                            const AssemblyOptions& options = {});

// Writes the archive at `update.url` into update.zip (made through hooks.createArchive)
// from the kept archive and ranges of the server. On any verdict but `assembled`, what
// was written is the caller's to remove.
FromKept updateFromKept(const http::Options& http, const KeptUpdate& update, const AssemblyHooks& hooks,
                        const AssemblyOptions& options = {});

}  // namespace kestrune
