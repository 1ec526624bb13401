// The simulated Corvane server: card-server endpoints under a base path, outside authentication
// servers under "/ext/<name>", the card-manager page, the update site and the inspection
// endpoints under "/_sim/". One process serves HTTP, HTTPS or both on loopback ports.
#pragma once

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "server/Scenario.h"
#include "server/TestCertificates.h"

namespace sim::server {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;      // primary listener; 0 = any free port
    bool tls = false;  // the primary listener speaks HTTPS
    int tlsPort = -1;  // an additional HTTPS listener; -1 = none, 0 = any free port
    std::string basePath = "/lbs";
    std::string profilePath;        // card profile JSON (a scenario's "profile" takes precedence)
    std::string certFile, keyFile;  // HTTPS certificate and key to use instead of generating
    CertificateRequest certRequest;
    std::string tlsDir;  // folder for the generated ca.pem, server.pem, server-key.pem
    int threads = 24;    // worker threads per listener (idle keep-alive connections hold one)
    int keepAliveSeconds = 2;
    bool lenient = false;  // accept sloppy forms as long as the values can be used
    // The version the program must report when it opens a session; empty: any version text of
    // three decimal numbers.
    std::string programVersion;
};

class SimServer {
public:
    explicit SimServer(ServerOptions options);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Binds the listeners and starts serving; false with a reason when that fails.
    bool start(std::string& error);
    void stop();

    int port() const;           // primary listener
    int tlsPort() const;        // additional HTTPS listener, -1 when none
    std::string caPem() const;  // the generated test CA (empty with given certificate files)

    // Replaces the scenario (from its JSON; throws with a reason on a bad one) and restarts
    // what it scripts: the transaction queue and the forced-reply counters.
    void setScenario(const nlohmann::json& scenario, const std::string& baseFolder = "");

    nlohmann::json requests() const;
    void clearRequests();
    nlohmann::json state() const;
    void clearState();

    // The server's inside, shared by its source files only (server/ServerState.h).
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Sets the server's clock (the day number it gives and checks sessions against) to start at
// `start` and run on from there, so a test whose program runs on a fixed clock meets a server
// that agrees with it. Without it the server keeps the machine's time.
void SetClockStart(std::time_t start);

}  // namespace sim::server
