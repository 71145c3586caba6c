#pragma once

// How a Windows client starts where the system cannot run it itself: through wine, in a
// prefix of the launcher's own (a folder "wine" in the application's data folder) unless
// the player's environment names one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

inline constexpr std::string_view kWineMissing =
    "Kestrune.exe is a Windows program and wine was not found (install wine, or set wine in config.toml)";

struct WineInputs {
    std::string runner;         // the wine program found (the `wine` setting, else "wine")
    std::string dataDirectory;  // the user's data folder; unused when userPrefix is set
    std::string appName;
    // What the player's environment already sets.
    std::optional<std::string> userPrefix;
    std::optional<std::string> userDebug;
    std::optional<std::string> userDllOverrides;
};

struct WineLaunch {
    std::string runner;
    std::string prefix;
    bool ownPrefix = false;  // ours, to be created on first use
    // Variables set for wine on top of the launcher's environment.
    std::vector<std::pair<std::string, std::string>> environment;
};

WineLaunch planWineLaunch(const WineInputs& inputs);

}  // namespace kestrune
