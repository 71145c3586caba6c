#include "shell/page_files.hpp"

#include <algorithm>
#include <optional>

namespace kestrune::shell {

PageFiles PageFiles::fromEmbedded(EmbeddedFiles files) {
    std::optional<std::string_view> root;
    for (const auto& file : files) {
        const std::string_view path = file.path;
        if (path != "index.html" && !path.ends_with("/index.html")) continue;
        const std::string_view folder = path.substr(0, path.size() - std::string_view("index.html").size());
        const auto depth = [](std::string_view p) { return std::count(p.begin(), p.end(), '/'); };
        if (!root || depth(folder) < depth(*root)) root = folder;
    }
    PageFiles page;
    for (const auto& file : files) {
        if (file.path.empty()) continue;
        if (root && !file.path.starts_with(*root)) continue;
        page.add(std::string(file.path.substr(root ? root->size() : 0)), file.bytes);
    }
    return page;
}

void PageFiles::add(std::string path, std::string_view bytes) { files_.insert_or_assign(std::move(path), bytes); }

void PageFiles::addCopy(std::string path, std::string bytes) {
    owned_.push_back(std::move(bytes));
    add(std::move(path), owned_.back());
}

const std::string_view* PageFiles::file(std::string_view path) const {
    const auto found = files_.find(path);
    return found == files_.end() ? nullptr : &found->second;
}

bool PageFiles::isDirectory(std::string_view path) const {
    if (path.empty()) return !files_.empty();
    const std::string prefix = std::string(path) + "/";
    const auto next = files_.lower_bound(prefix);
    return next != files_.end() && next->first.starts_with(prefix);
}

}  // namespace kestrune::shell
