#pragma once

// Serves the page's files to the web view at the page origin. A pure function from
// request to response, so the whole rule set is tested without a window.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/page_files.hpp"

namespace kestrune::shell {

struct PageRequest {
    std::string method = "GET";
    std::string path = "/";  // the URL's path as the engine hands it over (percent-encoded)
    bool upgrade = false;    // the request asks to switch protocols (an Upgrade header)
};

struct PageResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), or "".
    std::string_view header(std::string_view name) const;
    std::string_view contentType() const { return header("Content-Type"); }
};

class PageServer {
public:
    // `bridgeTag` is inserted into the head of every "index.html", ahead of the page's
    // own scripts, so that the bound functions exist before the page's code runs.
    PageServer(PageFiles files, std::string bridgeTag);

    PageResponse serve(const PageRequest& request) const;

    const PageFiles& files() const { return files_; }

private:
    PageFiles files_;
    std::string bridgeTag_;
};

// Inserts `tag` right after the opening <head> tag (or after <html>, or at the start
// when the document has neither).
std::string insertIntoHead(std::string_view html, std::string_view tag);

}  // namespace kestrune::shell
