#pragma once

#include <string>
#include <string_view>

namespace kestrune::shell {

// The Content-Type of a page file: from its extension (case-insensitive) when we know
// it, else sniffed from its first 512 bytes.
std::string contentType(std::string_view path, std::string_view bytes);

// Sniffs the type of content from its first 512 bytes, after the web's MIME sniffing
// rules: markup, known image/font/archive signatures, then plain text unless binary
// bytes show up ("application/octet-stream").
std::string sniffContentType(std::string_view bytes);

}  // namespace kestrune::shell
