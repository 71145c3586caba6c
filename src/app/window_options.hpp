#pragma once

// What the start-up sequence asks of the window it opens.

#include <cstdint>
#include <string>

namespace kestrune {

struct WindowOptions {
    std::string title;  // the application name followed by " Launcher"
    int width = 440;    // logical pixels; the shell applies the display's scale
    int height = 700;
    bool resizable = false;
    bool frameless = true;
    // 0xAABBGGRR: red 13, green 25, blue 51, alpha 0 (#0D1933).
    std::uint32_t background = 3348749;
    // The web view's profile folder (cookies, caches); the shell creates it.
    std::string dataDirectory;
};

}  // namespace kestrune
