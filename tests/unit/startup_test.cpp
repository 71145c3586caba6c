// The start-up sequence, run as a real child process with its user folders in a
// temporary folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

unsigned currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// A launcher installed under a chosen name, with its user folders under one temporary
// folder and no display (so the window run fails at once and the process ends).
class LauncherSandbox {
public:
    LauncherSandbox() {
        fs::create_directories(bin());
        fs::create_directories(work());
    }

    fs::path bin() const { return dir_ / "bin"; }
    fs::path config() const { return dir_ / "config"; }
    fs::path cache() const { return dir_ / "cache"; }
    fs::path work() const { return dir_ / "work"; }
    fs::path root() const { return dir_.path(); }

    fs::path install(const std::string& name) const {
        const fs::path target = bin() / name;
        fs::copy_file(testing_support::offlineLauncherExecutable(), target, fs::copy_options::overwrite_existing);
        return target;
    }

    std::map<std::string, std::optional<std::string>> environment(
        const std::map<std::string, std::optional<std::string>>& changes = {}) const {
        std::map<std::string, std::optional<std::string>> environment = {
            {"XDG_CONFIG_HOME", config().string()}, {"XDG_CACHE_HOME", cache().string()},
            {"HOME", (dir_ / "home").string()},     {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
        };
        for (const auto& [name, value] : changes) environment[name] = value;
        return environment;
    }

    ProcessResult run(const fs::path& executable,
                      std::map<std::string, std::optional<std::string>> changes = {}) const {
        testing_support::ProcessOptions options;
        options.environment = environment(changes);
        options.workingDirectory = work().string();
        return testing_support::runProcess({executable.string()}, options);
    }

    // Every path under the sandbox, relative to it, in order.
    std::vector<std::string> contents() const {
        std::vector<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            paths.push_back(fs::relative(entry.path(), dir_.path()).string());
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

private:
    TempDir dir_;
};

TEST(StartupSettings, FirstStartWritesExactlyTheBaseUrlLine) {
    LauncherSandbox sandbox;
    const ProcessResult result = sandbox.run(sandbox.install("Tallowen"));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    const fs::path configFile = sandbox.config() / "Tallowen" / "config.toml";
    EXPECT_EQ(readFile(configFile), "base_url = 'http://127.0.0.1:9/'\n");
    EXPECT_EQ(testing_support::fileMode(configFile), 0644u & ~currentUmask());
    EXPECT_EQ(testing_support::fileMode(sandbox.config() / "Tallowen"), 0755u & ~currentUmask());
    EXPECT_TRUE(fs::is_regular_file(sandbox.cache() / "Tallowen" / "launcher.log"));
}

TEST(StartupSettings, AHandWrittenFileComesBackInTheWrittenFormWithTheSameValues) {
    LauncherSandbox sandbox;
    const fs::path configFile = sandbox.config() / "Tallowen" / "config.toml";
    writeFile(configFile,
              "# my settings\n"
              "EnableLocal = true\n"
              "Player_Name = \"Ana\"\n"
              "motto = \"it's cold\"\n"
              "Volume = 0.75\n"
              "Servers = [\"eu\", \"br\"]\n"
              "BASE_URL = 'https://example.invalid/'\n"
              "[Window]\n"
              "Width = 440\n");
    const ProcessResult result = sandbox.run(sandbox.install("Tallowen"));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(readFile(configFile),
              "base_url = 'http://127.0.0.1:9/'\n"
              "enablelocal = true\n"
              "motto = \"it's cold\"\n"
              "player_name = 'Ana'\n"
              "servers = ['eu', 'br']\n"
              "volume = 0.75\n"
              "\n[window]\n"
              "width = 440\n");
}

TEST(StartupSettings, AMalformedFileIsReplacedByTheBaseUrlAlone) {
    // A header of 32,000 parts (64 KB) used to overflow the stack inside the TOML reader
    // at every start; nesting deeper than 64 levels now reads as malformed.
    std::string deepHeader = "enablelocal = true\n[a";
    for (int i = 0; i < 32000; ++i) deepHeader += ".a";
    deepHeader += "]\n";
    for (const std::string& content : {std::string("enablelocal = = true\n[broken\n"), deepHeader}) {
        SCOPED_TRACE(content.substr(0, 40));
        LauncherSandbox sandbox;
        const fs::path configFile = sandbox.config() / "Tallowen" / "config.toml";
        writeFile(configFile, content);
        const ProcessResult result = sandbox.run(sandbox.install("Tallowen"));
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_EQ(readFile(configFile), "base_url = 'http://127.0.0.1:9/'\n");
    }
}

TEST(StartupSettings, ASettingsFileThatIsNoRegularFileIsUnreadable) {
    // A FIFO held the start forever in its open, a link to /dev/zero read until memory
    // ran out; neither may be written through either. Each is the unreadable-file case:
    // the start goes on and writes a plain file of the base_url line in its place.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
        {"a link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
        {"a link to /dev/null", [](const fs::path& file) { fs::create_symlink("/dev/null", file); }},
        {"larger than 1 MiB",
         [](const fs::path& file) {
             writeFile(file, "enablelocal = true\n# " + std::string(1024 * 1024, 'x') + "\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LauncherSandbox sandbox;
        const fs::path configFile = sandbox.config() / "Tallowen" / "config.toml";
        fs::create_directories(configFile.parent_path());
        c.arrange(configFile);

        const ProcessResult result = sandbox.run(sandbox.install("Tallowen"));

        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(configFile)));
        EXPECT_EQ(readFile(configFile), "base_url = 'http://127.0.0.1:9/'\n");
        EXPECT_TRUE(fs::is_character_file("/dev/zero") && fs::is_character_file("/dev/null"));
    }
}

TEST(StartupNames, TheExecutableFileNameNamesTheFolders) {
    for (const auto& [file, app] : {std::pair{"Other", "Other"}, std::pair{"a.b", "a"}, std::pair{"a.b.exe", "a.b"}}) {
        SCOPED_TRACE(file);
        LauncherSandbox sandbox;
        const ProcessResult result = sandbox.run(sandbox.install(file));
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_TRUE(fs::is_regular_file(sandbox.config() / app / "config.toml"));
        EXPECT_TRUE(fs::is_regular_file(sandbox.cache() / app / "launcher.log"));
        std::size_t folders = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(sandbox.config())) ++folders;
        EXPECT_EQ(folders, 1u);
    }
}

// The name becomes a path element of the user's folders; "", "." and ".." would be the
// folders themselves or their parent (the home folder).
TEST(StartupNames, NamesThatAreNoFolderNameEndTheStartBeforeAnyFileIsWritten) {
    const std::pair<const char*, const char*> cases[] = {{"...", ".."}, {"..exe", "."}, {".exe", ""}};
    for (const auto& [file, app] : cases) {
        SCOPED_TRACE(file);
        LauncherSandbox sandbox;
        const ProcessResult result = sandbox.run(sandbox.install(file));
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Invalid application name \"" + std::string(app) + "\" (from the file name \"" + file +
                                  "\"): rename the launcher's file\n");
        EXPECT_EQ(sandbox.contents(), (std::vector<std::string>{"bin", "bin/" + std::string(file), "work"}));
    }
}

// The XDG rules: a relative XDG_CONFIG_HOME or XDG_CACHE_HOME is ignored, so the folders
// never depend on the working folder.
TEST(StartupNames, RelativeXdgFoldersAreIgnoredForTheHomeFolder) {
    LauncherSandbox sandbox;
    const ProcessResult result =
        sandbox.run(sandbox.install("Tallowen"), {{"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "./cache"}});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(fs::is_regular_file(sandbox.root() / "home" / ".config" / "Tallowen" / "config.toml"));
    EXPECT_TRUE(fs::is_regular_file(sandbox.root() / "home" / ".cache" / "Tallowen" / "launcher.log"));
    // GTK, which the window run starts, may make an empty "cache" folder of its own there.
    EXPECT_FALSE(fs::exists(sandbox.work() / "config"));
    EXPECT_FALSE(fs::exists(sandbox.work() / "cache" / "Tallowen"));
}

// Started with its standard output on a pipe whose reader has gone, the launcher goes on:
// every line still reaches the log file, and the failed writes are reported.
TEST(StartupLog, AClosedStandardOutputCostsOnlyThatDestination) {
    LauncherSandbox sandbox;
    const fs::path launcher = sandbox.install("Tallowen");
    const fs::path errors = sandbox.root() / "stderr.txt";
    testing_support::ExecArgs exec({launcher.string()}, sandbox.environment());
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[0]);  // no reader anywhere, before the launcher exists
    const std::string workDir = sandbox.work().string();
    const std::string errorPath = errors.string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The default action, whatever this test process does with SIGPIPE.
        ::signal(SIGPIPE, SIG_DFL);
        const int err = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (err < 0 || null < 0 || ::chdir(workDir.c_str()) != 0) ::_exit(126);
        ::dup2(null, 0);
        ::dup2(pipeFds[1], 1);
        ::dup2(err, 2);
        ::execve(exec.program(), exec.argv(), exec.envp());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the launcher did not end";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = readFile(sandbox.cache() / "Tallowen" / "launcher.log");
    EXPECT_NE(log.find(" level=info msg=\"Checking for updates at http://127.0.0.1:9/Tallowen\""), std::string::npos)
        << log;
    const std::string err = readFile(errors);
    EXPECT_NE(err.find("Failed to write to log, write /dev/stdout: broken pipe\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Error: "), std::string::npos) << "the start went on to the window run: " << err;
}

// One row of the exit-code table that a Linux machine can produce.
struct FailureRow {
    const char* what;
    std::function<void(const LauncherSandbox&)> arrange;
    std::map<std::string, std::optional<std::string>> environment;
    int exitCode;
    std::string stdoutPattern;  // the whole of standard output
    std::string stderrPattern;  // the whole of standard error
};

TEST(StartupFailures, ExitCodeTable) {
    const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    const std::vector<FailureRow> rows = {
        {"user configuration folder unknown",
         [](const LauncherSandbox&) {},
         {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}},
         1,
         "",
         stamp + R"(Error getting config directory: neither \$XDG_CONFIG_HOME nor \$HOME are defined\n)"},
        {"user cache folder unknown",
         [](const LauncherSandbox&) {},
         {{"XDG_CACHE_HOME", std::nullopt}, {"HOME", std::nullopt}},
         1,
         "",
         stamp + R"(Error getting cache directory: neither \$XDG_CACHE_HOME nor \$HOME are defined\n)"},
        {"configuration folder cannot be created",
         [](const LauncherSandbox& s) { writeFile(s.config(), "a file, not a folder"); },
         {},
         1,
         R"(Failed to create config directory: mkdir .*/config: not a directory)",
         ""},
        {"settings file cannot be written",
         [](const LauncherSandbox& s) { fs::create_directories(s.config() / "Tallowen" / "config.toml"); },
         {},
         1,
         R"(Failed to write config file: .*config\.toml: is a directory)",
         ""},
        {"cache folder cannot be created",
         [](const LauncherSandbox& s) { writeFile(s.cache(), "a file, not a folder"); },
         {},
         1,
         R"(Failed to create cache directory: mkdir .*/cache: not a directory)",
         ""},
        {"log file cannot be opened: the start goes on",
         [](const LauncherSandbox& s) { fs::create_directories(s.cache() / "Tallowen" / "launcher.log"); },
         {},
         0,
         R"(error opening file: open .*launcher\.log: is a directory(.|\n)*)",
         R"(Error: .+\n)"},
        {"the window cannot be opened",
         [](const LauncherSandbox&) {},
         {},
         0,
         R"((.|\n)*)",
         R"(Error: .+\n)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LauncherSandbox sandbox;
        row.arrange(sandbox);
        const ProcessResult result = sandbox.run(sandbox.install("Tallowen"), row.environment);
        EXPECT_EQ(result.exitCode, row.exitCode);
        EXPECT_TRUE(std::regex_match(result.out, std::regex(row.stdoutPattern))) << "stdout: " << result.out;
        EXPECT_TRUE(std::regex_match(result.err, std::regex(row.stderrPattern))) << "stderr: " << result.err;
    }
}

TEST(StartupFailures, TheCacheFolderIsCheckedOnlyAfterTheSettingsFileWasWritten) {
    LauncherSandbox sandbox;
    const ProcessResult result =
        sandbox.run(sandbox.install("Tallowen"), {{"XDG_CACHE_HOME", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(readFile(sandbox.config() / "Tallowen" / "config.toml"), "base_url = 'http://127.0.0.1:9/'\n");
}

}  // namespace

namespace {

std::size_t countLines(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

TEST(StartupLog, LogLevelWordsSelectTheThreshold) {
    // The offline launcher logs an info line ("Checking for updates at ...") and an error
    // line (its checksum request is refused) before the window run.
    const std::tuple<const char*, bool, bool> cases[] = {
        // log_level line, info written, error written
        {"", true, true},
        {"log_level = 'debug'", true, true},
        {"log_level = 'info'", true, true},
        {"log_level = 'warn'", false, true},
        {"log_level = 'error'", false, true},
        {"log_level = 'warning'", true, true},
        {"log_level = 'INFO'", true, true},
        {"log_level = 'Debug'", true, true},
        {"LOG_LEVEL = 'error'", false, true},
    };
    for (const auto& [line, info, error] : cases) {
        SCOPED_TRACE(line);
        LauncherSandbox sandbox;
        writeFile(sandbox.config() / "Tallowen" / "config.toml", std::string(line) + "\n");
        const ProcessResult result = sandbox.run(sandbox.install("Tallowen"));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const std::string log = readFile(sandbox.cache() / "Tallowen" / "launcher.log");
        EXPECT_EQ(countLines(log, " level=info msg=\"Checking for updates at http://127.0.0.1:9/Tallowen\"") == 1, info)
            << log;
        EXPECT_EQ(countLines(log, " level=error msg=\"Error checking for app update: ") == 1, error) << log;
        // Standard output carries the same lines, in the same form.
        EXPECT_EQ(result.out, log);
    }
}

TEST(StartupLog, ASecondRunAppendsToTheLog) {
    LauncherSandbox sandbox;
    const auto launcher = sandbox.install("Tallowen");
    ASSERT_EQ(sandbox.run(launcher).exitCode, 0);
    const std::string first = readFile(sandbox.cache() / "Tallowen" / "launcher.log");
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(sandbox.run(launcher).exitCode, 0);
    const std::string both = readFile(sandbox.cache() / "Tallowen" / "launcher.log");
    EXPECT_EQ(both.substr(0, first.size()), first);
    EXPECT_EQ(countLines(both, "Checking for updates at"), 2u);
}

TEST(StartupLog, WithoutALogFileTheLinesStillReachStandardOutput) {
    LauncherSandbox sandbox;
    fs::create_directories(sandbox.cache() / "Tallowen" / "launcher.log");
    const ProcessResult result = sandbox.run(sandbox.install("Tallowen"));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(countLines(result.out, "Checking for updates at"), 1u) << result.out;
}

}  // namespace
