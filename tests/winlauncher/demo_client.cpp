// The demo game client for Windows, shipped by the demo server as "Kestrune.exe" in the
// Windows tests and in the Linux tests of the start through wine: it proves that it was
// started, where, and in which wine prefix, with two lines in "demo-client.log" in its
// working folder: "started in <working folder>" and "WINEPREFIX=<value>" ("(unset)"
// without one; wine hands the Linux environment to the programs it runs). With
// KESTRUNE_DEMO_CLIENT_STAY set to a number of milliseconds it keeps running that long
// (a client being played), after writing the lines.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main() {
    const auto folder = std::filesystem::current_path();
    const char* prefix = std::getenv("WINEPREFIX");
    std::ofstream("demo-client.log", std::ios::app)
        << "started in " << folder.string() << "\n"
        << "WINEPREFIX=" << (prefix != nullptr ? prefix : "(unset)") << "\n";
    if (const char* stay = std::getenv("KESTRUNE_DEMO_CLIENT_STAY")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(stay, nullptr, 10)));
    }
    return 0;
}
