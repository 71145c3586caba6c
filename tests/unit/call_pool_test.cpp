// The workers that run the page's calls: quick calls keep being answered while every
// worker of the blocking lane is held, each call is answered once with its own answer, and
// a shutdown drops what has not begun, lets what runs finish and joins every worker. Built
// for Linux and, under wine, for Windows (tests/windows), where the threads are
// winpthreads'.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bindings.hpp"
#include "shell/bridge.hpp"
#include "shell/call_pool.hpp"
#include "shell/page_calls.hpp"
#include "support/support.hpp"

namespace kestrune::shell {
namespace {

using namespace std::chrono_literals;

// A guard against hanging, not a measure: everything below takes milliseconds.
constexpr auto kPatience = 120s;

using testing_support::Gate;

// Counts up; waits until a count is reached. The waiter may destroy the counter as soon
// as it sees the count, so the last touch of the adder is under the lock.
class Counter {
public:
    void add() {
        const std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool waitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return count_ >= count; });
    }
    int value() {
        const std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// A bound object with one call that blocks until the test lets it go and one that
// answers at once.
struct Probe {
    Gate* gate = nullptr;
    Counter* holding = nullptr;
    std::atomic<std::int64_t> reads{0};

    std::string Hold(std::string name) {
        holding->add();
        gate->wait();
        return name;
    }
    std::int64_t Read() { return ++reads; }
};

// The answers delivered, by call id.
class Answers {
public:
    AnswerSink sink() {
        return [this](std::optional<std::string> text) {
            {
                const std::lock_guard lock(mutex_);
                if (!text) {
                    ++empty_;
                } else {
                    const Json answer = Json::parse(*text, nullptr, false);
                    const std::string id = answer.is_object() && answer.contains("id") ? answer["id"].dump() : *text;
                    texts_[id].push_back(*text);
                }
            }
            delivered_.add();
        };
    }
    bool waitFor(int count) { return delivered_.waitFor(count); }
    std::map<std::string, std::vector<std::string>> texts() {
        const std::lock_guard lock(mutex_);
        return texts_;
    }
    int empty() {
        const std::lock_guard lock(mutex_);
        return empty_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> texts_;
    int empty_ = 0;
    Counter delivered_;
};

PageMessage callOf(const std::string& name, Json args, const std::string& id) {
    PageMessage message;
    message.kind = PageMessage::Kind::call;
    message.name = name;
    message.args = std::move(args);
    message.id = id;
    return message;
}

std::unique_ptr<CallPool> startPool(CallLanes lanes) {
    auto pool = CallPool::start(lanes);
    EXPECT_TRUE(pool.ok()) << pool.error().message();
    return pool.ok() ? std::move(*pool) : nullptr;
}

TEST(CallPool, QuickCallsAreAnsweredWhileEveryBlockingWorkerIsHeld) {
    Gate gate;
    Counter holding;
    Probe probe{&gate, &holding};
    std::vector<std::string> reports;
    std::mutex reportsMutex;
    auto bindings = std::make_shared<Bindings>([&](std::string_view text) {
        const std::lock_guard lock(reportsMutex);
        reports.emplace_back(text);
    });
    bindings->bind("Probe", "Hold", probe, &Probe::Hold);
    bindings->bind("Probe", "Read", probe, &Probe::Read);
    bindings->markQuick("Probe.Read");

    auto pool = startPool(kPageCallLanes);
    ASSERT_TRUE(pool);
    Answers answers;
    // More long calls than the blocking lane has workers: some run, the rest wait.
    const int held = static_cast<int>(kPageCallLanes.blocking) + 3;
    for (int i = 0; i < held; ++i) {
        const std::string name = "h" + std::to_string(i);
        ASSERT_TRUE(
            startPageCall(*pool, bindings, callOf("Probe.Hold", Json::array({name}), "hold-" + name), answers.sink()));
    }
    ASSERT_TRUE(holding.waitFor(static_cast<int>(kPageCallLanes.blocking)));

    // The page's polling, from several loops at once, while every blocking worker is held.
    constexpr int loops = 4;
    constexpr int perLoop = 5000;
    std::vector<std::thread> pollers;
    for (int loop = 0; loop < loops; ++loop) {
        pollers.emplace_back([&, loop] {
            for (int n = 0; n < perLoop; ++n) {
                const std::string id = "read-" + std::to_string(loop) + "-" + std::to_string(n);
                EXPECT_TRUE(startPageCall(*pool, bindings, callOf("Probe.Read", Json::array(), id), answers.sink()));
            }
        });
    }
    for (auto& poller : pollers) poller.join();
    ASSERT_TRUE(answers.waitFor(loops * perLoop)) << "quick calls waited behind the blocking ones";
    EXPECT_EQ(holding.value(), static_cast<int>(kPageCallLanes.blocking)) << "only the lane's workers run long calls";

    // Every quick call once, with its own id; no long call answered yet.
    auto texts = answers.texts();
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(loops * perLoop));
    for (const auto& [id, list] : texts) {
        ASSERT_EQ(list.size(), 1u) << id;
        EXPECT_TRUE(id.starts_with("\"read-")) << id;
        EXPECT_TRUE(Json::parse(list[0])["result"].is_number_integer()) << list[0];
    }
    EXPECT_EQ(probe.reads.load(), loops * perLoop);

    // Let the long calls go: each is answered once, with its own name.
    gate.open();
    ASSERT_TRUE(answers.waitFor(loops * perLoop + held));
    texts = answers.texts();
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(loops * perLoop + held));
    for (int i = 0; i < held; ++i) {
        const std::string name = "h" + std::to_string(i);
        const auto found = texts.find("\"hold-" + name + "\"");
        ASSERT_NE(found, texts.end()) << name;
        ASSERT_EQ(found->second.size(), 1u) << name;
        EXPECT_EQ(found->second[0], answerMessage("hold-" + name, Answer::result(name)));
    }
    EXPECT_TRUE(pool->shutdown());
    EXPECT_EQ(answers.empty(), 0);
    EXPECT_TRUE(reports.empty()) << reports.front();
}

TEST(CallPool, TasksOfALaneBeginInTheOrderPosted) {
    auto pool = startPool({1, 1});
    ASSERT_TRUE(pool);
    std::mutex mutex;
    std::map<CallLane, std::vector<int>> order;
    Counter done;
    constexpr int count = 2000;
    for (int i = 0; i < count; ++i) {
        for (const CallLane lane : {CallLane::quick, CallLane::blocking}) {
            pool->post(lane, [&, lane, i] {
                {
                    const std::lock_guard lock(mutex);
                    order[lane].push_back(i);
                }
                done.add();
            });
        }
    }
    ASSERT_TRUE(done.waitFor(2 * count));
    for (const CallLane lane : {CallLane::quick, CallLane::blocking}) {
        ASSERT_EQ(order[lane].size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) ASSERT_EQ(order[lane][static_cast<std::size_t>(i)], i);
    }
}

// What a shutdown does with tasks queued behind held ones, and with a task still running
// when its grace runs out.
TEST(CallPool, ShutdownDropsWhatHasNotBegunAndJoinsOnceTheRunningEnd) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> grace;
        bool releaseBeforeGraceEnds;
    };
    for (const Case& c :
         {Case{"waiting as long as it takes", std::nullopt, true},
          Case{"a grace the running tasks end within", 60'000ms, true}, Case{"a grace that runs out", 50ms, false}}) {
        SCOPED_TRACE(c.name);
        auto pool = startPool({2, 3});
        ASSERT_TRUE(pool);
        Gate gate;
        Counter holding;
        std::atomic<int> heldEnded{0};
        // Every worker of both lanes held.
        for (const auto& [lane, workers] : {std::pair{CallLane::quick, 2}, std::pair{CallLane::blocking, 3}}) {
            for (int i = 0; i < workers; ++i) {
                ASSERT_TRUE(pool->post(
                    lane,
                    [&] {
                        holding.add();
                        gate.wait();
                        ++heldEnded;
                    },
                    [] { ADD_FAILURE() << "a running task was dropped"; }));
            }
        }
        ASSERT_TRUE(holding.waitFor(5));
        // Queued behind them: each must either run or be dropped, exactly once.
        constexpr int queued = 300;
        std::vector<std::atomic<int>> ran(queued);
        std::vector<std::atomic<int>> dropped(queued);
        Counter droppedCount;
        for (int i = 0; i < queued; ++i) {
            ASSERT_TRUE(pool->post(
                i % 2 == 0 ? CallLane::quick : CallLane::blocking, [&, i] { ++ran[static_cast<std::size_t>(i)]; },
                [&, i] {
                    ++dropped[static_cast<std::size_t>(i)];
                    droppedCount.add();
                }));
        }

        std::atomic<bool> joined{false};
        std::thread closer([&] { joined = pool->shutdown(c.grace); });
        // Everything queued is dropped before any held task ends.
        EXPECT_TRUE(droppedCount.waitFor(queued));
        EXPECT_FALSE(pool->post(
            CallLane::quick, [] { ADD_FAILURE() << "ran after the shutdown began"; },
            [] { ADD_FAILURE() << "dropped after the shutdown began"; }));
        if (c.releaseBeforeGraceEnds) gate.open();
        closer.join();
        EXPECT_EQ(joined.load(), c.releaseBeforeGraceEnds);
        EXPECT_EQ(heldEnded.load(), c.releaseBeforeGraceEnds ? 5 : 0);
        for (int i = 0; i < queued; ++i) {
            EXPECT_EQ(ran[static_cast<std::size_t>(i)].load(), 0) << i;
            EXPECT_EQ(dropped[static_cast<std::size_t>(i)].load(), 1) << i;
        }
        // The held tasks still end, once; the pool then goes with every worker joined.
        gate.open();
        pool.reset();
        EXPECT_EQ(heldEnded.load(), 5);
    }
}

TEST(CallPool, ACallDroppedAtShutdownIsDeliveredNothingOnce) {
    Gate gate;
    Counter holding;
    Probe probe{&gate, &holding};
    auto bindings = std::make_shared<Bindings>([](std::string_view) {});
    bindings->bind("Probe", "Hold", probe, &Probe::Hold);
    auto pool = startPool({1, 1});
    ASSERT_TRUE(pool);
    Answers answers;
    ASSERT_TRUE(startPageCall(*pool, bindings, callOf("Probe.Hold", Json::array({"running"}), "a"), answers.sink()));
    ASSERT_TRUE(holding.waitFor(1));
    ASSERT_TRUE(startPageCall(*pool, bindings, callOf("Probe.Hold", Json::array({"queued"}), "b"), answers.sink()));
    std::thread closer([&] { EXPECT_TRUE(pool->shutdown()); });
    EXPECT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.empty(), 1) << "the queued call is delivered nothing";
    gate.open();
    closer.join();
    const auto texts = answers.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts.begin()->second, std::vector<std::string>{answerMessage("a", Answer::result("running"))});
    EXPECT_EQ(answers.empty(), 1);
    EXPECT_FALSE(startPageCall(*pool, bindings, callOf("Probe.Hold", Json::array({"late"}), "c"), answers.sink()));
}

TEST(CallPool, ALaneWithoutWorkersIsRefused) {
    for (const CallLanes lanes : {CallLanes{0, 1}, CallLanes{1, 0}}) {
        auto pool = CallPool::start(lanes);
        ASSERT_FALSE(pool.ok());
        EXPECT_EQ(pool.error().message(), "every lane of calls needs a worker");
    }
}

}  // namespace
}  // namespace kestrune::shell
