// Every operation the page can call, reached by name through the real table, with the
// argument and result forms the page relies on. The App runs against a loopback server
// that knows nothing, in folders of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "app/app.hpp"
#include "shell/app_bindings.hpp"
#include "support/support.hpp"

namespace kestrune::shell {
namespace {

using testing_support::LoopbackServer;
using testing_support::TempDir;

// Sets environment variables for the life of the object.
class ScopedEnvironment {
public:
    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class AppBindings : public testing::Test {
protected:
    void SetUp() override {
        server.routes().set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            ++requests;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.start();
        environment.set("XDG_CONFIG_HOME", (home / "config").string());
        environment.set("XDG_CACHE_HOME", (home / "cache").string());
        // Opening the client folder runs the file manager: a stand-in that only succeeds.
        testing_support::writeFile(home / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(home / "bin" / "xdg-open", std::filesystem::perms::owner_all);
        environment.set("PATH", (home / "bin").string() + ":" + std::getenv("PATH"));
        settings.setFile((home / "config.toml").string());

        AppEndpoints endpoints;
        endpoints.statusURL = server.url("/api/tibia/server/status");
        endpoints.manifestTimeout = std::chrono::milliseconds(2000);
        endpoints.statusTimeout = std::chrono::milliseconds(2000);
        for (auto& url : endpoints.minimapURLs) url = server.url("/maps.zip");
        app.emplace(logger, server.url("/"), "Probe", settings, endpoints);
        bindApp(bindings, *app);
    }

    Json call(const std::string& name, const std::string& args) {
        const auto answer = bindings.call("App." + name, Json::parse(args));
        if (!answer) return "no answer";
        return answer->failed ? Json{{"error", answer->value}} : answer->value;
    }

    TempDir home;
    std::atomic<int> requests{0};
    LoopbackServer server;
    ScopedEnvironment environment;
    SettingsStore settings;
    std::mutex logMutex;
    std::vector<std::string> log;
    Logger logger{LogLevel::debug,
                  {[this](std::string_view line) {
                      const std::lock_guard lock(logMutex);
                      log.emplace_back(line);
                      return Status();
                  }},
                  [] { return std::string("now"); },
                  [](std::string_view) {}};
    std::optional<App> app;
    std::vector<std::string> reports;
    Bindings bindings{[this](std::string_view text) { reports.emplace_back(text); }};
};

bool isInteger(const Json& value) { return value.is_number_integer(); }

TEST_F(AppBindings, BindsExactlyThePublicOperations) {
    const std::vector<std::string> expected = {"ActiveDownload",
                                               "DownloadMaps",
                                               "DownloadPercent",
                                               "DownloadedBytes",
                                               "DownloadedFiles",
                                               "Exit",
                                               "GetPing",
                                               "GetServerStatus",
                                               "LocalEnabled",
                                               "MusicEnabled",
                                               "NeedsUpdate",
                                               "OS",
                                               "OpenClientLocation",
                                               "Play",
                                               "PlayDirect",
                                               "Revision",
                                               "ToggleLocal",
                                               "ToggleMusic",
                                               "TotalBytes",
                                               "TotalFiles",
                                               "Update",
                                               "Version",
                                               "Write"};
    ASSERT_EQ(bindings.objects().size(), 1U);
    EXPECT_EQ(bindings.objects().at("App"), expected);
    for (const char* internal : {"startup", "appDirectory", "executable", "fetchClientInfo", "saveConfig"}) {
        EXPECT_FALSE(bindings.has(std::string("App.") + internal)) << internal;
    }
}

TEST_F(AppBindings, EveryOperationAnswersInItsForm) {
    struct Row {
        std::string name;
        std::string args;
        std::function<bool(const Json&)> form;
        std::string formText;
    };
    const auto isNull = [](const Json& v) { return v.is_null(); };
    const auto isBool = [](const Json& v) { return v.is_boolean(); };
    const auto isString = [](const Json& v) { return v.is_string(); };
    const std::vector<Row> rows = {
        {"ActiveDownload", "[]", [](const Json& v) { return v == ""; }, "\"\""},
        {"DownloadMaps", "[0]", isNull, "null once the download has ended"},
        {"DownloadMaps", "[null]", isNull, "null"},
        {"DownloadPercent", "[]", [](const Json& v) { return v.is_number(); }, "a number"},
        {"DownloadedBytes", "[]", isInteger, "an integer"},
        {"DownloadedFiles", "[]", [](const Json& v) { return v == 0 || v == 1; }, "0 or 1"},
        {"GetPing", "[]", isInteger, "an integer"},
        {"GetServerStatus", "[]",
         [](const Json& v) {
             return v.is_object() && v.size() == 3 && v.at("online").is_boolean() && isInteger(v.at("players")) &&
                    isInteger(v.at("ping"));
         },
         R"({"online": boolean, "players": integer, "ping": integer})"},
        {"LocalEnabled", "[]", isBool, "a boolean"},
        {"MusicEnabled", "[]", isBool, "a boolean"},
        {"NeedsUpdate", "[]", isBool, "a boolean"},
        {"OS", "[]", isString, "a string"},
        {"OpenClientLocation", "[]", isNull, "null"},
        {"Play", "[true]", isNull, "null"},
        {"Play", "[false]", isNull, "null"},
        {"PlayDirect", "[]", isNull, "null"},
        {"Revision", "[]", [](const Json& v) { return v == 0 && isInteger(v); }, "0"},
        {"ToggleLocal", "[true]", isNull, "null"},
        {"ToggleMusic", "[false]", isNull, "null"},
        {"TotalBytes", "[]", isInteger, "an integer"},
        {"TotalFiles", "[]", [](const Json& v) { return v == 1 && isInteger(v); }, "1"},
        {"Update", "[]", isNull, "null once the install has ended"},
        {"Version", "[]", isString, "a string"},
        {"Write", R"(["aGVsbG8="])", [](const Json& v) { return v == 5; }, "5"},
    };
    for (const auto& row : rows) {
        const Json answer = call(row.name, row.args);
        EXPECT_TRUE(row.form(answer)) << row.name << "(" << row.args << ") answered " << answer.dump() << ", expected "
                                      << row.formText;
    }
    EXPECT_EQ(reports, std::vector<std::string>{});
}

// What is under a folder: each file's path, size and time of its last write.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> filesUnder(
    const std::filesystem::path& folder) {
    std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[entry.path().string()] = {entry.file_size(), entry.last_write_time()};
    }
    return files;
}

// The window runs the calls marked quick on workers of their own that must never wait:
// none of them may ask the server anything, write a file or log a line.
TEST_F(AppBindings, QuickCallsAskNoServerAndWriteNothing) {
    // What the page polls during an install is among them.
    for (const char* polled : {"TotalFiles", "TotalBytes", "DownloadedBytes", "DownloadedFiles", "DownloadPercent"}) {
        EXPECT_TRUE(bindings.isQuick(std::string("App.") + polled)) << polled;
    }
    EXPECT_EQ(call("ToggleLocal", "[true]"), nullptr);  // a settings file to read back
    const auto files = filesUnder(home.path());
    const std::size_t lines = log.size();
    for (const std::string& name : bindings.objects().at("App")) {
        if (!bindings.isQuick("App." + name)) continue;
        SCOPED_TRACE(name);
        const Json answer = call(name, name == "Write" ? R"(["aGVsbG8="])" : "[]");
        EXPECT_NE(answer, "no answer");
        EXPECT_EQ(requests.load(), 0);
        EXPECT_EQ(filesUnder(home.path()), files);
        EXPECT_EQ(log.size(), lines);
    }
    EXPECT_EQ(reports, std::vector<std::string>{});
}

TEST_F(AppBindings, ArgumentsAreCheckedBeforeTheOperationRuns) {
    struct Row {
        std::string name;
        std::string args;
        std::string error;
    };
    const std::string parse = "error parsing arguments: ";
    const std::vector<Row> rows = {
        {"ToggleLocal", "[]", parse + "expected 1 argument, got 0"},
        {"ToggleLocal", R"(["yes"])", parse + R"(argument 1: cannot decode string "yes" as a boolean)"},
        {"ToggleLocal", "[1]", parse + "argument 1: cannot decode number 1 as a boolean"},
        {"ToggleMusic", "[true, false]", parse + "expected 1 argument, got 2"},
        {"Play", "[]", parse + "expected 1 argument, got 0"},
        {"DownloadMaps", R"(["0"])", parse + R"(argument 1: cannot decode string "0" as an integer)"},
        {"DownloadMaps", "[0.5]", parse + "argument 1: cannot decode number 0.5 as an integer"},
        {"Write", "[]", parse + "expected 1 argument, got 0"},
        {"Write", R"(["not base64!"])",
         parse + R"(argument 1: cannot decode string "not base64!" as bytes: not a Base64 string)"},
        {"NeedsUpdate", "[true]", parse + "expected 0 arguments, got 1"},
        {"Exit", "[0]", parse + "expected 0 arguments, got 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name + "(" + row.args + ")");
        reports.clear();
        EXPECT_EQ(call(row.name, row.args), (Json{{"error", row.error}}));
        EXPECT_EQ(reports, std::vector<std::string>{row.error});
    }
    // None of the refused toggles ran: nothing was saved.
    EXPECT_FALSE(std::filesystem::exists(home / "config.toml"));
}

TEST_F(AppBindings, TogglesRoundTripThroughTheSettings) {
    EXPECT_EQ(call("ToggleLocal", "[true]"), nullptr);
    EXPECT_TRUE(std::filesystem::exists(home / "config.toml")) << "a toggle saves the settings";
    EXPECT_EQ(call("LocalEnabled", "[]"), true);
    // null is false
    EXPECT_EQ(call("ToggleLocal", "[null]"), nullptr);
    EXPECT_EQ(call("LocalEnabled", "[]"), false);
    EXPECT_EQ(call("ToggleMusic", "[false]"), nullptr);
    EXPECT_EQ(call("MusicEnabled", "[]"), false);
    EXPECT_EQ(call("ToggleMusic", "[true]"), nullptr);
    EXPECT_EQ(call("MusicEnabled", "[]"), true);
}

TEST_F(AppBindings, WriteCountsTheDecodedBytes) {
    const Json before = call("DownloadedBytes", "[]");
    EXPECT_EQ(call("Write", R"(["AAECAwQFBgcICQ=="])"), 10);
    EXPECT_EQ(call("Write", R"([""])"), 0);
    EXPECT_EQ(call("Write", "[null]"), 0);
    EXPECT_EQ(call("DownloadedBytes", "[]"), before.get<std::int64_t>() + 10);
}

TEST_F(AppBindings, UnknownOperationsGetNoAnswer) {
    EXPECT_EQ(call("startup", "[null]"), "no answer");
    EXPECT_EQ(call("needsUpdate", "[]"), "no answer");
    EXPECT_EQ(reports, (std::vector<std::string>{"method 'App.startup' not registered",
                                                 "method 'App.needsUpdate' not registered"}));
}

TEST_F(AppBindings, ExitEndsTheProcessWithCodeZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((void)bindings.call("App.Exit", Json::array()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrune::shell
