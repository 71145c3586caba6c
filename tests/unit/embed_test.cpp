// Files compiled in by launcher_embed_files() come out byte for byte, under their paths.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "shell/embedded.hpp"
#include "support/support.hpp"

namespace kestrune::shell {
EmbeddedFiles embedFixture();
}

namespace {

TEST(EmbedFiles, EmbedsEveryFileByteForByte) {
    const std::filesystem::path root = EMBED_FIXTURE_DIR;
    std::map<std::string, std::string> onDisk;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            onDisk[entry.path().lexically_relative(root).generic_string()] = testing_support::readFile(entry.path());
        }
    }
    std::map<std::string, std::string> embedded;
    for (const auto& file : kestrune::shell::embedFixture()) embedded[std::string(file.path)] = std::string(file.bytes);

    ASSERT_EQ(onDisk.size(), 4U) << "the fixture: text, all byte values, an empty file, a nested file";
    EXPECT_EQ(embedded, onDisk);
}

}  // namespace
