// Messages between page and shell: only messages that carry the window's key are run.

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "shell/bridge.hpp"

namespace kestrune::shell {
namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

struct Echo {
    std::string Say(std::string text) { return "said " + text; }
};

struct Fixture {
    std::mutex mutex;
    std::vector<std::string> reports;
    Echo echo;
    Bindings bindings{[this](std::string_view text) {
        const std::lock_guard lock(mutex);
        reports.emplace_back(text);
    }};
    Fixture() { bindings.bind("App", "Say", echo, &Echo::Say); }
};

std::string keyed(const std::string& fields) {
    return R"({"key":")" + std::string(kKey) + R"(","origin":"app://localhost",)" + fields + "}";
}

TEST(Bridge, RefusesMessagesWithoutTheWindowsKey) {
    struct Case {
        std::string message;
        std::string report;
    };
    const std::string call = R"("kind":"call","name":"App.Say","args":["x"],"id":"App.Say-1")";
    const std::vector<Case> cases = {
        {R"({"origin":"http://127.0.0.1:8080",)" + call + "}",
         "Blocked request from unauthorized origin: http://127.0.0.1:8080"},
        {R"({"key":"","origin":"http://evil.example",)" + call + "}",
         "Blocked request from unauthorized origin: http://evil.example"},
        {R"({"key":"0123456789abcdef0123456789abcdee","origin":"app://localhost",)" + call + "}",
         "Blocked request from unauthorized origin: app://localhost"},
        {R"({"key":"0123456789abcdef0123456789abcdef0","origin":"null",)" + call + "}",
         "Blocked request from unauthorized origin: null"},
        {R"({"key":"0123456789abcdef","origin":"null",)" + call + "}",
         "Blocked request from unauthorized origin: null"},
        {R"({"key":12,"origin":"x",)" + call + "}", "Blocked request from unauthorized origin: x"},
        {R"({"key":null,"origin":7,)" + call + "}", "Blocked request from unauthorized origin: unknown"},
        {R"({)" + call + "}", "Blocked request from unauthorized origin: unknown"},
        {"not json", "Blocked request from unauthorized origin: unknown"},
        {R"("App.Say")", "Blocked request from unauthorized origin: unknown"},
        {"[1,2]", "Blocked request from unauthorized origin: unknown"},
        {"", "Blocked request from unauthorized origin: unknown"},
        // Whatever a foreign frame names, the report stays one line.
        {R"({"origin":"evil\nERR | method 'App.Exit' failed: forged\r",)" + call + "}",
         R"(Blocked request from unauthorized origin: evil\nERR | method 'App.Exit' failed: forged\r)"},
        {R"({"origin":"tab\there\u0000\u007f",)" + call + "}",
         R"(Blocked request from unauthorized origin: tab\x09here\x00\x7f)"},
        // C1 controls (CSI, NEL) and the JavaScript line separators are escaped as well.
        {R"({"origin":"a\u009b2Jb\u0085c\u2028d\u2029e\u00a0f",)" + call + "}",
         "Blocked request from unauthorized origin: a\\u009b2Jb\\u0085c\\u2028d\\u2029e\u00a0f"},
        // The key is checked on the raw text, as the transport writes it: the first
        // member. Elsewhere, or given twice, it opens nothing.
        {R"({"origin":"app://localhost","key":")" + std::string(kKey) + R"(",)" + call + "}",
         "Blocked request from unauthorized origin: app://localhost"},
        {R"({"key":"ffffffffffffffffffffffffffffffff","key":")" + std::string(kKey) + R"(","origin":"o",)" + call + "}",
         "Blocked request from unauthorized origin: o"},
        {R"( {"key":")" + std::string(kKey) + R"(","origin":"o",)" + call + "}",
         "Blocked request from unauthorized origin: o"},
        {R"({"key":")" + std::string(kKey) + R"(","origin":"o","key":"ffffffffffffffffffffffffffffffff",)" + call + "}",
         "Blocked request from unauthorized origin: o"},
        // Nothing of a refused message is parsed beyond a few leading members.
        {std::string(1'000'000, '['), "Blocked request from unauthorized origin: unknown"},
        {R"({"a":1,"b":true,"c":null,"d":"x","e":2,"f":3,"g":4,"h":5,"origin":"late"})",
         "Blocked request from unauthorized origin: unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 200));
        Fixture fixture;
        EXPECT_EQ(dispatchMessage(fixture.bindings, c.message, kKey), std::nullopt);
        EXPECT_EQ(fixture.reports, std::vector<std::string>{c.report});
    }
}

TEST(Bridge, AnEmptyKeyOpensNothing) {
    Fixture fixture;
    EXPECT_EQ(dispatchMessage(fixture.bindings, R"({"key":"","origin":"o","kind":"drag"})", ""), std::nullopt);
    EXPECT_EQ(fixture.reports, std::vector<std::string>{"Blocked request from unauthorized origin: o"});
}

TEST(Bridge, RunsKeyedCallsAndAnswersWithTheirId) {
    struct Case {
        std::string message;
        std::optional<std::string> answer;
        std::vector<std::string> reports;
    };
    const std::vector<Case> cases = {
        {keyed(R"("kind":"call","name":"App.Say","args":["hi"],"id":"App.Say-42")"),
         R"({"id":"App.Say-42","result":"said hi"})",
         {}},
        {keyed(R"("kind":"call","name":"App.Say","args":[],"id":"App.Say-7")"),
         R"({"error":"error parsing arguments: expected 1 argument, got 0","id":"App.Say-7"})",
         {"error parsing arguments: expected 1 argument, got 0"}},
        // no args at all counts as none
        {keyed(R"("kind":"call","name":"App.Say","id":"App.Say-8")"),
         R"({"error":"error parsing arguments: expected 1 argument, got 0","id":"App.Say-8"})",
         {"error parsing arguments: expected 1 argument, got 0"}},
        {keyed(R"("kind":"call","name":"App.Nope","args":[],"id":"App.Nope-1")"),
         std::nullopt,
         {"method 'App.Nope' not registered"}},
        // a drag is the window's business, not an answer
        {keyed(R"("kind":"drag")"), std::nullopt, {}},
        // keyed but malformed
        {keyed(R"("kind":"call","args":[],"id":"x")"), std::nullopt, {"invalid message: no method name"}},
        {keyed(R"("kind":"call","name":"App.Say","args":["x"])"),
         std::nullopt,
         {"invalid message: no call identifier"}},
        {keyed(R"("kind":"fly")"), std::nullopt, {"invalid message: unknown kind"}},
        {R"({"key":")" + std::string(kKey) + R"(","kind":"call",)",
         std::nullopt,
         {"invalid message: not a JSON object"}},
        // The transport's own form.
        {pageMessage(kKey, "app://localhost",
                     Json{{"kind", "call"}, {"name", "App.Say"}, {"args", Json::array({"form"})}, {"id", "App.Say-9"}}),
         R"({"id":"App.Say-9","result":"said form"})",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Fixture fixture;
        EXPECT_EQ(dispatchMessage(fixture.bindings, c.message, kKey), c.answer);
        EXPECT_EQ(fixture.reports, c.reports);
    }
}

TEST(Bridge, ReadsDragMessages) {
    const auto message = readPageMessage(keyed(R"("kind":"drag")"), kKey);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, PageMessage::Kind::drag);
}

TEST(Bridge, KeysAreFreshRandomHex) {
    std::set<std::string> keys;
    for (int i = 0; i < 50; ++i) {
        const std::string key = newBridgeKey();
        EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 50U);
}

TEST(Bridge, TheInsertedScriptNamesEveryBoundFunction) {
    Fixture fixture;
    Echo other;
    fixture.bindings.bind("Probe", "Say", other, &Echo::Say);
    const std::string tag = bridgeTag(fixture.bindings);
    EXPECT_TRUE(tag.starts_with("<script>"));
    EXPECT_TRUE(tag.ends_with("</script>"));
    EXPECT_NE(tag.find(R"({"App":["Say"],"Probe":["Say"]})"), std::string::npos) << tag;
    EXPECT_NE(tag.find(kTransportGlobal), std::string::npos);
    EXPECT_EQ(tag.find("</script>"), tag.size() - 9) << "one script element, closed once";
    EXPECT_EQ(tag.find('@'), std::string::npos) << "every placeholder filled";
}

}  // namespace
}  // namespace kestrune::shell
