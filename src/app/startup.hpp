#pragma once

// The launcher's start-up sequence, from process start until the window closes.

#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/window_options.hpp"
#include "core/result.hpp"

namespace kestrune {

// Opens the window, binds the App into its page and blocks until the window closes.
using WindowRunner = std::function<Status(const WindowOptions&, App&)>;

// Runs the whole sequence and answers the process's exit code. `arguments` are the
// program's own, program name first.
int runLauncher(const std::vector<std::string>& arguments, const WindowRunner& runWindow);

}  // namespace kestrune
