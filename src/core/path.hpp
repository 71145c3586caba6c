#pragma once

// Lexical path handling with the platform's separators: joining and cleaning the way the
// launcher forms every path it uses, and the containment test that keeps archive
// entries inside their destination.

#include <string>
#include <string_view>

namespace kestrune {

// The shortest equivalent path: one separator between elements, no "." elements, ".."
// removing the element before it (and vanishing at the root). An empty result is ".".
std::string cleanPath(std::string_view path);
// The non-empty elements joined with the separator, then cleaned. All empty: "".
std::string joinPath(std::string_view first, std::string_view second);
// Whether `target` is `base` itself or lies below it (both cleaned first).
bool isWithin(std::string_view base, std::string_view target);
// The last element of a path ("" stays "", a path of separators gives one separator).
std::string baseName(std::string_view path);
// Everything but the last element, cleaned.
std::string dirName(std::string_view path);
// A file name without its extension: the part from its last "." on is dropped.
std::string stripExtension(std::string_view fileName);

}  // namespace kestrune
