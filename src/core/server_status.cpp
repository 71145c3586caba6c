#include "core/server_status.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace kestrune {

namespace {

// The body with every byte that is not valid UTF-8 replaced by U+FFFD, so that one odd
// byte in a text the launcher never reads does not discard the whole answer.
std::string withValidUtf8(std::string_view body) {
    std::string valid;
    valid.reserve(body.size());
    for (std::size_t offset = 0; offset < body.size();) {
        if (const auto rune = decodeUtf8(body, offset)) {
            valid.append(body.substr(offset, rune->length));
            offset += rune->length;
        } else {
            appendUtf8(valid, U'\uFFFD');
            ++offset;
        }
    }
    return valid;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The value of the "\uXXXX" escape at `offset`, if there is one.
std::optional<unsigned> unicodeEscapeAt(std::string_view text, std::size_t offset) {
    if (offset + 6 > text.size() || text[offset] != '\\' || text[offset + 1] != 'u') return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = offset + 2; i < offset + 6; ++i) {
        if (!isHexDigit(text[i])) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(text[i] <= '9' ? text[i] - '0' : (text[i] | 0x20) - 'a' + 10);
    }
    return value;
}

// The text with every escape of a lone surrogate ("\ud83d" without its low half, what
// JavaScript writes for a cut emoji) replaced by "\ufffd", as invalid text is elsewhere.
// Backslashes stand only inside strings in JSON, so a plain scan finds the escapes.
std::string withPairedSurrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        if (text[offset] != '\\') {
            out += text[offset++];
            continue;
        }
        const auto escape = unicodeEscapeAt(text, offset);
        if (!escape) {
            out.append(text.substr(offset, 2));  // "\n", "\\" and the like, or a lone final backslash
            offset += 2;
            continue;
        }
        if (*escape >= 0xD800 && *escape <= 0xDBFF) {
            const auto low = unicodeEscapeAt(text, offset + 6);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                out.append(text.substr(offset, 12));
                offset += 12;
                continue;
            }
        }
        if (*escape >= 0xD800 && *escape <= 0xDFFF) {
            out += "\\ufffd";
        } else {
            out.append(text.substr(offset, 6));
        }
        offset += 6;
    }
    return out;
}

const nlohmann::json* firstPresent(const nlohmann::json& object, const auto& keys) {
    for (const char* key : keys) {
        if (const auto it = object.find(key); it != object.end()) return &*it;
    }
    return nullptr;
}

bool readOnline(const nlohmann::json& object, bool defaultOnline) {
    static constexpr std::array keys{"online", "is_online", "status"};
    const nlohmann::json* value = firstPresent(object, keys);
    if (value == nullptr) return defaultOnline;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        return text == "online" || text == "true" || text == "up";
    }
    return defaultOnline;
}

std::int64_t readPlayers(const nlohmann::json& object) {
    static constexpr std::array keys{"players_online", "playersOnline", "players", "online_players", "count"};
    const nlohmann::json* value = firstPresent(object, keys);
    if (value == nullptr || !value->is_number()) return 0;
    // Every JSON number counts as a double, as the servers' own encoders see them.
    const double number = std::trunc(value->get<double>());
    // [-2^63, 2^63) is exactly what converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    if (!(number >= -limit && number < limit)) return 0;
    return static_cast<std::int64_t>(number);
}

}  // namespace

StatusReading readServerStatus(std::string_view body, bool defaultOnline) {
    const nlohmann::json document =
        nlohmann::json::parse(withPairedSurrogates(withValidUtf8(body)), nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return {defaultOnline, 0};
    return {readOnline(document, defaultOnline), readPlayers(document)};
}

}  // namespace kestrune
