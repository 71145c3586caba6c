#include "shell/content_type.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"

namespace kestrune::shell {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kByExtension{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
}};

bool isSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A tag that opens an HTML document when it is followed by a blank or ">".
bool startsWithHtmlTag(std::string_view data) {
    static constexpr std::array<std::string_view, 17> tags{
        "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
        "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<!--",
    };
    for (const auto tag : tags) {
        if (data.size() <= tag.size()) continue;
        if (toLowerAscii(data.substr(0, tag.size())) != tag) continue;
        const auto next = static_cast<unsigned char>(data[tag.size()]);
        if (next == ' ' || next == '>') return true;
    }
    return false;
}

bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string sniffContentType(std::string_view bytes) {
    const std::string_view data = bytes.substr(0, 512);

    std::size_t first = 0;
    while (first < data.size() && isSpace(static_cast<unsigned char>(data[first]))) ++first;
    const std::string_view trimmed = data.substr(first);
    if (startsWithHtmlTag(trimmed)) return "text/html; charset=utf-8";
    if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> signatures{{
        {"%PDF-", "application/pdf"},
        {"%!PS-Adobe-", "application/postscript"},
        {"\xfe\xff", "text/plain; charset=utf-16be"},
        {"\xff\xfe", "text/plain; charset=utf-16le"},
        {"\xef\xbb\xbf", "text/plain; charset=utf-8"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\x89PNG\x0d\x0a\x1a\x0a", "image/png"},
        {"\xff\xd8\xff", "image/jpeg"},
        {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"PK\x03\x04", "application/zip"},
        {"\x1f\x8b\x08", "application/x-gzip"},
        {"ID3", "audio/mpeg"},
    }};
    for (const auto& [signature, type] : signatures) {
        if (data.starts_with(signature)) return std::string(type);
    }
    if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") return "image/webp";
    if (data.starts_with(std::string_view("OggS\x00", 5))) return "application/ogg";

    for (const char c : data) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

std::string contentType(std::string_view path, std::string_view bytes) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string extension = toLowerAscii(name.substr(dot + 1));
        for (const auto& [known, type] : kByExtension) {
            if (extension == known) return std::string(type);
        }
    }
    return sniffContentType(bytes);
}

}  // namespace kestrune::shell
