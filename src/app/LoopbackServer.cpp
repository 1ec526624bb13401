#include "app/LoopbackServer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>

namespace keyvio {

namespace {

// A few workers are enough for one page; an idle keep-alive connection holds one of them.
constexpr std::size_t kWorkers = 4;

void Forbidden(const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("Forbidden", "text/plain");
}

}  // namespace

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer() {
    stop();
}

bool LoopbackServer::bind(int32_t port) {
    std::lock_guard<std::mutex> guard(lock_);
    if (server_ || port < 1 || port > 65535) return false;
    auto server = std::make_unique<httplib::Server>();
    // Address reuse only: with port sharing, binding a port that is in use would succeed.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
    });
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server->set_keep_alive_timeout(2);
    server->Get(".*", Forbidden);
    server->Post(".*", Forbidden);
    server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content("Internal error", "text/plain");
        });
    if (!server->bind_to_port("127.0.0.1", port)) return false;
    httplib::Server* raw = server.get();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([raw, ended] {
        try {
            raw->listen_after_bind();
        } catch (...) {
            // The listening loop ends; nothing may leave the thread.
        }
        *ended = true;
    });
    // stop() only reaches a loop that is running: wait until it is, so that a stop right after
    // binding cannot leave the loop running for ever.
    while (!raw->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_ = std::move(server);
    port_ = port;
    return true;
}

int32_t LoopbackServer::bindFirstFree(int32_t first) {
    for (int32_t port = first < 1 ? 1 : first; port <= 65535; ++port)
        if (bind(port)) return port;
    return -1;
}

void LoopbackServer::stop() {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        server = std::move(server_);
        thread = std::move(thread_);
        port_ = -1;
    }
    if (server) server->stop();
    if (thread.joinable()) thread.join();
}

bool LoopbackServer::bound() const {
    std::lock_guard<std::mutex> guard(lock_);
    return server_ != nullptr;
}

int32_t LoopbackServer::port() const {
    std::lock_guard<std::mutex> guard(lock_);
    return port_;
}

}  // namespace keyvio
