#pragma once

// The client manifest: the small JSON document the distribution server publishes for the
// client build on offer, and the record it is read into.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune {

// The client manifest record. JSON keys: "version", "executable", "download_url", "hash",
// "size".
struct ClientInfo {
    std::string Version;
    std::string Executable;
    std::string DownloadURL;
    std::string Hash;
    std::int64_t Size = 0;

    bool operator==(const ClientInfo&) const = default;
};

// Decodes a manifest document into `info`, in place, the way a standard JSON decoder fills
// a record:
// - keys are matched to fields without regard to letter case (Unicode simple case
//   folding), an exact match preferred; other keys are ignored; a repeated key wins with
//   its last value;
// - a key the document lacks, or one whose value is null, leaves its field as it was;
// - the four text fields take JSON strings, "size" a JSON integer that fits 64 bits.
// A document that is not JSON changes nothing and fails. A value of the wrong type (a
// numeric version, a quoted or fractional size) fails the decode too, but the fields
// whose values have the right type are still stored; the error names the first wrong one.
Status decodeClientInfo(std::string_view document, ClientInfo& info);

// The manifest document of a record, as the publisher writes it: one JSON object with the
// five keys in the record's order (a zero size left out), two-space indented, ending in a
// line break. decodeClientInfo reads it back into the same record.
std::string clientInfoDocument(const ClientInfo& info);

// The raw text between the two double quotes that follow the first occurrence of the
// quoted key, or "" when there is none. No escape is decoded; any value that is not a
// string yields the next quoted text after the key. The plain-text fallback for
// manifests that do not decode.
std::string extractJSONString(std::string_view text, std::string_view key);

}  // namespace kestrune
