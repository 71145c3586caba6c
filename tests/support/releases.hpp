#pragma once

// Two releases of a game client zipped by the tools publishers use (Info-ZIP zip,
// 7-Zip, libarchive's bsdtar, Python's zipfile), made by tests/support/make_releases.py,
// and for each update from release 1 the bytes a client holding release 1's archive
// cannot have, computed from both archives' bytes independently of the launcher:
//
//     const Releases releases = makeReleases(dir.path(), {.files = 40, .bytes = 2'000'000});
//     RealServer nginx(ServerKind::nginx, releases.folder);
//     ... install releases.archive("zip", "release1"), update to "release2" ...
//     EXPECT_LE(bytesFetched, releases.update("zip", "release2").fetchBound());
//
// Archive names: "release1", "release2", "release1-again" (release 1 zipped again
// unchanged, on another day) and "release1-touched" (every file's time changed). The
// files follow from the seed; the archives' layout is each tool's own.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct ReleaseOptions {
    int files = 40;                   // in release 1 (folders come on top)
    std::uint64_t bytes = 2'000'000;  // about, in all, before compression
    double compressible = 0.5;        // share of text-like files (Deflate halves them)
    unsigned seed = 1;
    double changedPercent = 5;  // of release 1's files, changed in place in release 2
    double addedPercent = 1;    // new in release 2
    double removedPercent = 1;  // gone in release 2
    std::string top = "Kestrune";
    std::vector<std::string> tools = {"zip", "7z", "bsdtar", "python"};
};

struct ReleaseArchive {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
};

struct ReleaseUpdate {
    std::string tool;
    std::string from;  // "release1"
    std::string to;    // "release2", "release1-again", "release1-touched"
    // Local headers, data and descriptors release 1's archive does not hold byte for byte,
    // plus the new central directory and end records.
    std::uint64_t cannotHave = 0;
    std::uint64_t directoryBytes = 0;  // the new central directory and end records
    std::uint64_t archiveBytes = 0;    // the new archive
    int entries = 0;                   // of the new archive
    int reusedEntries = 0;             // header, data and descriptor all in the old archive
    int headerOnlyEntries = 0;         // data in the old archive, the local header not
    int fetchedEntries = 0;            // data not in the old archive

    // The most an update may fetch: 1.1 times what it cannot have, plus 64 KiB.
    std::uint64_t fetchBound() const { return cannotHave + cannotHave / 10 + 64 * 1024; }
};

struct Releases {
    std::filesystem::path folder;  // release1/, release2/, <tool>/<archive>.zip, releases.json
    std::string top;
    std::map<std::string, std::map<std::string, ReleaseArchive>> archives;  // tool -> name -> archive
    std::vector<ReleaseUpdate> updates;
    // Release 2 against release 1: file names under the top folder ("data/maps/maps00012.map").
    std::vector<std::string> changed, added, removed;

    const ReleaseArchive& archive(const std::string& tool, const std::string& name) const;
    const ReleaseUpdate& update(const std::string& tool, const std::string& to) const;
    // The archive's path relative to `folder`, as a server serving `folder` has it.
    std::string urlPath(const std::string& tool, const std::string& name) const { return tool + "/" + name + ".zip"; }
};

// Runs the generator into `out` (created; must be empty). Throws std::runtime_error with
// the generator's message when it fails (a tool missing, bad options).
Releases makeReleases(const std::filesystem::path& out, const ReleaseOptions& options = {});

// Empty when the archiver ("zip", "7z", "bsdtar", "python") is installed, else why not.
std::string archiverUnavailable(std::string_view tool);

}  // namespace testing_support

// Skips the test (fails it under CI) when the archiver is missing.
#define REQUIRE_ARCHIVER(tool)                                                                    \
    do {                                                                                          \
        const std::string missing_archiver_reason = ::testing_support::archiverUnavailable(tool); \
        if (!missing_archiver_reason.empty()) {                                                   \
            if (::testing_support::runningInCi()) FAIL() << missing_archiver_reason;              \
            GTEST_SKIP() << missing_archiver_reason;                                              \
        }                                                                                         \
    } while (false)
