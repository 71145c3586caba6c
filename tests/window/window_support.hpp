#pragma once

// Helpers of the window tests: the test host as a child process whose output is read
// while it runs, and the X tools that look at and drive its window.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace window_testing {

using namespace std::chrono_literals;

// A child process with both output streams read as they come.
class ChildProcess {
public:
    // `unset`: variables taken out of the child's environment.
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                 const std::vector<std::string>& unset = {});
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The rest of the first standard output line that begins with `prefix`, after
    // `skip` earlier such lines.
    std::optional<std::string> waitForLine(std::string_view prefix, std::chrono::milliseconds timeout = 20s,
                                           int skip = 0);
    // Whether standard error came to hold `text`.
    bool waitForError(std::string_view text, std::chrono::milliseconds timeout = 20s);
    std::string out();
    std::string err();

    void signal(int number);
    // The exit code (128 + signal for a signal), or nothing when it runs on.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 20s);

private:
    void readInto(int fd, std::string& into);

    pid_t pid_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    std::thread outReader_;
    std::thread errReader_;
    std::optional<int> exitCode_;
};

// ---- X ------------------------------------------------------------------------------

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
};

// Runs an X tool found in the search path; its standard output.
std::string runTool(const std::vector<std::string>& argv);
// The window whose title is exactly `title` (only mapped ones when `visible`).
std::optional<std::string> findWindow(const std::string& title, bool visible = true);
std::optional<std::string> waitForWindow(const std::string& title, std::chrono::milliseconds timeout = 20s);
// Every mapped window whose title is exactly `title`.
std::vector<std::string> findWindows(const std::string& title);
// A window id as xprop prints it in properties ("0x1a00003").
std::string hexId(const std::string& window);
Geometry geometry(const std::string& window);
Geometry screen();
// Waits until the window stands at another place than `from`.
Geometry waitForMove(const std::string& window, const Geometry& from, std::chrono::milliseconds timeout = 5s);

struct Rgb {
    int red = 0;
    int green = 0;
    int blue = 0;
    bool operator==(const Rgb&) const = default;
};
// A picture of the whole screen, as a PNG file.
void screenshot(const std::string& path);
void crop(const std::string& from, const std::string& to, const Geometry& area);
Rgb pixel(const std::string& png, int x, int y);
std::string describe(const Rgb& colour);

// The processes below `root` (children, grandchildren...) whose name begins with `name`.
std::vector<pid_t> descendantsNamed(pid_t root, std::string_view name);

}  // namespace window_testing
