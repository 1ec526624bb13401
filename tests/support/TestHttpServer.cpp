/*
 * Runs an HTTP or HTTPS server on its own thread inside the test process, and builds the
 * short-lived P-256 certificates it can serve. GET and POST requests go to dispatch, which records
 * the request and then runs the handler registered for its exact path, so a path can be scripted
 * or changed while the server runs. Connection threads and the test share the handler map and the
 * request log under one lock. An authority has to be made before the server certificates it signs.
 */
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace keyvio::test {

namespace {

// Returns -1 for anything but a hex digit, which FormDecode uses to tell an escape from a bare
// percent sign.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A percent sign without two hex digits after it stays as text. For example a%2Bb+c becomes "a+b
// c": 2 * 16 + 11 = 43 is the plus sign, and since decoded output is not scanned again, it does
// not turn into a space.
std::string FormDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
                   HexDigit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Splits at & and = before decoding, so an escaped separator stays inside its field. a=1&b gives
// (a, 1) and (b, empty); order and repeated names are kept, and a trailing & adds a field with
// empty name and value.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (body.empty()) return fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t amp = body.find('&', start);
        std::string pair = body.substr(start, amp == std::string::npos ? amp : amp - start);
        std::size_t eq = pair.find('=');
        if (eq == std::string::npos)
            fields.emplace_back(FormDecode(pair), "");
        else
            fields.emplace_back(FormDecode(pair.substr(0, eq)), FormDecode(pair.substr(eq + 1)));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return fields;
}

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    // X509_add_ext appends a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// With a null ca the certificate is its own issuer and is signed with its own key; otherwise the
// name and key of ca are used.
KeyAndCert MakeCert(const std::string& commonName, const KeyAndCert* ca) {
    KeyAndCert kc;
    kc.key.reset(EVP_EC_gen("P-256"));
    Check(kc.key != nullptr, "key");
    kc.cert.reset(X509_new());
    X509* x = kc.cert.get();
    // The encoded value 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(x, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Valid from one hour ago until 24 hours from now, which leaves room for small clock
    // differences.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, kc.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Keyvio Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // The subject must be complete by now, because a self-signed certificate copies it as its
    // issuer name.
    X509* issuer = ca ? ca->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuer));
    if (ca) {
        AddExtension(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(x, issuer, NID_subject_alt_name, ("DNS:" + commonName).c_str());
        AddExtension(x, issuer, NID_ext_key_usage, "serverAuth");
    } else {
        AddExtension(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // The identifier is a hash of the public key, so the key must already be set.
    AddExtension(x, issuer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field and extension set above.
    Check(X509_sign(x, ca ? ca->key.get() : kc.key.get(), EVP_sha256()) > 0, "sign");
    return kc;
}

}  // namespace

KeyAndCert MakeTestCA(const std::string& name) {
    return MakeCert(name, nullptr);
}

KeyAndCert MakeServerCert(const KeyAndCert& ca, const std::string& commonName) {
    return MakeCert(commonName, &ca);
}

std::string WritePem(const KeyAndCert& kc, const std::string& fileName) {
    // Test processes run in parallel, each with its own authority: one file per process.
    std::string path = ::testing::TempDir() + std::to_string(getpid()) + "-" + fileName;
    FILE* f = std::fopen(path.c_str(), "w");
    Check(f != nullptr, "pem file");
    PEM_write_X509(f, kc.cert.get());
    std::fclose(f);
    return path;
}

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {
    start();
}

TestServer::TestServer(const KeyAndCert& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert.get(), tls.key.get())) {
    start();
}

void TestServer::start() {
    if (!server_->is_valid()) throw std::runtime_error("test server could not be set up");
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Idle kept-alive connections end after one second, so they do not hold up the destructor for
    // long.
    server_->set_keep_alive_timeout(1);
    server_->new_task_queue = [] { return new httplib::ThreadPool(4); };
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        dispatch(req, res);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // Binding before the thread starts means the port is known when the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits at most about one second (200 times 5 ms) for the accept loop, so that clients and the
    // destructor's stop() normally meet a running server.
    for (int i = 0; i < 200 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TestServer::~TestServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestServer::url(const std::string& host) const {
    bool tls = dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr;
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

void TestServer::on(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    handlers_[path] = std::move(handler);
}

void TestServer::reply(const std::string& path, const std::string& body) {
    on(path, [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "text/plain");
    });
}

void TestServer::replies(const std::string& path, std::vector<std::string> bodies) {
    // Shared because dispatch copies the handler for each request, and every copy must advance the
    // same position.
    auto state =
        std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(bodies), 0);
    on(path, [state](const httplib::Request&, httplib::Response& res) {
        auto& [list, next] = *state;
        // Two bodies are served at positions 0, 1, 1, 1 and so on. The list needs at least one
        // body, or at() throws.
        const std::string& body = list.at(std::min(next, list.size() - 1));
        ++next;
        if (body.empty())
            res.status = 500;
        else
            res.set_content(body, "text/plain");
    });
}

void TestServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen;
    seen.method = req.method;
    seen.path = req.path;
    seen.target = req.target;
    auto q = req.target.find('?');
    if (q != std::string::npos) seen.query = req.target.substr(q + 1);
    seen.body = req.body;
    seen.userAgent = req.get_header_value("User-Agent");
    seen.connection = req.get_header_value("Connection");
    seen.contentType = req.get_header_value("Content-Type");
    seen.remotePort = req.remote_port;
    if (req.method == "POST") seen.form = DecodeForm(req.body);
    // The handler is copied under the lock but called after its release, so it may itself call
    // on() or seen() without deadlock.
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Recorded before the handler runs, so a client that has its answer finds the request in
        // seen(), even for a path that gets 404.
        seen_.push_back(seen);
        auto it = handlers_.find(req.path);
        if (it != handlers_.end()) handler = it->second;
    }
    if (handler)
        handler(req, res);
    else
        res.status = 404;
}

std::vector<SeenRequest> TestServer::seen() const {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
}

std::size_t TestServer::count(const std::string& path) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t n = 0;
    for (const auto& s : seen_) n += s.path == path;
    return n;
}

int DeadPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reads back.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // nothing listens there now
    return ntohs(addr.sin_port);
}

}  // namespace keyvio::test
