#pragma once

// Reading the game server's status answer. Servers word it in several ways, so the reader
// is lenient: a few key names and value forms are accepted for each fact, in a fixed
// order of precedence, and what cannot be read falls back to the HTTP status code.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrune {

// The answer is a few hundred bytes; a longer body is no answer at all. It comes over plain
// http from anyone on the path, so it is never read, parsed or logged past this size.
inline constexpr std::size_t kStatusBodyLimit = 64 * 1024;

struct StatusReading {
    bool online = false;
    std::int64_t players = 0;

    bool operator==(const StatusReading&) const = default;
};

// Reads a status body. `defaultOnline` (whether the HTTP status was 200) stands whenever
// the body gives no usable online fact. The body must be one JSON object (invalid UTF-8
// inside strings is tolerated, and so is a "\uXXXX" escape of half a surrogate pair, both
// read as U+FFFD); anything else yields the default and 0 players.
//
// Online: the first present of "online", "is_online", "status" decides; a boolean gives
// itself, a text is online exactly when it is "online", "true" or "up" (letter case
// matters), any other value leaves the default.
// Players: the first present of "players_online", "playersOnline", "players",
// "online_players", "count" decides; a number (read as a double) gives its value
// truncated toward zero, anything else 0. A number outside the signed 64-bit range is no
// usable count either and gives 0.
StatusReading readServerStatus(std::string_view body, bool defaultOnline);

}  // namespace kestrune
