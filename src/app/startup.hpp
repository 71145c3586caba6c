#pragma once

// The launcher's start-up sequence, from process start until the window closes.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/self_update.hpp"
#include "app/window_options.hpp"
#include "core/result.hpp"

namespace kestrune {

// Opens the window, binds the App into its page and blocks until the window closes.
using WindowRunner = std::function<Status(const WindowOptions&, App&)>;

// A start that ends with exit code 1 before the window opened, as the player is told of
// it (the launcher has no console: the log line and standard output reach nobody who
// started it from the desktop).
struct StartFailure {
    std::string title;    // "<application name> Launcher", or "Launcher" before the name is known
    std::string message;  // the line written to the log or standard output
    std::string logFile;  // the log file holding the details; empty when there is none
};
using StartFailureNotice = std::function<void(const StartFailure&)>;

// The text the player reads.
std::string startFailureText(const StartFailure& failure);

// How long a start waits for what others hold; tests shorten it.
struct StartLimits {
    // Another launcher's turn at the self-update (kUpdateTurnWait).
    std::chrono::milliseconds updateTurnWait = kUpdateTurnWait;
};

// Runs the whole sequence and answers the process's exit code. `arguments` are the
// program's own, program name first. `notifyFailure` (when given) runs before every exit
// with code 1 that the sequence itself decides.
int runLauncher(const std::vector<std::string>& arguments, const WindowRunner& runWindow,
                const StartFailureNotice& notifyFailure = {}, const StartLimits& limits = {});

}  // namespace kestrune
