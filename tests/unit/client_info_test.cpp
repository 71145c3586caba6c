// Fetching the client manifest from a loopback server into the App's record.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include "client_harness.hpp"

using client_tests::CapturedLog;
using client_tests::LogLine;
using kestrune::ClientInfo;
using testing_support::LoopbackServer;

namespace {

std::string describe(const ClientInfo& info) {
    return "{Version=\"" + info.Version + "\" Executable=\"" + info.Executable + "\" DownloadURL=\"" +
           info.DownloadURL + "\" Hash=\"" + info.Hash + "\" Size=" + std::to_string(info.Size) + "}";
}

// A distribution server whose manifest answer the test sets.
class ManifestServer {
public:
    ManifestServer() {
        server_.routes().Get("/client.windows.json", [this](const httplib::Request&, httplib::Response& response) {
            const std::lock_guard lock(mutex_);
            ++requests_;
            response.status = status_;
            if (status_ != 204 && status_ != 304) response.set_content(body_, "application/json");
        });
        server_.start();
    }
    void answer(int status, std::string body) {
        const std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    std::string baseURL() const { return server_.url("/"); }
    int requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    LoopbackServer server_;
    mutable std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    int requests_ = 0;
};

const std::string fullManifest =
    R"({"version":"1.2.3","executable":"Kestrune.exe","download_url":"https:\/\/cdn.example\/client.zip","hash":"abc123","size":1234})";
const ClientInfo fullRecord{"1.2.3", "Kestrune.exe", "https://cdn.example/client.zip", "abc123", 1234};

struct FetchCase {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> error;  // nothing: success
    ClientInfo after;                  // the record afterwards, starting from `earlier`
    bool fallback = false;             // the plain-text search ran
};

}  // namespace

class FetchClientInfo : public testing::Test {
protected:
    ManifestServer server;
    CapturedLog log;
    kestrune::SettingsStore settings;
    kestrune::App app{log.logger(), server.baseURL(), "Kestrune", settings, client_tests::testEndpoints()};

    // Runs one fetch on a record that already holds `before` (from an earlier fetch).
    void check(const FetchCase& row, const std::optional<ClientInfo>& before) {
        SCOPED_TRACE(std::string("row: ") + row.name + "\n  body: " + row.body);
        if (before) {
            server.answer(200, nlohmannFree(*before));
            ASSERT_TRUE(app.fetchClientInfo().ok());
        }
        log.clear();
        server.answer(row.status, row.body);
        ClientInfo snapshot;
        const kestrune::Status fetched = app.fetchClientInfo(&snapshot);
        if (row.error) {
            ASSERT_FALSE(fetched.ok());
            EXPECT_EQ(fetched.error().message(), *row.error);
        } else {
            ASSERT_TRUE(fetched.ok()) << fetched.error().message();
            EXPECT_EQ(snapshot, row.after) << describe(snapshot);
            EXPECT_TRUE(log.has("info", "Remote client: version=" + row.after.Version + ", executable=" +
                                            row.after.Executable + ", size=" + std::to_string(row.after.Size)))
                << log.dump();
        }
        EXPECT_EQ(app.clientInfo(), row.after)
            << "  got  " << describe(app.clientInfo()) << "\n  want " << describe(row.after);
        EXPECT_EQ(log.lines().front(),
                  (LogLine{"info", "Fetching client info from: " + server.baseURL() + "client.windows.json"}));
        const auto warning = log.find("warning", "JSON parse error (trying to extract fields manually): json: ");
        EXPECT_EQ(warning.has_value(), row.fallback) << log.dump();
        // Failures are the caller's to log.
        EXPECT_TRUE(log.messages("error").empty()) << log.dump();
    }

    // The record as a manifest document (texts without quotes or backslashes).
    static std::string nlohmannFree(const ClientInfo& info) {
        return R"({"version":")" + info.Version + R"(","executable":")" + info.Executable + R"(","download_url":")" +
               info.DownloadURL + R"(","hash":")" + info.Hash + R"(","size":)" + std::to_string(info.Size) + "}";
    }
};

TEST_F(FetchClientInfo, FirstManifestOfTheRun) {
    const std::vector<FetchCase> rows = {
        {"a valid manifest, escaped slashes decoded", 200, fullManifest, std::nullopt, fullRecord},
        {"keys in other letter cases",
         200,
         R"({"VERSION":"2.0","Executable":"K.exe","Download_Url":"https://x/c.zip","HASH":"ff","Size":9})",
         std::nullopt,
         {"2.0", "K.exe", "https://x/c.zip", "ff", 9}},
        {"a numeric version: the fallback takes the next quoted text",
         200,
         R"({"version":2,"executable":"Kestrune.exe","download_url":"https:\/\/cdn.example\/c.zip","size":77})",
         std::nullopt,
         {"executable", "Kestrune.exe", R"(https:\/\/cdn.example\/c.zip)", "", 77},
         true},
        {"a quoted size: the fallback leaves the size",
         200,
         R"({"version":"3","download_url":"https://x/c.zip","size":"12"})",
         std::nullopt,
         {"3", "", "https://x/c.zip", "", 0},
         true},
        {"the fallback finds only lower-case keys",
         200,
         R"({"Version":"4","download_url":"https://x/c.zip","size":1.5})",
         std::nullopt,
         {"", "", "https://x/c.zip", "", 0},
         true},
        {"no download address",
         200,
         R"({"version":"5","executable":"K.exe","hash":"h5"})",
         "no download_url in client info",
         {"5", "K.exe", "", "h5", 0}},
        {"an empty body", 200, "", "no download_url in client info", {}, true},
        {"an HTML page",
         200,
         "<html><a href=\"download_url\">x</a></html>",
         "no download_url in client info",
         {},
         true},
        {"a null document", 200, "null", "no download_url in client info", {}},
    };
    for (const auto& row : rows) {
        kestrune::App fresh(log.logger(), server.baseURL(), "Kestrune", settings, client_tests::testEndpoints());
        SCOPED_TRACE(row.name);
        // Each row on an App of its own: nothing earlier in the run.
        log.clear();
        server.answer(row.status, row.body);
        ClientInfo snapshot;
        const kestrune::Status fetched = fresh.fetchClientInfo(&snapshot);
        EXPECT_EQ(fetched.ok(), !row.error.has_value()) << (fetched.ok() ? "" : fetched.error().message());
        if (row.error && !fetched.ok()) {
            EXPECT_EQ(fetched.error().message(), *row.error);
        }
        EXPECT_EQ(fresh.clientInfo(), row.after) << describe(fresh.clientInfo());
        EXPECT_EQ(snapshot, row.after);
        EXPECT_EQ(log.find("warning", "JSON parse error (trying to extract fields manually): ").has_value(),
                  row.fallback)
            << log.dump();
        EXPECT_TRUE(log.has("info", "Raw client info JSON: " + row.body)) << log.dump();
    }
}

TEST_F(FetchClientInfo, LaterManifestsBuildOnTheHeldRecord) {
    const ClientInfo earlier{"1.0", "Old.exe", "https://old/c.zip", "oldhash", 10};
    const std::vector<FetchCase> rows = {
        {"no download address keeps the earlier one",
         200,
         R"({"version":"2.0","hash":"newhash"})",
         std::nullopt,
         {"2.0", "Old.exe", "https://old/c.zip", "newhash", 10}},
        {"no hash keeps the earlier hash",
         200,
         R"({"version":"2.0","download_url":"https://new/c.zip"})",
         std::nullopt,
         {"2.0", "Old.exe", "https://new/c.zip", "oldhash", 10}},
        {"nulls keep every field", 200,
         R"({"version":null,"executable":null,"download_url":null,"hash":null,"size":null})", std::nullopt, earlier},
        {"an empty body empties the four texts, not the size",
         200,
         "",
         "no download_url in client info",
         {"", "", "", "", 10},
         true},
        {"the fallback sets fields even to empty text",
         200,
         R"({"version":2,"download_url":"https://new/c.zip"})",
         std::nullopt,
         {"download_url", "", "https://new/c.zip", "", 10},
         true},
        {"204 changes nothing", 204, "", "bad status 204 fetching client info", earlier},
        {"304 changes nothing", 304, "", "bad status 304 fetching client info", earlier},
        {"404 changes nothing", 404, fullManifest, "bad status 404 fetching client info", earlier},
        {"500 changes nothing", 500, fullManifest, "bad status 500 fetching client info", earlier},
        {"201 is not 200", 201, fullManifest, "bad status 201 fetching client info", earlier},
    };
    for (const auto& row : rows) check(row, earlier);
}

TEST_F(FetchClientInfo, FollowsRedirectsAndGluesTheBaseURL) {
    LoopbackServer other;
    other.routes().Get("/client.windows.json", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(server.baseURL() + "client.windows.json");
    });
    other.routes().Get("/distclient.windows.json", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"version":"glued","download_url":"u"})", "application/json");
    });
    other.routes().Get("/loopclient.windows.json", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(other.url("/loopclient.windows.json"));
    });
    other.routes().Get("/fileclient.windows.json", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("file:///etc/hostname");
    });
    other.start();
    server.answer(200, fullManifest);

    kestrune::App redirected(log.logger(), other.url("/"), "Kestrune", settings, client_tests::testEndpoints());
    ASSERT_TRUE(redirected.fetchClientInfo().ok());
    EXPECT_EQ(redirected.clientInfo(), fullRecord);

    // The base URL and the file name are joined as text.
    kestrune::App glued(log.logger(), other.url("/dist"), "Kestrune", settings, client_tests::testEndpoints());
    ASSERT_TRUE(glued.fetchClientInfo().ok());
    EXPECT_EQ(glued.clientInfo().Version, "glued");
    EXPECT_TRUE(log.has("info", "Fetching client info from: " + other.url("/distclient.windows.json")));

    // Redirects that cannot be followed fail the request itself.
    for (const std::string prefix : {"loop", "file"}) {
        kestrune::App broken(log.logger(), other.url("/" + prefix), "Kestrune", settings,
                             client_tests::testEndpoints());
        const kestrune::Status fetched = broken.fetchClientInfo();
        ASSERT_FALSE(fetched.ok());
        EXPECT_TRUE(fetched.error().message().starts_with("failed to fetch client info: Get \"" +
                                                          other.url("/" + prefix + "client.windows.json") + "\": "))
            << fetched.error().message();
    }
}

TEST_F(FetchClientInfo, ServersThatFailBelowHttp) {
    using namespace std::chrono_literals;
    const auto limit = 300ms;
    struct Case {
        const char* name;
        testing_support::RawServer::Handler handler;
        std::string errorPrefix;
    };
    const std::vector<Case> rows = {
        {"accepts and never answers",
         [](int socket) {
             char buffer[4096];
             while (::recv(socket, buffer, sizeof buffer, 0) > 0) {
             }
         },
         "failed to fetch client info: Get \""},
        {"sends the head and then nothing",
         [](int socket) {
             char buffer[4096];
             (void)::recv(socket, buffer, sizeof buffer, 0);
             const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\":";
             (void)::send(socket, head.data(), head.size(), MSG_NOSIGNAL);
             while (::recv(socket, buffer, sizeof buffer, 0) > 0) {
             }
         },
         "failed to read client info: "},
        {"closes in the middle of the body",
         [](int socket) {
             char buffer[4096];
             (void)::recv(socket, buffer, sizeof buffer, 0);
             const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\":";
             (void)::send(socket, head.data(), head.size(), MSG_NOSIGNAL);
         },
         "failed to read client info: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ClientInfo before = app.clientInfo();
        testing_support::RawServer raw(row.handler);
        kestrune::App slow(log.logger(), raw.url("/"), "Kestrune", settings, client_tests::testEndpoints(limit));
        const auto started = std::chrono::steady_clock::now();
        const kestrune::Status fetched = slow.fetchClientInfo();
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(fetched.ok());
        EXPECT_TRUE(fetched.error().message().starts_with(row.errorPrefix)) << fetched.error().message();
        EXPECT_LT(took, 5s);
        EXPECT_EQ(slow.clientInfo(), ClientInfo{});
        // The raw server's connection threads end when the client has gone.
    }

    const int port = client_tests::closedPort();
    kestrune::App down(log.logger(), "http://127.0.0.1:" + std::to_string(port) + "/", "Kestrune", settings,
                       client_tests::testEndpoints(limit));
    const kestrune::Status refused = down.fetchClientInfo();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message().starts_with(
        "failed to fetch client info: Get \"http://127.0.0.1:" + std::to_string(port) + "/client.windows.json\": "))
        << refused.error().message();
}

// A manifest may be large, but not without end: past 1 MiB the fetch fails before
// anything is parsed, and the log carries at most 4 KiB of any manifest.
TEST_F(FetchClientInfo, LongManifestIsRefusedAndTheLogKeepsAPrefix) {
    const auto manifestOf = [](std::size_t size) {
        const std::string start = R"({"version":"9.9","download_url":"https://x/c.zip","notes":")";
        return start + std::string(size - start.size() - 2, 'n') + "\"}";
    };
    server.answer(200, manifestOf(1024 * 1024));
    ASSERT_TRUE(app.fetchClientInfo().ok());
    EXPECT_EQ(app.clientInfo().Version, "9.9");
    const auto logged = log.find("info", "Raw client info JSON: ");
    ASSERT_TRUE(logged);
    EXPECT_EQ(*logged, "Raw client info JSON: " + manifestOf(1024 * 1024).substr(0, 4096) +
                           +"... (1044480 of 1048576 bytes not logged)");

    log.clear();
    server.answer(200, manifestOf(1024 * 1024 + 1));
    const kestrune::Status refused = app.fetchClientInfo();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "failed to read client info: the body is longer than 1048576 bytes");
    EXPECT_EQ(app.clientInfo().Version, "9.9");
    EXPECT_FALSE(log.find("info", "Raw client info JSON: ")) << "nothing of it is logged";

    // The texts taken from it are cut the same way in the summary line.
    log.clear();
    server.answer(200, R"({"version":")" + std::string(5000, 'v') + R"(","executable":"K.exe","download_url":"u"})");
    ASSERT_TRUE(app.fetchClientInfo().ok());
    EXPECT_TRUE(log.has("info", "Remote client: version=" + std::string(4096, 'v') +
                                    "... (904 of 5000 bytes not logged), executable=K.exe, size=0"))
        << log.dump().substr(0, 300);
}

TEST_F(FetchClientInfo, OverlappingFetchesNeverMixTwoManifests) {
    // Two documents that differ in every field; the server alternates between them.
    const std::string a =
        R"({"version":"a","executable":"a.exe","download_url":"https://a/c.zip","hash":"aa","size":1})";
    const std::string b =
        R"({"version":"b","executable":"b.exe","download_url":"https://b/c.zip","hash":"bb","size":2})";
    const ClientInfo recordA{"a", "a.exe", "https://a/c.zip", "aa", 1};
    const ClientInfo recordB{"b", "b.exe", "https://b/c.zip", "bb", 2};
    LoopbackServer alternating;
    std::atomic<int> served{0};
    alternating.routes().Get("/client.windows.json", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(served++ % 2 == 0 ? a : b, "application/json");
    });
    alternating.start();
    kestrune::App shared(log.logger(), alternating.url("/"), "Kestrune", settings, client_tests::testEndpoints());

    std::vector<std::thread> threads;
    std::atomic<int> mixed{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                ClientInfo snapshot;
                if (!shared.fetchClientInfo(&snapshot).ok() || (snapshot != recordA && snapshot != recordB)) ++mixed;
                const ClientInfo read = shared.clientInfo();
                if (read != recordA && read != recordB) ++mixed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(served.load(), 100);
}
