// Arbitrary bytes unpacked as a ZIP archive into a fresh folder, then again over what the
// first time left. The extraction may fail but never crash, never hang (libFuzzer's
// -timeout), never write outside the folder, never leave a link and never touch the
// archive itself; an archive that unpacks whole unpacks again to the same files (the
// second time leaves alone what holds its bytes already).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/zip.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "unzip: %s\n", what.c_str());
    std::abort();
}

// <base>/cwd is the working folder (and stays empty); each input gets <base>/run with the
// archive and the destination in it. In memory where the system offers it: the fuzzer
// writes many small files.
struct Folders {
    fs::path base;
    fs::path run;
    fs::path archive;
    fs::path destination;

    Folders() {
        const char* shm = "/dev/shm";
        std::string pattern = (fs::exists(shm) ? fs::path(shm) : fs::temp_directory_path()) / "kestrune-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
        base = pattern;
        run = base / "run";
        archive = run / "archive.zip";
        destination = run / "dest";
        fs::create_directory(base / "cwd");
        fs::current_path(base / "cwd");
    }
    ~Folders() {
        std::error_code ignored;
        fs::current_path(base.parent_path(), ignored);
        fs::remove_all(base, ignored);
    }
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;
    static Folders& folders();
};

Folders& Folders::folders() {
    static Folders instance;
    return instance;
}

// What a folder holds: every path below it with its kind and, for files, the content.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string relative = fs::relative(item.path(), folder).generic_string();
        if (item.is_symlink() || !item.is_regular_file()) {
            found[relative] = item.is_directory() ? "<folder>" : "<other>";
            continue;
        }
        std::ifstream in(item.path(), std::ios::binary);
        found[relative] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Folders& at = Folders::folders();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    fs::remove_all(at.run);
    fs::create_directories(at.destination);
    {
        auto file = kestrune::platform::File::open(at.archive.string(), kestrune::platform::File::Mode::truncate);
        if (!file || !file->write(bytes) || !file->close()) fail("cannot write the archive");
    }

    // One worker or two, by the input's length, so that both paths are taken; the other
    // the second time.
    const kestrune::Status first = kestrune::unzipToFolder(at.archive.string(), at.destination.string(),
                                                           {.workers = static_cast<unsigned>(1 + size % 2)});
    const auto unpacked = first ? contents(at.destination) : std::map<std::string, std::string>();
    const kestrune::Status again = kestrune::unzipToFolder(at.archive.string(), at.destination.string(),
                                                           {.workers = static_cast<unsigned>(2 - size % 2)});
    if (first && !again) fail("unpacked once, but not again: " + again.error().message());
    if (first && contents(at.destination) != unpacked) fail("unpacked again to other files");

    for (const auto& item : fs::recursive_directory_iterator(at.base)) {
        const fs::path& path = item.path();
        if (item.is_symlink()) fail("a link was made: " + path.string());
        const std::string relative = fs::relative(path, at.base).generic_string();
        const bool inside = relative == "run" || relative == "cwd" || relative == "run/archive.zip" ||
                            relative == "run/dest" || relative.starts_with("run/dest/");
        if (!inside) fail("written outside the destination: " + path.string());
    }
    std::string kept(bytes.size(), '\0');
    if (auto file = kestrune::platform::File::open(at.archive.string(), kestrune::platform::File::Mode::read)) {
        std::size_t got = 0;
        while (got < kept.size()) {
            auto read = file->read(std::as_writable_bytes(std::span(kept.data() + got, kept.size() - got)));
            if (!read || *read == 0) break;
            got += *read;
        }
        if (got != bytes.size() || kept != bytes) fail("the archive was changed");
    } else {
        fail("the archive is gone");
    }
    return 0;
}
