#pragma once

// The window shell: one frameless window whose whole content is the embedded page, with
// every public operation of the App bound into it.

#include "app/app.hpp"
#include "app/window_options.hpp"
#include "core/result.hpp"

namespace kestrune::shell {

// Opens the window and blocks until it closes. Fails at once when no window can be
// opened (no display, no web view).
Status runWindow(const WindowOptions& options, App& app);

}  // namespace kestrune::shell
