// The demo game client for Windows, shipped by the demo server as "Kestrune.exe" in the
// Windows tests: it proves that it was started, and where, with one line in
// "demo-client.log" in its working folder: "started in <working folder>". With
// KESTRUNE_DEMO_CLIENT_STAY set to a number of milliseconds it keeps running that long
// (a client being played), after writing the line.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main() {
    const auto folder = std::filesystem::current_path();
    std::ofstream("demo-client.log", std::ios::app) << "started in " << folder.string() << "\n";
    if (const char* stay = std::getenv("KESTRUNE_DEMO_CLIENT_STAY")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(stay, nullptr, 10)));
    }
    return 0;
}
