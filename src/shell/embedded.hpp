#pragma once

// Files compiled into the executable by launcher_embed_files() (cmake/EmbedFiles.cmake):
// the page, the window icons, the test pages.

#include <cstddef>
#include <span>
#include <string_view>

namespace kestrune::shell {

struct EmbeddedFile {
    std::string_view path;   // relative to the embedded folder, "/"-separated
    std::string_view bytes;  // lives as long as the program
};

using EmbeddedFiles = std::span<const EmbeddedFile>;

}  // namespace kestrune::shell
