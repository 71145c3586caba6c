#include "window_support.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/support.hpp"

namespace window_testing {

namespace {

std::string findTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const auto candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    throw std::runtime_error(name + " is not installed (scripts/setup installs it)");
}

int field(const std::string& text, const std::string& label) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(label + ":\\s+(-?[0-9]+)"))) {
        throw std::runtime_error("no " + label + " in: " + text);
    }
    return std::stoi(match[1]);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                           const std::vector<std::string>& unset) {
    std::map<std::string, std::optional<std::string>> changes(environment.begin(), environment.end());
    for (const auto& name : unset) changes[name] = std::nullopt;
    testing_support::ExecArgs exec(argv, changes);

    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test killed by its time limit takes its children with it (a server left
        // behind would hold its port for the next test).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        ::execve(exec.program(), exec.argv(), exec.envp());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outReader_ = std::thread([this, fd = out[0]] { readInto(fd, out_); });
    errReader_ = std::thread([this, fd = err[0]] { readInto(fd, err_); });
}

ChildProcess::~ChildProcess() {
    if (!waitForExit(0ms)) {
        ::kill(pid_, SIGKILL);
        waitForExit(10s);
    }
    // The web view's helpers may hold the pipes a little longer than the host.
    outReader_.join();
    errReader_.join();
}

void ChildProcess::readInto(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        const std::lock_guard lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(got));
        changed_.notify_all();
    }
    ::close(fd);
}

std::optional<std::string> ChildProcess::waitForLine(std::string_view prefix, std::chrono::milliseconds timeout,
                                                     int skip) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
        int seen = 0;
        std::stringstream lines(out_);
        for (std::string line; std::getline(lines, line);) {
            if (lines.eof()) break;  // not complete yet
            if (line.starts_with(prefix) && seen++ == skip) {
                found = line.substr(prefix.size());
                return true;
            }
        }
        return false;
    });
    return found;
}

bool ChildProcess::waitForError(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

std::string ChildProcess::out() {
    const std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::err() {
    const std::lock_guard lock(mutex_);
    return err_;
}

void ChildProcess::signal(int number) { ::kill(pid_, number); }

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (exitCode_) return exitCode_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

std::string runTool(const std::vector<std::string>& argv) {
    std::vector<std::string> full = argv;
    full[0] = findTool(argv[0]);
    const auto result = testing_support::runProcess(full);
    if (result.exitCode != 0 && !(argv[0] == "xdotool" && argv.size() > 1 && argv[1] == "search")) {
        throw std::runtime_error(argv[0] + " failed (" + std::to_string(result.exitCode) + "): " + result.err);
    }
    return result.out;
}

std::optional<std::string> findWindow(const std::string& title, bool visible) {
    std::vector<std::string> argv = {"xdotool", "search"};
    if (visible) argv.emplace_back("--onlyvisible");
    argv.insert(argv.end(), {"--name", "^" + title + "$"});
    std::stringstream ids(runTool(argv));
    std::string id;
    if (std::getline(ids, id) && !id.empty()) return id;
    return std::nullopt;
}

std::vector<std::string> findWindows(const std::string& title) {
    std::stringstream ids(runTool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
    std::vector<std::string> found;
    for (std::string id; std::getline(ids, id);) {
        if (!id.empty()) found.push_back(id);
    }
    return found;
}

std::string hexId(const std::string& window) {
    std::ostringstream hex;
    hex << "0x" << std::hex << std::stoul(window);
    return hex.str();
}

std::optional<std::string> waitForWindow(const std::string& title, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (auto id = findWindow(title)) return id;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

Geometry geometry(const std::string& window) {
    const std::string info = runTool({"xwininfo", "-id", window});
    Geometry g;
    g.x = field(info, "Absolute upper-left X");
    g.y = field(info, "Absolute upper-left Y");
    g.width = field(info, "Width");
    g.height = field(info, "Height");
    g.viewable = info.find("Map State: IsViewable") != std::string::npos;
    return g;
}

Geometry screen() {
    const std::string info = runTool({"xwininfo", "-root"});
    return Geometry{0, 0, field(info, "Width"), field(info, "Height"), true};
}

Geometry waitForMove(const std::string& window, const Geometry& from, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Geometry now = geometry(window);
    while ((now.x == from.x && now.y == from.y) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        now = geometry(window);
    }
    return now;
}

void screenshot(const std::string& path) { runTool({"import", "-window", "root", path}); }

void crop(const std::string& from, const std::string& to, const Geometry& area) {
    runTool({"convert", from, "-crop",
             std::to_string(area.width) + "x" + std::to_string(area.height) + "+" + std::to_string(area.x) + "+" +
                 std::to_string(area.y),
             "+repage", to});
}

Rgb pixel(const std::string& png, int x, int y) {
    const std::string text = runTool(
        {"convert", png, "-format",
         "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.r)],%[fx:int(255*p{" + std::to_string(x) +
             "," + std::to_string(y) + "}.g)],%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.b)]",
         "info:"});
    Rgb colour;
    if (std::sscanf(text.c_str(), "%d,%d,%d", &colour.red, &colour.green, &colour.blue) != 3) {
        throw std::runtime_error("cannot read a pixel: " + text);
    }
    return colour;
}

std::string describe(const Rgb& colour) {
    return "rgb(" + std::to_string(colour.red) + "," + std::to_string(colour.green) + "," +
           std::to_string(colour.blue) + ")";
}

std::vector<pid_t> descendantsNamed(pid_t root, std::string_view name) {
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string base = entry.path().filename().string();
        if (base.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string content;
        std::getline(stat, content);
        // pid (comm) state ppid ...: the name may hold blanks and brackets
        const auto open = content.find('(');
        const auto close = content.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::stringstream rest(content.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t pid = std::stoi(base);
        parents[pid] = parent;
        names[pid] = content.substr(open + 1, close - open - 1);
    }
    std::vector<pid_t> found;
    for (const auto& [pid, processName] : names) {
        if (!processName.starts_with(name)) continue;
        for (pid_t up = parents[pid]; up > 1; up = parents.count(up) ? parents[up] : 0) {
            if (up == root) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

}  // namespace window_testing
