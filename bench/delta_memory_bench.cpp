// The memory of an update assembled from the kept archive, at the entry limit and past it.
//
//   delta_memory_bench make DIR ENTRIES NAME_LENGTH
//       writes DIR/cache/client-archive.zip (with its record), the archive of the installed
//       version, and DIR/www/client.zip, the next one (every 20th entry changed): stored
//       entries of 64 bytes whose names are NAME_LENGTH bytes long, so that at 65,535
//       entries and 200-byte names the directory takes 15.4 MiB; DIR/www/client.json
//       holds the new archive's size and SHA-256
//   delta_memory_bench assemble URL DIR
//       assembles DIR/client/update.zip from the kept archive and ranges of URL (the new
//       archive as a server serves DIR/www) and prints the peak resident memory of this
//       process, whose only work the assembly is
//
// bench/run-delta-memory-bench runs both against a loopback nginx.

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/delta_download.hpp"
#include "core/http.hpp"
#include "core/sha256.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace {

void putLE(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// An archive of `entries` stored entries; entry i holds 64 bytes that follow from `seed`
// for the changed ones (every 20th when `changed`), from i alone for the others.
std::string archive(std::size_t entries, std::size_t nameLength, bool changed) {
    std::string out;
    std::string directory;
    for (std::size_t i = 0; i < entries; ++i) {
        std::string name = fmt::format("Kestrune/data/{:08}", i);
        name.resize(std::max(nameLength, name.size()), 'n');
        std::string data(64, '\0');
        std::uint64_t state = i * 2654435761u + (changed && i % 20 == 0 ? 77 : 0) + 1;
        for (auto& c : data) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            c = static_cast<char>(state >> 56);
        }
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        const std::uint64_t offset = out.size();
        putLE(out, 0x04034b50, 4);
        putLE(out, 20, 2);
        putLE(out, 0x0800, 2);
        putLE(out, 0, 2);
        putLE(out, 0x6000, 2);
        putLE(out, 0x5a21, 2);
        putLE(out, crc, 4);
        putLE(out, data.size(), 4);
        putLE(out, data.size(), 4);
        putLE(out, name.size(), 2);
        putLE(out, 0, 2);
        out += name + data;
        putLE(directory, 0x02014b50, 4);
        putLE(directory, (3 << 8) | 20, 2);
        putLE(directory, 20, 2);
        putLE(directory, 0x0800, 2);
        putLE(directory, 0, 2);
        putLE(directory, 0x6000, 2);
        putLE(directory, 0x5a21, 2);
        putLE(directory, crc, 4);
        putLE(directory, data.size(), 4);
        putLE(directory, data.size(), 4);
        putLE(directory, name.size(), 2);
        putLE(directory, 0, 2);
        putLE(directory, 0, 2);
        putLE(directory, 0, 2);
        putLE(directory, 0, 2);
        putLE(directory, static_cast<std::uint64_t>(0100644) << 16, 4);
        putLE(directory, offset, 4);
        directory += name;
    }
    const std::uint64_t directoryOffset = out.size();
    out += directory;
    const bool zip64 = entries > 0xFFFF;
    if (zip64) {
        const std::uint64_t record = out.size();
        putLE(out, 0x06064b50, 4);
        putLE(out, 44, 8);
        putLE(out, 45, 2);
        putLE(out, 45, 2);
        putLE(out, 0, 4);
        putLE(out, 0, 4);
        putLE(out, entries, 8);
        putLE(out, entries, 8);
        putLE(out, directory.size(), 8);
        putLE(out, directoryOffset, 8);
        putLE(out, 0x07064b50, 4);
        putLE(out, 0, 4);
        putLE(out, record, 8);
        putLE(out, 1, 4);
    }
    putLE(out, 0x06054b50, 4);
    putLE(out, 0, 2);
    putLE(out, 0, 2);
    putLE(out, zip64 ? 0xFFFF : entries, 2);
    putLE(out, zip64 ? 0xFFFF : entries, 2);
    putLE(out, directory.size(), 4);
    putLE(out, directoryOffset, 4);
    putLE(out, 0, 2);
    return out;
}

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A figure of /proc/self/status in MiB ("VmHWM", "VmRSS").
double statusMiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrune;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 5) {
        const fs::path dir = argv[2];
        const std::size_t entries = std::stoul(argv[3]);
        const std::size_t nameLength = std::stoul(argv[4]);
        const std::string kept = archive(std::min<std::size_t>(entries, 65535), nameLength, false);
        const std::string fresh = archive(entries, nameLength, true);
        write(dir / "cache/client-archive.zip", kept);
        write(dir / "cache/client-archive.json", keptRecordText({"1", kept.size(), sha256Hex(kept)}));
        write(dir / "www/client.zip", fresh);
        write(dir / "www/client.json",
              nlohmann::json({{"size", fresh.size()}, {"sha256", sha256Hex(fresh)}, {"entries", entries}}).dump());
        std::printf("made: %zu entries, names of %zu bytes: kept %.1f MiB, new %.1f MiB\n", entries, nameLength,
                    static_cast<double>(kept.size()) / 1048576.0, static_cast<double>(fresh.size()) / 1048576.0);
        return 0;
    }
    if (mode != "assemble" || argc != 4) {
        std::fprintf(stderr, "usage: %s make DIR ENTRIES NAME_LENGTH | %s assemble URL DIR\n", argv[0], argv[0]);
        return 2;
    }
    const std::string url = argv[2];
    const fs::path dir = argv[3];
    const auto about = nlohmann::json::parse(read(dir / "www/client.json"));
    fs::create_directories(dir / "client");
    const double before = statusMiB("VmRSS");

    KeptUpdate update;
    update.url = url;
    update.size = about["size"].get<std::uint64_t>();
    update.sha256 = about["sha256"].get<std::string>();
    update.cacheFolder = (dir / "cache").string();
    update.clientFolder = (dir / "client").string();
    platform::File out;
    AssemblyHooks hooks;
    hooks.createArchive = [&]() -> Result<platform::File*> {
        auto opened = platform::File::open((dir / "client/update.zip").string(), platform::File::Mode::truncate);
        if (!opened) return opened.error();
        out = std::move(*opened);
        return &out;
    };
    std::uint64_t toFetch = 0;
    hooks.onPlan = [&](const AssemblySummary& summary) { toFetch = summary.toFetch; };
    const auto started = std::chrono::steady_clock::now();
    const FromKept result = updateFromKept(http::Options{}, update, hooks);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const char* verdict = result.verdict == FromKept::Verdict::assembled ? "assembled"
                          : result.verdict == FromKept::Verdict::stop    ? "stopped"
                                                                         : "gave up";
    std::printf(
        "assembly of %llu entries: %s%s%s in %.2f s, fetched %.1f MiB; peak resident %.1f MiB (%.1f MiB "
        "before it)\n",
        static_cast<unsigned long long>(about["entries"].get<std::uint64_t>()), verdict, result.why.empty() ? "" : ": ",
        result.why.c_str(), took.count(), static_cast<double>(toFetch) / 1048576.0, statusMiB("VmHWM"), before);
    return result.verdict == FromKept::Verdict::stop ? 1 : 0;
}
