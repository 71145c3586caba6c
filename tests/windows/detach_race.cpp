// The race in the winpthreads that mingw-w64 10 links into our Windows programs, shown
// without the launcher (docs/windows.md, "Threads"): threads started and detached in a
// loop while another thread starts and joins workers. Run by hand under wine; not a test:
//
//   detach_race.exe [detach|gated|win32|alone] [THREADS]
//
//   detach  std::thread(body).detach(), the body free to end before detach() (the race)
//   gated   the same, the body waiting until detach() has returned
//   win32   CreateThread and CloseHandle instead of std::thread
//   alone   std::thread(body).detach() with no other thread starting threads
//
// Prints "started N ran N lost N" and ends with 0 when every body ran; a lost body, a
// failed detach() ("No such process") or a crash is the race.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long> ran{0};

DWORD WINAPI countOnce(void*) {
    ran.fetch_add(1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "detach";
    const long threads = argc > 2 ? std::atol(argv[2]) : 3000;
    if (mode != "detach" && mode != "gated" && mode != "win32" && mode != "alone") {
        std::fprintf(stderr, "usage: detach_race.exe [detach|gated|win32|alone] [THREADS]\n");
        return 2;
    }
    std::atomic<bool> done{false};
    std::thread joiner;
    if (mode != "alone") {
        joiner = std::thread([&] {
            while (!done) {
                std::vector<std::thread> workers;
                for (int i = 0; i < 4; ++i) workers.emplace_back([] {});
                for (auto& worker : workers) worker.join();
            }
        });
    }
    long started = 0;
    for (long i = 0; i < threads; ++i) {
        try {
            if (mode == "win32") {
                HANDLE thread = CreateThread(nullptr, 0, countOnce, nullptr, 0, nullptr);
                if (thread == nullptr) continue;
                CloseHandle(thread);
            } else if (mode == "gated") {
                auto gate = std::make_shared<std::atomic<bool>>(false);
                std::thread([gate] {
                    while (!gate->load()) std::this_thread::yield();
                    ran.fetch_add(1);
                }).detach();
                gate->store(true);
            } else {
                std::thread([] { ran.fetch_add(1); }).detach();
            }
            ++started;
        } catch (const std::exception& error) {
            std::printf("starting a thread failed: %s\n", error.what());
        }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ran.load() < started && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
    if (joiner.joinable()) joiner.join();
    std::printf("started %ld ran %ld lost %ld\n", started, ran.load(), started - ran.load());
    return ran.load() == started ? 0 : 1;
}
