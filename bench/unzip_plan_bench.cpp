// The extraction's cost for archives of many entries, for bench/run-unzip-plan-bench:
//   unzip_plan_bench make <archive> <entries> <name-length>   writes an archive of that many
//                                                             empty stored files
//   unzip_plan_bench plan <archive> <folder>                  plans the extraction and stops
//                                                             before the first write
//   unzip_plan_bench unpack <archive> <folder>                unpacks it
// "plan" and "unpack" print "seconds=<s> result=<ok or the error>"; the script measures the
// peak memory around them.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/zip.hpp"

namespace {

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Header by header, the directory built as it goes: libzip would hold every entry.
int make(const char* path, std::uint64_t entries, std::size_t nameLength) {
    std::ofstream out(path, std::ios::binary);
    std::string directory;
    std::uint64_t offset = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        std::string name = fmt::format("KestruneClient/data/d{:03}/f{:07}", i % 500, i);
        if (name.size() < nameLength) name += std::string(nameLength - name.size(), 'x');
        std::string local;
        put(local, 0x04034b50, 4);
        put(local, 20, 2);
        put(local, 0, 2 + 2 + 4 + 4 + 4 + 4);  // flags, stored, time, CRC, sizes
        put(local, name.size(), 2);
        put(local, 0, 2);
        local += name;
        out << local;
        put(directory, 0x02014b50, 4);
        put(directory, 20, 2);
        put(directory, 20, 2);
        put(directory, 0, 2 + 2 + 4 + 4 + 4 + 4);
        put(directory, name.size(), 2);
        put(directory, 0, 2 + 2 + 2 + 2 + 4);  // extra, comment, disk, attributes
        put(directory, offset, 4);
        directory += name;
        offset += local.size();
    }
    out << directory;
    std::string end;
    if (entries > 0xFFFE) {
        put(end, 0x06064b50, 4);
        put(end, 44, 8);
        put(end, 45, 2);
        put(end, 45, 2);
        put(end, 0, 8);
        put(end, entries, 8);
        put(end, entries, 8);
        put(end, directory.size(), 8);
        put(end, offset, 8);
        put(end, 0x07064b50, 4);
        put(end, 0, 4);
        put(end, offset + directory.size(), 8);
        put(end, 1, 4);
    }
    put(end, 0x06054b50, 4);
    put(end, 0, 4);
    put(end, entries > 0xFFFE ? 0xFFFF : entries, 2);
    put(end, entries > 0xFFFE ? 0xFFFF : entries, 2);
    put(end, directory.size(), 4);
    put(end, offset, 4);
    put(end, 0, 2);
    out << end;
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "make" && argc == 5) return make(argv[2], std::stoull(argv[3]), std::stoul(argv[4]));
    if ((command == "plan" || command == "unpack") && argc == 4) {
        kestrune::UnzipOptions options;
        if (command == "plan") {
            options.beforeWriting = [](const std::vector<std::string>&) {
                return kestrune::Status(kestrune::Error("planned"));
            };
        }
        const auto start = std::chrono::steady_clock::now();
        const kestrune::Status done = kestrune::unzipToFolder(argv[2], argv[3], options);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("seconds=%.2f result=%s\n", took.count(), done ? "ok" : done.error().message().c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: %s make <archive> <entries> <name-length> | plan|unpack <archive> <folder>\n",
                 argv[0]);
    return 2;
}
