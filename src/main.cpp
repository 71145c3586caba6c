// The launcher's entry: the start-up sequence with the window shell of this platform.

#include "app/startup.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
    // Standard output may be a pipe whose reader has gone; the log file and the window
    // must not die with it.
    kestrune::platform::ignoreBrokenPipes();
    // Built as a window program on Windows: the console of a caller who started it from one.
    kestrune::platform::attachCallerConsole();
    const int code =
        kestrune::runLauncher(kestrune::platform::commandLineArguments(argc, argv), kestrune::shell::runWindow);
    // Calls of the page may still be running on their threads: end without destroying
    // what they use (the process's settings store, the logger, the App).
    kestrune::platform::exitNow(code);
}
