#include "servers/probe.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace testing_support {
namespace {

size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<ProbeAnswer*>(user)->body.append(data, size * count);
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& answer = *static_cast<ProbeAnswer*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A new head (after a 100 Continue, say) starts over.
    if (line.rfind("HTTP/", 0) == 0) answer.headers.clear();
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        answer.headers[name] = value;
    }
    return size * count;
}

}  // namespace

ProbeAnswer probe(const ProbeRequest& request) {
    ProbeAnswer answer;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // The answer as the server sent it: no decoding of a compressed body.
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, request.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (request.head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (request.proxy.empty()) {
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    } else {
        curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
    }
    curl_blob blob{};
    if (!request.trustedPem.empty()) {
        blob.data = const_cast<char*>(request.trustedPem.data());
        blob.len = request.trustedPem.size();
        blob.flags = CURL_BLOB_COPY;
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) answer.error = curl_easy_strerror(code);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    long version = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
    answer.httpVersion = version == CURL_HTTP_VERSION_2_0   ? "2"
                         : version == CURL_HTTP_VERSION_1_1 ? "1.1"
                         : version == CURL_HTTP_VERSION_1_0 ? "1.0"
                                                            : "?";
    curl_off_t connected = 0, firstByte = 0, total = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total);
    answer.connected = std::chrono::microseconds(connected);
    answer.firstByte = std::chrono::microseconds(firstByte);
    answer.total = std::chrono::microseconds(total);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

}  // namespace testing_support
