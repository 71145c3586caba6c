// Placeholder until the minimap packs land.

#include "app/app.hpp"

namespace kestrune {

std::array<std::string, 5> defaultMinimapURLs() { return {}; }

void App::DownloadMaps(std::int64_t) {}

Status App::downloadZip(const std::string&, const std::string&) { return Error("not built yet"); }

}  // namespace kestrune
