#pragma once

// kestrune-publish: makes a release folder from a client folder, a folder that any static
// server or CDN serves as it is:
//
//   files/client-<V>.zip          the client under its top folder, written by the archive
//                                 writer (local headers equal to their records, name order)
//   client.windows.json           version, executable, download_url, hash, size
//   client.windows.json.minisig   with a secret key: its signature, signed time included
//   <launcher>, .sha256, .minisig each launcher given, as the launcher's self-update reads it
//
// Before it writes anything it checks the client folder by the launcher's own rules for a
// Windows client (core/entry_names.hpp, the archive limits of core/zip.hpp) and refuses
// with the launcher's own words. With a previous release it tells what a player on that
// release fetches, by the plan the launcher follows (planUpdateFromFiles).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/minisign.hpp"
#include "core/result.hpp"

namespace kestrune::publish {

struct Options {
    std::string clientFolder;
    std::string version;
    std::string baseURL;  // where the release folder is served; "/" added when missing
    std::string outFolder;
    std::vector<std::string> launchers;
    std::optional<std::string> previousRelease;
    std::optional<minisign::SecretKey> signingKey;
    // Times of the entries: the files' own, or this one for every entry (SOURCE_DATE_EPOCH).
    std::optional<std::int64_t> sourceDateEpoch;
    // When the signatures say they were made.
    std::int64_t signedAt = 0;
    unsigned workers = 0;  // 0: one per core
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

// What a player on the previous release fetches.
struct Delta {
    std::string previousVersion;
    std::size_t entries = 0;
    std::size_t reused = 0;
    std::uint64_t archiveBytes = 0;
    std::uint64_t fetchedBytes = 0;
    std::uint64_t copiedBytes = 0;
};

struct Report {
    std::string archivePath;  // relative to the release folder
    std::uint64_t archiveBytes = 0;
    std::size_t entries = 0;
    std::uint64_t clientBytes = 0;  // of the files, as they are
    std::string sha256;
    std::string downloadURL;
    std::optional<minisign::KeyId> signedBy;
    std::vector<std::string> launchers;  // their file names
    std::optional<Delta> delta;
};

Result<Report> publishRelease(const Options& options);

// The report as the program prints it.
std::string reportText(const Report& report, const std::string& outFolder);
// "a player on 1.4.2 fetches 5.9 MB of 78.9 MB: 1,160 of 1,244 entries reused"
std::string deltaLine(const Delta& delta);

}  // namespace kestrune::publish
