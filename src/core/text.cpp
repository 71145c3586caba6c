#include "core/text.hpp"

#include <algorithm>
#include <iterator>

namespace kestrune {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

struct CaseMapping {
    char32_t from;
    char32_t to;
};

#include "core/unicode_tables.inc"

}  // namespace

std::optional<DecodedRune> decodeUtf8(std::string_view text, std::size_t offset) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
    const std::size_t left = text.size() - offset;
    const unsigned char lead = byte(0);
    if (lead < 0x80) return DecodedRune{lead, 1};
    std::size_t length = 0;
    char32_t codePoint = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (left < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return std::nullopt;
    }
    return DecodedRune{codePoint, length};
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isPrintable(char32_t codePoint) {
    const auto* end = std::end(kPrintableRanges);
    const auto* it = std::upper_bound(std::begin(kPrintableRanges), end, codePoint,
                                      [](char32_t cp, const CodePointRange& range) { return cp < range.first; });
    if (it == std::begin(kPrintableRanges)) return false;
    --it;
    return codePoint <= it->last;
}

char32_t simpleUpperCase(char32_t codePoint) {
    const auto* end = std::end(kSimpleUpperCase);
    const auto* it = std::lower_bound(std::begin(kSimpleUpperCase), end, codePoint,
                                      [](const CaseMapping& mapping, char32_t cp) { return mapping.from < cp; });
    return it != end && it->from == codePoint ? it->to : codePoint;
}

bool isWhiteSpace(char32_t codePoint) {
    return std::find(std::begin(kWhiteSpace), std::end(kWhiteSpace), codePoint) != std::end(kWhiteSpace);
}

std::string_view trimWhiteSpace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto rune = decodeUtf8(text, start);
        if (!rune || !isWhiteSpace(rune->codePoint)) break;
        start += rune->length;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last sequence.
        std::size_t begin = end - 1;
        while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        const auto rune = decodeUtf8(text.substr(0, end), begin);
        if (!rune || begin + rune->length != end || !isWhiteSpace(rune->codePoint)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

std::string toLowerAscii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

std::string toHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
    }
    return hex;
}

std::optional<std::string> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>((high << 4) | low);
    }
    return bytes;
}

}  // namespace kestrune
