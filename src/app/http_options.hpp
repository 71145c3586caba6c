#pragma once

// The options every request of the launcher starts from.

#include <string>

#include "app/build_config.hpp"
#include "core/http.hpp"

namespace kestrune {

// A test build trusts the certificates of its loopback TLS servers; every launcher build
// trusts the system's.
inline http::Options launcherHttpOptions() {
    http::Options options;
    options.trustedCertificates = std::string(build::trustedCertificatesForTests);
    return options;
}

}  // namespace kestrune
