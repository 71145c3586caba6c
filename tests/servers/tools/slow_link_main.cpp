// kestrune-slow-link: the tests' slow-link proxy as a command, for the bench scripts.
//
//   kestrune-slow-link --to [HOST:]PORT [--listen PORT] [--round-trip-ms 25]
//                      [--rate-mbit 100] [--shared-rate]
//
// Prints "slow link 127.0.0.1:PORT -> HOST:PORT ..." once it listens, then forwards until
// SIGTERM or SIGINT. SIGUSR1 prints the counters since the last print and resets them
// ("counters: connections N, up N bytes, down N bytes"); so does the exit.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/slow_link.hpp"

using namespace testing_support;

namespace {

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "kestrune-slow-link: " << problem
              << "\nusage: kestrune-slow-link --to [HOST:]PORT [--listen PORT] [--round-trip-ms MS] [--rate-mbit MBIT]"
                 " [--shared-rate]\n";
    std::exit(2);
}

double number(const std::string& text, const std::string& option) {
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        if (used == text.size() && value >= 0) return value;
    } catch (const std::exception&) {
    }
    usage("not a number for " + option + ": " + text);
}

void printCounters(SlowLink& link) {
    const SlowLinkCounters counters = link.counters();
    link.resetCounters();
    std::cout << "counters: connections " << counters.connections << ", up " << counters.bytesUp << " bytes, down "
              << counters.bytesDown << " bytes" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    SlowLinkOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--shared-rate") {
            options.sharedRate = true;
            continue;
        }
        if (i + 1 >= argc) usage("missing value after " + arg);
        const std::string value = argv[++i];
        if (arg == "--to") {
            const auto colon = value.rfind(':');
            if (colon != std::string::npos) options.targetHost = value.substr(0, colon);
            options.targetPort =
                static_cast<int>(number(value.substr(colon == std::string::npos ? 0 : colon + 1), arg));
        } else if (arg == "--listen") {
            options.listenPort = static_cast<int>(number(value, arg));
        } else if (arg == "--round-trip-ms") {
            options.roundTrip = std::chrono::microseconds(static_cast<long long>(number(value, arg) * 1000));
        } else if (arg == "--rate-mbit") {
            options.bytesPerSecond = static_cast<std::uint64_t>(number(value, arg) * 1e6 / 8);
        } else {
            usage("unknown option " + arg);
        }
    }
    if (options.targetPort <= 0) usage("--to is needed");

    // The signals are taken by sigwait below, on this thread only.
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        SlowLink link(options);
        std::cout << "slow link 127.0.0.1:" << link.port() << " -> " << options.targetHost << ":" << options.targetPort
                  << ", round trip " << options.roundTrip.count() / 1000.0 << " ms, ";
        if (options.bytesPerSecond) {
            std::cout << *options.bytesPerSecond << " bytes/s " << (options.sharedRate ? "shared" : "per connection");
        } else {
            std::cout << "no rate limit";
        }
        std::cout << std::endl;
        while (true) {
            int signal = 0;
            sigwait(&signals, &signal);
            printCounters(link);
            if (signal != SIGUSR1) break;
        }
    } catch (const std::exception& error) {
        std::cerr << "kestrune-slow-link: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
