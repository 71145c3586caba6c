#pragma once

// The report format of the helper programs: one record per line, "key=length:value\n",
// where length counts the value's bytes. The length makes any value safe to carry
// (blanks, quotes, line breaks, UTF-8) and a record that was cut short easy to spot.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::testing_windows {

using Records = std::vector<std::pair<std::string, std::string>>;

inline void appendRecord(std::string& out, std::string_view key, std::string_view value) {
    out.append(key);
    out += '=';
    out += std::to_string(value.size());
    out += ':';
    out.append(value);
    out += '\n';
}

// Parses records until the text ends; anything that does not parse becomes one record
// "malformed" holding the rest, so that a test shows it.
inline Records parseRecords(std::string_view text) {
    Records records;
    while (!text.empty()) {
        const auto equals = text.find('=');
        const auto colon = text.find(':', equals == std::string_view::npos ? 0 : equals);
        std::size_t length = 0;
        bool valid = equals != std::string_view::npos && colon != std::string_view::npos && colon > equals + 1;
        for (std::size_t i = equals + 1; valid && i < colon; ++i) {
            valid = text[i] >= '0' && text[i] <= '9';
            length = length * 10 + static_cast<std::size_t>(text[i] - '0');
        }
        valid = valid && colon + 1 + length < text.size() && text[colon + 1 + length] == '\n';
        if (!valid) {
            records.emplace_back("malformed", std::string(text));
            break;
        }
        records.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(colon + 1, length)));
        text.remove_prefix(colon + 2 + length);
    }
    return records;
}

inline std::vector<std::string> allOf(const Records& records, std::string_view key) {
    std::vector<std::string> values;
    for (const auto& [name, value] : records) {
        if (name == key) values.push_back(value);
    }
    return values;
}

inline std::optional<std::string> firstOf(const Records& records, std::string_view key) {
    for (const auto& [name, value] : records) {
        if (name == key) return value;
    }
    return std::nullopt;
}

}  // namespace kestrune::testing_windows
