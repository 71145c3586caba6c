#pragma once

// Byte ranges of HTTP: the Range header a request sends, the Content-Range a 206 answer
// carries, and the multipart/byteranges body that answers a request for several ranges.
// Pure text and byte handling; every value comes from a server and is checked.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kestrune::ranges {

// Bytes [offset, offset + length) of a resource; length is never 0.
struct Span {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const Span&) const = default;
};

// "bytes=0-99,200-299".
std::string rangeHeader(std::span<const Span> spans);

// A Content-Range value "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
    bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

// Whether the Content-Range is exactly the span, of a resource of `total` bytes.
bool covers(const ContentRange& range, const Span& span, std::uint64_t total);

// An HTTP date in its preferred form ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since
// 1970; nothing for any other text (the two obsolete forms included).
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// The boundary of a "multipart/byteranges; boundary=..." content type; nothing for any
// other type.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// Reads a multipart/byteranges body as it arrives: each part's Content-Range, then its
// bytes. Parts must declare their range; a part's length comes from it.
class MultipartReader {
public:
    using PartStart = std::function<Status(const ContentRange&)>;
    using PartData = std::function<Status(std::span<const std::byte>)>;
    MultipartReader(std::string boundary, PartStart onPart, PartData onData);

    Status feed(std::span<const std::byte> bytes);
    // After the body: whether it ended with the closing delimiter.
    Status finish() const;
    // Whether the closing delimiter has come: what follows it (an epilogue, of any length)
    // is not read.
    bool finished() const { return state_ == State::done; }

private:
    enum class State { delimiter, headers, data, done };
    Status takeHeaders(std::string_view headers);

    std::string delimiter_;  // "--" + boundary
    PartStart onPart_;
    PartData onData_;
    State state_ = State::delimiter;
    std::string pending_;  // bytes of a delimiter or of headers not yet complete
    std::uint64_t left_ = 0;
};

}  // namespace kestrune::ranges
