#pragma once

// One HTTP request through libcurl as a client sends it, with everything the server
// answered: the status, the headers, the body, the HTTP version and curl's timings. For
// the tests of what real servers do, independent of the launcher's own client.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct ProbeRequest {
    std::string url;
    std::vector<std::string> headers = {};  // "Range: bytes=0-9"
    bool head = false;
    bool http2 = false;           // offer HTTP/2 through ALPN (https only)
    std::string trustedPem = {};  // certificates to trust for https
    std::string proxy = {};       // an http proxy, "" for none
};

struct ProbeAnswer {
    long status = 0;
    std::string error;                           // curl's message when the request failed
    std::map<std::string, std::string> headers;  // names in lower case; the last of each
    std::string body;
    std::string httpVersion;  // "1.0", "1.1", "2"
    std::chrono::microseconds connected{0}, firstByte{0}, total{0};

    bool has(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

ProbeAnswer probe(const ProbeRequest& request);

}  // namespace testing_support
