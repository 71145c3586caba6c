// Writes a deterministic client archive for the install benchmark: everything under one
// top folder, a few large incompressible blobs (20-60 MiB) among many small compressible
// files, all Deflate. The same arguments always give the same bytes.
//
//   make_bench_archive <out.zip> <approximate archive MiB> <files> <seed> [<changed %> <change seed>]
//
// With a changed share, that share of the entries (picked by the change seed, spread
// through the archive) gets other content of the same size; everything else, the layout
// included, is as without: the next version of the same client.

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
};

// Word-like text that Deflate shrinks to about a third.
std::string makeCorpus(std::uint64_t seed, std::size_t size) {
    SplitMix random{seed};
    std::vector<std::string> words;
    for (int i = 0; i < 3000; ++i) {
        std::string word;
        const auto length = 2 + random.below(9);
        for (std::uint64_t k = 0; k < length; ++k) word += static_cast<char>('a' + random.below(26));
        words.push_back(word);
    }
    std::string corpus;
    corpus.reserve(size + 64);
    while (corpus.size() < size) {
        // Skewed towards the first words, as in real text.
        const auto index = std::min(random.below(words.size()), random.below(words.size()));
        corpus += words[index];
        const auto roll = random.below(20);
        corpus += roll == 0 ? "\n" : roll == 1 ? std::to_string(random.below(100000)) + " " : " ";
    }
    corpus.resize(size);
    return corpus;
}

// One entry's content, produced on demand while libzip compresses it.
struct Content {
    const std::string* corpus = nullptr;  // text when set, random bytes otherwise
    std::uint64_t seed = 0;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    SplitMix random{0};
    zip_error_t error{};

    static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        auto& content = *static_cast<Content*>(self);
        switch (command) {
            case ZIP_SOURCE_OPEN:
                content.position = 0;
                content.random = SplitMix{content.seed};
                return 0;
            case ZIP_SOURCE_READ: return content.read(static_cast<char*>(data), length);
            case ZIP_SOURCE_CLOSE: return 0;
            case ZIP_SOURCE_STAT: {
                auto* stat = static_cast<zip_stat_t*>(data);
                zip_stat_init(stat);
                stat->size = content.size;
                stat->mtime = 1'767'225'600;  // 2026-01-01, fixed
                stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR: return zip_error_to_data(&content.error, data, length);
            case ZIP_SOURCE_FREE: delete &content; return 0;
            case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_READABLE;
            default: return -1;
        }
    }

    zip_int64_t read(char* out, zip_uint64_t length) {
        const std::uint64_t count = std::min<std::uint64_t>(length, size - position);
        std::uint64_t done = 0;
        if (corpus != nullptr) {
            // Slices of the corpus from pseudo-random places.
            while (done < count) {
                const std::uint64_t start = random.below(corpus->size() - 4096);
                const std::uint64_t take = std::min<std::uint64_t>(count - done, 1024 + random.below(3072));
                std::memcpy(out + done, corpus->data() + start, take);
                done += take;
            }
        } else {
            while (done < count) {
                const std::uint64_t word = random.next();
                const std::uint64_t take = std::min<std::uint64_t>(count - done, 8);
                std::memcpy(out + done, &word, take);
                done += take;
            }
        }
        position += count;
        return static_cast<zip_int64_t>(count);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 7) {
        std::fprintf(stderr,
                     "usage: %s <out.zip> <approximate archive MiB> <files> <seed> [<changed %%> <change seed>]\n",
                     argv[0]);
        return 2;
    }
    const std::uint64_t changedPercent = argc == 7 ? std::strtoull(argv[5], nullptr, 10) : 0;
    const std::uint64_t changeSeed = argc == 7 ? std::strtoull(argv[6], nullptr, 10) : 0;
    // Whether the entry with this ordinal changes, and the content seed it then takes.
    std::uint64_t ordinal = 0;
    const auto contentSeed = [&](std::uint64_t usual) {
        SplitMix pick{changeSeed * 1'000'003 + ordinal++};
        return changedPercent > 0 && pick.below(100) < changedPercent ? usual ^ (changeSeed * 0x9E3779B97F4A7C15ull)
                                                                      : usual;
    };
    const std::string out = argv[1];
    const std::uint64_t target = std::strtoull(argv[2], nullptr, 10) << 20;
    const std::uint64_t files = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t seed = std::strtoull(argv[4], nullptr, 10);
    SplitMix random{seed};
    const std::string corpus = makeCorpus(seed, 8 << 20);

    // About three quarters of the archive in blobs, the rest in small files (compressed to
    // a bit less than half their size).
    std::vector<std::uint64_t> blobs;
    std::uint64_t blobBytes = 0;
    while (true) {
        const std::uint64_t size = (20 + random.below(41)) << 20;
        if (blobBytes + size > target * 3 / 4) break;
        blobs.push_back(size);
        blobBytes += size;
    }
    const std::uint64_t smallCount = files - blobs.size();
    const std::uint64_t averageSmall = (target - blobBytes) * 11 / 5 / smallCount;

    int error = 0;
    zip_t* archive = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        std::fprintf(stderr, "cannot create %s\n", out.c_str());
        return 1;
    }
    const std::string top = "KestruneClient/";
    // Folder entries would otherwise carry the current time.
    auto addFolder = [&](const std::string& name) {
        const zip_int64_t index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
        if (index >= 0) zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 1'767'225'600, 0);
    };
    addFolder(top);
    const std::uint64_t groups = std::max<std::uint64_t>(1, smallCount / 120);
    std::vector<bool> groupMade(groups, false);

    auto addFile = [&](const std::string& name, Content* content, int level) {
        zip_source_t* source = zip_source_function(archive, &Content::callback, content);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            std::fprintf(stderr, "cannot add %s: %s\n", name.c_str(), zip_strerror(archive));
            std::exit(1);
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                 static_cast<zip_uint32_t>(level));
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 1'767'225'600, 0);
    };

    std::size_t nextBlob = 0;
    for (std::uint64_t i = 0; i < smallCount; ++i) {
        // Blobs spread evenly through the archive.
        if (nextBlob < blobs.size() && i * blobs.size() >= nextBlob * smallCount) {
            auto* blob = new Content{nullptr, contentSeed(seed * 1000 + nextBlob), blobs[nextBlob]};
            addFile(top + "assets/pack" + std::to_string(nextBlob) + ".bin", blob, 1);
            ++nextBlob;
        }
        const std::uint64_t group = random.below(groups);
        const std::string folder = top + "data/g" + std::to_string(group) + "/";
        if (!groupMade[group]) {
            addFolder(folder);
            groupMade[group] = true;
        }
        const std::uint64_t size = averageSmall / 10 + random.below(averageSmall * 18 / 10);
        auto* text = new Content{&corpus, contentSeed(seed * 7919 + i), size};
        addFile(folder + "file" + std::to_string(i) + ".dat", text, 6);
    }
    for (; nextBlob < blobs.size(); ++nextBlob) {
        auto* blob = new Content{nullptr, contentSeed(seed * 1000 + nextBlob), blobs[nextBlob]};
        addFile(top + "assets/pack" + std::to_string(nextBlob) + ".bin", blob, 1);
    }
    if (zip_close(archive) != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", out.c_str(), zip_strerror(archive));
        return 1;
    }
    return 0;
}
