// The embedded HTTP server on 127.0.0.1 through which the card-manager page talks to the program.
// It listens on its own thread and answers every request with 403 Forbidden until the command
// handling is installed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
}

namespace keyvio {

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();  // stops the server and joins its thread
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Binds 127.0.0.1:port (IPv4) and starts listening. False when the port is in use or
    // cannot be bound; the server is then not active. Only one binding at a time.
    bool bind(int32_t port);
    // Binds the first free port from `first` up to 65535; the port, or -1 when none was free.
    int32_t bindFirstFree(int32_t first);
    // Stops listening and joins the thread; the server can be bound again afterwards.
    void stop();

    bool bound() const;
    int32_t port() const;

private:
    mutable std::mutex lock_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int32_t port_ = -1;
};

}  // namespace keyvio
