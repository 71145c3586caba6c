// Thousands of bound calls from the page's side at once, each on a thread of its own (far
// more at once than the window's call pool ever runs), through the window's message
// dispatcher: counters, status probes, toggles and their readings, the counting writer,
// and one install running underneath. No answer may be lost or mixed up, and the
// settings file and the log must come out whole.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "client_harness.hpp"
#include "core/base64.hpp"
#include "core/logger.hpp"
#include "core/sha256.hpp"
#include "platform/platform.hpp"
#include "shell/app_bindings.hpp"
#include "shell/bridge.hpp"

namespace kestrune::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How many calls may be running at once: far more than the page ever has open, few
// enough to stay clear of the system's thread limit.
constexpr int maxInFlight = 200;

// Lets at most `limit` threads through at once.
class Slots {
public:
    explicit Slots(int limit) : free_(limit) {}
    void acquire() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return free_ > 0; });
        --free_;
    }
    void release() {
        const std::lock_guard lock(mutex_);
        ++free_;
        changed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int free_;
};

// One kind of call the page makes, and how its answer must look.
struct CallKind {
    std::string name;
    std::function<Json(int n)> args;
    // Checks a delivered answer; empty text means it is right.
    std::function<std::string(const Json& answer)> check;
};

std::string expectResult(const Json& answer, const std::function<bool(const Json&)>& ok) {
    if (!answer.contains("result")) return "no result in " + answer.dump();
    if (!ok(answer["result"])) return "unexpected result in " + answer.dump();
    return {};
}

class BoundCallsUnderLoad : public testing::Test {
protected:
    void SetUp() override {
        archive = testing_support::makeZip({{"Kestrune/Kestrune.exe", "MZ new"}, {"Kestrune/data/a.dat", "data"}});
        server.routes().Get("/api/tibia/server/status", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"online":true,"players":42})", "application/json");
        });
        server.routes().Get("/client.windows.json", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(fmt::format(R"({{"version":"2.0","download_url":"{}","hash":"{}"}})",
                                             server.url("/client.zip"), sha256Hex(archive)),
                                 "application/json");
        });
        server.routes().Get("/client.zip", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(archive, "application/zip");
        });
        server.start();

        fs::create_directories(user.clientFolder());
        logFile = platform::File::open((user.root() / "launcher.log").string(), platform::File::Mode::append, 0666);
        ASSERT_TRUE(logFile.ok()) << logFile.error().message();
        logger = std::make_unique<Logger>(
            LogLevel::info,
            std::vector<Logger::Destination>{[this](std::string_view line) { return logFile->write(line); }},
            [] { return platform::localTimeRfc3339(std::chrono::system_clock::now()); }, nullptr);

        settings.setFile((user.clientFolder() / "config.toml").string());
        settings.set("base_url", server.url("/"));
        ASSERT_TRUE(settings.write().ok());

        kestrune::AppEndpoints endpoints = client_tests::testEndpoints(60s);
        endpoints.statusURL = server.url("/api/tibia/server/status");
        // Under load (and a sanitizer) a probe may wait; its limit is not what is tested.
        endpoints.statusTimeout = 60s;
        app = std::make_unique<App>(*logger, server.url("/"), "Kestrune", settings, endpoints);
        bindings = std::make_unique<Bindings>([this](std::string_view text) {
            const std::lock_guard lock(reportsMutex);
            reports.emplace_back(text);
        });
        bindApp(*bindings, *app);
    }

    std::string message(const std::string& name, const Json& args, const std::string& id) const {
        return pageMessage(key, "app://localhost",
                           Json{{"kind", "call"}, {"name", "App." + name}, {"args", args}, {"id", id}});
    }

    std::string archive;
    client_tests::IsolatedUser user;
    testing_support::LoopbackServer server;
    Result<platform::File> logFile = Error("not opened");
    std::unique_ptr<Logger> logger;
    SettingsStore settings;
    std::unique_ptr<App> app;
    std::unique_ptr<Bindings> bindings;
    const std::string key = newBridgeKey();
    std::mutex reportsMutex;
    std::vector<std::string> reports;
};

TEST_F(BoundCallsUnderLoad, EveryCallGetsItsOwnAnswerAndTheFilesStayWhole) {
    const auto isBool = [](const Json& v) { return v.is_boolean(); };
    const auto isNull = [](const Json& v) { return v.is_null(); };
    const std::vector<CallKind> kinds = {
        {"TotalFiles", [](int) { return Json::array(); },
         [](const Json& a) { return expectResult(a, [](const Json& v) { return v == 1; }); }},
        {"TotalBytes", [](int) { return Json::array(); },
         [](const Json& a) { return expectResult(a, [](const Json& v) { return v.is_number_integer() && v >= 0; }); }},
        {"DownloadedBytes", [](int) { return Json::array(); },
         [](const Json& a) { return expectResult(a, [](const Json& v) { return v.is_number_integer() && v >= 0; }); }},
        {"DownloadedFiles", [](int) { return Json::array(); },
         [](const Json& a) { return expectResult(a, [](const Json& v) { return v == 0 || v == 1; }); }},
        {"DownloadPercent", [](int) { return Json::array(); },
         [](const Json& a) { return expectResult(a, [](const Json& v) { return v.is_number() && v >= 0; }); }},
        {"GetServerStatus", [](int) { return Json::array(); },
         [](const Json& a) {
             return expectResult(a, [](const Json& v) {
                 return v.size() == 3 && v["online"] == true && v["players"] == 42 && v["ping"].is_number_integer();
             });
         }},
        {"ToggleLocal", [](int n) { return Json::array({n % 3 == 0}); },
         [&](const Json& a) { return expectResult(a, isNull); }},
        {"LocalEnabled", [](int) { return Json::array(); }, [&](const Json& a) { return expectResult(a, isBool); }},
        {"ToggleMusic", [](int n) { return Json::array({n % 5 != 0}); },
         [&](const Json& a) { return expectResult(a, isNull); }},
        {"MusicEnabled", [](int) { return Json::array(); }, [&](const Json& a) { return expectResult(a, isBool); }},
        {"Write", [](int n) { return Json::array({base64Encode(std::string(static_cast<std::size_t>(n % 7), 'x'))}); },
         [](const Json& a) { return expectResult(a, [](const Json& v) { return v.is_number_integer() && v < 7; }); }},
        // Arguments the operation cannot take: the call fails, but it is answered.
        {"ToggleLocal", [](int) { return Json::array({"yes"}); },
         [](const Json& a) {
             return a.contains("error") && a["error"].get<std::string>().starts_with("error parsing arguments: ")
                        ? std::string()
                        : "expected an argument failure in " + a.dump();
         }},
    };
    constexpr int perKind = 350;
    const int total = static_cast<int>(kinds.size()) * perKind;

    std::mutex answersMutex;
    std::map<std::string, std::vector<std::string>> answers;  // by call id
    Slots slots(maxInFlight);
    std::vector<std::thread> calls;
    calls.reserve(static_cast<std::size_t>(total) + 1);
    const auto start = [&](std::string text) {
        slots.acquire();
        calls.emplace_back([&, text = std::move(text)] {
            if (auto answer = dispatchMessage(*bindings, text, key)) {
                const Json parsed = Json::parse(*answer, nullptr, false);
                const std::string id = parsed.is_object() && parsed.contains("id") && parsed["id"].is_string()
                                           ? parsed["id"].get<std::string>()
                                           : "<no id>";
                const std::lock_guard lock(answersMutex);
                answers[id].push_back(*answer);
            }
            slots.release();
        });
    };

    // One install underneath, as the page starts it: its counters move while they are read.
    start(message("Update", Json::array(), "App.Update-0"));
    std::map<std::string, std::size_t> kindOf;
    for (int n = 0; n < perKind; ++n) {
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            const std::string id = fmt::format("App.{}-{}-{}", kinds[k].name, k, n);
            kindOf[id] = k;
            start(message(kinds[k].name, kinds[k].args(n), id));
        }
    }
    for (auto& call : calls) call.join();

    // Every call answered exactly once, with its own id and in its own form.
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(total) + 1);
    int wrong = 0;
    for (const auto& [id, texts] : answers) {
        if (texts.size() != 1) {
            ADD_FAILURE() << id << " answered " << texts.size() << " times";
            continue;
        }
        if (id == "App.Update-0") {
            EXPECT_EQ(texts[0], R"({"id":"App.Update-0","result":null})");
            continue;
        }
        const auto found = kindOf.find(id);
        if (found == kindOf.end()) {
            ADD_FAILURE() << "an answer for a call never made: " << texts[0];
            continue;
        }
        const std::string problem = kinds[found->second].check(Json::parse(texts[0]));
        if (!problem.empty() && ++wrong <= 5) ADD_FAILURE() << id << ": " << problem;
    }
    EXPECT_EQ(wrong, 0);
    // The channel reports only the refused arguments.
    EXPECT_EQ(reports.size(), static_cast<std::size_t>(perKind));
    for (const auto& report : reports) EXPECT_TRUE(report.starts_with("error parsing arguments: ")) << report;

    // The install ran to its end beside all of it.
    EXPECT_EQ(app->DownloadedFiles(), 1);
    EXPECT_EQ(testing_support::readFile(user.clientFolder() / "client_version.txt"), "2.0");

    // The settings file parses and holds the state the store ended with.
    const std::string written = testing_support::readFile(user.clientFolder() / "config.toml");
    toml::table parsed;
    ASSERT_NO_THROW(parsed = toml::parse(written)) << written;
    EXPECT_EQ(parsed["base_url"].value<std::string>(), server.url("/"));
    EXPECT_EQ(parsed["enablelocal"].value<bool>(), app->LocalEnabled());
    EXPECT_EQ(parsed["musicenabled"].value<bool>(), app->MusicEnabled());
    EXPECT_EQ(parsed.size(), 3u) << written;
    for (const auto& entry : fs::directory_iterator(user.clientFolder())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }

    // Every log line whole, and one per toggle and per probe.
    ASSERT_TRUE(logFile->close().ok());
    std::istringstream log(testing_support::readFile(user.root() / "launcher.log"));
    std::map<std::string, int> counted;
    std::string line;
    int lines = 0;
    while (std::getline(log, line)) {
        ++lines;
        const auto at = line.find(" msg=");
        ASSERT_TRUE(line.starts_with("time=\"") && at != std::string::npos) << line;
        const auto text = unquoteLogValue(std::string_view(line).substr(at + 5));
        ASSERT_TRUE(text.has_value()) << line;
        ++counted[text->substr(0, text->find(':') == std::string::npos ? text->size() : text->find(':'))];
        if (text->starts_with("Setting ")) ++counted[text->substr(0, text->rfind(' '))];
    }
    EXPECT_EQ(counted["Setting enableLocal to"], perKind);
    EXPECT_EQ(counted["Setting musicEnabled to"], perKind);
    EXPECT_EQ(counted["Server status response"], perKind);
    EXPECT_EQ(counted["Error writing config"], 0);
    EXPECT_EQ(counted["Update complete! Version 2.0"], 1);
    EXPECT_GT(lines, 3 * perKind);
}

}  // namespace
}  // namespace kestrune::shell
