// Placeholder until the version check lands.

#include "app/app.hpp"

namespace kestrune {

bool App::NeedsUpdate() { return false; }

std::string App::Version() { return "?"; }

}  // namespace kestrune
