#pragma once

// ZIP archives: the signature test and the extraction into a folder with the archive's
// common top folder dropped.

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/zip_layout.hpp"
#include "platform/platform.hpp"

namespace kestrune {

// Whether the file begins with "PK". False for any failure, an empty file and a one-byte
// file.
bool isZipFile(const std::string& path);

// What an archive may hold at most: the limits of every reader of archives (an update's
// too, ziplayout). They keep the memory of reading the directory (libzip keeps it whole,
// once per worker) within a few tens of MiB; both are checked before it is read.
inline constexpr std::uint64_t maxZipEntries = ziplayout::kMaxEntries;
inline constexpr std::uint64_t maxZipDirectoryBytes = ziplayout::kMaxDirectoryBytes;

// The files that an extraction left in a folder, as the directory of the archive it
// unpacked tells (the installed version's archive, kept for the next update): where each
// entry landed, with its CRC-32 and size. check() reads those files and compares them
// with their entries ahead of the next extraction into the folder, on a thread of the
// caller's, so that the reading overlaps other work (the download of the next version).
// Given to that extraction (UnzipOptions::unpacked), an entry its own archive holds with
// the same name, CRC-32 and size is left alone without another read when its file was
// found equal; an entry that changed is written without a look.
class UnpackedFiles {
public:
    struct Entry {
        std::string_view name;  // as the archive names it; entries in archive order
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
    };
    // `entries` are those of the archive unpacked into `destination`; the same rules place
    // them (its common top folder dropped).
    UnpackedFiles(const std::string& destination, std::span<const Entry> entries);

    // Reads each file and compares it with its entry, until every one is done or `stop`
    // is requested (the extraction reads itself what was not reached). Not while an
    // extraction uses the object.
    void check(std::stop_token stop = {});

    // For the extraction: what is known of the file at the path with this key.
    enum class Verdict : std::uint8_t { unchecked, equal, differs };
    struct Known {
        std::uint64_t key = 0;
        std::uint64_t size = 0;
        std::int64_t seenModified = 0;  // the file's state when it was found equal
        std::uint32_t crc = 0;
        Verdict verdict = Verdict::unchecked;
    };
    const Known* find(std::uint64_t pathKey) const;

private:
    struct Name {
        std::uint32_t offset;
        std::uint32_t length;
    };
    std::string destination_;
    std::vector<Known> known_;     // in archive order
    std::vector<Name> relatives_;  // of known_, in names_
    std::string names_;
    std::vector<std::uint32_t> byKey_;  // indices into known_, by key
};

struct UnzipOptions {
    // Entries inflated at the same time; 0 takes one per processor this process may use,
    // at most four.
    unsigned workers = 0;
    // Called once before the first write with the target path of every file entry that
    // will be unpacked (existing or not); a failure stops the extraction with nothing
    // written.
    std::function<Status(const std::vector<std::string>& files)> beforeWriting = nullptr;
    // Paths in the destination that are not the archive's to write (the launcher's own
    // files beside the client): an entry landing on one, or under it (which would make a
    // folder of it), is left out and the rest unpacked. Compared the way the file system
    // compares names (letter case, on Windows). A path ending in "*" stands for every name
    // in its folder that begins with what comes before the "*".
    std::vector<std::string> reserved = {};
    // Called, before the first write, for each entry left out so, with the base name of the
    // reserved path it would have written.
    std::function<void(const std::string& entry, const std::string& reservedName)> onSkipped = nullptr;
    // The files the extraction before left in the destination (above), checked or not:
    // without them every file entry whose file has the entry's size is read and checked.
    const UnpackedFiles* unpacked = nullptr;
};

// Unpacks the archive into `destination`:
// - the common top folder (the first path element shared by every entry, in archive
//   order) is dropped; without one every name is used whole;
// - a file that holds an entry's bytes already (a regular file of the entry's size and
//   CRC-32, read and checked, never judged by its times) is not written again, only made
//   runnable when the entry is a program: it keeps its identity and times. Other files
//   already there are overwritten, files the archive lacks are left alone; folders are
//   made rwxr-xr-x and files rw-rw-rw- before the umask; stored attributes and times are
//   not applied;
// - what stands in a file entry's place and is no regular file (a folder with what it
//   holds, a link, a FIFO) is removed and the file written there: a link is never written
//   through. Not a folder this extraction made or used, nor one holding a reserved path;
// - refused before anything is written: more entries or a larger directory than the
//   limits above, entries whose records overlap in the archive (one record unpacked many
//   times), an entry with a name this platform cannot create as it stands (Windows:
//   "CON", "a.", "q?.txt"), and on Windows a name shaped like a short alias
//   ("PROGRA~1.TXT") that may stand for another entry's long name beside it, or that
//   already names a file of another name in the destination (core/entry_names.hpp);
// - an entry on a reserved path is left out (see UnzipOptions);
// - an entry whose own name is absolute or that would land outside the destination once
//   cleaned, or that uses a compression method other than stored and Deflate, stops the
//   extraction there: every entry before it is written, nothing of it or after it;
// - each entry's CRC-32 is checked;
// - what the entries declare they unpack to (less what the files they replace hold) must
//   fit in the disk's free space, or nothing is written; an entry that inflates to more
//   than it declares stops the extraction there (the guard against ZIP bombs).
// The first error (in archive order) stops the extraction and is returned. Whatever the
// number of workers, the result is that of unpacking the entries one after the other:
// every entry before the failing one is written, a partly copied file stays partly
// written, and nothing after it is touched (workers read the files of later entries and
// inflate later entries into memory, and write them only when their turn comes); of
// entries landing on the same file the last one wins. Reading a file ahead, then leaving
// it alone, is done only when its state (kind, size, time of the last write) is still
// what it was read in at the entry's turn.
Status unzipToFolder(const std::string& archivePath, const std::string& destination, const UnzipOptions& options = {});
// The same from an archive already open for reading (it is read with positional reads
// and not closed).
Status unzipToFolder(platform::File& archive, const std::string& destination, const UnzipOptions& options = {});

}  // namespace kestrune
