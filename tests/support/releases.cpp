#include "support/releases.hpp"

#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "support/real_servers.hpp"
#include "support/support.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// Debian's python3, whatever PATH says (the script needs nothing beyond its standard library).
constexpr const char* kPython = "/usr/bin/python3";

std::string number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace

std::string archiverUnavailable(std::string_view tool) {
    if (::access(kPython, X_OK) != 0) return "/usr/bin/python3 not found: install the Debian package python3";
    if (tool == "python") return {};
    if (tool == "zip") return onPath("zip") ? "" : "zip not found: install the Debian package zip";
    if (tool == "7z") {
        return onPath("7z") || onPath("7zz") || onPath("7za") ? "" : "7z not found: install the Debian package 7zip";
    }
    if (tool == "bsdtar")
        return onPath("bsdtar") ? "" : "bsdtar not found: install the Debian package libarchive-tools";
    return "unknown archiver " + std::string(tool);
}

const ReleaseArchive& Releases::archive(const std::string& tool, const std::string& name) const {
    const auto byTool = archives.find(tool);
    if (byTool != archives.end()) {
        const auto found = byTool->second.find(name);
        if (found != byTool->second.end()) return found->second;
    }
    throw std::out_of_range("no archive " + tool + "/" + name);
}

const ReleaseUpdate& Releases::update(const std::string& tool, const std::string& to) const {
    for (const auto& entry : updates) {
        if (entry.tool == tool && entry.to == to) return entry;
    }
    throw std::out_of_range("no update to " + tool + "/" + to);
}

Releases makeReleases(const fs::path& out, const ReleaseOptions& options) {
    std::string tools;
    for (const auto& tool : options.tools) tools += (tools.empty() ? "" : ",") + tool;
    ProcessOptions run;
    run.timeout = std::chrono::minutes(10);
    const ProcessResult result = runProcess({kPython,
                                             MAKE_RELEASES_SCRIPT,
                                             out.string(),
                                             "--files",
                                             std::to_string(options.files),
                                             "--bytes",
                                             std::to_string(options.bytes),
                                             "--compressible",
                                             number(options.compressible),
                                             "--seed",
                                             std::to_string(options.seed),
                                             "--changed",
                                             number(options.changedPercent),
                                             "--added",
                                             number(options.addedPercent),
                                             "--removed",
                                             number(options.removedPercent),
                                             "--top",
                                             options.top,
                                             "--tools",
                                             tools},
                                            run);
    if (result.exitCode != 0) {
        throw std::runtime_error("make_releases.py failed (" + std::to_string(result.exitCode) + "): " + result.err);
    }
    const auto json = nlohmann::json::parse(readFile(out / "releases.json"));
    Releases releases;
    releases.folder = json.at("folder").get<std::string>();
    releases.top = json.at("top").get<std::string>();
    for (const auto& [tool, named] : json.at("archives").items()) {
        for (const auto& [name, archive] : named.items()) {
            releases.archives[tool][name] = {archive.at("path").get<std::string>(),
                                             archive.at("size").get<std::uint64_t>(),
                                             archive.at("sha256").get<std::string>()};
        }
    }
    for (const auto& update : json.at("updates")) {
        releases.updates.push_back({update.at("tool"), update.at("from"), update.at("to"), update.at("cannot_have"),
                                    update.at("directory_bytes"), update.at("archive_bytes"), update.at("entries"),
                                    update.at("reused_entries"), update.at("header_only_entries"),
                                    update.at("fetched_entries")});
    }
    const auto& second = json.at("release2");
    releases.changed = second.at("changed").get<std::vector<std::string>>();
    releases.added = second.at("added").get<std::vector<std::string>>();
    releases.removed = second.at("removed").get<std::vector<std::string>>();
    return releases;
}

}  // namespace testing_support
