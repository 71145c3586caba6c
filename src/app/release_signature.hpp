#pragma once

// Signed releases: a launcher built with release keys (LAUNCHER_RELEASE_KEYS) trusts a
// manifest, or a new launcher, only when the file's ".minisig" beside it on the server is a
// valid minisign signature of its exact bytes by one of those keys. The manifest's signed
// time must also not be earlier than that of the last manifest accepted, kept in the cache
// folder, so an old release cannot be served again.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/minisign.hpp"
#include "core/result.hpp"

namespace kestrune {

// The keys this build was made with; none when it trusts its server.
std::vector<minisign::PublicKey> builtInReleaseKeys();

// A signature file is a few lines: a longer answer is none.
inline constexpr std::int64_t kSignatureBodyLimit = 16 * 1024;

// Fetches `url` + ".minisig" and checks it against `bytes`: what it vouches for, or an
// error that says what failed ("signature client.windows.json.minisig: status 404").
Result<minisign::Verified> checkSignedBytes(std::span<const std::byte> bytes, const std::string& url,
                                            std::span<const minisign::PublicKey> keys,
                                            std::chrono::milliseconds timeout);

// The signed time of the last manifest accepted, from the cache folder's
// "client-manifest-time.txt" (nothing when none was accepted yet or the file does not
// hold a time), and its replacement, written atomically.
std::optional<std::int64_t> acceptedManifestTime(const std::string& cacheFolder);
Status recordAcceptedManifestTime(const std::string& cacheFolder, std::int64_t signedTime);

}  // namespace kestrune
