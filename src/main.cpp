// The launcher's entry: the start-up sequence with the window shell of this platform.

#include "app/startup.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
    return kestrune::runLauncher(kestrune::platform::commandLineArguments(argc, argv), kestrune::shell::runWindow);
}
