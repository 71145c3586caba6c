#pragma once

// Standard Base64 (RFC 4648, "+/" alphabet, "=" padding), the form JSON gives byte
// sequences in.

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

std::string base64Encode(std::string_view bytes);
// Nothing for a character outside the alphabet, a wrong length or misplaced padding.
// Line breaks are skipped.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace kestrune
