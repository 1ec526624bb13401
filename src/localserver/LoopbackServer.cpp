#include "localserver/LoopbackServer.h"

#include <httplib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>

namespace keyvio {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Decode(const std::string& in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            if (i + 2 >= in.size()) return false;
            const int hi = HexDigit(in[i + 1]);
            const int lo = HexDigit(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Many sockets are open at once when a browser (or anything else) opens many connections: allow
// as many as the system lets this process have, so a flood of connections waits for a worker
// instead of failing every other socket of the program.
void RaiseOpenFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// The connection workers: a thread is started when a connection arrives and no worker is
// free, up to `max`; finished workers wait for the next connection.
class GrowingPool : public httplib::TaskQueue {
public:
    explicit GrowingPool(std::size_t max) : max_(max) {}
    ~GrowingPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            jobs_.push_back(std::move(fn));
            if (jobs_.size() > idle_ && threads_.size() < max_) {
                try {
                    threads_.emplace_back([this] { Work(); });
                } catch (...) {
                    // No thread to be had: the connection waits for a running worker.
                }
            }
        }
        wake_.notify_one();
    }

    void shutdown() override {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (auto& t : threads) t.join();
    }

private:
    void Work() {
        std::unique_lock<std::mutex> lock(lock_);
        while (true) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;  // stopping, with every connection served
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // Nothing may leave a connection thread.
            }
            lock.lock();
        }
    }

    const std::size_t max_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace

bool ParseQuery(const std::string& query, std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string field = query.substr(start, end - start);
        if (!field.empty()) {
            std::size_t eq = field.find('=');
            std::string name, value;
            if (!Decode(field.substr(0, eq), name)) return false;
            if (eq != std::string::npos && !Decode(field.substr(eq + 1), value)) return false;
            out.emplace_back(std::move(name), std::move(value));
        }
        start = end + 1;
    }
    return true;
}

std::string TIdHTTPRequestInfo::Param(const std::string& name) const {
    for (const auto& [key, value] : Params)
        if (EqualNoCase(key, name)) return value;
    return {};
}

const std::string& TIdHTTPResponseInfo::Body() const {
    static const std::string empty;
    if (!ContentText.empty()) return ContentText;
    return ContentStream ? *ContentStream : empty;
}

namespace {

void Forbidden(const TIdHTTPRequestInfo&, TIdHTTPResponseInfo& res) {
    res.ResponseNo = 403;
}

void Send(const TIdHTTPResponseInfo& info, httplib::Response& res) {
    res.status = info.ResponseNo;
    res.set_header("Access-Control-Allow-Origin", "*");
    for (const auto& [name, value] : info.CustomHeaders)
        if (!EqualNoCase(name, "Access-Control-Allow-Origin")) res.set_header(name, value);
    if (!info.CacheControl.empty()) res.set_header("Cache-Control", info.CacheControl);
    res.body = info.Body();
    if (!info.ContentType.empty())
        res.set_header("Content-Type", info.ContentType);
    else if (!res.body.empty())
        res.set_header("Content-Type", "text/plain");
}

bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::string Trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

std::string PreflightAllowedHeaders(const std::string& requested) {
    std::vector<std::string> names = {"X-Requested-With", "Content-Type"};
    std::size_t start = 0;
    while (start <= requested.size()) {
        std::size_t end = requested.find(',', start);
        if (end == std::string::npos) end = requested.size();
        const std::string name = Trim(requested.substr(start, end - start));
        start = end + 1;
        if (name.empty() || name.size() > 64) continue;
        if (!std::all_of(name.begin(), name.end(),
                         [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); }))
            continue;
        if (std::none_of(names.begin(), names.end(),
                         [&](const std::string& n) { return EqualNoCase(n, name); }))
            names.push_back(name);
        if (names.size() >= 32) break;
    }
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

namespace {

// A browser's preflight before a request from another origin with a header of its own (the
// page's script library adds X-Requested-With to every request): every path may be asked
// from any origin, with GET and POST.
void AnswerPreflight(const httplib::Request& req, httplib::Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers",
                   PreflightAllowedHeaders(req.get_header_value("Access-Control-Request-Headers")));
    res.set_header("Access-Control-Max-Age", "600");
    if (req.has_header("Access-Control-Request-Private-Network"))
        res.set_header("Access-Control-Allow-Private-Network", "true");
}

// One connection's bytes read from memory, the replies collected: what the server's request
// reading sees of a socket.
class MemoryStream : public httplib::Stream {
public:
    explicit MemoryStream(const std::string& in) : in_(in) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, std::size_t size) override {
        const std::size_t n = std::min(size, in_.size() - pos_);
        std::memcpy(ptr, in_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, std::size_t size) override {
        out.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return INVALID_SOCKET; }
    std::size_t consumed() const { return pos_; }
    bool exhausted() const { return pos_ >= in_.size(); }

    std::string out;

private:
    const std::string& in_;
    std::size_t pos_ = 0;
};

}  // namespace

class LoopbackServer::Server : public httplib::Server {
public:
    std::atomic<bool> stopping{false};

    // Everything about reading requests and answering them: limits, the header-block check and
    // the handler. Shared by the listening server and serveBytes.
    void configure(TRequestHandler handler) {
        set_payload_max_length(64 * 1024);
        if (!handler) handler = Forbidden;
        auto serve = [handler](const httplib::Request& req, httplib::Response& res) {
            TIdHTTPRequestInfo info;
            TIdHTTPResponseInfo reply;
            const std::size_t q = req.target.find('?');
            const std::string rawPath = req.target.substr(0, q);
            const std::string rawQuery = q == std::string::npos ? "" : req.target.substr(q + 1);
            std::vector<std::pair<std::string, std::string>> ignored;
            if (!ParseQuery(rawQuery, info.Params) || !ParseQuery(rawPath, ignored)) {
                reply.ResponseNo = 400;
                Send(reply, res);
                return;
            }
            info.Document = req.path;
            try {
                handler(info, reply);
            } catch (...) {
                // Nothing may leave a connection thread; the page sees a refusal.
                reply = TIdHTTPResponseInfo{};
                reply.ResponseNo = 500;
            }
            Send(reply, res);
        };
        // The library reads each header line up to its own limit; the whole block is limited
        // here.
        set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
            std::size_t size = req.target.size() + req.method.size() + req.version.size();
            for (const auto& [name, value] : req.headers) size += name.size() + value.size() + 4;
            if (size <= kMaxHeaderBlock && req.headers.size() <= kMaxHeaderCount)
                return httplib::Server::HandlerResponse::Unhandled;
            res.status = 431;
            res.set_header("Access-Control-Allow-Origin", "*");
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        });
        Get(".*", serve);
        Post(".*", serve);
        Options(".*", AnswerPreflight);
        set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
                res.status = 500;
                res.set_header("Access-Control-Allow-Origin", "*");
            });
    }

    // The requests of one connection from memory, each answered as on a socket, until the
    // bytes end or the connection would be closed.
    std::string serve(const std::string& bytes) {
        MemoryStream stream(bytes);
        bool closed = false;
        for (std::size_t count = 0; !stream.exhausted() && !closed; ++count) {
            const std::size_t before = stream.consumed();
            const bool last = count + 1 >= keep_alive_max_count_;
            if (!process_request(stream, last, closed, [](httplib::Request&) {})) break;
            if (stream.consumed() == before) break;
        }
        return std::move(stream.out);
    }
};

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer() {
    stop();
}

void LoopbackServer::setHandler(TRequestHandler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    handler_ = std::move(handler);
}

bool LoopbackServer::bind(int32_t port) {
    std::lock_guard<std::mutex> guard(lock_);
    if (server_ || port < 1 || port > 65535) return false;
    RaiseOpenFileLimit();
    auto server = std::make_unique<Server>();
    // Address reuse only: with port sharing, binding a port that is in use would succeed.
    auto listening = std::make_shared<std::atomic<int>>(-1);
    server->set_socket_options([listening](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
        *listening = sock;
    });
    server->new_task_queue = [] { return new GrowingPool(kWorkers); };
    // Replies go out at once (headers and body are separate writes).
    server->set_tcp_nodelay(true);
    server->set_keep_alive_timeout(kIdleSeconds);
    server->set_keep_alive_max_count(1000);
    server->set_read_timeout(kIdleSeconds, 0);
    server->set_write_timeout(5, 0);
    server->configure(handler_);
    if (!server->bind_to_port("127.0.0.1", port)) return false;
    // The library listens with a backlog of a few connections; with more waiting, new ones are
    // held back by the system for seconds. A browser opening its connections (or a burst of
    // them) gets the system's full backlog instead.
    if (*listening >= 0) ::listen(*listening, SOMAXCONN);
    Server* raw = server.get();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([raw, ended, port] {
        // The listening loop ends only when stopped; should it end otherwise (an accept error),
        // the port is bound again and listening resumes.
        for (int attempt = 0; attempt < 100 && !raw->stopping; ++attempt) {
            try {
                raw->listen_after_bind();
            } catch (...) {
                // Nothing may leave the thread.
            }
            if (raw->stopping) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            try {
                if (!raw->bind_to_port("127.0.0.1", port)) break;
            } catch (...) {
                break;
            }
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

std::string LoopbackServer::serveBytes(const std::string& bytes, TRequestHandler handler) {
    Server server;
    server.set_keep_alive_max_count(1000);
    server.configure(std::move(handler));
    try {
        return server.serve(bytes);
    } catch (...) {
        return {};
    }
}

int32_t LoopbackServer::bindFirstFree(int32_t first) {
    for (int32_t port = first < 1 ? 1 : first; port <= 65535; ++port)
        if (bind(port)) return port;
    return -1;
}

void LoopbackServer::stop() {
    std::unique_ptr<Server> server;
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        server = std::move(server_);
        thread = std::move(thread_);
        port_ = -1;
    }
    if (server) {
        server->stopping = true;
        server->stop();
    }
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
