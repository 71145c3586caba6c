#pragma once

#include "app/app.hpp"
#include "shell/bindings.hpp"

namespace kestrune {

// The JSON form in which the page receives a ServerStatus.
void to_json(nlohmann::json& json, const ServerStatus& status);

}  // namespace kestrune

namespace kestrune::shell {

// Binds every public operation of the App under "App.<Name>". This is the one list of
// what the page can call.
void bindApp(Bindings& bindings, App& app);

}  // namespace kestrune::shell
