#pragma once

// ZIP archives: the signature test and the extraction into a folder with the archive's
// common top folder dropped.

#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace kestrune {

// Whether the file begins with "PK". False for any failure, an empty file and a one-byte
// file.
bool isZipFile(const std::string& path);

struct UnzipOptions {
    // Entries inflated at the same time; 0 takes one per core, at most four.
    unsigned workers = 0;
    // Called once before the first write with the target path of every file entry that
    // will be unpacked (existing or not); a failure stops the extraction with nothing
    // written.
    std::function<Status(const std::vector<std::string>& files)> beforeWriting = nullptr;
};

// Unpacks the archive into `destination`:
// - the common top folder (the first path element shared by every entry, in archive
//   order) is dropped; without one every name is used whole;
// - files already there are overwritten, files the archive lacks are left alone; folders
//   are made rwxr-xr-x and files rw-rw-rw- before the umask; stored attributes and times
//   are not applied;
// - an entry whose own name is absolute, that has an element the platform would write
//   under another name or to a device (Windows: "CON", "a.", "a:b"), or that would land
//   outside the destination once cleaned, stops the extraction before anything of it is
//   written;
// - only stored and Deflate entries are read, and each entry's CRC-32 is checked;
// - what the entries declare they unpack to (less what the files they replace hold) must
//   fit in the disk's free space, or nothing is written; an entry that inflates to more
//   than it declares stops the extraction there (the guard against ZIP bombs).
// The first error (in archive order) stops the extraction and is returned; every entry
// before it is written by then. Refusals (a path outside, an unsupported method) are found
// before anything is written, so nothing after such an entry is touched. An error met while
// unpacking (damaged data, a file that cannot be written) stops every worker from starting
// another entry; with several workers, later entries that the others began before the
// error showed are finished.
Status unzipToFolder(const std::string& archivePath, const std::string& destination, const UnzipOptions& options = {});
// The same from an archive already open for reading (it is read with positional reads
// and not closed).
Status unzipToFolder(platform::File& archive, const std::string& destination, const UnzipOptions& options = {});

}  // namespace kestrune
