// What `cmake --install` puts on a Linux system: the launcher, its menu entry and its
// icon in the seven sizes, under the names the menu entry uses.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/support.hpp"

namespace {

using testing_support::TempDir;

TEST(CMakeInstall, PutsTheLauncherItsMenuEntryAndItsIcons) {
    TempDir prefix;
    testing_support::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    const auto installed =
        testing_support::runProcess({CMAKE_COMMAND_PATH, "--install", BUILD_DIR, "--prefix", prefix.str()}, options);
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;

    const std::string entry = testing_support::readFile(prefix / "share/applications/kestrune-launcher.desktop");
    std::istringstream lines(entry);
    std::string line, exec, icon;
    std::getline(lines, line);
    EXPECT_EQ(line, "[Desktop Entry]");
    while (std::getline(lines, line)) {
        if (line.starts_with("Exec=")) exec = line.substr(5);
        if (line.starts_with("Icon=")) icon = line.substr(5);
    }
    // By its full path: a per-user ~/.local/bin need not be on the session's search path.
    EXPECT_EQ(exec, (prefix / "bin" / "Tallowen").string());
    EXPECT_TRUE(std::filesystem::exists(exec)) << "Exec names the installed launcher: " << exec;
    EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(entry.find("Terminal=false\n"), std::string::npos);
    for (const int size : {256, 128, 64, 48, 32, 24, 16}) {
        const std::string edge = std::to_string(size);
        const auto file = prefix / "share/icons/hicolor" / (edge + "x" + edge) / "apps" / (icon + ".png");
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        const std::string png = testing_support::readFile(file);
        EXPECT_EQ(png, testing_support::readFile(std::string(RESOURCES_DIR) + "/icons/icon-" + edge + ".png"));
    }
}

}  // namespace
