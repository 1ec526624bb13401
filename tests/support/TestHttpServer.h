// Test harness of the server client: a scriptable HTTP/HTTPS server on 127.0.0.1, test
// certificates made with OpenSSL and a port where nothing listens.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messages/MessageQueue.h"
#include "messages/UiThread.h"
#include "messages/UserPrompts.h"
#include "support/ScriptedPrompts.h"

namespace keyvio::test {

using testsupport::ScriptedPrompts;

// One request as the test server saw it.
struct SeenRequest {
    std::string method;
    std::string path;
    std::string target;  // path with query, as sent
    std::string query;   // raw query text after "?"
    std::string body;
    std::string userAgent;
    std::string connection;
    std::string contentType;
    int remotePort = -1;
    std::vector<std::pair<std::string, std::string>> form;  // decoded form fields in order
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct KeyAndCert {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, void (*)(X509*)> cert{nullptr, X509_free};
};

// A certificate authority (self-signed) and server certificates it signs.
KeyAndCert MakeTestCA(const std::string& name);
// Subject /C=US/O=Keyvio Test/CN=<commonName> with the same name as DNS alternative name.
KeyAndCert MakeServerCert(const KeyAndCert& ca, const std::string& commonName);
// Writes the certificate as PEM to a file and returns its path.
std::string WritePem(const KeyAndCert& kc, const std::string& fileName);

class TestServer {
public:
    // Plain HTTP, or HTTPS with the given server certificate.
    TestServer();
    explicit TestServer(const KeyAndCert& tls);
    ~TestServer();

    int port() const { return port_; }
    std::string url(const std::string& host = "127.0.0.1") const;

    // Replies to requests for `path` (any method). Unscripted paths answer 404.
    void on(const std::string& path, Handler handler);
    // Replies `body` with status 200 to every request for `path`.
    void reply(const std::string& path, const std::string& body);
    // Replies with the given bodies in turn (an empty body means status 500), the last repeated.
    void replies(const std::string& path, std::vector<std::string> bodies);

    std::vector<SeenRequest> seen() const;
    std::size_t count(const std::string& path) const;

private:
    void start();
    void dispatch(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex lock_;
    std::map<std::string, Handler> handlers_;
    std::vector<SeenRequest> seen_;
};

// A port on 127.0.0.1 where nothing listens: connections are refused at once.
int DeadPort();

}  // namespace keyvio::test
