// The box a failed start shows on Linux: a GTK dialog, only where a display exists. Each
// test runs in a process of its own (gtest_discover_tests), under scripts/test's Xvfb.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "shell/shell.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;

const kestrune::StartFailure kFailure{"Start Failure Test " + std::to_string(::getpid()) + " Launcher",
                                      "Failed to update: Updated file has wrong checksum. Expected: 00, got: 11",
                                      "/home/player/.cache/Tallowen/launcher.log"};

struct Shown {
    std::string title;
    std::string text;
};

std::optional<Shown> showThroughTheHook() {
    std::optional<Shown> shown;
    kestrune::shell::setStartFailureTestHook([&shown](const std::string& title, const std::string& text) {
        shown = Shown{title, text};
    });
    kestrune::shell::showStartFailure(kFailure);
    kestrune::shell::setStartFailureTestHook({});
    return shown;
}

TEST(StartFailureBox, NothingIsShownWithoutADisplay) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(showThroughTheHook().has_value());
}

TEST(StartFailureBox, TheBoxNamesTheFailureAndTheLogFile) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (scripts/test runs these under Xvfb)";
    const auto shown = showThroughTheHook();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->title, kFailure.title);
    EXPECT_EQ(shown->text,
              "The launcher could not start.\n\n"
              "Failed to update: Updated file has wrong checksum. Expected: 00, got: 11\n\n"
              "The details are in the log file:\n/home/player/.cache/Tallowen/launcher.log");
}

TEST(StartFailureBox, TheRealDialogHoldsTheStartUntilItIsClosed) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (scripts/test runs these under Xvfb)";
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
    std::atomic<bool> returned{false};
    std::atomic<bool> found{false};
    std::thread closer([&] {
        for (int i = 0; i < 100 && !returned; ++i) {
            const auto search = testing_support::runProcess(
                {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + kFailure.title + "$"}, {});
            if (search.exitCode == 0 && !search.out.empty()) {
                found = true;
                std::this_thread::sleep_for(300ms);
                EXPECT_FALSE(returned) << "the start waits for the player";
                const std::string window = search.out.substr(0, search.out.find('\n'));
                // GTK ignores keys sent to a window (XSendEvent): focus it and type.
                (void)testing_support::runProcess({"/usr/bin/xdotool", "windowfocus", "--sync", window}, {});
                (void)testing_support::runProcess({"/usr/bin/xdotool", "key", "Return"}, {});
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    kestrune::shell::showStartFailure(kFailure);
    returned = true;
    closer.join();
    EXPECT_TRUE(found) << "a visible window titled " << kFailure.title;
}

}  // namespace
