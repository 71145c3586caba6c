#pragma once

// Small text helpers over UTF-8 that several parts of the launcher share.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// One decoded UTF-8 sequence: the code point and its length in bytes, or nothing when
// the bytes at `offset` are not valid UTF-8 (then exactly one byte is invalid).
struct DecodedRune {
    char32_t codePoint;
    std::size_t length;
};
std::optional<DecodedRune> decodeUtf8(std::string_view text, std::size_t offset);
void appendUtf8(std::string& out, char32_t codePoint);

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool isPrintable(char32_t codePoint);
// The simple upper-case mapping of a code point of the Basic Multilingual Plane where it
// maps onto one code point ("é" to "É", "ß" stays); anything else unchanged. How Windows
// folds file names: one UTF-16 unit for one.
char32_t simpleUpperCase(char32_t codePoint);
// Unicode white space (blanks, tabs, line breaks, no-break spaces, ...).
bool isWhiteSpace(char32_t codePoint);
// The text without Unicode white space at either end.
std::string_view trimWhiteSpace(std::string_view text);

// ASCII letters lowered; other bytes unchanged.
std::string toLowerAscii(std::string_view text);
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);

// Lower-case hexadecimal of bytes.
std::string toHex(std::string_view bytes);
// Decodes hexadecimal in either letter case; nothing for an odd length or a non-digit.
std::optional<std::string> fromHex(std::string_view hex);

}  // namespace kestrune
