// The demo game client for Windows, shipped by the demo server as "Kestrune.exe" in the
// Windows tests: it proves that it was started, and where, with one line in
// "demo-client.log" in its working folder: "started in <working folder>".

#include <filesystem>
#include <fstream>

int main() {
    const auto folder = std::filesystem::current_path();
    std::ofstream("demo-client.log", std::ios::app) << "started in " << folder.string() << "\n";
    return 0;
}
