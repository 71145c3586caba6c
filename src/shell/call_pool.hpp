#pragma once

// The threads that run the page's calls: a fixed set of workers, started once with the
// window and joined when it closes, each taking tasks from the queue of its lane.
//
// No thread per call, and none detached: the winpthreads that mingw-w64 links into the
// Windows programs hands the record of a detached thread that has already ended to the
// next new thread while the ended one still uses it (docs/windows.md, "Threads"). Workers
// made once and joined at the end never meet that.
//
// Two lanes, each with workers of its own, so that calls that may block (a whole install,
// a request to a server that does not answer) never keep waiting the quick ones the page
// polls while they run (the download counters). Tasks of one lane begin in the order they
// were posted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace kestrune::shell {

enum class CallLane { quick, blocking };

// How many workers each lane has.
struct CallLanes {
    std::size_t quick = 1;
    std::size_t blocking = 1;
};

class CallPool {
public:
    // Neither may throw: a task that lets an exception out ends the process.
    using Task = std::function<void()>;

    // Starts every worker; fails when the system cannot start one.
    static Result<std::unique_ptr<CallPool>> start(CallLanes lanes);

    // Shuts down, waiting for running tasks as long as they take.
    ~CallPool();
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    // Queues `task` on `lane`. If the pool shuts down before a worker has taken it,
    // `dropped` runs in its place on the thread that shuts the pool down: of the two,
    // exactly one runs, once. Once shutting down has begun, nothing is queued and false is
    // returned (neither runs). Callable from any thread, tasks included.
    bool post(CallLane lane, Task task, Task dropped = {});

    // Takes no more tasks, runs `dropped` of every task not begun, and waits up to
    // `grace` (without one: as long as it takes) for the running ones to end. True once
    // every worker has been joined. False when a task still runs after `grace`: its worker
    // goes on, and the destructor waits for it. Call from one thread, not from a task.
    bool shutdown(std::optional<std::chrono::milliseconds> grace = std::nullopt);

private:
    struct Entry {
        Task task;
        Task dropped;
    };
    struct Lane {
        std::deque<Entry> queue;
        std::condition_variable ready;
        std::vector<std::thread> workers;
    };

    CallPool() = default;
    void work(Lane& lane);
    Lane& lane(CallLane which) { return which == CallLane::quick ? quick_ : blocking_; }

    std::mutex mutex_;
    std::condition_variable finished_;  // a task ended while shutting down
    Lane quick_;
    Lane blocking_;
    std::size_t running_ = 0;
    bool closed_ = false;
    bool joined_ = false;
};

}  // namespace kestrune::shell
