// The release fixtures: each tool's archives hold exactly the release folders, the same
// seed gives the same releases, and what each tool does to an archive made again is
// recorded per tool (Info-ZIP and bsdtar write local headers that change with the
// access time or the inode's change time even when nothing else did; 7-Zip and Python
// do not). The figures of what an update cannot have are printed.

#include <gtest/gtest.h>
#include <zip.h>

#include <iomanip>
#include <iostream>
#include <map>
#include <set>

#include "support/real_servers.hpp"
#include "support/releases.hpp"
#include "support/support.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kTools = {"zip", "7z", "bsdtar", "python"};

class ReleasesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        ReleaseOptions options;
        options.tools.clear();
        for (const auto& tool : kTools) {
            if (archiverUnavailable(tool).empty()) options.tools.push_back(tool);
        }
        releases_ = new Releases(makeReleases(dir_->path() / "out", options));
    }
    static void TearDownTestSuite() {
        delete releases_;
        delete dir_;
    }
    static TempDir* dir_;
    static Releases* releases_;
};
TempDir* ReleasesTest::dir_ = nullptr;
Releases* ReleasesTest::releases_ = nullptr;

// A file's size and a hash of its bytes: short enough for a failure message.
std::string fingerprint(const std::string& content) {
    return std::to_string(content.size()) + " bytes #" + std::to_string(std::hash<std::string>()(content) % 1000000);
}

// name -> fingerprint of every file under `folder` (named with the folder's own name
// first, as in the archives); folders as "name/".
std::map<std::string, std::string> folderContents(const fs::path& folder) {
    std::map<std::string, std::string> files{{folder.filename().string() + "/", ""}};
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder.parent_path()).string();
        files[entry.is_directory() ? name + "/" : name] =
            entry.is_directory() ? "" : fingerprint(readFile(entry.path()));
    }
    return files;
}

std::map<std::string, std::string> archiveContents(const fs::path& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) throw std::runtime_error("libzip cannot open " + path.string());
    std::map<std::string, std::string> files;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        std::string content(static_cast<std::size_t>(stat.size), '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        const zip_int64_t got = file ? zip_fread(file, content.data(), content.size()) : -1;
        if (file) zip_fclose(file);
        EXPECT_EQ(got, static_cast<zip_int64_t>(stat.size)) << stat.name;
        files[stat.name] = std::string(stat.name).ends_with("/") ? "" : fingerprint(content);
    }
    zip_close(archive);
    return files;
}

TEST_F(ReleasesTest, EachToolsArchivesHoldExactlyTheReleases) {
    for (const auto& tool : kTools) {
        SCOPED_TRACE(tool);
        REQUIRE_ARCHIVER(tool);
        const auto release1 = folderContents(releases_->folder / "release1" / releases_->top);
        const auto release2 = folderContents(releases_->folder / "release2" / releases_->top);
        for (const char* name : {"release1", "release1-again", "release1-touched"}) {
            EXPECT_EQ(archiveContents(releases_->archive(tool, name).path), release1) << name;
        }
        EXPECT_EQ(archiveContents(releases_->archive(tool, "release2").path), release2);
        EXPECT_EQ(releases_->archive(tool, "release2").size, fs::file_size(releases_->archive(tool, "release2").path));
    }
}

TEST_F(ReleasesTest, Release2ChangesAddsAndRemovesTheShares) {
    const auto release1 = folderContents(releases_->folder / "release1" / releases_->top);
    const auto release2 = folderContents(releases_->folder / "release2" / releases_->top);
    // 40 files: 5 % changed is 2, 1 % added or removed at least one each.
    EXPECT_EQ(releases_->changed.size(), 2u);
    EXPECT_EQ(releases_->added.size(), 1u);
    EXPECT_EQ(releases_->removed.size(), 1u);
    const std::string top = releases_->top + "/";
    for (const auto& name : releases_->changed) EXPECT_NE(release1.at(top + name), release2.at(top + name)) << name;
    for (const auto& name : releases_->added) EXPECT_EQ(release1.count(top + name), 0u) << name;
    for (const auto& name : releases_->removed) EXPECT_EQ(release2.count(top + name), 0u) << name;
    int untouched = 0;
    for (const auto& [name, content] : release2) {
        const auto before = release1.find(name);
        if (before != release1.end() && before->second == content && name.back() != '/') {
            ++untouched;
            EXPECT_EQ(fs::last_write_time(releases_->folder / "release1" / name),
                      fs::last_write_time(releases_->folder / "release2" / name))
                << "an untouched file keeps its time: " << name;
        }
    }
    EXPECT_EQ(untouched, 40 - 2 - 1);
}

// What making the archive again does to its entries, per tool.
struct AgainRow {
    const char* tool;
    bool localHeadersChange;  // release 1 zipped again: the files' local headers differ
};
const AgainRow kAgain[] = {{"zip", true}, {"7z", false}, {"bsdtar", true}, {"python", false}};

TEST_F(ReleasesTest, WhatAnUpdateCannotHavePerTool) {
    std::cout
        << "[ release ] tool    update                      entries reused header fetched  archive  cannot have\n";
    for (const AgainRow& row : kAgain) {
        SCOPED_TRACE(row.tool);
        REQUIRE_ARCHIVER(row.tool);
        const int files = 40;
        const ReleaseUpdate& next = releases_->update(row.tool, "release2");
        const ReleaseUpdate& again = releases_->update(row.tool, "release1-again");
        const ReleaseUpdate& touched = releases_->update(row.tool, "release1-touched");
        for (const ReleaseUpdate* update : {&next, &again, &touched}) {
            std::cout << "[ release ] " << std::left << std::setw(7) << update->tool << " " << std::setw(27)
                      << (update->from + " -> " + update->to) << std::right << std::setw(8) << update->entries
                      << std::setw(7) << update->reusedEntries << std::setw(7) << update->headerOnlyEntries
                      << std::setw(8) << update->fetchedEntries << std::setw(9) << update->archiveBytes << std::setw(13)
                      << update->cannotHave << "\n";
            EXPECT_EQ(update->reusedEntries + update->headerOnlyEntries + update->fetchedEntries, update->entries);
            EXPECT_GE(update->cannotHave, update->directoryBytes);
        }
        // The changed and added files' data, nothing else.
        EXPECT_EQ(next.fetchedEntries, 3);
        EXPECT_LT(next.cannotHave, next.archiveBytes / 4);
        // The same files again: no data to fetch, and the headers as the tool writes them.
        EXPECT_EQ(again.fetchedEntries, 0);
        if (row.localHeadersChange) {
            EXPECT_GE(again.headerOnlyEntries, files);
        } else {
            EXPECT_EQ(again.reusedEntries, again.entries);
            EXPECT_EQ(releases_->archive(row.tool, "release1-again").sha256,
                      releases_->archive(row.tool, "release1").sha256)
                << "the same archive byte for byte";
        }
        // Every time changed: every header differs, no data does.
        EXPECT_EQ(touched.fetchedEntries, 0);
        EXPECT_EQ(touched.reusedEntries, 0);
    }
}

TEST_F(ReleasesTest, TheSeedDecidesTheFiles) {
    REQUIRE_ARCHIVER("python");
    const TempDir dir;
    ReleaseOptions options;
    options.tools = {"python"};
    const Releases same = makeReleases(dir.path() / "same", options);
    options.seed = 2;
    const Releases other = makeReleases(dir.path() / "other", options);
    for (const char* release : {"release1", "release2"}) {
        SCOPED_TRACE(release);
        EXPECT_EQ(folderContents(same.folder / release), folderContents(releases_->folder / release));
        EXPECT_NE(folderContents(other.folder / release), folderContents(releases_->folder / release));
    }
    EXPECT_EQ(same.archive("python", "release2").sha256, releases_->archive("python", "release2").sha256);
    EXPECT_EQ(same.changed, releases_->changed);

    // Bad options are refused with the generator's reason.
    options.changedPercent = 80;
    options.removedPercent = 30;
    try {
        makeReleases(dir.path() / "bad", options);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("cannot exceed 100 %"), std::string::npos) << error.what();
    }
}

}  // namespace
