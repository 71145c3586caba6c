#pragma once

// The web view's own window inside the host's: paints the frames Chromium sends (JPEG,
// decoded with WIC) and hands the mouse and keyboard it receives to the page.

#include <windows.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace standin {

class Surface {
public:
    using Input = std::function<void(const nlohmann::json&)>;
    Surface(HWND parent, RECT bounds, Input input);
    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    void setBounds(RECT bounds);
    void setVisible(bool visible);
    void setParent(HWND parent);
    void focus();
    // A frame: {"data": base64 JPEG, "width", "height"}.
    void show(const nlohmann::json& frame);

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    void mouse(const char* type, LPARAM at, const char* button, int clicks, int deltaY = 0);
    void key(const char* type, WPARAM code, LPARAM flags);

    HWND window_ = nullptr;
    Input input_;
    HBITMAP frame_ = nullptr;
    int frameWidth_ = 0;
    int frameHeight_ = 0;
    unsigned buttons_ = 0;
    POINT last_{};
    DWORD lastDown_ = 0;
    POINT lastDownAt_{};
    int clicks_ = 0;
};

}  // namespace standin
