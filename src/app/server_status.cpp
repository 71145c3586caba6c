// Placeholder until the status probe lands.

#include "app/app.hpp"

namespace kestrune {

ServerStatus App::GetServerStatus() { return {}; }

std::int64_t App::GetPing() { return GetServerStatus().Ping; }

}  // namespace kestrune
