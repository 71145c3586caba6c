// A program that swaps its own running executable for other bytes the way the
// launcher's self-update does, with the platform layer's operations, and reports each
// step's outcome as records (records.hpp) on standard output:
//   write ".X.new", delete an old ".X.old", try to replace the running X by ".X.new" in
//   one step, else rename the running X to ".X.old" and ".X.new" to X (rolling back on
//   failure), delete ".X.old" or hide it, then restart: replace the process in place,
//   else start X again with the same arguments.
//
// Environment: KESTRUNE_SWAP_SOURCE names the file holding the new bytes;
// KESTRUNE_SWAP_MODE "rollback" keeps ".X.new" open without sharing during the second
// rename, which makes that rename fail as a virus scanner holding the file would.

#include <windows.h>

#include <string>
#include <vector>

#include "core/path.hpp"
#include "platform/platform.hpp"
#include "records.hpp"

namespace {

using kestrune::Status;
using kestrune::testing_windows::appendRecord;
namespace platform = kestrune::platform;

std::string outcome(const Status& status) { return status ? "ok" : status.error().message(); }

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

kestrune::Result<std::string> readWhole(const std::string& path) {
    auto file = platform::File::open(path, platform::File::Mode::read);
    if (!file) return file.error();
    std::string content;
    std::vector<std::byte> buffer(1 << 16);
    while (true) {
        auto got = file->read(buffer);
        if (!got) return got.error();
        if (*got == 0) return content;
        content.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
}

Status writeWhole(const std::string& path, const std::string& content) {
    auto file = platform::File::open(path, platform::File::Mode::truncate, 0755);
    if (!file) return file.error();
    if (Status written = file->write(content); !written) return written;
    return file->close();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = platform::commandLineArguments(argc, argv);
    const std::vector<std::string> restartArguments(arguments.begin() + 1, arguments.end());
    std::string report;
    auto finish = [&](int code) {
        (void)platform::writeStandardOutput(report);
        return code;
    };

    const auto exe = platform::executablePath();
    if (!exe) {
        appendRecord(report, "exe", "error: " + exe.error().message());
        return finish(1);
    }
    appendRecord(report, "exe", *exe);
    const std::string folder = kestrune::dirName(*exe);
    const std::string name = kestrune::baseName(*exe);
    const std::string newPath = kestrune::joinPath(folder, "." + name + ".new");
    const std::string oldPath = kestrune::joinPath(folder, "." + name + ".old");

    const auto bytes = readWhole(environment("KESTRUNE_SWAP_SOURCE"));
    if (!bytes) {
        appendRecord(report, "source", bytes.error().message());
        return finish(1);
    }
    appendRecord(report, "write-new", outcome(writeWhole(newPath, *bytes)));
    appendRecord(report, "remove-old", outcome(platform::removeFile(oldPath)));
    appendRecord(report, "remove-running", outcome(platform::removeFile(*exe)));
    HANDLE holder = INVALID_HANDLE_VALUE;
    if (environment("KESTRUNE_SWAP_MODE") == "rollback") {
        std::wstring wide(newPath.size(), L'\0');
        wide.resize(static_cast<std::size_t>(::MultiByteToWideChar(
            CP_UTF8, 0, newPath.data(), static_cast<int>(newPath.size()), wide.data(), static_cast<int>(wide.size()))));
        holder = ::CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        appendRecord(report, "hold-new", holder != INVALID_HANDLE_VALUE ? "ok" : "failed");
    }
    // Where the system replaces a running program's file in one step, nothing more is
    // needed; wine 8 and older Windows refuse it.
    const Status oneStep = platform::replaceFileInOneStep(newPath, *exe);
    appendRecord(report, "one-step", outcome(oneStep));
    if (!oneStep) {
        const Status aside = platform::renameFile(*exe, oldPath);
        appendRecord(report, "move-aside", outcome(aside));
        if (!aside) return finish(0);
        const Status in = platform::renameFile(newPath, *exe);
        if (holder != INVALID_HANDLE_VALUE) ::CloseHandle(holder);
        appendRecord(report, "move-in", outcome(in));
        if (!in) {
            appendRecord(report, "rollback", outcome(platform::renameFile(oldPath, *exe)));
            return finish(0);
        }
    }

    const Status removed = platform::removeFile(oldPath);
    appendRecord(report, "remove-running-old", outcome(removed));
    if (!removed) appendRecord(report, "hide-old", outcome(platform::hideFile(oldPath)));

    appendRecord(report, "replace-process", outcome(platform::replaceProcess(*exe, restartArguments)));
    (void)platform::writeStandardOutput(report);
    report.clear();

    platform::SpawnOptions restart;
    restart.program = *exe;
    restart.args = restartArguments;
    restart.nullStreams = false;
    restart.inheritOutput = true;
    const auto started = platform::spawnDetached(restart);
    appendRecord(report, "restart", started ? std::to_string(*started) : "error: " + started.error().message());
    return finish(0);
}
