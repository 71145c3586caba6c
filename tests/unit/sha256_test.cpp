// The file digest the install and the self-update compare with published ones.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(Sha256Sum, DigestsFilesInLowerCaseHex) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        std::string digest;
    };
    const std::vector<Case> rows = {
        {"empty file", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"one million a's, across read buffers", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"three mebibytes", std::string(3 << 20, '\x5a'), kestrune::sha256Hex(std::string(3 << 20, '\x5a'))},
    };
    for (const auto& row : rows) {
        const auto path = dir / (std::string(row.name) + ".bin");
        writeFile(path, row.content);
        const auto digest = kestrune::sha256Sum(path.string());
        ASSERT_TRUE(digest.ok()) << row.name << ": " << digest.error().message();
        EXPECT_EQ(*digest, row.digest) << row.name;
    }
}

TEST(Sha256Sum, ReportsTheFileSystemsErrorAndTakesNothingButARegularFile) {
    // A FIFO in the place of a file held the digest for ever (the launcher's own image,
    // a downloaded archive), and a device fed it without end: both fail at once.
    TempDir dir;
    const fs::path fifo = dir / "update.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", dir / "zeros");
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "missing.zip", "no such file or directory"},
        {dir.path(), "not a regular file"},
        {fifo, "not a regular file"},
        {dir / "zeros", "not a regular file"},
        {"/dev/null", "not a regular file"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path.string());
        const auto digest = kestrune::sha256Sum(path.string());
        ASSERT_FALSE(digest.ok());
        EXPECT_EQ(digest.error().message(), "open " + path.string() + ": " + reason);
    }
}
