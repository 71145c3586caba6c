// The launcher's executable swap in a process of its own, ended with SIGKILL at a chosen
// step: the kill, crash or power cut that a self-update must survive.
//
//   swap_child TARGET PUBLISHED_FILE KILL_AT_STEP one-step|two-renames|refused-one-step
//
// refused-one-step is the Windows order where the system refuses the one-step replace of
// a running program: ".old" made, the replace tried and refused, ".old" removed, then the
// two renames.
//
// Every file primitive of the swap counts as a step, from 0; the swap is killed just
// before step KILL_AT_STEP (writing the new file is killed half-way instead). Exit code 0
// when the swap ran to its end first, 1 when it failed.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>

#include "app/executable_replacement.hpp"
#include "core/sha256.hpp"
#include "platform/platform.hpp"

namespace {

int killAt = -1;
int stepsTaken = 0;

void step() {
    if (stepsTaken++ == killAt) ::kill(::getpid(), SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrune;
    if (argc != 5) {
        std::fputs("usage: swap_child TARGET PUBLISHED_FILE KILL_AT_STEP one-step|two-renames|refused-one-step\n",
                   stderr);
        return 2;
    }
    const std::string target = argv[1];
    killAt = std::stoi(argv[3]);
    std::string bytes;
    {
        auto file = platform::File::open(argv[2], platform::File::Mode::read);
        if (!file) return 2;
        std::string buffer(1 << 16, '\0');
        while (true) {
            auto got = file->read(std::as_writable_bytes(std::span(buffer)));
            if (!got || *got == 0) break;
            bytes.append(buffer.data(), *got);
        }
    }
    Sha256 hasher;
    hasher.update(bytes);
    const auto digest = hasher.finish();

    const ReplacementSteps system = ReplacementSteps::system();
    ReplacementSteps steps = system;
    const std::string sequence = argv[4];
    steps.replacesInOneStep = sequence == "one-step";
    if (sequence == "refused-one-step") {
        steps.replaceInOneStep = [](const std::string&, const std::string&) {
            step();
            return Status(Error("invalid parameter"));
        };
    }
    steps.targetPath = [&] { return Result<std::string>(target); };
    steps.writeFile = [&](const std::string& path, std::string_view content) {
        if (stepsTaken == killAt) {
            // Half the bytes on disk, then the end.
            if (auto file = platform::File::open(path, platform::File::Mode::truncate, 0755)) {
                (void)file->write(content.substr(0, content.size() / 2));
            }
        }
        step();
        return system.writeFile(path, content);
    };
    steps.keepCopy = [&](const std::string& from, const std::string& to) {
        step();
        return system.keepCopy(from, to);
    };
    steps.rename = [&](const std::string& from, const std::string& to) {
        step();
        return system.rename(from, to);
    };
    steps.remove = [&](const std::string& path) {
        step();
        return system.remove(path);
    };
    steps.hide = [&](const std::string& path) {
        step();
        return system.hide(path);
    };
    steps.syncFolder = [&](const std::string& folder) {
        step();
        return system.syncFolder(folder);
    };

    const Status replaced =
        replaceExecutable(bytes, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), steps);
    if (!replaced) {
        std::fprintf(stderr, "%s\n", replaced.error().message().c_str());
        return 1;
    }
    return 0;
}
