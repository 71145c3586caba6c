#pragma once

// Which names the entries of a client archive may have, by the file rules of the system the
// client is installed on. The launcher applies them to the archive it unpacks; the
// publishing program applies them to a client folder before it makes an archive of it, on
// Linux for a Windows client, so every rule here is pure code that runs anywhere.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::entrynames {

// The file rules of a system: POSIX keeps every name as it is; Windows folds letter case,
// refuses some names and may give a long name a second, short one ("PROGRA~1.TXT").
enum class Rules { posix, windows };

// Whether Windows cannot create a file of this name (one path element) as it stands, or
// would write it somewhere else: a device (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9,
// LPT1-9 and the superscript COM/LPT 1-3, with any extension and in any letter case), a
// character no name may hold (< > : " | ? * and the controls; ':' would also open a drive
// or a data stream), a trailing dot or blank (dropped by Windows) or more than 255 UTF-16
// units. "." and ".." are not names and never count.
bool isWindowsMisreadName(std::string_view element);

// Whether a name is shaped like a short alias of Windows: a base of at most eight
// characters with a "~" inside it ("PROGRA~1", "PR3F2A~1", wine's "PROGR~5Y") and an
// extension of at most three. Such a name may open another file, the long name it stands
// for, instead of its own.
bool looksLikeShortAlias(std::string_view element);
// Whether `alias` (shaped like one) may be the short name Windows gave `longName` in the
// same folder: `longName` is no valid short name itself, the extensions agree on their
// first three characters and the alias begins as the long name's basis does (its first
// two characters: Windows' hashed aliases keep no more of it).
bool mayBeShortAliasOf(std::string_view alias, std::string_view longName);

// A path as Windows compares names: every code point of the Basic Multilingual Plane
// upper-cased one for one ("é.bin" and "É.bin" are one file, "ß" stays).
std::string windowsNameKey(std::string_view path);
// A path as the rules compare names.
std::string nameKey(Rules rules, std::string_view path);

// The launcher's own files beside the client, by name (a trailing "*" stands for every
// name that begins with what comes before it): those in the client folder itself, and
// those in the cache folder, which may be the same folder. An archive's entries never
// write any of them.
std::span<const std::string_view> clientFolderOwnNames();
std::span<const std::string_view> cacheFolderOwnNames();

// An entry's name for the checks below: as the archive holds it, the part that lands
// under the client folder (the top folder dropped), and whether it is a folder.
struct EntryName {
    std::string_view name;
    std::string_view relative;
    bool directory = false;
};

// A refusal, in the words the launcher logs it with.
struct Refusal {
    std::size_t index = 0;  // of the entry refused
    std::string message;
};

// The first entry with an element the rules cannot create as it stands (Windows: above).
std::optional<Refusal> findMisreadName(std::span<const EntryName> entries, Rules rules);
// The first entry with an element shaped like a short alias that may stand for another
// entry's element in the same folder (a long name Windows gives such an alias): writing it
// would write that entry's file.
std::optional<Refusal> findShortAliasClash(std::span<const EntryName> entries, Rules rules);
// The first pair of entries whose names differ but name one file by the rules ("É.bin"
// and "é.bin" on Windows): which of them the folder ends up holding depends on the order.
std::optional<Refusal> findNameCollision(std::span<const EntryName> entries, Rules rules);
// Whether `key` (a path as nameKey gives it, `separator` between its elements) is one of
// the paths given as `ownKeys` ("*" patterns included) or lies under one (which would make
// a folder of it); the name (of `ownNames`, in the same order) of the one it hits.
std::optional<std::string> ownNameHit(std::string_view key, std::span<const std::string> ownKeys,
                                      std::span<const std::string> ownNames, char separator);
// The message for an entry skipped or refused because it would write one of the
// launcher's own files.
std::string ownNameMessage(std::string_view entry, std::string_view ownName);

}  // namespace kestrune::entrynames
