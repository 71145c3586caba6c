// The settings file through read, write and read again: whatever the first read takes,
// the written form must read back to the same table (keys lower-cased) and write out
// the same bytes again, and stay within a constant factor of the file's size. scripts/fuzz
// runs it with inputs up to 128 KiB, long enough for the deepest nesting that ever
// overflowed the stack.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "core/settings.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "settings: %s\n%s\n", what, detail.c_str());
    std::abort();
}

// Equality of two values where NaN equals NaN and the sign of a zero counts.
bool same(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case toml::node_type::table: {
            const auto& x = *a.as_table();
            const auto& y = *b.as_table();
            if (x.size() != y.size()) return false;
            for (const auto& [key, value] : x) {
                const toml::node* other = y.get(key.str());
                if (other == nullptr || !same(value, *other)) return false;
            }
            return true;
        }
        case toml::node_type::array: {
            const auto& x = *a.as_array();
            const auto& y = *b.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!same(x[i], y[i])) return false;
            }
            return true;
        }
        case toml::node_type::floating_point: {
            const double x = *a.value<double>();
            const double y = *b.value<double>();
            if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
            return x == y && std::signbit(x) == std::signbit(y);
        }
        case toml::node_type::string: return *a.as_string() == *b.as_string();
        case toml::node_type::integer: return *a.as_integer() == *b.as_integer();
        case toml::node_type::boolean: return *a.as_boolean() == *b.as_boolean();
        case toml::node_type::date: return *a.as_date() == *b.as_date();
        case toml::node_type::time: return *a.as_time() == *b.as_time();
        case toml::node_type::date_time: return *a.as_date_time() == *b.as_date_time();
        case toml::node_type::none: return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kestrune::SettingsStore first;
    if (!first.readText(text)) return 0;
    const std::string written = first.encode();
    // Every key is written once: the rewrite grows with the file, not with its square.
    if (written.size() > 16 * size + 256) fail("the written form grows faster than the file", written.substr(0, 4096));

    kestrune::SettingsStore second;
    if (kestrune::Status reread = second.readText(written); !reread) {
        fail("the written form does not read back", reread.error().message() + "\n" + written);
    }
    if (second.encode() != written) fail("writing the second read gives other bytes", written + "\n" + second.encode());

    const toml::table expected = kestrune::lowerCaseKeys(toml::parse(text));
    const toml::table actual = toml::parse(written);
    if (!same(expected, actual)) fail("the second read differs from the first", written);
    return 0;
}
