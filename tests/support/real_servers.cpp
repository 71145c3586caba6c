#include "support/real_servers.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Traits {
    ServerKind kind;
    std::string_view name;
    std::string_view package;
    std::string_view program;  // looked up on PATH and in the system's sbin folders
    bool tls;
};

// Debian's python3, not whichever one PATH finds first (a pyenv shim, a virtualenv).
constexpr std::array<Traits, 8> kTraits{{
    {ServerKind::nginx, "nginx", "nginx-light", "nginx", true},
    {ServerKind::apache, "apache", "apache2", "apache2", true},
    {ServerKind::lighttpd, "lighttpd", "lighttpd", "lighttpd", true},
    {ServerKind::caddy, "caddy", "caddy", "caddy", true},
    {ServerKind::h2o, "h2o", "h2o", "h2o", true},
    {ServerKind::varnish, "varnish", "varnish", "varnishd", false},
    {ServerKind::busybox, "busybox", "busybox", "busybox", false},
    {ServerKind::python, "python", "python3", "/usr/bin/python3", false},
}};
constexpr std::array<ServerKind, 8> kKinds{ServerKind::nginx,   ServerKind::apache, ServerKind::lighttpd,
                                           ServerKind::caddy,   ServerKind::h2o,    ServerKind::varnish,
                                           ServerKind::busybox, ServerKind::python};

const Traits& traits(ServerKind kind) {
    for (const auto& entry : kTraits) {
        if (entry.kind == kind) return entry;
    }
    throw std::logic_error("unknown server kind");
}

bool executable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0 && fs::is_regular_file(path); }

// The program's path, or empty. An ordinary user's PATH often lacks the sbin folders.
fs::path findProgram(std::string_view program) {
    if (program.find('/') != std::string_view::npos) return executable(program) ? fs::path(program) : fs::path();
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin";
    std::stringstream stream(dirs);
    std::string dir;
    while (std::getline(stream, dir, ':')) {
        if (dir.empty() || dir.front() != '/') continue;
        const fs::path candidate = fs::path(dir) / program;
        if (executable(candidate)) return candidate;
    }
    return {};
}

fs::path requireProgram(ServerKind kind) {
    const fs::path path = findProgram(traits(kind).program);
    if (path.empty()) throw std::runtime_error(serverUnavailable(kind));
    return path;
}

// A port that was free a moment ago. The server binds it itself, so another process may
// take it meanwhile: a server that then fails to bind is started again on another.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

fs::path makeWorkFolder(std::string_view name) {
    std::random_device random;
    const auto base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("kestrune-" + std::string(name) + "-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(random()));
        if (fs::create_directory(candidate)) {
            // Servers that drop to "nobody" still read their configuration and write
            // their logs here.
            fs::permissions(candidate, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
            return candidate;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

bool runningAsRoot() { return ::geteuid() == 0; }

struct Launch {
    std::vector<std::string> argv;
    std::map<std::string, std::optional<std::string>> environment = {};
};

void writeText(const fs::path& path, const std::string& text) {
    writeFile(path, text);
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

struct TlsFiles {
    fs::path certificate;
    fs::path key;
};

Launch nginxLaunch(const fs::path& work, const fs::path& root, int port, const std::optional<TlsFiles>& tls) {
    std::string listen = "127.0.0.1:" + std::to_string(port);
    std::string certificates;
    if (tls) {
        listen += " ssl http2";
        certificates = "    ssl_certificate " + tls->certificate.string() + ";\n    ssl_certificate_key " +
                       tls->key.string() + ";\n";
    }
    writeText(work / "nginx.conf",
              "daemon off;\n"
              "worker_processes 1;\n"
              "pid " +
                  (work / "nginx.pid").string() +
                  ";\n"
                  "error_log " +
                  (work / "error.log").string() +
                  " warn;\n"
                  "events { worker_connections 256; }\n"
                  "http {\n"
                  "  access_log " +
                  (work / "access.log").string() +
                  ";\n"
                  "  sendfile on;\n"
                  "  client_body_temp_path " +
                  (work / "body").string() +
                  ";\n"
                  "  proxy_temp_path " +
                  (work / "proxy").string() +
                  ";\n"
                  "  fastcgi_temp_path " +
                  (work / "fastcgi").string() +
                  ";\n"
                  "  uwsgi_temp_path " +
                  (work / "uwsgi").string() +
                  ";\n"
                  "  scgi_temp_path " +
                  (work / "scgi").string() +
                  ";\n"
                  "  types { application/zip zip; application/json json; text/plain txt; }\n"
                  "  default_type application/octet-stream;\n"
                  "  server {\n"
                  "    listen " +
                  listen + ";\n" + certificates + "    root " + root.string() +
                  ";\n"
                  "  }\n"
                  "}\n");
    return {{requireProgram(ServerKind::nginx).string(), "-p", work.string(), "-c", (work / "nginx.conf").string(),
             "-e", (work / "error.log").string()},
            {}};
}

Launch apacheLaunch(const fs::path& work, const fs::path& root, int port, const std::optional<TlsFiles>& tls) {
    const std::string modules = "/usr/lib/apache2/modules/";
    std::string config = "ServerRoot " + quoted(work) + "\n";
    for (const char* module : {"mpm_event", "authz_core", "mime"}) {
        config += std::string("LoadModule ") + module + "_module " + modules + "mod_" + module + ".so\n";
    }
    if (tls) {
        for (const char* module : {"socache_shmcb", "ssl", "http2"}) {
            config += std::string("LoadModule ") + module + "_module " + modules + "mod_" + module + ".so\n";
        }
    }
    config += "Listen 127.0.0.1:" + std::to_string(port) +
              "\n"
              "ServerName 127.0.0.1\n"
              "PidFile " +
              quoted(work / "apache.pid") +
              "\n"
              "DefaultRuntimeDir " +
              quoted(work) +
              "\n"
              "ErrorLog " +
              quoted(work / "error.log") +
              "\n"
              "LogLevel warn\n"
              "TypesConfig /dev/null\n"
              "AddType application/zip .zip\n"
              "AddType application/json .json\n"
              "DocumentRoot " +
              quoted(root) +
              "\n"
              "<Directory />\n  Require all denied\n</Directory>\n"
              "<Directory " +
              quoted(root) +
              ">\n  Require all granted\n</Directory>\n"
              "StartServers 1\nServerLimit 1\nThreadsPerChild 25\nMaxRequestWorkers 25\n";
    // As root Apache serves as another user, and refuses to serve as root.
    if (runningAsRoot()) config += "User nobody\nGroup nogroup\n";
    if (tls) {
        config += "SSLEngine on\nSSLCertificateFile " + quoted(tls->certificate) + "\nSSLCertificateKeyFile " +
                  quoted(tls->key) + "\nSSLSessionCache none\nProtocols h2 http/1.1\n";
    }
    writeText(work / "httpd.conf", config);
    return {{requireProgram(ServerKind::apache).string(), "-d", work.string(), "-f", (work / "httpd.conf").string(),
             "-DFOREGROUND"},
            {}};
}

Launch lighttpdLaunch(const fs::path& work, const fs::path& root, int port, const std::optional<TlsFiles>& tls) {
    // Nothing beyond what serving the folder needs: its defaults are one of the dialects.
    std::string config = "server.document-root = " + quoted(root) +
                         "\n"
                         "server.bind = \"127.0.0.1\"\n"
                         "server.port = " +
                         std::to_string(port) +
                         "\n"
                         "server.errorlog = " +
                         quoted(work / "error.log") + "\n";
    if (tls) {
        config +=
            "server.modules += (\"mod_openssl\")\nssl.engine = \"enable\"\nssl.pemfile = " + quoted(tls->certificate) +
            "\nssl.privkey = " + quoted(tls->key) + "\n";
    }
    writeText(work / "lighttpd.conf", config);
    return {{requireProgram(ServerKind::lighttpd).string(), "-D", "-f", (work / "lighttpd.conf").string()}, {}};
}

Launch caddyLaunch(const fs::path& work, const fs::path& root, int port, const std::optional<TlsFiles>& tls) {
    const std::string address = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    // No admin endpoint (its fixed port would make two instances collide), no certificates
    // of its own, no HTTP/3 over UDP; what it saves goes to the private folder.
    std::string config = "{\n  admin off\n  auto_https off\n  storage file_system " + quoted(work / "data") +
                         "\n  servers {\n    protocols h1 h2\n  }\n}\n" + address + " {\n  root * " + quoted(root) +
                         "\n  file_server\n";
    if (tls) config += "  tls " + quoted(tls->certificate) + " " + quoted(tls->key) + "\n";
    config += "}\n";
    writeText(work / "Caddyfile", config);
    return {{requireProgram(ServerKind::caddy).string(), "run", "--config", (work / "Caddyfile").string(), "--adapter",
             "caddyfile"},
            {{"HOME", work.string()},
             {"XDG_CONFIG_HOME", (work / "config").string()},
             {"XDG_DATA_HOME", (work / "data").string()}}};
}

Launch h2oLaunch(const fs::path& work, const fs::path& root, int port, const std::optional<TlsFiles>& tls) {
    std::string config = "listen:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n";
    if (tls) {
        config += "  ssl:\n    certificate-file: " + tls->certificate.string() +
                  "\n    key-file: " + tls->key.string() + "\n";
    }
    config += "error-log: " + (work / "error.log").string() + "\nnum-threads: 2\n";
    if (runningAsRoot()) config += "user: nobody\n";
    config += "hosts:\n  default:\n    paths:\n      /:\n        file.dir: " + root.string() + "\n";
    writeText(work / "h2o.conf", config);
    return {{requireProgram(ServerKind::h2o).string(), "-c", (work / "h2o.conf").string()}};
}

Launch varnishLaunch(const fs::path& work, int port, int backendPort) {
    // The built-in VCL with one backend; the management interface off; a small cache in
    // memory. Varnish compiles its VCL with the system's C compiler at start.
    return {{requireProgram(ServerKind::varnish).string(), "-F", "-n", (work / "varnish").string(), "-a",
             "127.0.0.1:" + std::to_string(port), "-b", "127.0.0.1:" + std::to_string(backendPort), "-s", "malloc,256m",
             "-T", "none", "-p", "thread_pools=1", "-p", "thread_pool_min=5"}};
}

Launch busyboxLaunch(const fs::path& root, int port) {
    return {{requireProgram(ServerKind::busybox).string(), "httpd", "-f", "-v", "-p",
             "127.0.0.1:" + std::to_string(port), "-h", root.string()}};
}

Launch pythonLaunch(const fs::path& root, int port) {
    return {{requireProgram(ServerKind::python).string(), "-m", "http.server", std::to_string(port), "--bind",
             "127.0.0.1", "--directory", root.string()},
            {{"PYTHONDONTWRITEBYTECODE", "1"}}};
}

pid_t spawn(const Launch& launch, const fs::path& output) {
    ExecArgs exec(launch.argv, launch.environment);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || null < 0) throw std::runtime_error("cannot open " + output.string());
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A process group of its own: the server's workers stop with it. And it goes when
        // the test process dies without stopping it.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(exec.program(), exec.argv(), exec.envp());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(out);
    ::close(null);
    return pid;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Whether an HTTP answer (any status) came back from `url`.
bool answers(const std::string& url, const std::string& certificatePem) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return false;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_blob blob{};
    if (!certificatePem.empty()) {
        blob.data = const_cast<char*>(certificatePem.data());
        blob.len = certificatePem.size();
        blob.flags = CURL_BLOB_COPY;
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Varnish answers 503 until its worker runs.
    return code == CURLE_OK && status != 0 && status != 503;
}

std::string readIfThere(const fs::path& path) {
    std::error_code error;
    if (path.empty() || !fs::is_regular_file(path, error)) return {};
    return readFile(path);
}

bool portTaken(const std::string& log) {
    return log.find("in use") != std::string::npos || log.find("EADDRINUSE") != std::string::npos ||
           log.find("Could not bind") != std::string::npos || log.find("could not bind") != std::string::npos;
}

void stopGroup(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Workers that outlived their parent.
    ::kill(-pid, SIGKILL);
}

}  // namespace

std::span<const ServerKind> allServerKinds() { return kKinds; }

std::string_view serverName(ServerKind kind) { return traits(kind).name; }

std::optional<ServerKind> serverKindNamed(std::string_view name) {
    for (const auto& entry : kTraits) {
        if (entry.name == name) return entry.kind;
    }
    return std::nullopt;
}

std::string_view serverPackage(ServerKind kind) { return traits(kind).package; }

bool serverSupportsTls(ServerKind kind) { return traits(kind).tls; }

std::string serverUnavailable(ServerKind kind) {
    const auto& entry = traits(kind);
    if (findProgram(entry.program).empty()) {
        return std::string(entry.program) + " not found: install the Debian package " + std::string(entry.package);
    }
    // Varnish sits in front of an nginx.
    if (kind == ServerKind::varnish) return serverUnavailable(ServerKind::nginx);
    return {};
}

bool runningInCi() {
    const char* value = std::getenv("CI");
    return value != nullptr && *value != '\0' && std::string_view(value) != "false";
}

TlsIdentity makeLoopbackIdentity() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot make a key");
    X509_set_version(cert, 2);
    std::random_device random;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(random() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(cert, key, EVP_sha256());

    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return text;
    };
    TlsIdentity identity;
    identity.certificatePem = pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
    identity.keyPem = pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return identity;
}

RealServer::RealServer(ServerKind kind, const fs::path& root, ServeOptions options) : kind_(kind) {
    const std::string missing = serverUnavailable(kind);
    if (!missing.empty()) throw std::runtime_error(missing);
    if (options.tls && !serverSupportsTls(kind)) {
        throw std::runtime_error(std::string(serverName(kind)) + " is not started with https here");
    }
    work_ = makeWorkFolder(serverName(kind));
    try {
        launch(fs::absolute(root), options);
    } catch (...) {
        stop();
        throw;
    }
}

RealServer::~RealServer() { stop(); }

void RealServer::launch(const fs::path& root, const ServeOptions& options) {
    std::optional<TlsFiles> tlsFiles;
    if (options.tls) {
        tls_ = true;
        tlsFiles = TlsFiles{work_ / "server.crt", work_ / "server.key"};
        writeText(tlsFiles->certificate, options.tls->certificatePem);
        writeFile(tlsFiles->key, options.tls->keyPem);
        // A key made for this run alone, readable by a server that has already dropped to
        // another user when it reads it.
        fs::permissions(tlsFiles->key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    }
    if (kind_ == ServerKind::varnish) backend_ = std::make_unique<RealServer>(ServerKind::nginx, root);

    const std::string certificate = options.tls ? options.tls->certificatePem : std::string();
    std::string lastLog;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freePort();
        Launch launch;
        switch (kind_) {
            case ServerKind::nginx: launch = nginxLaunch(work_, root, port_, tlsFiles); break;
            case ServerKind::apache: launch = apacheLaunch(work_, root, port_, tlsFiles); break;
            case ServerKind::lighttpd: launch = lighttpdLaunch(work_, root, port_, tlsFiles); break;
            case ServerKind::caddy: launch = caddyLaunch(work_, root, port_, tlsFiles); break;
            case ServerKind::h2o: launch = h2oLaunch(work_, root, port_, tlsFiles); break;
            case ServerKind::varnish: launch = varnishLaunch(work_, port_, backend_->port()); break;
            case ServerKind::busybox: launch = busyboxLaunch(root, port_); break;
            case ServerKind::python: launch = pythonLaunch(root, port_); break;
        }
        const auto started = std::chrono::steady_clock::now();
        pid_ = spawn(launch, work_ / "output.log");
        const auto deadline = started + options.startTimeout;
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (answers(url(), certificate)) {
                startTime_ =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
                return;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        lastLog = log();
        stopGroup(pid_);
        pid_ = -1;
        if (!exited || !portTaken(lastLog)) break;
    }
    throw std::runtime_error(std::string(serverName(kind_)) + " did not start on 127.0.0.1:" + std::to_string(port_) +
                             ":\n" + lastLog);
}

std::string RealServer::url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

std::string RealServer::accessLog() const {
    std::ifstream in(work_ / "access.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string RealServer::log() const {
    std::string text = readIfThere(work_ / "output.log");
    for (const char* name : {"error.log"}) {
        const std::string more = readIfThere(work_ / name);
        if (!more.empty()) text += std::string("--- ") + name + "\n" + more;
    }
    return text;
}

void RealServer::stop() {
    stopGroup(pid_);
    pid_ = -1;
    backend_.reset();
    if (!work_.empty()) {
        std::error_code ignored;
        fs::remove_all(work_, ignored);
        work_.clear();
    }
}

}  // namespace testing_support
