// Stands in for the window until the web view shell lands.

#include "shell/shell.hpp"

namespace kestrune::shell {

Status runWindow(const WindowOptions&, App&) { return Error("no window shell in this build"); }

}  // namespace kestrune::shell
