// Decoding the client manifest into its record, and the plain-text fallback.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/manifest.hpp"

using kestrune::ClientInfo;

namespace {

std::string describe(const ClientInfo& info) {
    return "{Version=\"" + info.Version + "\" Executable=\"" + info.Executable + "\" DownloadURL=\"" +
           info.DownloadURL + "\" Hash=\"" + info.Hash + "\" Size=" + std::to_string(info.Size) + "}";
}

const ClientInfo earlier{"0.9", "Old.exe", "https://old/client.zip", "oldhash", 11};

struct DecodeCase {
    const char* name;
    ClientInfo before;
    std::string document;
    ClientInfo after;
    std::optional<std::string> error;  // nothing: the decode succeeds
};

void checkDecode(const DecodeCase& row) {
    SCOPED_TRACE(std::string("row: ") + row.name + "\n  document: " + row.document);
    ClientInfo info = row.before;
    const kestrune::Status decoded = kestrune::decodeClientInfo(row.document, info);
    if (row.error) {
        ASSERT_FALSE(decoded.ok()) << "decoded into " << describe(info);
        EXPECT_EQ(decoded.error().message(), *row.error);
    } else {
        EXPECT_TRUE(decoded.ok()) << decoded.error().message();
    }
    EXPECT_EQ(info, row.after) << "  got  " << describe(info) << "\n  want " << describe(row.after);
}

}  // namespace

TEST(DecodeClientInfo, WellTypedDocuments) {
    const std::vector<DecodeCase> rows = {
        {"all five keys",
         {},
         R"({"version":"1.2.3","executable":"Kestrune.exe","download_url":"https://cdn/c.zip","hash":"ab12","size":1234})",
         {"1.2.3", "Kestrune.exe", "https://cdn/c.zip", "ab12", 1234},
         std::nullopt},
        {"keys in other letter cases",
         {},
         R"({"Version":"2","EXECUTABLE":"K.exe","Download_URL":"u","hASH":"h","SIZE":5})",
         {"2", "K.exe", "u", "h", 5},
         std::nullopt},
        {"keys that fold onto ASCII letters (long s, Kelvin sign)",
         {},
         "{\"\xC5\xBFize\":7,\"ha\xC5\xBF\x68\":\"x\"}",
         {"", "", "", "x", 7},
         std::nullopt},
        {"a key spelled with escapes", {}, R"({"\u0076ersion":"3"})", {"3", "", "", "", 0}, std::nullopt},
        {"a repeated key keeps its last value",
         {},
         R"({"version":"a","VERSION":"b"})",
         {"b", "", "", "", 0},
         std::nullopt},
        {"absent keys leave the held fields",
         earlier,
         R"({"version":"1.0"})",
         {"1.0", "Old.exe", "https://old/client.zip", "oldhash", 11},
         std::nullopt},
        {"null values leave the held fields", earlier,
         R"({"version":null,"executable":null,"download_url":null,"hash":null,"size":null})", earlier, std::nullopt},
        {"a null document changes nothing", earlier, "null", earlier, std::nullopt},
        {"an empty object changes nothing", earlier, " { } ", earlier, std::nullopt},
        {"escapes are decoded",
         {},
         R"({"download_url":"https:\/\/cdn\/a b\u00e9.zip","version":"q\"t"})",
         {"q\"t", "", "https://cdn/a b\xC3\xA9.zip", "", 0},
         std::nullopt},
        {"empty texts are stored",
         earlier,
         R"({"hash":"","version":""})",
         {"", "Old.exe", "https://old/client.zip", "", 11},
         std::nullopt},
        {"other keys and nested values are ignored",
         {},
         R"({"notes":{"version":"nested","size":[1,2]},"list":["hash"],"version":"4","flag":true})",
         {"4", "", "", "", 0},
         std::nullopt},
        {"negative and extreme sizes",
         {},
         R"({"size":-9223372036854775808})",
         {"", "", "", "", INT64_MIN},
         std::nullopt},
        {"the largest size", {}, R"({"size":9223372036854775807})", {"", "", "", "", INT64_MAX}, std::nullopt},
        {"a byte-order mark is skipped", {}, "\xEF\xBB\xBF{\"version\":\"5\"}", {"5", "", "", "", 0}, std::nullopt},
    };
    for (const auto& row : rows) checkDecode(row);
}

TEST(DecodeClientInfo, WrongTypesFailButKeepWellTypedValues) {
    const std::vector<DecodeCase> rows = {
        {"numeric version",
         earlier,
         R"({"version":2,"download_url":"https://new/c.zip","size":5})",
         {"0.9", "Old.exe", "https://new/c.zip", "oldhash", 5},
         R"(json: cannot unmarshal number into field "version" of type string)"},
        {"quoted size",
         {},
         R"({"size":"12","hash":"h"})",
         {"", "", "", "h", 0},
         R"(json: cannot unmarshal string into field "size" of type int64)"},
        {"fractional size",
         {},
         R"({"size":1.5})",
         {},
         R"(json: cannot unmarshal number 1.5 into field "size" of type int64)"},
        {"size written with an exponent",
         {},
         R"({"size":1e3})",
         {},
         R"(json: cannot unmarshal number 1e3 into field "size" of type int64)"},
        {"size beyond 64 bits",
         {},
         R"({"size":9223372036854775808})",
         {},
         R"(json: cannot unmarshal number 9223372036854775808 into field "size" of type int64)"},
        {"boolean hash", {}, R"({"hash":true})", {}, R"(json: cannot unmarshal bool into field "hash" of type string)"},
        {"object as address, first error named",
         {},
         R"({"download_url":{"a":"b"},"executable":[1],"version":"6"})",
         {"6", "", "", "", 0},
         R"(json: cannot unmarshal object into field "download_url" of type string)"},
        {"a document that is a list", earlier, R"(["version","1"])", earlier,
         "json: cannot unmarshal array into the client manifest"},
        {"a document that is a text", earlier, R"("version")", earlier,
         "json: cannot unmarshal string into the client manifest"},
    };
    for (const auto& row : rows) checkDecode(row);
}

TEST(DecodeClientInfo, TextThatIsNotJsonChangesNothing) {
    const std::vector<std::string> documents = {
        "",
        "   ",
        "<html>Bad Gateway</html>",
        R"({"version":"7","download_url":"https://new/c.zip")",  // cut off after the values
        R"({"version":"7"} trailing)",
        R"({"version":"7",})",
        "{\"version\":\"\xFF\"}",           // not UTF-8
        R"({"size":1e400,"version":"7"})",  // no number that large
    };
    for (const auto& document : documents) {
        SCOPED_TRACE("document: " + document);
        ClientInfo info = earlier;
        const kestrune::Status decoded = kestrune::decodeClientInfo(document, info);
        ASSERT_FALSE(decoded.ok());
        EXPECT_TRUE(decoded.error().message().starts_with("json: ")) << decoded.error().message();
        EXPECT_EQ(info, earlier) << describe(info);
    }
}

TEST(ExtractJSONString, ReadsRawTextAfterTheFirstQuotedKey) {
    struct Case {
        const char* name;
        std::string text;
        std::string key;
        std::string expected;
    };
    const std::vector<Case> rows = {
        {"plain value", R"({"version": "1.0", "hash": "ab"})", "hash", "ab"},
        {"escaped slashes stay raw", R"({"download_url":"https:\/\/cdn\/c.zip"})", "download_url",
         R"(https:\/\/cdn\/c.zip)"},
        {"an escaped quote cuts the value, keeping the backslash", R"({"version":"a\"b"})", "version", "a\\"},
        {"a number gives the next key's name", R"({"version":2,"executable":"K.exe"})", "version", "executable"},
        {"null gives the next key's name", R"({"hash":null,"size":3,"version":"v"})", "hash", "size"},
        {"the first occurrence wins, even as a value", R"({"notes":"hash","hash":"real"})", "hash", "hash"},
        {"letter case must match", R"({"Version":"1"})", "version", ""},
        {"missing key", R"({"version":"1"})", "hash", ""},
        {"no quote after the key", R"({"version")", "version", ""},
        {"no closing quote", R"({"version":"1.0)", "version", ""},
        {"empty text", "", "version", ""},
        {"not JSON at all", R"(version="1" "version" x "y")", "version", "y"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(kestrune::extractJSONString(row.text, row.key), row.expected)
            << "row: " << row.name << "\n  text: " << row.text;
    }
}

namespace kestrune {
namespace {

TEST(ManifestDocument, WhatThePublisherWritesTheLauncherReadsBack) {
    const ClientInfo published{"1.4.3", "Kestrune.exe", "https://dist.example.com/files/client-1.4.3.zip",
                               std::string(64, 'a'), 82'713'190};
    const std::string document = clientInfoDocument(published);
    EXPECT_EQ(document,
              "{\n  \"version\": \"1.4.3\",\n  \"executable\": \"Kestrune.exe\",\n  \"download_url\": "
              "\"https://dist.example.com/files/client-1.4.3.zip\",\n  \"hash\": \"" +
                  std::string(64, 'a') + "\",\n  \"size\": 82713190\n}\n");
    ClientInfo read;
    ASSERT_TRUE(decodeClientInfo(document, read).ok());
    EXPECT_EQ(read, published);
    // The fallback reader finds the same texts.
    EXPECT_EQ(extractJSONString(document, "download_url"), published.DownloadURL);
    // A zero size is left out, as the record's JSON form wants.
    EXPECT_EQ(clientInfoDocument(ClientInfo{"1", "Kestrune.exe", "u", "", 0}).find("size"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
