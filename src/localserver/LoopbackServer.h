// The embedded HTTP server on 127.0.0.1 through which the card-manager page talks to the program.
// It serves only the user running the program and hands each whole request, reduced to its path
// and query fields, to one handler. Connections, request parsing and replies are Boost.Beast on
// Boost.Asio event loops, one per thread of a small fixed set, each connection kept on one loop:
// the parser bounds a request's head and body while the bytes arrive, and each connection's
// deadlines are timers of its loop, so a slow or idle connection costs a socket and no thread,
// and an idle server never wakes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// Where the first request ends in the bytes a connection has sent so far, as the server's
// request parser decides it while the bytes arrive: the request line with its header block may
// hold at most LoopbackServer::kMaxHeaderBlock bytes and kMaxHeaderCount header lines, and its
// body, declared or chunked, at most kMaxBody bytes. Lines may end with a bare line feed.
struct RequestFraming {
    enum class Kind { Incomplete, Complete, Refused };
    Kind kind = Kind::Incomplete;
    std::size_t length = 0;  // Complete: the request's bytes, head and body
    int status = 0;          // Refused: the status answered before the connection is closed
};
RequestFraming FrameRequest(std::string_view bytes);

// The owner of the peer end of the loopback TCP connection `fd` and the inode of the peer's
// socket, from the kernel's socket-diagnostics interface or, without it, its socket tables
// (/proc/net/tcp, tcp6); empty when not found.
std::optional<uid_t> LoopbackPeerOwner(int fd, unsigned long* inode = nullptr);

class LoopbackServer {
public:
    // Threads running an event loop each: every connection's reading, parsing and writing, and
    // the handler for every request that only asks about the program's state.
    static constexpr std::size_t kIoThreads = 4;
    // Threads answering commands (requests of Type "Submit"), which may wait on the card, the
    // card server or the user-interface thread; the event loop never waits for them.
    static constexpr std::size_t kCommandThreads = 8;
    // An idle keep-alive connection, or one that sends nothing, is closed after this many seconds.
    static constexpr int kIdleSeconds = 2;
    // A request must have arrived whole this many seconds after its first byte; otherwise it is
    // answered 408 and the connection closed.
    static constexpr int kRequestSeconds = 5;
    // Largest request line with its header block, and most header lines; more is refused with
    // 431 and the connection closed.
    static constexpr std::size_t kMaxHeaderBlock = 16 * 1024;
    static constexpr std::size_t kMaxHeaderCount = 100;
    // Largest request body; more is refused with 413.
    static constexpr std::size_t kMaxBody = 64 * 1024;
    // Connections one peer process may hold, and connections in all. Beyond either, the oldest
    // idle connections are closed, those of a process beyond its share first; a connection
    // answering a request, or one that answered within the last kIdleSeconds (the page's
    // kept-alive one), is never closed for another, nor is a process's newest
    // kConnectionsPerProcess, nor the newest kMaxConnections / 8 in all (one just opened, the
    // page's next poll, has not had its time to send).
    static constexpr std::size_t kConnectionsPerProcess = 128;
    static constexpr std::size_t kMaxConnections = 512;

    // Replaces accept() of every server (nullptr: the system's) so that tests can make it fail.
    static void setAcceptForTesting(std::function<int(int)> accept);
    // Runs `hook` on the scanning thread in every owner scan, after the scan has listed the
    // connections it looks up and before it reads the processes (nullptr: none), so that tests
    // can hold a scan while connections arrive.
    static void setOwnerScanHookForTesting(std::function<void()> hook);
    // Makes every server behave as on a system without the socket-diagnostics interface (the
    // owner is then looked up in the socket tables, off the event loop).
    static void setSocketDiagForTesting(bool available);

    LoopbackServer();
    ~LoopbackServer();  // stops the server and joins its threads
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The handler of every later binding; without one every request is refused with 403.
    void setHandler(TRequestHandler handler);

    // Binds 127.0.0.1:port (IPv4) and starts listening. False when the port is in use or
    // cannot be bound; the server is then not active. Only one binding at a time.
    bool bind(int32_t port);
    // Binds the first free port from `first` up to 65535; the port, or -1 when none was free.
    int32_t bindFirstFree(int32_t first);
    // Stops listening, closes every connection and joins the threads; the server can be bound
    // again afterwards.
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
    int32_t port_ = -1;
    TRequestHandler handler_;
};

}  // namespace keyvio
