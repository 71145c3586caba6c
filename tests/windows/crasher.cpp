// Crashes on purpose, a few calls deep in a thread of its own: a null write, as the
// launcher's worst faults look under wine. crash_report_test.sh starts it.

#include <cstdio>
#include <thread>

namespace {

int* volatile nowhere = nullptr;

__attribute__((noinline)) int descend(int depth) {
    if (depth == 0) {
        *nowhere = 1;
        return 0;
    }
    return descend(depth - 1) + 1;
}

}  // namespace

int main() {
    std::puts("crashing now");
    std::fflush(stdout);
    std::thread worker([] { std::printf("%d\n", descend(3)); });
    worker.join();
    return 0;
}
