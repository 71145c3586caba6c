#include "shell/app_bindings.hpp"

namespace kestrune {

void to_json(nlohmann::json& json, const ServerStatus& status) {
    json = nlohmann::json{{"online", status.Online}, {"players", status.Players}, {"ping", status.Ping}};
}

}  // namespace kestrune

namespace kestrune::shell {

void bindApp(Bindings& bindings, App& app) {
    const auto bind = [&](const char* name, auto method) { bindings.bind("App", name, app, method); };
    bind("ActiveDownload", &App::ActiveDownload);
    bind("DownloadMaps", &App::DownloadMaps);
    bind("DownloadPercent", &App::DownloadPercent);
    bind("DownloadedBytes", &App::DownloadedBytes);
    bind("DownloadedFiles", &App::DownloadedFiles);
    bind("Exit", &App::Exit);
    bind("GetPing", &App::GetPing);
    bind("GetServerStatus", &App::GetServerStatus);
    bind("LocalEnabled", &App::LocalEnabled);
    bind("MusicEnabled", &App::MusicEnabled);
    bind("NeedsUpdate", &App::NeedsUpdate);
    bind("OS", &App::OS);
    bind("OpenClientLocation", &App::OpenClientLocation);
    bind("Play", &App::Play);
    bind("PlayDirect", &App::PlayDirect);
    bind("Revision", &App::Revision);
    bind("ToggleLocal", &App::ToggleLocal);
    bind("ToggleMusic", &App::ToggleMusic);
    bind("TotalBytes", &App::TotalBytes);
    bind("TotalFiles", &App::TotalFiles);
    bind("Update", &App::Update);
    bind("Version", &App::Version);
    bind("Write", &App::Write);
    // Counters, settings and constants, read from memory: what the page polls during an
    // install. Version reads the server's manifest, so it is not among them.
    for (const char* quick : {"ActiveDownload", "DownloadPercent", "DownloadedBytes", "DownloadedFiles", "LocalEnabled",
                              "MusicEnabled", "OS", "Revision", "TotalBytes", "TotalFiles", "Write"}) {
        bindings.markQuick(std::string("App.") + quick);
    }
}

}  // namespace kestrune::shell
