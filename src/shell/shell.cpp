// The launcher's window: the App bound into the embedded launcher page.

#include "shell/shell.hpp"

#include "shell/app_bindings.hpp"
#include "shell/bridge.hpp"
#include "shell/window.hpp"

namespace kestrune::shell {

// The page folder embedded into the launcher (frontend/, or a stand-in page).
EmbeddedFiles launcherPage();

Status runWindow(const WindowOptions& options, App& app) {
    auto bindings = std::make_shared<Bindings>();
    bindApp(*bindings, app);
    auto pages = std::make_shared<PageServer>(PageFiles::fromEmbedded(launcherPage()), bridgeTag(*bindings));
    WindowSetup setup;
    setup.options = options;
    setup.pages = std::move(pages);
    setup.bindings = std::move(bindings);
    setup.startup = [&app](ShellContext context) { app.startup(context); };
    app.setUserNotice([](const std::string& text) { showNotice(text); });
    setup.icons = windowIcons();
    return runPlatformWindow(setup);
}

}  // namespace kestrune::shell
