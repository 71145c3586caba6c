// A build without a window shell has no box to show: the log line and standard output
// remain.

#include "shell/shell.hpp"

namespace kestrune::shell {

void setStartFailureTestHook(std::function<void(const std::string&, const std::string&)>) {}

void showStartFailure(const StartFailure&) {}

}  // namespace kestrune::shell
