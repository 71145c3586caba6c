#include "shell/wv2/frame.hpp"

#include <dwmapi.h>

#include <string>

#include "shell/wv2/text.hpp"

namespace kestrune::shell::wv2 {

namespace {

constexpr wchar_t kWindowClass[] = L"KestruneLauncherWindow";
constexpr int kIconResource = 3;

// Functions of newer Windows versions, looked up at run time: the executable declares
// Windows 7 as its oldest system.
template <class Function>
Function systemFunction(const wchar_t* library, const char* name) {
    HMODULE module = GetModuleHandleW(library);
    if (module == nullptr) module = LoadLibraryW(library);
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

using SetContextFunction = BOOL(WINAPI*)(HANDLE);
using GetContextFunction = HANDLE(WINAPI*)();
using AwarenessFunction = int(WINAPI*)(HANDLE);
using SetAwarenessFunction = HRESULT(WINAPI*)(int);
using DpiForMonitorFunction = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);

// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 and _PER_MONITOR_AWARE, and the
// awareness values, as the system defines them (newer than the Windows 7 headers).
const HANDLE kPerMonitorV2 = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4));
const HANDLE kPerMonitor = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-3));
constexpr int kProcessPerMonitorAware = 2;
constexpr int kAwarenessPerMonitor = 2;

Error dpiFailure(DWORD error, std::string_view call) {
    return Error("exit status " + std::to_string(error) + ": " + std::string(call) + " " + systemMessage(error));
}

UINT monitorDpi(HMONITOR monitor) {
    if (auto dpiForMonitor = systemFunction<DpiForMonitorFunction>(L"shcore.dll", "GetDpiForMonitor")) {
        UINT x = 0;
        UINT y = 0;
        if (SUCCEEDED(dpiForMonitor(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && x > 0) return x;
    }
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

HICON loadIcon(int size) {
    return static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, size, size, 0));
}

}  // namespace

Status declareDpiAware() {
    if (auto setContext = systemFunction<SetContextFunction>(L"user32.dll", "SetProcessDpiAwarenessContext")) {
        if (setContext(kPerMonitorV2) || setContext(kPerMonitor)) return {};
        const DWORD error = GetLastError();
        // Already declared, by the executable's manifest for one: fine if per monitor.
        auto getContext = systemFunction<GetContextFunction>(L"user32.dll", "GetThreadDpiAwarenessContext");
        auto awareness = systemFunction<AwarenessFunction>(L"user32.dll", "GetAwarenessFromDpiAwarenessContext");
        if (error == ERROR_ACCESS_DENIED && getContext != nullptr && awareness != nullptr &&
            awareness(getContext()) == kAwarenessPerMonitor) {
            return {};
        }
        return dpiFailure(error, "SetProcessDpiAwarenessContext");
    }
    if (auto setAwareness = systemFunction<SetAwarenessFunction>(L"shcore.dll", "SetProcessDpiAwareness")) {
        const HRESULT result = setAwareness(kProcessPerMonitorAware);
        if (SUCCEEDED(result) || result == E_ACCESSDENIED) return {};
        return dpiFailure(static_cast<DWORD>(result), "SetProcessDpiAwareness");
    }
    if (!SetProcessDPIAware()) return dpiFailure(GetLastError(), "SetProcessDPIAware");
    return {};
}

SIZE scaledSize(const WindowOptions& options, UINT dpi) {
    return {MulDiv(options.width, static_cast<int>(dpi), 96), MulDiv(options.height, static_cast<int>(dpi), 96)};
}

Result<HWND> createFrame(const WindowOptions& options, WNDPROC procedure, void* state) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512) /* IDC_ARROW */);
    const std::uint32_t word = options.background;  // red in the lowest byte, as COLORREF has it
    windowClass.hbrBackground = CreateSolidBrush(RGB(word & 0xff, (word >> 8) & 0xff, (word >> 16) & 0xff));
    windowClass.lpszClassName = kWindowClass;
    windowClass.hIcon = loadIcon(GetSystemMetrics(SM_CXICON));
    windowClass.hIconSm = loadIcon(GetSystemMetrics(SM_CXSMICON));
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return Error("cannot register the window class: " + systemMessage(GetLastError()));
    }

    // The monitor under the mouse pointer is where the user looks.
    POINT pointer{};
    GetCursorPos(&pointer);
    HMONITOR monitor = MonitorFromPoint(pointer, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(monitor, &info);
    const RECT& work = info.rcWork;
    const SIZE size = scaledSize(options, monitorDpi(monitor));
    const int x = work.left + (work.right - work.left - size.cx) / 2;
    const int y = work.top + (work.bottom - work.top - size.cy) / 2;

    // A caption and a thick frame keep the system's shadow and the task bar's window
    // menu; frameMessage takes the whole window for the client area and answers no
    // resizing edges.
    DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    if (options.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    if (!options.frameless) style = WS_OVERLAPPEDWINDOW & ~(options.resizable ? 0 : WS_THICKFRAME | WS_MAXIMIZEBOX);
    HWND window = CreateWindowExW(0, kWindowClass, widen(options.title).c_str(), style, x, y, size.cx, size.cy, nullptr,
                                  nullptr, instance, state);
    if (window == nullptr) return Error("cannot create the window: " + systemMessage(GetLastError()));
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    if (options.frameless) {
        const MARGINS shadow{1, 1, 1, 1};
        DwmExtendFrameIntoClientArea(window, &shadow);
        // Recomputes the frame now that frameMessage answers it.
        SetWindowPos(window, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    }
    return window;
}

bool frameMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
        case WM_NCCALCSIZE:
            if (wParam == TRUE && (GetWindowLongPtrW(window, GWL_STYLE) & WS_POPUP) != 0) {
                result = 0;  // the whole window is client area
                return true;
            }
            return false;
        case WM_NCHITTEST: {
            if ((GetWindowLongPtrW(window, GWL_STYLE) & WS_POPUP) == 0) return false;
            result = HTCLIENT;  // no edges to resize from, no caption to drag by
            return true;
        }
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            result = 0;
            return true;
        }
        default: return false;
    }
}

void beginDrag(HWND window) {
    ReleaseCapture();
    SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

}  // namespace kestrune::shell::wv2
