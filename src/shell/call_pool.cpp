#include "shell/call_pool.hpp"

#include <string>
#include <system_error>
#include <utility>

namespace kestrune::shell {

namespace {

// A task that throws ends the process here, where its stack still shows it.
void runTask(const CallPool::Task& task) noexcept { task(); }

}  // namespace

Result<std::unique_ptr<CallPool>> CallPool::start(CallLanes lanes) {
    if (lanes.quick == 0 || lanes.blocking == 0) return Error("every lane of calls needs a worker");
    std::unique_ptr<CallPool> pool(new CallPool());
    try {
        for (Lane* lane : {&pool->quick_, &pool->blocking_}) {
            const std::size_t count = lane == &pool->quick_ ? lanes.quick : lanes.blocking;
            lane->workers.reserve(count);
            for (std::size_t i = 0; i < count; ++i)
                lane->workers.emplace_back([pool = pool.get(), lane] { pool->work(*lane); });
        }
    } catch (const std::system_error& error) {
        pool->shutdown();  // joins the workers that did start
        return Error(std::string("cannot start a thread for the page's calls: ") + error.what());
    }
    return pool;
}

CallPool::~CallPool() { shutdown(); }

bool CallPool::post(CallLane which, Task task, Task dropped) {
    Lane& target = lane(which);
    {
        const std::lock_guard lock(mutex_);
        if (closed_) return false;
        target.queue.push_back(Entry{std::move(task), std::move(dropped)});
    }
    target.ready.notify_one();
    return true;
}

void CallPool::work(Lane& lane) {
    std::unique_lock lock(mutex_);
    for (;;) {
        lane.ready.wait(lock, [&] { return closed_ || !lane.queue.empty(); });
        // Shutting down takes what is still queued, so an empty queue now means the end.
        if (lane.queue.empty()) return;
        Entry entry = std::move(lane.queue.front());
        lane.queue.pop_front();
        ++running_;
        lock.unlock();
        runTask(entry.task);
        entry = {};  // what the task holds goes before the lock is taken again
        lock.lock();
        --running_;
        if (closed_) finished_.notify_all();
    }
}

bool CallPool::shutdown(std::optional<std::chrono::milliseconds> grace) {
    std::vector<Entry> dropped;
    {
        const std::lock_guard lock(mutex_);
        if (joined_) return true;
        closed_ = true;
        for (Lane* lane : {&quick_, &blocking_}) {
            for (Entry& entry : lane->queue) dropped.push_back(std::move(entry));
            lane->queue.clear();
        }
    }
    quick_.ready.notify_all();
    blocking_.ready.notify_all();
    for (const Entry& entry : dropped) {
        if (entry.dropped) runTask(entry.dropped);
    }
    dropped.clear();
    {
        std::unique_lock lock(mutex_);
        const auto idle = [&] { return running_ == 0; };
        if (grace) {
            if (!finished_.wait_for(lock, *grace, idle)) return false;
        } else {
            finished_.wait(lock, idle);
        }
    }
    for (Lane* lane : {&quick_, &blocking_}) {
        for (std::thread& worker : lane->workers) {
            if (worker.joinable()) worker.join();
        }
    }
    const std::lock_guard lock(mutex_);
    joined_ = true;
    return true;
}

}  // namespace kestrune::shell
