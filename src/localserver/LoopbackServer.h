// The embedded HTTP server on 127.0.0.1 through which the card-manager page talks to the program.
// It listens on its own thread, serves every connection from a fixed pool of workers, and hands
// each request, reduced to its path and query fields, to one request handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace keyvio {

// One request as the handler sees it.
struct TIdHTTPRequestInfo {
    std::string Document;  // the path, percent-decoded, without the query
    // The query fields in the order sent, names and values percent-decoded.
    std::vector<std::pair<std::string, std::string>> Params;

    // The first field whose name matches `name` without regard to case; empty when missing.
    std::string Param(const std::string& name) const;
};

// The reply the handler fills. A text body, when set, is what is sent; otherwise the byte body.
struct TIdHTTPResponseInfo {
    int ResponseNo = 200;
    std::string ContentType;   // empty: none chosen
    std::string CacheControl;  // empty: no Cache-Control header
    std::vector<std::pair<std::string, std::string>> CustomHeaders;
    std::string ContentText;
    std::optional<std::string> ContentStream;

    // The bytes sent as the body.
    const std::string& Body() const;
};

using TRequestHandler = std::function<void(const TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)>;

// Parses a raw query ("a=1&b=%41"): fields in order, "+" as a blank. False for a
// percent sign not followed by two hexadecimal digits.
bool ParseQuery(const std::string& query, std::vector<std::pair<std::string, std::string>>& out);

// The Access-Control-Allow-Headers of a preflight that asked for `requested` (the
// Access-Control-Request-Headers value): X-Requested-With and Content-Type, then each asked-for
// name that is a plain header token, once.
std::string PreflightAllowedHeaders(const std::string& requested);

class LoopbackServer {
public:
    // Connections served at the same time. Every open keep-alive connection holds a worker until
    // it is closed or idles out (a browser keeps up to six per page), so a connection that finds
    // no worker waits for another connection to end. Workers are started as connections need
    // them, up to this many, and stay for later connections: none runs before the first page
    // connects, and a burst of connections is served at once instead of queueing behind the
    // open ones.
    static constexpr std::size_t kWorkers = 128;
    // An idle keep-alive connection, or one that sends nothing, is closed after this many seconds.
    static constexpr int kIdleSeconds = 2;
    // Largest request line with its header block, and most header lines; more is refused with
    // 431 and the connection closed.
    static constexpr std::size_t kMaxHeaderBlock = 16 * 1024;
    static constexpr std::size_t kMaxHeaderCount = 100;

    LoopbackServer();
    ~LoopbackServer();  // stops the server and joins its thread
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The handler of every later binding; without one every request is refused with 403.
    void setHandler(TRequestHandler handler);

    // Binds 127.0.0.1:port (IPv4) and starts listening. False when the port is in use or
    // cannot be bound; the server is then not active. Only one binding at a time.
    bool bind(int32_t port);
    // Binds the first free port from `first` up to 65535; the port, or -1 when none was free.
    int32_t bindFirstFree(int32_t first);
    // Stops listening and joins the thread; the server can be bound again afterwards.
    void stop();

    // Answers the requests in `bytes` as one connection of a bound server with `handler` would
    // be answered (the same request reading, limits and replies), without a socket: the bytes
    // of the replies. Ends where the bytes end or where the connection would be closed.
    static std::string serveBytes(const std::string& bytes, TRequestHandler handler);

    bool bound() const;
    int32_t port() const;

private:
    class Server;

    mutable std::mutex lock_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    int32_t port_ = -1;
    TRequestHandler handler_;
};

}  // namespace keyvio
