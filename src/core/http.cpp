#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace kestrune::http {

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

bool startsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view reasonPhrase(long status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
    CURL* curl = nullptr;
    std::string url;   // as the caller gave it, for messages
    std::string sent;  // as it goes out, percent-encoded
    bool startsOnHttps = false;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> requestHeaders{nullptr, &curl_slist_free_all};
    char errorText[CURL_ERROR_SIZE] = {};
    bool stopped = false;         // the sink had all it wanted
    std::uint64_t headBytes = 0;  // of every head block (and trailer) received
    const Client::HeadHandler* onHead = nullptr;
    const Client::ChunkSink* onChunk = nullptr;
    Outcome outcome;
    std::string statusLine;  // of the head block being received
    std::string lastStatusLine;
    bool hasLocation = false;  // the head block being received names a redirect target
    bool lastHasLocation = false;
    bool headDelivered = false;
    bool skipBody = false;
    // The body limit, and whether the response went past it.
    std::optional<std::int64_t> maxBodyBytes;
    bool tooLong = false;
    // Downgrade guard: whether a hop of this request has been on https, and the plain
    // http address that a later hop was refused for.
    bool beenOnHttps = false;
    std::optional<std::string> refusedDowngrade;
    std::string lastLocation;  // of the head block being received
    // Headers of the head block being received, and of the last complete one.
    struct RangeHeaders {
        std::string contentType, contentRange, etag, lastModified, date, connection;
    };
    RangeHeaders headers;
    RangeHeaders lastHeaders;
    std::optional<Error> sinkError;
    // Idle limit: the last time anything arrived.
    std::optional<std::chrono::milliseconds> idleTimeout;
    std::chrono::steady_clock::time_point lastActivity;
    curl_off_t bodyBytesSeen = 0;
    // Stall limit: body bytes of the final response so far, and that count sampled at
    // most every 100 ms back to the newest sample at least one window old.
    std::optional<Options::StallLimit> stallLimit;
    std::int64_t bodyReceived = 0;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> samples;
    // Why one of the limits gave the transfer up.
    std::optional<std::string> abortReason;

    // Hands the final head to the caller, once.
    bool deliverHead() {
        if (headDelivered) return !skipBody;
        headDelivered = true;
        Head head;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) head.contentLength = static_cast<std::int64_t>(length);
        head.statusText = lastStatusLine;
        head.contentType = lastHeaders.contentType;
        head.contentRange = lastHeaders.contentRange;
        head.etag = lastHeaders.etag;
        head.lastModified = lastHeaders.lastModified;
        head.date = lastHeaders.date;
        head.connection = lastHeaders.connection;
        if (head.statusText.empty()) {
            head.statusText = fmt::format("{} {}", head.status, reasonPhrase(head.status));
            while (!head.statusText.empty() && head.statusText.back() == ' ') head.statusText.pop_back();
        }
        outcome.head = head;
        if (onHead != nullptr && !(*onHead)(head)) skipBody = true;
        if (!skipBody && maxBodyBytes && head.contentLength && *head.contentLength > *maxBodyBytes) {
            tooLong = true;
            skipBody = true;
        }
        return !skipBody;
    }

    static std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const std::string_view line(data, size * count);
        transfer.lastActivity = std::chrono::steady_clock::now();
        transfer.headBytes += line.size();
        // Trailers after a chunked body come through here too; they are not a head.
        if (transfer.headDelivered) return size * count;
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 404 Not Found" -> "404 Not Found"
            std::string_view rest =
                line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
            // HTTP/2 has no reason phrase, and libcurl writes its status line as "HTTP/2 404 ".
            while (!rest.empty() &&
                   (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ' || rest.back() == '\t'))
                rest.remove_suffix(1);
            transfer.statusLine = std::string(rest);
            transfer.hasLocation = false;
            transfer.lastLocation.clear();
            transfer.headers = {};
        } else if (std::string* field = transfer.rangeHeader(line)) {
            std::string_view value = line.substr(line.find(':') + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
                value.remove_suffix(1);
            *field = std::string(value);
        } else if (line.size() > 9 && (line[0] == 'L' || line[0] == 'l') && line.substr(1, 8) == "ocation:") {
            transfer.hasLocation = true;
            std::string_view target = line.substr(9);
            while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.remove_prefix(1);
            while (!target.empty() && (target.back() == '\r' || target.back() == '\n' || target.back() == ' '))
                target.remove_suffix(1);
            transfer.lastLocation = std::string(target);
        } else if (line == "\r\n" || line == "\n") {
            // The end of a head block; the last one before the body is the final response.
            transfer.outcome.headArrived = std::chrono::steady_clock::now();
            transfer.lastStatusLine = transfer.statusLine;
            transfer.lastHasLocation = transfer.hasLocation;
            transfer.lastHeaders = transfer.headers;
            long status = 0;
            curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
            if (transfer.lastStatusLine.find(' ') == std::string::npos) {
                // HTTP/2 sends no reason phrase; use the standard one.
                const auto phrase = reasonPhrase(status);
                if (!phrase.empty()) transfer.lastStatusLine += fmt::format(" {}", phrase);
            }
        }
        return size * count;
    }

    // The field of `headers` a header line sets, if it is one of those kept.
    std::string* rangeHeader(std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return nullptr;
        const std::string_view name = line.substr(0, colon);
        if (equalsIgnoreAsciiCase(name, "content-type")) return &headers.contentType;
        if (equalsIgnoreAsciiCase(name, "content-range")) return &headers.contentRange;
        if (equalsIgnoreAsciiCase(name, "etag")) return &headers.etag;
        if (equalsIgnoreAsciiCase(name, "last-modified")) return &headers.lastModified;
        if (equalsIgnoreAsciiCase(name, "date")) return &headers.date;
        if (equalsIgnoreAsciiCase(name, "connection")) return &headers.connection;
        return nullptr;
    }

    static int onSocket(void*, curl_socket_t socket, curlsocktype purpose) {
        if (purpose == CURLSOCKTYPE_IPCXN) platform::limitReceiveBuffer(static_cast<std::intptr_t>(socket), 16 * 1024);
        return CURL_SOCKOPT_OK;
    }

    // Runs for every hop once its connection stands, before its request is sent: a request
    // that has been on https goes no further over plain http (https -> http -> https
    // included).
    static int onPrerequest(void* self, char*, char*, int, int) {
        auto& transfer = *static_cast<Transfer*>(self);
        char* current = nullptr;
        curl_easy_getinfo(transfer.curl, CURLINFO_EFFECTIVE_URL, &current);
        const std::string_view url = current != nullptr ? current : "";
        if (startsWithIgnoreAsciiCase(url, "https:")) {
            transfer.beenOnHttps = true;
        } else if (transfer.beenOnHttps) {
            transfer.refusedDowngrade = std::string(url);
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }

    static int onProgress(void* self, curl_off_t, curl_off_t bodyBytes, curl_off_t, curl_off_t) {
        auto& transfer = *static_cast<Transfer*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (bodyBytes != transfer.bodyBytesSeen) {
            transfer.bodyBytesSeen = bodyBytes;
            transfer.lastActivity = now;
        }
        if (transfer.idleTimeout && now - transfer.lastActivity >= *transfer.idleTimeout) {
            transfer.abortReason = fmt::format("nothing received for {} ms", transfer.idleTimeout->count());
            return 1;  // abort the transfer
        }
        if (transfer.stallLimit && transfer.stalled(now)) {
            const auto window = transfer.stallLimit->window;
            transfer.abortReason =
                fmt::format("transfer stalled: fewer than {} bytes in {}", transfer.stallLimit->minBytes,
                            window.count() % 1000 == 0 ? fmt::format("{} s", window.count() / 1000)
                                                       : fmt::format("{} ms", window.count()));
            return 1;
        }
        return 0;
    }

    // Whether fewer than the limit's bytes arrived over the last window.
    bool stalled(std::chrono::steady_clock::time_point now) {
        using namespace std::chrono_literals;
        if (samples.empty() || now - samples.back().first >= 100ms) samples.emplace_back(now, bodyReceived);
        const auto window = stallLimit->window;
        while (samples.size() >= 2 && now - samples[1].first >= window) samples.pop_front();
        return now - samples.front().first >= window && bodyReceived - samples.front().second < stallLimit->minBytes;
    }

    static std::size_t onBodyChunk(char* data, std::size_t size, std::size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        if (!transfer.deliverHead()) return CURL_WRITEFUNC_ERROR;
        transfer.bodyReceived += static_cast<std::int64_t>(length);
        if (transfer.maxBodyBytes && transfer.bodyReceived > *transfer.maxBodyBytes) {
            transfer.tooLong = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (transfer.onChunk == nullptr || length == 0) return length;
        Status accepted = (*transfer.onChunk)(std::span(reinterpret_cast<const std::byte*>(data), length));
        if (!accepted) {
            if (accepted.error().kind() == ErrorKind::enough) {
                transfer.stopped = true;
            } else {
                transfer.sinkError = accepted.error();
            }
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }
};

// One request's handle set up with every guard: the address, redirects and schemes, TLS,
// the head and body callbacks, the Range headers, the limits. `transfer` must stay where
// it is until the request ends (libcurl keeps pointers to it).
void configure(CURL* curl, Transfer& transfer, const Options& options, const std::string& url,
               const RangeRequest& range) {
    transfer.curl = curl;
    transfer.url = url;
    transfer.sent = encodeUrl(url);
    transfer.startsOnHttps = startsWithIgnoreAsciiCase(transfer.sent, "https:");
    transfer.maxBodyBytes = options.maxBodyBytes;
    curl_easy_setopt(curl, CURLOPT_URL, transfer.sent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Addresses come from manifests and redirects: only the web, never file:, smb:, ldap:
    // and the other schemes libcurl knows.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Once on https, never back to http: from an https start not even a connection is
    // made; the check before each request covers a downgrade later in a chain.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, transfer.startsOnHttps ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Transfer::onPrerequest);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
    if (!options.trustedCertificates.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.trustedCertificates.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Worker threads must not be interrupted by libcurl's alarm-based name lookups.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.errorText);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(options.bufferSize));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::onHeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::onBodyChunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Header values come from our own plan and from a server's ETag: no line ends in them.
    const auto headerSafe = [](const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; };
    const auto addHeader = [&transfer](const std::string& line) {
        if (curl_slist* added = curl_slist_append(transfer.requestHeaders.get(), line.c_str())) {
            (void)transfer.requestHeaders.release();
            transfer.requestHeaders.reset(added);
        }
    };
    if (!range.range.empty() && headerSafe(range.range)) addHeader("Range: " + range.range);
    if (!range.ifRange.empty() && headerSafe(range.ifRange)) addHeader("If-Range: " + range.ifRange);
    if (transfer.requestHeaders) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer.requestHeaders.get());
    if (range.smallWindow) {
        constexpr long window = 16 * 1024;
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, window);
        curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocket);
    }
    if (options.timeout) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
    }
    if (options.idleTimeout || options.stallLimit) {
        const auto now = std::chrono::steady_clock::now();
        transfer.idleTimeout = options.idleTimeout;
        transfer.lastActivity = now;
        transfer.stallLimit = options.stallLimit;
        transfer.samples.emplace_back(now, 0);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
}

// The outcome of a request that ended with `code`.
Outcome conclude(Transfer& transfer, CURLcode code) {
    CURL* curl = transfer.curl;
    const std::string& url = transfer.url;
    curl_off_t pretransfer = 0;
    curl_off_t starttransfer = 0;
    curl_off_t total = 0;
    long version = 0;
    curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME_T, &starttransfer);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
    curl_off_t body = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &body);
    transfer.outcome.timing.headBytes = transfer.headBytes;
    transfer.outcome.timing.received = static_cast<std::uint64_t>(std::max<curl_off_t>(0, body)) + transfer.headBytes;
    transfer.outcome.timing.wait = std::chrono::microseconds(std::max<curl_off_t>(0, starttransfer - pretransfer));
    transfer.outcome.timing.body = std::chrono::microseconds(std::max<curl_off_t>(0, total - starttransfer));
    transfer.outcome.timing.http2 = version == CURL_HTTP_VERSION_2_0;

    if (code == CURLE_OK) transfer.deliverHead();  // a response without a body never reached the write callback
    if (transfer.tooLong) {
        transfer.outcome.stage = Stage::body;
        transfer.outcome.bodyTooLong = true;
        transfer.outcome.error = Error(fmt::format("the body is longer than {} bytes", *transfer.maxBodyBytes));
        return transfer.outcome;
    }
    if (code == CURLE_OK || transfer.stopped) return transfer.outcome;
    if (transfer.skipBody && !transfer.sinkError) return transfer.outcome;  // the caller did not want the body
    if (!transfer.refusedDowngrade && transfer.startsOnHttps && code == CURLE_UNSUPPORTED_PROTOCOL &&
        startsWithIgnoreAsciiCase(transfer.lastLocation, "http:")) {
        transfer.refusedDowngrade = transfer.lastLocation;
    }
    if (transfer.refusedDowngrade) {
        transfer.outcome = Outcome{};
        transfer.outcome.stage = Stage::request;
        transfer.outcome.error = Error(fmt::format("Get \"{}\": refused a redirect from https to plain http ({})",
                                                   bodyForLog(url), bodyForLog(*transfer.refusedDowngrade)));
        return transfer.outcome;
    }

    if (!transfer.headDelivered && transfer.outcome.headArrived) {
        // A final head arrived but the body never started (for example the time limit
        // struck first): the failure belongs to reading the body. A redirect that could
        // not be followed (a scheme other than the web, too many hops) is no final head.
        long status = 0;
        char* redirect = nullptr;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect);
        const bool failedRedirect = status >= 300 && status < 400 && transfer.lastHasLocation;
        if (status >= 200 && redirect == nullptr && !failedRedirect) transfer.deliverHead();
    }
    const std::string reason = transfer.abortReason            ? *transfer.abortReason
                               : transfer.errorText[0] != '\0' ? std::string(transfer.errorText)
                                                               : std::string(curl_easy_strerror(code));
    if (transfer.sinkError) {
        transfer.outcome.stage = Stage::sink;
        transfer.outcome.error = *transfer.sinkError;
    } else if (transfer.headDelivered) {
        transfer.outcome.stage = Stage::body;
        transfer.outcome.error = Error(reason);
    } else {
        transfer.outcome.stage = Stage::request;
        transfer.outcome.head.reset();
        transfer.outcome.headArrived.reset();
        transfer.outcome.error = Error(fmt::format("Get \"{}\": {}", bodyForLog(url), reason));
    }
    return transfer.outcome;
}

}  // namespace

struct Client::Impl {
    Options options;
    CurlHandle curl;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
    initialiseCurlOnce();
    impl_->options = options;
    impl_->curl.reset(curl_easy_init());
}

Client::~Client() = default;

// Addresses come from manifests and redirects: an error quotes no more of one than a log
// line carries of a body.
Outcome Client::get(const std::string& url, const HeadHandler& onHead, const ChunkSink& onChunk) {
    return get(url, onHead, onChunk, RangeRequest{});
}

Outcome Client::get(const std::string& url, const HeadHandler& onHead, const ChunkSink& onChunk,
                    const RangeRequest& range) {
    Transfer transfer;
    CURL* curl = impl_->curl.get();
    if (curl == nullptr) {
        transfer.outcome.stage = Stage::request;
        transfer.outcome.error = Error(fmt::format("Get \"{}\": cannot create an HTTP client", bodyForLog(url)));
        return transfer.outcome;
    }
    curl_easy_reset(curl);
    transfer.onHead = &onHead;
    transfer.onChunk = &onChunk;
    configure(curl, transfer, impl_->options, url, range);
    return conclude(transfer, curl_easy_perform(curl));
}

// ---- several requests at once -----------------------------------------------------------

struct Parallel::Impl {
    struct MultiDeleter {
        void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
    };
    struct Request {
        Id id = 0;
        CurlHandle curl;
        Client::HeadHandler onHead;
        Client::ChunkSink onChunk;
        Done onDone;
        Transfer transfer;
        bool started = false;
    };
    Options options;
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::vector<std::unique_ptr<Request>> requests;
    Id nextId = 1;

    void remove(std::size_t at) {
        Request& request = *requests[at];
        if (request.started) curl_multi_remove_handle(multi.get(), request.curl.get());
        requests.erase(requests.begin() + static_cast<std::ptrdiff_t>(at));
    }
};

Parallel::Parallel(Options options, std::size_t connections) : impl_(std::make_unique<Impl>()) {
    initialiseCurlOnce();
    impl_->options = options;
    impl_->multi.reset(curl_multi_init());
    if (impl_->multi) {
        curl_multi_setopt(impl_->multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(impl_->multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
    }
}

Parallel::~Parallel() {
    while (!impl_->requests.empty()) impl_->remove(impl_->requests.size() - 1);
}

Parallel::Id Parallel::add(const std::string& url, const RangeRequest& range, Client::HeadHandler onHead,
                           Client::ChunkSink onChunk, Done onDone) {
    auto request = std::make_unique<Impl::Request>();
    request->id = impl_->nextId++;
    request->curl.reset(curl_easy_init());
    request->onHead = std::move(onHead);
    request->onChunk = std::move(onChunk);
    request->onDone = std::move(onDone);
    request->transfer.onHead = &request->onHead;
    request->transfer.onChunk = &request->onChunk;
    if (request->curl) {
        configure(request->curl.get(), request->transfer, impl_->options, url, range);
        if (range.waitForStreams) curl_easy_setopt(request->curl.get(), CURLOPT_PIPEWAIT, 1L);
    } else {
        request->transfer.url = url;
    }
    const Id id = request->id;
    impl_->requests.push_back(std::move(request));
    return id;
}

void Parallel::cancel(Id id) {
    for (std::size_t i = 0; i < impl_->requests.size(); ++i) {
        if (impl_->requests[i]->id == id) {
            impl_->remove(i);
            return;
        }
    }
}

std::size_t Parallel::running() const { return impl_->requests.size(); }

Status Parallel::run(std::chrono::milliseconds wait) {
    CURLM* multi = impl_->multi.get();
    if (multi == nullptr) return Error("cannot create an HTTP client");
    // A request libcurl cannot take ends at once, as Client::get would.
    for (std::size_t i = 0; i < impl_->requests.size();) {
        Impl::Request& request = *impl_->requests[i];
        if (request.started) {
            ++i;
            continue;
        }
        if (request.curl && curl_multi_add_handle(multi, request.curl.get()) == CURLM_OK) {
            request.started = true;
            ++i;
            continue;
        }
        Outcome failed;
        failed.stage = Stage::request;
        failed.error = Error(fmt::format("Get \"{}\": cannot create an HTTP client", bodyForLog(request.transfer.url)));
        const Done done = std::move(request.onDone);
        impl_->remove(i);
        if (done) done(failed);
    }
    int active = 0;
    if (const CURLMcode code = curl_multi_perform(multi, &active); code != CURLM_OK)
        return Error(fmt::format("HTTP: {}", curl_multi_strerror(code)));
    bool ended = false;
    const auto collect = [&] {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            for (std::size_t i = 0; i < impl_->requests.size(); ++i) {
                Impl::Request& request = *impl_->requests[i];
                if (request.curl.get() != message->easy_handle) continue;
                const Outcome outcome = conclude(request.transfer, message->data.result);
                const Done done = std::move(request.onDone);
                impl_->remove(i);
                ended = true;
                if (done) done(outcome);
                break;
            }
        }
    };
    collect();
    if (ended || impl_->requests.empty()) return {};
    if (const CURLMcode code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        code != CURLM_OK)
        return Error(fmt::format("HTTP: {}", curl_multi_strerror(code)));
    if (const CURLMcode code = curl_multi_perform(multi, &active); code != CURLM_OK)
        return Error(fmt::format("HTTP: {}", curl_multi_strerror(code)));
    collect();
    return {};
}

Outcome Client::get(const std::string& url, std::string& body) {
    body.clear();
    return get(
        url, [](const Head&) { return true; },
        [&body](std::span<const std::byte> chunk) {
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return Status{};
        });
}

std::string bodyForLog(std::string_view body, std::size_t limit) {
    if (body.size() <= limit) return std::string(body);
    std::size_t cut = limit;
    // Not in the middle of a UTF-8 sequence: back to the start of the character.
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80 && limit - cut < 3) --cut;
    return fmt::format("{}... ({} of {} bytes not logged)", body.substr(0, cut), body.size() - cut, body.size());
}

std::string encodeUrl(std::string_view url) {
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(url.size());
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        const bool asIs = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || allowed.find(c) != std::string_view::npos;
        if (asIs) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 15];
        }
    }
    return encoded;
}

}  // namespace kestrune::http
