// Placeholder until the client install lands.

#include "app/app.hpp"

namespace kestrune {

void App::Update() { updateDone_.store(0); }

}  // namespace kestrune
