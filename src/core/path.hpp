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
// Whether Windows cannot create a file of this name (one path element) as it stands, or
// would write it somewhere else: a device (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9,
// LPT1-9 and the superscript COM/LPT 1-3, with any extension and in any letter case), a
// character no name may hold (< > : " | ? * and the controls; ':' would also open a drive
// or a data stream), a trailing dot or blank (dropped by Windows), more than 255 UTF-16
// units, or a name shaped like an 8.3 short alias ("PROGRA~1.TXT", which may stand for a
// long name already there). "." and ".." are not names and never count.
bool isWindowsMisreadName(std::string_view element);
// A file name without its extension: the part from its last "." on is dropped.
std::string stripExtension(std::string_view fileName);

}  // namespace kestrune
