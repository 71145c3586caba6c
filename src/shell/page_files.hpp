#pragma once

// The page's files by path, as the page server sees them: the embedded page folder,
// plus any files a host adds at run time.

#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "shell/embedded.hpp"

namespace kestrune::shell {

class PageFiles {
public:
    PageFiles() = default;
    // The page root is the folder of the shallowest "index.html" among the files; files
    // outside it are left out.
    static PageFiles fromEmbedded(EmbeddedFiles files);

    // `path` is relative to the page root, "/"-separated ("assets/app.js").
    void add(std::string path, std::string_view bytes);  // bytes must outlive this object
    void addCopy(std::string path, std::string bytes);

    const std::string_view* file(std::string_view path) const;
    // True when some file lies below `path` (a folder; "" is the root).
    bool isDirectory(std::string_view path) const;
    const std::map<std::string, std::string_view, std::less<>>& all() const { return files_; }

private:
    std::map<std::string, std::string_view, std::less<>> files_;
    std::deque<std::string> owned_;  // a deque keeps the views of earlier copies valid
};

}  // namespace kestrune::shell
