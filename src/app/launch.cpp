// Placeholder until the client launch lands.

#include "app/app.hpp"

namespace kestrune {

std::string App::executable() { return {}; }

void App::PlayDirect() {}

void App::Play(bool) { PlayDirect(); }

void App::OpenClientLocation() {}

}  // namespace kestrune
