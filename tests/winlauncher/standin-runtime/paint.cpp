#include "paint.hpp"

#include <wincodec.h>
#include <windowsx.h>

#include <string>
#include <vector>

namespace standin {
namespace {

constexpr wchar_t kClass[] = L"KestruneStandInWebView";

std::vector<unsigned char> fromBase64(const std::string& text) {
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() * 3 / 4);
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        int digit;
        if (c >= 'A' && c <= 'Z')
            digit = c - 'A';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            digit = c - '0' + 52;
        else if (c == '+')
            digit = 62;
        else if (c == '/')
            digit = 63;
        else
            continue;
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<unsigned char>((value >> bits) & 0xff));
        }
    }
    return bytes;
}

// A top-down 32-bit DIB section of the decoded image; null when it cannot be decoded.
HBITMAP decode(const std::vector<unsigned char>& bytes, int& width, int& height) {
    static IWICImagingFactory* factory = [] {
        IWICImagingFactory* made = nullptr;
        CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                         reinterpret_cast<void**>(&made));
        return made;
    }();
    if (factory == nullptr || bytes.empty()) return nullptr;
    HBITMAP bitmap = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* converter = nullptr;
    UINT w = 0, h = 0;
    if (SUCCEEDED(factory->CreateStream(&stream)) &&
        SUCCEEDED(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()))) &&
        SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) &&
        SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
        SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                        WICBitmapPaletteTypeCustom)) &&
        SUCCEEDED(converter->GetSize(&w, &h)) && w > 0 && h > 0) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = static_cast<LONG>(w);
        info.bmiHeader.biHeight = -static_cast<LONG>(h);
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* pixels = nullptr;
        bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
        if (bitmap != nullptr && FAILED(converter->CopyPixels(nullptr, w * 4, w * h * 4, static_cast<BYTE*>(pixels)))) {
            DeleteObject(bitmap);
            bitmap = nullptr;
        }
        width = static_cast<int>(w);
        height = static_cast<int>(h);
    }
    if (converter != nullptr) converter->Release();
    if (frame != nullptr) frame->Release();
    if (decoder != nullptr) decoder->Release();
    if (stream != nullptr) stream->Release();
    return bitmap;
}

unsigned modifiers() {
    unsigned m = 0;
    if (GetKeyState(VK_MENU) < 0) m |= 1;
    if (GetKeyState(VK_CONTROL) < 0) m |= 2;
    if (GetKeyState(VK_SHIFT) < 0) m |= 8;
    return m;
}

}  // namespace

Surface::Surface(HWND parent, RECT bounds, Input input) : input_(std::move(input)) {
    static const ATOM registered = [] {
        WNDCLASSW windowClass{};
        windowClass.style = CS_DBLCLKS;
        windowClass.lpfnWndProc = procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        windowClass.lpszClassName = kClass;
        return RegisterClassW(&windowClass);
    }();
    (void)registered;
    window_ = CreateWindowExW(0, kClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, bounds.left, bounds.top,
                              bounds.right - bounds.left, bounds.bottom - bounds.top, parent, nullptr,
                              GetModuleHandleW(nullptr), this);
}

Surface::~Surface() {
    if (window_ != nullptr) {
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    if (frame_ != nullptr) DeleteObject(frame_);
}

void Surface::setBounds(RECT bounds) {
    SetWindowPos(window_, nullptr, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}
void Surface::setVisible(bool visible) { ShowWindow(window_, visible ? SW_SHOWNA : SW_HIDE); }
void Surface::setParent(HWND parent) { SetParent(window_, parent); }
void Surface::focus() { SetFocus(window_); }

void Surface::show(const nlohmann::json& frame) {
    int width = 0, height = 0;
    HBITMAP decoded = decode(fromBase64(frame.value("data", "")), width, height);
    if (decoded == nullptr) return;
    if (frame_ != nullptr) DeleteObject(frame_);
    frame_ = decoded;
    frameWidth_ = width;
    frameHeight_ = height;
    InvalidateRect(window_, nullptr, FALSE);
}

LRESULT CALLBACK Surface::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
    }
    auto* self = reinterpret_cast<Surface*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr || self->window_ != window) return DefWindowProcW(window, message, wParam, lParam);
    return self->handle(message, wParam, lParam);
}

void Surface::mouse(const char* type, LPARAM at, const char* button, int clicks, int deltaY) {
    POINT point{GET_X_LPARAM(at), GET_Y_LPARAM(at)};
    if (std::string(type) == "mouseWheel") ScreenToClient(window_, &point);  // the wheel's point is on the screen
    last_ = point;
    input_({{"t", "mouse"},
            {"type", type},
            {"x", point.x},
            {"y", point.y},
            {"button", button},
            {"buttons", buttons_},
            {"clickCount", clicks},
            {"deltaY", deltaY},
            {"modifiers", modifiers()}});
}

void Surface::key(const char* type, WPARAM code, LPARAM flags) {
    input_({{"t", "key"},
            {"type", type},
            {"code", static_cast<unsigned>(code)},
            {"scan", static_cast<unsigned>((flags >> 16) & 0xff)},
            {"modifiers", modifiers()}});
}

LRESULT Surface::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(window_, &paint);
            RECT client;
            GetClientRect(window_, &client);
            if (frame_ != nullptr) {
                HDC memory = CreateCompatibleDC(dc);
                HGDIOBJ old = SelectObject(memory, frame_);
                BitBlt(dc, 0, 0, frameWidth_, frameHeight_, memory, 0, 0, SRCCOPY);
                SelectObject(memory, old);
                DeleteDC(memory);
            } else {
                FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
            }
            EndPaint(window_, &paint);
            return 0;
        }
        case WM_ERASEBKGND: return 1;
        case WM_MOUSEACTIVATE: return MA_ACTIVATE;
        case WM_MOUSEMOVE: {
            // A button that went up while another window had the mouse (the host's move
            // loop) is released for the page first.
            const unsigned down = ((wParam & MK_LBUTTON) ? 1u : 0u) | ((wParam & MK_RBUTTON) ? 2u : 0u) |
                                  ((wParam & MK_MBUTTON) ? 4u : 0u);
            if ((buttons_ & ~down) != 0) {
                buttons_ = down;
                mouse("mouseReleased", lParam, "left", clicks_);
            }
            mouse("mouseMoved", lParam, buttons_ & 1 ? "left" : buttons_ & 2 ? "right" : "none", 0);
            return 0;
        }
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN: {
            SetFocus(window_);
            SetCapture(window_);
            // Chromium counts the clicks itself only for real input: count them here.
            const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            const DWORD now = GetMessageTime();
            const bool again = now - lastDown_ <= GetDoubleClickTime() && abs(at.x - lastDownAt_.x) <= 4 &&
                               abs(at.y - lastDownAt_.y) <= 4;
            clicks_ = again ? clicks_ + 1 : 1;
            lastDown_ = now;
            lastDownAt_ = at;
            const char* button = message == WM_LBUTTONDOWN ? "left" : message == WM_RBUTTONDOWN ? "right" : "middle";
            buttons_ |= message == WM_LBUTTONDOWN ? 1 : message == WM_RBUTTONDOWN ? 2 : 4;
            mouse("mousePressed", lParam, button, clicks_);
            return 0;
        }
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDBLCLK:
        case WM_MBUTTONDBLCLK:
            // The class asks for double clicks so that the second press is not lost.
            return handle(message - (WM_LBUTTONDBLCLK - WM_LBUTTONDOWN), wParam, lParam);
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_MBUTTONUP: {
            const char* button = message == WM_LBUTTONUP ? "left" : message == WM_RBUTTONUP ? "right" : "middle";
            buttons_ &= ~static_cast<unsigned>(message == WM_LBUTTONUP ? 1 : message == WM_RBUTTONUP ? 2 : 4);
            mouse("mouseReleased", lParam, button, clicks_);
            if (buttons_ == 0 && GetCapture() == window_) ReleaseCapture();
            return 0;
        }
        case WM_CAPTURECHANGED:
            // Someone took the mouse (the host's move loop): the page sees the button go up.
            if (buttons_ != 0) {
                buttons_ = 0;
                mouse("mouseReleased", MAKELPARAM(last_.x, last_.y), "left", clicks_);
            }
            return 0;
        case WM_MOUSEWHEEL: mouse("mouseWheel", lParam, "none", 0, -GET_WHEEL_DELTA_WPARAM(wParam)); return 0;
        case WM_KEYDOWN: key("rawKeyDown", wParam, lParam); return 0;
        case WM_KEYUP: key("keyUp", wParam, lParam); return 0;
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP:
        case WM_SYSCHAR:
            // System keys (Alt+F4, Alt+Space) are the host window's, as WebView2 leaves them.
            if (message != WM_SYSCHAR) key(message == WM_SYSKEYDOWN ? "rawKeyDown" : "keyUp", wParam, lParam);
            return SendMessageW(GetAncestor(window_, GA_ROOT), message, wParam, lParam);
        case WM_CHAR: {
            wchar_t c = static_cast<wchar_t>(wParam);
            char utf8[8] = {};
            WideCharToMultiByte(CP_UTF8, 0, &c, 1, utf8, sizeof utf8, nullptr, nullptr);
            input_({{"t", "key"}, {"type", "char"}, {"text", std::string(utf8)}, {"modifiers", modifiers()}});
            return 0;
        }
        case WM_GETDLGCODE: return DLGC_WANTALLKEYS | DLGC_WANTCHARS;
        default: break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

}  // namespace standin
