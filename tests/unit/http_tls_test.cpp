// The HTTP client over real TLS on 127.0.0.1: a certificate made here, trusted through the
// test build's own certificate file. Redirects never lead from https down to http, and an
// HTTP/2 answer keeps its reason phrase.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/self_update.hpp"
#include "core/http.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace testing_support;
namespace http = kestrune::http;

namespace {

// A self-signed certificate for 127.0.0.1, written to the file the test build trusts.
class Certificate {
public:
    Certificate() {
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert_, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert_, cert_, nullptr, nullptr, 0);
        X509_EXTENSION* altName = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(cert_, altName, -1);
        X509_EXTENSION_free(altName);
        X509_sign(cert_, key_, EVP_sha256());
        FILE* file = std::fopen(TEST_CA_FILE, "w");
        if (file == nullptr) throw std::runtime_error("cannot write " + std::string(TEST_CA_FILE));
        PEM_write_X509(file, cert_);
        std::fclose(file);
    }
    ~Certificate() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    X509* cert() const { return cert_; }
    EVP_PKEY* key() const { return key_; }

private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

const Certificate& certificate() {
    static const Certificate made;
    return made;
}

// A TLS server on 127.0.0.1: each connection is handed, after the handshake, to the
// handler. With `h2` it offers only HTTP/2 in the handshake.
class TlsServer {
public:
    using Handler = std::function<void(SSL*)>;
    TlsServer(Handler handler, bool h2 = false)
        : context_(SSL_CTX_new(TLS_server_method())), handler_(std::move(handler)), h2_(h2) {
        SSL_CTX_use_certificate(context_, certificate().cert());
        SSL_CTX_use_PrivateKey(context_, certificate().key());
        if (h2_) SSL_CTX_set_alpn_select_cb(context_, &TlsServer::selectH2, nullptr);
        raw_ = std::make_unique<RawServer>([this](int socket) {
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, socket);
            if (SSL_accept(ssl) == 1) handler_(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
        });
    }
    ~TlsServer() {
        raw_.reset();
        SSL_CTX_free(context_);
    }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(raw_->port()) + path;
    }

private:
    static int selectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                        unsigned inLength, void*) {
        static const unsigned char h2[] = {2, 'h', '2'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outLength, h2, sizeof h2, in, inLength) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }

    SSL_CTX* context_;
    Handler handler_;
    bool h2_;
    std::unique_ptr<RawServer> raw_;
};

// The path of an HTTP/1.1 request read from the connection.
std::string readRequestPath(SSL* ssl) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) return {};
        request.append(buffer, static_cast<std::size_t>(got));
    }
    const auto start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
}

void writeText(SSL* ssl, const std::string& text) { SSL_write(ssl, text.data(), static_cast<int>(text.size())); }

std::string redirectTo(const std::string& location) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

std::string okWith(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A plain server that counts connections and requests: a refused downgrade sends nothing.
struct PlainTarget {
    std::atomic<int> connections{0};
    std::atomic<int> requests{0};
    std::function<std::string(const std::string&)> answer;
    RawServer server{[this](int socket) {
        ++connections;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        ++requests;
        const auto start = request.find(' ') + 1;
        const std::string text = answer(request.substr(start, request.find(' ', start) - start));
        (void)!::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    }};
};

TEST(HttpTls, RedirectsNeverLeadFromHttpsToHttp) {
    PlainTarget plain;
    std::string tlsBase;
    plain.answer = [&](const std::string& path) {
        if (path == "/up") return redirectTo(tlsBase + "/file");
        if (path == "/up-then-down") return redirectTo(tlsBase + "/down");
        return okWith("plain content");
    };
    const std::string plainBase = "http://127.0.0.1:" + std::to_string(plain.server.port());
    TlsServer tls([&](SSL* ssl) {
        const std::string path = readRequestPath(ssl);
        if (path == "/down") return writeText(ssl, redirectTo(plainBase + "/file"));
        if (path == "/moved") return writeText(ssl, redirectTo("/file"));
        if (path == "/file") return writeText(ssl, okWith("tls content"));
        writeText(ssl, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    });
    tlsBase = tls.url("");

    struct Row {
        const char* name;
        std::string url;
        std::string body;  // empty: refused
        int plainRequests;
    };
    const Row rows[] = {
        {"https, same scheme", tls.url("/moved"), "tls content", 0},
        {"https up to https", tls.url("/file"), "tls content", 0},
        {"http up to https", plainBase + "/up", "tls content", 1},
        {"https down to http", tls.url("/down"), "", 0},
        {"http up to https, then down to http", plainBase + "/up-then-down", "", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        plain.requests = 0;
        plain.connections = 0;
        http::Client client;
        std::string body;
        const http::Outcome outcome = client.get(row.url, body);
        EXPECT_EQ(plain.requests.load(), row.plainRequests) << "the plain server never receives a request after https";
        if (!row.body.empty()) {
            EXPECT_TRUE(outcome.ok()) << outcome.error.message();
            EXPECT_EQ(body, row.body);
            continue;
        }
        EXPECT_EQ(outcome.stage, http::Stage::request);
        EXPECT_FALSE(outcome.head);
        EXPECT_EQ(outcome.error.message(),
                  "Get \"" + row.url + "\": refused a redirect from https to plain http (" + plainBase + "/file)");
        if (row.plainRequests == 0) {
            EXPECT_EQ(plain.connections.load(), 0) << "not even a connection";
        }
    }
}

// The guard sits in the one HTTP client, so the launcher's own requests have it: the
// manifest (whose archive address the launcher then downloads) and the self-update.
TEST(HttpTls, TheManifestAndTheSelfUpdateRefuseTheDowngrade) {
    PlainTarget plain;
    plain.answer = [](const std::string&) {
        return okWith(R"({"version":"6.6.6","download_url":"http://evil/c.zip"})");
    };
    const std::string plainBase = "http://127.0.0.1:" + std::to_string(plain.server.port());
    TlsServer tls([&](SSL* ssl) { writeText(ssl, redirectTo(plainBase + readRequestPath(ssl))); });

    CapturedLog log;
    kestrune::AppEndpoints endpoints;
    endpoints.statusURL = "http://127.0.0.1:9/api/tibia/server/status";
    kestrune::App app(log.logger(), tls.url("/"), "Tallowen", kestrune::settingsStore(), endpoints);
    const kestrune::Status fetched = app.fetchClientInfo();
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error().message(), "failed to fetch client info: Get \"" + tls.url("/client.windows.json") +
                                             "\": refused a redirect from https to plain http (" + plainBase +
                                             "/client.windows.json)");
    EXPECT_EQ(app.clientInfo().Version, "");

    const kestrune::AppUpdateCheck check = kestrune::isAppUpdateAvailable(log.logger(), tls.url("/Tallowen"));
    EXPECT_FALSE(check.available);
    EXPECT_EQ(log.messages().back(), "Error checking for app update: Get \"" + tls.url("/Tallowen.sha256") +
                                         "\": refused a redirect from https to plain http (" + plainBase +
                                         "/Tallowen.sha256)");
    EXPECT_EQ(plain.connections.load(), 0);
}

// One HTTP/2 answer on stream 1, a head without a body; the head block is HPACK.
void answerH2(SSL* ssl, const std::string& headerBlock) {
    // The client's preface and frames, up to its request (a HEADERS frame).
    constexpr std::size_t prefaceSize = 24;
    std::string received;
    char buffer[4096];
    for (bool requested = false; !requested;) {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) return;
        received.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t at = prefaceSize; at + 9 <= received.size();) {
            const auto byte = [&](std::size_t i) {
                return static_cast<std::size_t>(static_cast<unsigned char>(received[i]));
            };
            if (byte(at + 3) == 0x1) requested = true;
            at += 9 + (byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2));
        }
    }
    auto frame = [](std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
        std::string out;
        out += static_cast<char>((payload.size() >> 16) & 0xFF);
        out += static_cast<char>((payload.size() >> 8) & 0xFF);
        out += static_cast<char>(payload.size() & 0xFF);
        out += static_cast<char>(type);
        out += static_cast<char>(flags);
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xFF);
        return out + payload;
    };
    writeText(ssl, frame(0x4, 0, 0, "") + frame(0x4, 0x1, 0, "") + frame(0x1, 0x5, 1, headerBlock));
    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
}

TEST(HttpTls, Http2StatusTextCarriesTheReasonPhrase) {
    struct Row {
        const char* name;
        std::string headerBlock;
        long status;
        std::string statusText;
    };
    const Row rows[] = {
        {"404 from the static table", "\x8d", 404, "404 Not Found"},
        {"503 as a literal",
         std::string("\x08\x03"
                     "503",
                     5),
         503, "503 Service Unavailable"},
        {"a code without a known phrase",
         std::string("\x08\x03"
                     "299",
                     5),
         299, "299"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TlsServer server([&](SSL* ssl) { answerH2(ssl, row.headerBlock); }, /*h2=*/true);
        http::Client client;
        std::string body;
        const http::Outcome outcome = client.get(server.url("/Tallowen.sha256"), body);
        ASSERT_TRUE(outcome.head) << outcome.error.message();
        EXPECT_EQ(outcome.head->status, row.status);
        EXPECT_EQ(outcome.head->statusText, row.statusText);
    }

    // The self-update's failure line names the status as the server gave it.
    TlsServer server([&](SSL* ssl) { answerH2(ssl, "\x8d"); }, /*h2=*/true);
    CapturedLog log;
    EXPECT_FALSE(kestrune::isAppUpdateAvailable(log.logger(), server.url("/Tallowen")).available);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Error checking for app update: 404 Not Found"});
}

}  // namespace
