// The application object's record, its start-up hook, the process operations and the
// settings operations.

#include "app/app.hpp"

#include "app/build_config.hpp"
#include "app/release_signature.hpp"
#include "core/path.hpp"
#include "platform/platform.hpp"

namespace kestrune {

AppEndpoints builtInEndpoints() {
    AppEndpoints endpoints;
    endpoints.statusURL = std::string(build::statusURL);
    endpoints.minimapURLs = defaultMinimapURLs();
    endpoints.releaseKeys = builtInReleaseKeys();
    return endpoints;
}

App::App(Logger& logger, std::string baseURL, std::string appName, SettingsStore& settings, AppEndpoints endpoints)
    : logger_(logger),
      baseURL_(std::move(baseURL)),
      appName_(std::move(appName)),
      settings_(settings),
      endpoints_(std::move(endpoints)) {}

void App::startup(ShellContext ctx) { ctx_.store(ctx); }

void App::Exit() { platform::exitNow(0); }

std::string App::OS() { return std::string(platform::osName()); }

std::int64_t App::Revision() { return 0; }

ClientInfo App::clientInfo() const {
    const std::lock_guard lock(clientInfoMutex_);
    return clientInfo_;
}

std::string App::appDirectory() {
    auto base = platform::userConfigDir();
    if (!base) {
        logger_.error("Error getting config directory: {}", base.error().message());
        return {};
    }
    return joinPath(*base, appName_);
}

void App::saveConfig() {
    if (Status saved = settings_.write(); !saved) logger_.error("Error writing config: {}", saved.error().message());
}

void App::ToggleLocal(bool enabled) {
    logger_.info("Setting enableLocal to {}", enabled);
    settings_.set("enableLocal", enabled);
    saveConfig();
}

bool App::LocalEnabled() { return settings_.getBool("enableLocal").value_or(false); }

void App::ToggleMusic(bool enabled) {
    logger_.info("Setting musicEnabled to {}", enabled);
    settings_.set("musicEnabled", enabled);
    saveConfig();
}

bool App::MusicEnabled() { return settings_.getBool("musicEnabled").value_or(true); }

}  // namespace kestrune
