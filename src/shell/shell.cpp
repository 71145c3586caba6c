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
    WindowSpec spec;
    spec.options = options;
    spec.pages = std::move(pages);
    spec.bindings = std::move(bindings);
    spec.startup = [&app](ShellContext context) { app.startup(context); };
    spec.icons = windowIcons();
    return runPlatformWindow(spec);
}

}  // namespace kestrune::shell
