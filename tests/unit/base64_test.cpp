#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base64.hpp"

namespace {

using kestrune::base64Decode;
using kestrune::base64Encode;

TEST(Base64, DecodesTheStandardAlphabetWithPadding) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zm9v\r\nYmFy", "foobar"},  // line breaks are skipped
        {"Zm9vYg", std::nullopt},    // padding left out
        {"Zm9vY", std::nullopt},
        {"Zg=", std::nullopt},
        {"Z===", std::nullopt},      // at most two padding characters
        {"Zg==Zg==", std::nullopt},  // padding only at the very end
        {"Zm=v", std::nullopt},
        {"-_8=", std::nullopt},  // the URL alphabet is another encoding
        {"Zm9 v", std::nullopt},
        {"Zm9v!", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Decode(c.text), c.bytes);
    }
}

TEST(Base64, EncodeAndDecodeAreInverse) {
    std::string bytes;
    for (int length = 0; length < 300; ++length) {
        SCOPED_TRACE(length);
        const std::string encoded = base64Encode(bytes);
        EXPECT_EQ(encoded.size() % 4, 0U);
        EXPECT_EQ(base64Decode(encoded), bytes);
        bytes += static_cast<char>(length * 37 + 11);
    }
    EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
}

}  // namespace
