#include "core/manifest.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace kestrune {

namespace {

enum class Field { none, version, executable, downloadURL, hash, size };

struct FieldName {
    Field field;
    std::string_view key;
};
constexpr std::array<FieldName, 5> fieldNames{{
    {Field::version, "version"},
    {Field::executable, "executable"},
    {Field::downloadURL, "download_url"},
    {Field::hash, "hash"},
    {Field::size, "size"},
}};

// Whether `key` equals the all-lower-case ASCII `name` under Unicode simple case folding.
// Besides the ASCII capitals only two characters fold onto ASCII letters: the long s
// (U+017F) onto s and the Kelvin sign (U+212A) onto k.
bool foldsTo(std::string_view key, std::string_view name) {
    std::size_t offset = 0;
    for (const char expected : name) {
        if (offset >= key.size()) return false;
        const auto rune = decodeUtf8(key, offset);
        if (!rune) return false;
        offset += rune->length;
        char32_t folded = rune->codePoint;
        if (folded >= U'A' && folded <= U'Z') folded = folded - U'A' + U'a';
        if (folded == U'\u017F') folded = U's';
        if (folded == U'\u212A') folded = U'k';
        if (folded != static_cast<char32_t>(static_cast<unsigned char>(expected))) return false;
    }
    return offset == key.size();
}

Field fieldFor(std::string_view key) {
    for (const auto& [field, name] : fieldNames) {
        if (key == name) return field;
    }
    for (const auto& [field, name] : fieldNames) {
        if (foldsTo(key, name)) return field;
    }
    return Field::none;
}

std::string_view keyOf(Field field) {
    for (const auto& [candidate, name] : fieldNames) {
        if (candidate == field) return name;
    }
    return {};
}

// Receives the parser's events and applies the members of the top-level object to a
// record. Nested values are skipped; a value of the wrong type is noted (the first one
// only) and decoding goes on with the next member.
class ManifestEvents {
public:
    using json = nlohmann::json;

    explicit ManifestEvents(ClientInfo& record) : record_(record) {}

    const std::optional<Error>& typeError() const { return typeError_; }
    const std::optional<Error>& syntaxError() const { return syntaxError_; }

    // A null, at the top or as a member's value, changes nothing.
    bool null() { return true; }
    bool boolean(bool) { return mismatch("bool"); }
    bool number_integer(json::number_integer_t value) {
        return number([&] { return std::optional<std::int64_t>(value); }, fmt::format("{}", value));
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return number(
            [&] {
                return value <= static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())
                           ? std::optional<std::int64_t>(static_cast<std::int64_t>(value))
                           : std::nullopt;
            },
            fmt::format("{}", value));
    }
    // Fractions, exponents and integers beyond 64 bits: never a size.
    bool number_float(json::number_float_t, const json::string_t& text) {
        return number([] { return std::optional<std::int64_t>(); }, text);
    }
    bool string(json::string_t& value) {
        if (depth_ == 0) return topLevel("string");
        if (!atMember()) return true;
        switch (current_) {
            case Field::none: break;
            case Field::version: record_.Version = std::move(value); break;
            case Field::executable: record_.Executable = std::move(value); break;
            case Field::downloadURL: record_.DownloadURL = std::move(value); break;
            case Field::hash: record_.Hash = std::move(value); break;
            case Field::size: note("cannot unmarshal string into field \"size\" of type int64"); break;
        }
        return true;
    }
    bool binary(json::binary_t&) { return mismatch("binary"); }

    bool start_object(std::size_t) {
        if (depth_ == 0) {
            topIsObject_ = true;
        } else {
            (void)mismatch("object");
        }
        ++depth_;
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        (void)mismatch("array");
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool key(json::string_t& name) {
        if (depth_ == 1 && topIsObject_) current_ = fieldFor(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // "[json.exception.parse_error.101] parse error at line 1, ..." without the tag.
        std::string_view text = error.what();
        if (text.starts_with('[')) {
            if (const auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
        }
        syntaxError_ = Error(fmt::format("json: {}", text));
        return false;
    }

private:
    // A value directly inside the top-level object, so one that belongs to the last key.
    bool atMember() const { return depth_ == 1 && topIsObject_; }

    bool mismatch(std::string_view kind) {
        if (depth_ == 0) return topLevel(kind);
        if (atMember() && current_ != Field::none) {
            note(fmt::format("cannot unmarshal {} into field \"{}\" of type {}", kind, keyOf(current_),
                             current_ == Field::size ? "int64" : "string"));
        }
        return true;
    }

    template <class Convert>
    bool number(Convert convert, const std::string& text) {
        if (depth_ == 0) return topLevel("number");
        if (!atMember() || current_ == Field::none) return true;
        if (current_ != Field::size) return mismatch("number");
        if (const std::optional<std::int64_t> size = convert()) {
            record_.Size = *size;
        } else {
            note(fmt::format("cannot unmarshal number {} into field \"size\" of type int64", text));
        }
        return true;
    }

    bool topLevel(std::string_view kind) {
        note(fmt::format("cannot unmarshal {} into the client manifest", kind));
        return true;
    }

    void note(std::string message) {
        if (!typeError_) typeError_ = Error("json: " + std::move(message));
    }

    ClientInfo& record_;
    std::size_t depth_ = 0;
    bool topIsObject_ = false;
    Field current_ = Field::none;
    std::optional<Error> typeError_;
    std::optional<Error> syntaxError_;
};

}  // namespace

Status decodeClientInfo(std::string_view document, ClientInfo& info) {
    // Decode into a copy so that a document that turns out not to be JSON halfway
    // through leaves the record untouched.
    ClientInfo staged = info;
    ManifestEvents events(staged);
    const bool parsed = nlohmann::json::sax_parse(document, &events, nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed || events.syntaxError()) {
        return events.syntaxError().value_or(Error("json: the document is not valid JSON"));
    }
    info = std::move(staged);
    if (events.typeError()) return *events.typeError();
    return {};
}

std::string extractJSONString(std::string_view text, std::string_view key) {
    const std::string pattern = fmt::format("\"{}\"", key);
    const auto at = text.find(pattern);
    if (at == std::string_view::npos) return {};
    const auto open = text.find('"', at + pattern.size());
    if (open == std::string_view::npos) return {};
    const auto close = text.find('"', open + 1);
    if (close == std::string_view::npos) return {};
    return std::string(text.substr(open + 1, close - open - 1));
}

std::string clientInfoDocument(const ClientInfo& info) {
    nlohmann::ordered_json document = {{"version", info.Version},
                                       {"executable", info.Executable},
                                       {"download_url", info.DownloadURL},
                                       {"hash", info.Hash}};
    if (info.Size != 0) document["size"] = info.Size;
    return document.dump(2) + "\n";
}

}  // namespace kestrune
