// The binding dispatcher: strict decoding of arguments, encoding of results, and what
// is reported on the shell's error channel.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/bindings.hpp"

namespace kestrune::shell {
namespace {

// Collects what the shell reports, in order.
class Reports {
public:
    Reporter reporter() {
        return [this](std::string_view text) {
            const std::lock_guard lock(mutex_);
            lines_.emplace_back(text);
        };
    }
    std::vector<std::string> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// One method per parameter and result form the bindings support.
struct Probe {
    bool lastFlag = true;
    std::string lastBytes = "untouched";

    std::string Echo(std::string text) { return text; }
    std::int64_t Add(std::int64_t a, std::int64_t b) { return a + b; }
    double Half(double x) { return x / 2; }
    bool Not(bool value) { return !value; }
    void Set(bool flag) { lastFlag = flag; }
    std::int64_t Size(std::span<const std::byte> bytes) {
        lastBytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return static_cast<std::int64_t>(bytes.size());
    }
    Result<std::int64_t> Checked(std::int64_t value) {
        if (value < 0) return Error("negative: " + std::to_string(value));
        return value;
    }
    double NotANumber() { return std::numeric_limits<double>::quiet_NaN(); }
    std::string Throws() { throw std::runtime_error("boom"); }
    void ThrowsOther() { throw 42; }
    std::string Mixed(std::string a, std::int64_t b, bool c) {
        return a + ":" + std::to_string(b) + ":" + (c ? "y" : "n");
    }
};

struct Fixture {
    Reports reports;
    Probe probe;
    Bindings bindings{reports.reporter()};
    Fixture() {
        bindings.bind("Probe", "Echo", probe, &Probe::Echo);
        bindings.bind("Probe", "Add", probe, &Probe::Add);
        bindings.bind("Probe", "Half", probe, &Probe::Half);
        bindings.bind("Probe", "Not", probe, &Probe::Not);
        bindings.bind("Probe", "Set", probe, &Probe::Set);
        bindings.bind("Probe", "Size", probe, &Probe::Size);
        bindings.bind("Probe", "Checked", probe, &Probe::Checked);
        bindings.bind("Probe", "NotANumber", probe, &Probe::NotANumber);
        bindings.bind("Probe", "Throws", probe, &Probe::Throws);
        bindings.bind("Probe", "ThrowsOther", probe, &Probe::ThrowsOther);
        bindings.bind("Probe", "Mixed", probe, &Probe::Mixed);
    }
};

struct Row {
    std::string name;
    std::string args;                   // JSON text
    std::optional<std::string> answer;  // {"result": ...} / {"error": ...}; nothing: no answer
    std::vector<std::string> reports;   // exact report lines
};

std::optional<std::string> answerText(const std::optional<Answer>& answer) {
    if (!answer) return std::nullopt;
    return dumpJson(Json{{answer->failed ? "error" : "result", answer->value}});
}

void expectRows(Fixture& fixture, const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name + "(" + row.args + ")");
        const auto answer = fixture.bindings.call(row.name, Json::parse(row.args));
        EXPECT_EQ(answerText(answer), row.answer);
        EXPECT_EQ(fixture.reports.take(), row.reports);
    }
}

TEST(Bindings, DecodesEachParameterTypeStrictly) {
    Fixture fixture;
    const std::string parse = "error parsing arguments: ";
    expectRows(fixture,
               {
                   // right types
                   {"Probe.Echo", R"(["héllo"])", R"({"result":"héllo"})", {}},
                   {"Probe.Add", "[2, 40]", R"({"result":42})", {}},
                   {"Probe.Add", "[9007199254740993, 0]", R"({"result":9007199254740993})", {}},
                   {"Probe.Add", "[-5, 2]", R"({"result":-3})", {}},
                   {"Probe.Half", "[3]", R"({"result":1.5})", {}},
                   {"Probe.Half", "[1.5]", R"({"result":0.75})", {}},
                   {"Probe.Not", "[false]", R"({"result":true})", {}},
                   {"Probe.Mixed", R"(["a", 7, true])", R"({"result":"a:7:y"})", {}},
                   // null is the zero value of every type
                   {"Probe.Echo", "[null]", R"({"result":""})", {}},
                   {"Probe.Add", "[null, null]", R"({"result":0})", {}},
                   {"Probe.Half", "[null]", R"({"result":0.0})", {}},
                   {"Probe.Not", "[null]", R"({"result":true})", {}},
                   {"Probe.Size", "[null]", R"({"result":0})", {}},
                   // wrong count
                   {"Probe.Not",
                    "[]",
                    R"({"error":")" + parse + R"(expected 1 argument, got 0"})",
                    {parse + "expected 1 argument, got 0"}},
                   {"Probe.Not",
                    "[true, true]",
                    R"({"error":")" + parse + R"(expected 1 argument, got 2"})",
                    {parse + "expected 1 argument, got 2"}},
                   {"Probe.Add",
                    "[1]",
                    R"({"error":")" + parse + R"(expected 2 arguments, got 1"})",
                    {parse + "expected 2 arguments, got 1"}},
                   {"Probe.NotANumber",
                    "[1]",
                    R"({"error":")" + parse + R"(expected 0 arguments, got 1"})",
                    {parse + "expected 0 arguments, got 1"}},
                   // wrong types, in whichever argument
                   {"Probe.Not",
                    R"(["yes"])",
                    R"({"error":")" + parse + R"(argument 1: cannot decode string \"yes\" as a boolean"})",
                    {parse + R"(argument 1: cannot decode string "yes" as a boolean)"}},
                   {"Probe.Not",
                    "[0]",
                    R"({"error":")" + parse + R"(argument 1: cannot decode number 0 as a boolean"})",
                    {parse + "argument 1: cannot decode number 0 as a boolean"}},
                   {"Probe.Add",
                    "[1, 2.5]",
                    R"({"error":")" + parse + R"(argument 2: cannot decode number 2.5 as an integer"})",
                    {parse + "argument 2: cannot decode number 2.5 as an integer"}},
                   {"Probe.Add",
                    R"([1, "2"])",
                    R"({"error":")" + parse + R"(argument 2: cannot decode string \"2\" as an integer"})",
                    {parse + R"(argument 2: cannot decode string "2" as an integer)"}},
                   {"Probe.Add",
                    "[9223372036854775808, 0]",
                    R"({"error":")" + parse +
                        R"(argument 1: cannot decode number 9223372036854775808 as a 64-bit integer: out of range"})",
                    {parse + "argument 1: cannot decode number 9223372036854775808 as a 64-bit integer: out of range"}},
                   {"Probe.Half",
                    "[true]",
                    R"({"error":")" + parse + R"(argument 1: cannot decode boolean true as a number"})",
                    {parse + "argument 1: cannot decode boolean true as a number"}},
                   {"Probe.Echo",
                    "[[1,2]]",
                    R"({"error":")" + parse + R"(argument 1: cannot decode array [1,2] as a string"})",
                    {parse + "argument 1: cannot decode array [1,2] as a string"}},
                   {"Probe.Echo",
                    R"([{"a":1}])",
                    R"({"error":")" + parse + R"(argument 1: cannot decode object {\"a\":1} as a string"})",
                    {parse + R"(argument 1: cannot decode object {"a":1} as a string)"}},
                   {"Probe.Mixed",
                    R"(["a", 1, "c"])",
                    R"({"error":")" + parse + R"(argument 3: cannot decode string \"c\" as a boolean"})",
                    {parse + R"(argument 3: cannot decode string "c" as a boolean)"}},
                   // arguments that are not an array at all
                   {"Probe.Echo",
                    R"({"0":"x"})",
                    R"({"error":")" + parse + R"(the arguments are not a JSON array but object {\"0\":\"x\"}"})",
                    {parse + R"(the arguments are not a JSON array but object {"0":"x"})"}},
               });
}

TEST(Bindings, ByteArgumentsArriveAsBase64) {
    Fixture fixture;
    const std::string parse = "error parsing arguments: ";
    expectRows(fixture,
               {
                   {"Probe.Size", R"(["aGVsbG8="])", R"({"result":5})", {}},
                   {"Probe.Size", R"([""])", R"({"result":0})", {}},
                   {"Probe.Size", R"(["AAEC/w=="])", R"({"result":4})", {}},
                   {"Probe.Size",
                    R"(["aGVsbG8"])",
                    R"({"error":")" + parse +
                        R"(argument 1: cannot decode string \"aGVsbG8\" as bytes: not a Base64 string"})",
                    {parse + R"(argument 1: cannot decode string "aGVsbG8" as bytes: not a Base64 string)"}},
                   {"Probe.Size",
                    "[[104, 105]]",
                    R"({"error":")" + parse + R"(argument 1: cannot decode array [104,105] as a Base64 string"})",
                    {parse + "argument 1: cannot decode array [104,105] as a Base64 string"}},
               });
    fixture.bindings.call("Probe.Size", Json::parse(R"(["AAEC/w=="])"));
    EXPECT_EQ(fixture.probe.lastBytes, std::string("\x00\x01\x02\xff", 4));
}

TEST(Bindings, EncodesResultsAndFailures) {
    Fixture fixture;
    expectRows(fixture, {
                            // nothing to return: null
                            {"Probe.Set", "[false]", R"({"result":null})", {}},
                            // a result that carries a failure answers with its message
                            {"Probe.Checked", "[3]", R"({"result":3})", {}},
                            {"Probe.Checked", "[-1]", R"({"error":"negative: -1"})", {}},
                            // JSON has no NaN: the call fails rather than answering a number the page cannot read
                            {"Probe.NotANumber", "[]", R"({"error":"json: unsupported value: nan"})", {}},
                            // invalid UTF-8 in a text result still makes valid JSON
                            {"Probe.Echo", R"(["ok"])", R"({"result":"ok"})", {}},
                        });
    EXPECT_FALSE(fixture.probe.lastFlag);
    const auto answer = fixture.bindings.call("Probe.Echo", Json::array({std::string("a\xff"
                                                                                     "b")}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(dumpJson(answer->value),
              "\"a\xef\xbf\xbd"
              "b\"");
}

TEST(Bindings, UnknownNamesAndFaultsGetNoAnswer) {
    Fixture fixture;
    expectRows(fixture,
               {
                   {"Probe.Missing", "[]", std::nullopt, {"method 'Probe.Missing' not registered"}},
                   {"Other.Echo", R"(["x"])", std::nullopt, {"method 'Other.Echo' not registered"}},
                   {"Echo", R"(["x"])", std::nullopt, {"method 'Echo' not registered"}},
                   {"", "[]", std::nullopt, {"method '' not registered"}},
                   {"Probe.\nERR | forged", "[]", std::nullopt, {"method 'Probe.\\nERR | forged' not registered"}},
                   {"Probe.Throws", "[]", std::nullopt, {"method 'Probe.Throws' failed: boom"}},
                   {"Probe.ThrowsOther", "[]", std::nullopt, {"method 'Probe.ThrowsOther' failed: unknown exception"}},
                   // and the table still works afterwards
                   {"Probe.Add", "[1, 1]", R"({"result":2})", {}},
               });
}

TEST(Bindings, ListsTheBoundNamesByObject) {
    Fixture fixture;
    const auto& objects = fixture.bindings.objects();
    ASSERT_EQ(objects.size(), 1U);
    const std::vector<std::string> expected = {"Echo",    "Add",        "Half",   "Not",         "Set",  "Size",
                                               "Checked", "NotANumber", "Throws", "ThrowsOther", "Mixed"};
    EXPECT_EQ(objects.at("Probe"), expected);
    EXPECT_TRUE(fixture.bindings.has("Probe.Echo"));
    EXPECT_FALSE(fixture.bindings.has("Probe.echo"));
}

TEST(Bindings, ReportsGoToStandardErrorAsErrLines) {
    // The default reporter, seen from outside: one "ERR | " line per report.
    testing::internal::CaptureStderr();
    Probe probe;
    Bindings bindings;
    bindings.bind("Probe", "Not", probe, &Probe::Not);
    (void)bindings.call("Probe.Nope", Json::array());
    (void)bindings.call("Probe.Not", Json::array());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERR | method 'Probe.Nope' not registered\n"
              "ERR | error parsing arguments: expected 1 argument, got 0\n");
}

}  // namespace
}  // namespace kestrune::shell
