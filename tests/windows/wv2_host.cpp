// The Windows window's test host, started by wv2_window_test.py under wine.
//
//   wv2_host frame            only the window, before any web view: DPI awareness, size,
//                             frame, position and icon, for xwininfo and xprop; it stays
//                             open until closed
//   wv2_host run <url>        the window run as the start-up sequence makes it, with the
//                             bootstrapper fetched from <url>. Message boxes are not shown
//                             but written to standard output, one line each,
//                             "box|<caption>|<text>|<flags in hexadecimal>", and answered
//                             by the next word of KESTRUNE_BOX_ANSWERS ("ok", "cancel").
//                             A failed run prints "Error: <message>" on standard error
//                             and ends with code 0, as the launcher does.
//   wv2_host run <url> real   the same with the real message boxes on the screen

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "platform/platform.hpp"
#include "shell/bindings.hpp"
#include "shell/bridge.hpp"
#include "shell/window.hpp"
#include "shell/wv2/frame.hpp"
#include "shell/wv2/runtime.hpp"

namespace {

using namespace kestrune;

WindowOptions launcherOptions() {
    WindowOptions options;
    options.title = "Kestrune Launcher";
    return options;
}

LRESULT CALLBACK frameProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (shell::wv2::frameMessage(window, message, wParam, lParam, result)) return result;
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

int frame() {
    if (auto aware = shell::wv2::declareDpiAware(); !aware) {
        std::fprintf(stderr, "Error: %s\n", aware.error().message().c_str());
        return 1;
    }
    auto window = shell::wv2::createFrame(launcherOptions(), frameProcedure, nullptr);
    if (!window) {
        std::fprintf(stderr, "Error: %s\n", window.error().message().c_str());
        return 1;
    }
    ShowWindow(*window, SW_SHOW);
    std::printf("shown\n");
    std::fflush(stdout);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

int run(const std::string& url, bool realBoxes) {
    std::istringstream answers(std::getenv("KESTRUNE_BOX_ANSWERS") != nullptr ? std::getenv("KESTRUNE_BOX_ANSWERS")
                                                                              : "");
    shell::wv2::TestHooks hooks;
    hooks.bootstrapperUrl = url;
    if (!realBoxes)
        hooks.messageBox = [&answers](const shell::wv2::BoxRequest& box) {
            std::printf("box|%s|%s|%x\n", box.caption.c_str(), box.text.c_str(), box.flags);
            std::fflush(stdout);
            std::string answer;
            answers >> answer;
            return answer == "cancel" ? IDCANCEL : IDOK;
        };
    shell::wv2::setTestHooks(std::move(hooks));

    static const shell::EmbeddedFile page[] = {{"index.html", "<!doctype html><title>host</title>"}};
    auto bindings = std::make_shared<shell::Bindings>();
    shell::WindowSetup setup;
    setup.options = launcherOptions();
    setup.pages =
        std::make_shared<shell::PageServer>(shell::PageFiles::fromEmbedded(page), shell::bridgeTag(*bindings));
    setup.bindings = bindings;
    if (auto result = shell::runPlatformWindow(setup); !result) {
        (void)platform::writeStandardError("Error: " + result.error().message() + "\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "frame") return frame();
    if (mode == "run" && argc > 2) return run(argv[2], argc > 3 && std::string(argv[3]) == "real");
    std::fprintf(stderr, "usage: wv2_host frame | run <bootstrapper url>\n");
    return 2;
}
