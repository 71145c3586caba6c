// kestrune-real-server: one of the tests' real servers as a command, for the bench scripts.
//
//   kestrune-real-server KIND FOLDER [--tls CERT.pem KEY.pem]
//   kestrune-real-server --list
//
// KIND is nginx, apache, lighttpd, caddy, h2o, varnish, busybox or python. Prints
// "KIND http://127.0.0.1:PORT/ started in N ms" once the server answers, then keeps it
// running until SIGTERM or SIGINT, and stops it. --list prints each kind with its Debian
// package and whether it can start here. Exit status 77 when the server is not installed.

#include <signal.h>

#include <iostream>
#include <string>

#include "support/real_servers.hpp"
#include "support/support.hpp"

using namespace testing_support;

int main(int argc, char** argv) {
    const std::string usage =
        "usage: kestrune-real-server KIND FOLDER [--tls CERT.pem KEY.pem] | kestrune-real-server --list\n";
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (ServerKind kind : allServerKinds()) {
            const std::string missing = serverUnavailable(kind);
            std::cout << serverName(kind) << "\t" << serverPackage(kind) << "\t"
                      << (missing.empty() ? "available" : missing) << "\n";
        }
        return 0;
    }
    if (argc != 3 && argc != 6) {
        std::cerr << usage;
        return 2;
    }
    const auto kind = serverKindNamed(argv[1]);
    if (!kind) {
        std::cerr << "kestrune-real-server: unknown server " << argv[1] << "\n" << usage;
        return 2;
    }
    ServeOptions options;
    if (argc == 6) {
        if (std::string(argv[3]) != "--tls") {
            std::cerr << usage;
            return 2;
        }
        options.tls = TlsIdentity{readFile(argv[4]), readFile(argv[5])};
    }
    const std::string missing = serverUnavailable(*kind);
    if (!missing.empty()) {
        std::cerr << "kestrune-real-server: " << missing << "\n";
        return 77;
    }

    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGTERM, SIGINT}) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        RealServer server(*kind, argv[2], options);
        std::cout << serverName(*kind) << " " << server.url() << " started in " << server.startTime().count() << " ms"
                  << std::endl;
        int signal = 0;
        sigwait(&signals, &signal);
    } catch (const std::exception& error) {
        std::cerr << "kestrune-real-server: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
