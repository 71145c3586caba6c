#include "core/byte_ranges.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kestrune::ranges {

namespace {

// Before a delimiter only a line end (or a short preamble) is expected; a part's headers
// are two or three short lines.
constexpr std::size_t kJunkLimit = 1024;
constexpr std::size_t kHeaderLimit = 8192;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string rangeHeader(std::span<const Span> spans) {
    std::string header = "bytes=";
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i > 0) header += ',';
        header += fmt::format("{}-{}", spans[i].offset, spans[i].offset + spans[i].length - 1);
    }
    return header;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
    value = trim(value);
    if (value.size() < 6 || !equalsIgnoreAsciiCase(value.substr(0, 6), "bytes ")) return std::nullopt;
    value = trim(value.substr(6));
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    const auto first = number(value.substr(0, dash));
    const auto last = number(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    const std::string_view total = value.substr(slash + 1);
    if (total != "*") {
        range.total = number(total);
        if (!range.total || *last >= *range.total) return std::nullopt;
    }
    return range;
}

bool covers(const ContentRange& range, const Span& span, std::uint64_t total) {
    return range.total == total && range.first == span.offset && range.last == span.offset + span.length - 1;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters, every field at its place.
    text = trim(text);
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::size_t month = months.find(text.substr(8, 3));
    const auto day = number(text.substr(5, 2));
    const auto year = number(text.substr(12, 4));
    const auto hour = number(text.substr(17, 2));
    const auto minute = number(text.substr(20, 2));
    const auto second = number(text.substr(23, 2));
    if (month == std::string_view::npos || month % 3 != 0 || !day || !year || !hour || !minute || !second || *day < 1 ||
        *day > 31 || *hour > 23 || *minute > 59 || *second > 60 || *year < 1970)
        return std::nullopt;
    // Days from the civil date (proleptic Gregorian), after Howard Hinnant's algorithm.
    const auto m = static_cast<std::int64_t>(month / 3 + 1);
    const std::int64_t y = static_cast<std::int64_t>(*year) - (m <= 2 ? 1 : 0);
    const std::int64_t era = y / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<std::int64_t>(*day) - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + static_cast<std::int64_t>(*hour) * 3600 + static_cast<std::int64_t>(*minute) * 60 +
           static_cast<std::int64_t>(*second);
}

std::optional<std::string> multipartBoundary(std::string_view contentType) {
    const auto semicolon = contentType.find(';');
    if (!equalsIgnoreAsciiCase(trim(contentType.substr(0, semicolon)), "multipart/byteranges")) return std::nullopt;
    std::string_view rest =
        semicolon == std::string_view::npos ? std::string_view() : contentType.substr(semicolon + 1);
    while (!rest.empty()) {
        const auto next = rest.find(';');
        std::string_view parameter = trim(rest.substr(0, next));
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        const auto equals = parameter.find('=');
        if (equals == std::string_view::npos || !equalsIgnoreAsciiCase(trim(parameter.substr(0, equals)), "boundary"))
            continue;
        std::string_view boundary = trim(parameter.substr(equals + 1));
        if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
            boundary = boundary.substr(1, boundary.size() - 2);
        if (boundary.empty() || boundary.size() > 70) return std::nullopt;
        return std::string(boundary);
    }
    return std::nullopt;
}

MultipartReader::MultipartReader(std::string boundary, PartStart onPart, PartData onData)
    : delimiter_("--" + std::move(boundary)), onPart_(std::move(onPart)), onData_(std::move(onData)) {}

Status MultipartReader::feed(std::span<const std::byte> bytes) {
    std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string joined;
    if (!pending_.empty()) {
        joined = std::move(pending_);
        pending_.clear();
        joined.append(in);
        in = joined;
    }
    while (!in.empty()) {
        switch (state_) {
            case State::done: return {};
            case State::data: {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
                if (Status given = onData_(std::as_bytes(std::span(in.data(), take))); !given) return given;
                in.remove_prefix(take);
                left_ -= take;
                if (left_ == 0) state_ = State::delimiter;
                break;
            }
            case State::delimiter: {
                const auto at = in.find(delimiter_);
                if (at == std::string_view::npos || in.size() < at + delimiter_.size() + 2) {
                    if (in.size() > kJunkLimit + delimiter_.size() + 2)
                        return Error("the multipart body has no delimiter where one belongs");
                    pending_ = std::string(in);
                    return {};
                }
                if (at > kJunkLimit) return Error("the multipart body has no delimiter where one belongs");
                const std::string_view after = in.substr(at + delimiter_.size(), 2);
                if (after == "--") {
                    state_ = State::done;
                    return {};
                }
                if (after != "\r\n") return Error("the multipart body has a malformed delimiter");
                in.remove_prefix(at + delimiter_.size());  // the line end stays: headers begin after it
                state_ = State::headers;
                break;
            }
            case State::headers: {
                const auto end = in.find("\r\n\r\n");
                if (end == std::string_view::npos) {
                    if (in.size() > kHeaderLimit) return Error("a part of the multipart body has endless headers");
                    pending_ = std::string(in);
                    return {};
                }
                if (Status taken = takeHeaders(in.substr(2, end - 2 + 2)); !taken) return taken;
                in.remove_prefix(end + 4);
                state_ = State::data;
                break;
            }
        }
    }
    return {};
}

Status MultipartReader::takeHeaders(std::string_view headers) {
    std::optional<ContentRange> range;
    while (!headers.empty()) {
        const auto end = headers.find("\r\n");
        const std::string_view line = headers.substr(0, end);
        headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (equalsIgnoreAsciiCase(trim(line.substr(0, colon)), "content-range")) {
            range = parseContentRange(line.substr(colon + 1));
            if (!range)
                return Error(fmt::format("a part has a malformed Content-Range \"{}\"", trim(line.substr(colon + 1))));
        }
    }
    if (!range) return Error("a part of the multipart body has no Content-Range");
    left_ = range->last - range->first + 1;
    return onPart_(*range);
}

Status MultipartReader::finish() const {
    if (state_ != State::done) return Error("the multipart body ended before its closing delimiter");
    return {};
}

}  // namespace kestrune::ranges
