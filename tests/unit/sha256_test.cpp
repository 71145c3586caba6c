// The file digest the install and the self-update compare with published ones.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "support/support.hpp"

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

TEST(Sha256Sum, ReportsTheFileSystemsError) {
    TempDir dir;
    const auto missing = kestrune::sha256Sum((dir / "missing.zip").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "open " + (dir / "missing.zip").string() + ": no such file or directory");

    const auto folder = kestrune::sha256Sum(dir.str());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), "read " + dir.str() + ": is a directory");
}
