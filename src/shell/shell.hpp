#pragma once

// The window shell: one frameless window whose whole content is the embedded page, with
// every public operation of the App bound into it.

#include <functional>
#include <string>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "app/window_options.hpp"
#include "core/result.hpp"

namespace kestrune::shell {

// Opens the window and blocks until it closes. Fails at once when no window can be
// opened (no display, no web view).
Status runWindow(const WindowOptions& options, App& app);

// Tells the player, in the platform's own message box, that the start failed before the
// window opened (startFailureText). Where no box can be shown (no display) it does nothing:
// the log line and standard output remain. Returns when the player has closed it.
void showStartFailure(const StartFailure& failure);

// For the tests only: the box's title and text go to `hook` instead of the screen, once
// the box would have been shown (Linux: after the display was opened). The product never
// sets it.
void setStartFailureTestHook(std::function<void(const std::string& title, const std::string& text)> hook);

}  // namespace kestrune::shell
