#include "shell/page_server.hpp"

#include <optional>

#include "core/text.hpp"
#include "shell/content_type.hpp"

namespace kestrune::shell {

namespace {

PageResponse plain(int status, std::string_view text) {
    PageResponse response;
    response.status = status;
    response.body = std::string(text) + "\n";
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"Content-Length", std::to_string(response.body.size())}};
    return response;
}

PageResponse file(std::string type, std::string body) {
    PageResponse response;
    response.body = std::move(body);
    response.headers = {{"Content-Type", std::move(type)}, {"Content-Length", std::to_string(response.body.size())}};
    return response;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// A request path cleaned to the page's names: "" for the root, "assets/app.js",
// dot segments resolved without ever leaving the root, repeated slashes dropped.
struct CleanPath {
    std::string name;
    bool trailingSlash = false;
};

std::optional<CleanPath> cleanPath(std::string_view raw) {
    auto decoded = percentDecode(raw);
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    const std::string_view path = *decoded;
    CleanPath clean;
    clean.trailingSlash = path.empty() || path.back() == '/';
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    // "/assets/." names the folder itself, like "/assets/".
    if (path.ends_with("/.") || path.ends_with("/..") || path == "." || path == "..") clean.trailingSlash = true;
    for (const auto segment : segments) {
        if (!clean.name.empty()) clean.name += '/';
        clean.name += segment;
    }
    return clean;
}

}  // namespace

std::string_view PageResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreAsciiCase(key, name)) return value;
    }
    return {};
}

std::string insertIntoHead(std::string_view html, std::string_view tag) {
    const std::string lower = toLowerAscii(html);
    // The first "<head" that is the whole tag name (not "<header").
    const auto openingTagEnd = [&](std::string_view name) -> std::optional<std::size_t> {
        const std::string open = "<" + std::string(name);
        for (auto at = lower.find(open); at != std::string::npos; at = lower.find(open, at + 1)) {
            const std::size_t after = at + open.size();
            if (after >= lower.size()) return std::nullopt;
            const char next = lower[after];
            if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '/') continue;
            const auto close = lower.find('>', after);
            if (close == std::string::npos) return std::nullopt;
            return close + 1;
        }
        return std::nullopt;
    };
    auto at = openingTagEnd("head");
    if (!at) at = openingTagEnd("html");
    const std::size_t position = at.value_or(0);
    std::string out;
    out.reserve(html.size() + tag.size());
    out.append(html.substr(0, position)).append(tag).append(html.substr(position));
    return out;
}

PageServer::PageServer(PageFiles files, std::string bridgeTag)
    : files_(std::move(files)), bridgeTag_(std::move(bridgeTag)) {}

PageResponse PageServer::serve(const PageRequest& request) const {
    if (request.upgrade) return plain(501, "Not Implemented");
    if (request.method != "GET") {
        PageResponse response = plain(405, "Method Not Allowed");
        response.headers.emplace_back("Allow", "GET");
        return response;
    }
    const auto clean = cleanPath(request.path);
    if (!clean) return plain(400, "Bad Request");

    const std::string& name = clean->name;
    const bool isIndex = name == "index.html" || name.ends_with("/index.html");
    if (clean->trailingSlash || isIndex) {
        if (clean->trailingSlash && files_.file(name) != nullptr) {
            return plain(500, "a file was requested with a trailing slash: /" + name + "/");
        }
        const std::string index = clean->trailingSlash ? (name.empty() ? "index.html" : name + "/index.html") : name;
        const std::string_view* html = files_.file(index);
        if (html == nullptr) return plain(404, "Not Found");
        return file("text/html; charset=utf-8", insertIntoHead(*html, bridgeTag_));
    }
    if (const std::string_view* bytes = files_.file(name)) return file(contentType(name, *bytes), std::string(*bytes));
    if (files_.isDirectory(name)) {
        return plain(500, "a folder was requested without a trailing slash: /" + name);
    }
    return plain(404, "Not Found");
}

}  // namespace kestrune::shell
