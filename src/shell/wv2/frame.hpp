#pragma once

// The Windows window without its web view: DPI awareness, the frameless fixed-size
// window centred on its monitor, and the frame's own messages.

#include <windows.h>

#include "app/window_options.hpp"
#include "core/result.hpp"

namespace kestrune::shell::wv2 {

// Declares the process aware of each monitor's DPI; must come before any window. A
// process the manifest has already declared so is left as it is.
Status declareDpiAware();

// The options' logical size in physical pixels at `dpi` (96 is 100 %).
SIZE scaledSize(const WindowOptions& options, UINT dpi);

// Creates the window, hidden: the options' title and scaled size, centred in the work
// area of the monitor it opens on, without frame or title bar but with the system's
// shadow, not resizable, with the executable's icon (resource 3). `procedure` handles the
// window's messages after frameMessage; `state` is its GWLP_USERDATA.
Result<HWND> createFrame(const WindowOptions& options, WNDPROC procedure, void* state);

// The frame's share of the window's messages (no non-client area, no resizing, DPI
// changes). True when the message was handled, with its result in `result`.
bool frameMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

// Moves the window as if its title bar had been pressed: the primary button is down.
void beginDrag(HWND window);

}  // namespace kestrune::shell::wv2
