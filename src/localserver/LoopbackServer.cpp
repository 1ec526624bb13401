#include "localserver/LoopbackServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "localserver/PageAccess.h"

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

void Send(const TIdHTTPResponseInfo& info, const httplib::Request& req, httplib::Response& res) {
    res.status = info.ResponseNo;
    for (const auto& [name, value] : CorsHeaders(req.get_header_value("Origin")))
        res.set_header(name, value);
    // Which pages may read the reply is the server's to say, not the handler's.
    for (const auto& [name, value] : info.CustomHeaders)
        if (!EqualNoCase(name, "Access-Control-Allow-Origin") && !EqualNoCase(name, "Vary"))
            res.set_header(name, value);
    if (!info.CacheControl.empty()) res.set_header("Cache-Control", info.CacheControl);
    res.body = info.Body();
    if (!info.ContentType.empty())
        res.set_header("Content-Type", info.ContentType);
    else if (!res.body.empty())
        res.set_header("Content-Type", "text/plain");
}

std::string Trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

namespace {

// A browser's preflight before a request from another origin with a header of its own (the
// page's script library adds X-Requested-With to every request).
void AnswerPreflight(const httplib::Request& req, httplib::Response& res) {
    const PreflightAnswer answer = Preflight(
        req.get_header_value("Origin"), req.has_header("Access-Control-Request-Private-Network"));
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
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

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

RequestFraming Refuse(int status) {
    RequestFraming f;
    f.kind = RequestFraming::Kind::Refused;
    f.status = status;
    return f;
}

RequestFraming Complete(std::size_t length) {
    RequestFraming f;
    f.kind = RequestFraming::Kind::Complete;
    f.length = length;
    return f;
}

// Where a chunked body starting at `from` ends; refused when it is malformed or larger than
// the body limit.
RequestFraming FrameChunkedBody(std::string_view bytes, std::size_t from) {
    std::size_t pos = from, decoded = 0;
    while (true) {
        if (pos - from > LoopbackServer::kMaxBody + LoopbackServer::kMaxHeaderBlock)
            return Refuse(413);
        const std::size_t nl = bytes.find('\n', pos);
        if (nl == std::string_view::npos) {
            if (bytes.size() - pos > 1024) return Refuse(400);
            return {};
        }
        std::string_view line = bytes.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t semi = line.find(';');
        std::string_view digits = line.substr(0, semi);
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
            digits.remove_suffix(1);
        if (digits.empty() || digits.size() > 8) return Refuse(400);
        std::size_t size = 0;
        for (char c : digits) {
            const int d = HexDigit(c);
            if (d < 0) return Refuse(400);
            size = size * 16 + static_cast<std::size_t>(d);
        }
        pos = nl + 1;
        if (size == 0) {
            // The trailer lines up to an empty one.
            while (true) {
                const std::size_t end = bytes.find('\n', pos);
                if (end == std::string_view::npos) {
                    if (bytes.size() - pos > LoopbackServer::kMaxHeaderBlock) return Refuse(431);
                    return {};
                }
                const std::size_t length = end - pos;
                pos = end + 1;
                if (length == 0 || (length == 1 && bytes[end - 1] == '\r')) return Complete(pos);
                if (pos - from > LoopbackServer::kMaxBody + LoopbackServer::kMaxHeaderBlock)
                    return Refuse(431);
            }
        }
        decoded += size;
        if (decoded > LoopbackServer::kMaxBody) return Refuse(413);
        if (bytes.size() < pos + size + 2) return {};
        if (bytes.substr(pos + size, 2) != "\r\n") return Refuse(400);
        pos += size + 2;
    }
}

}  // namespace

RequestFraming FrameRequest(std::string_view bytes) {
    std::size_t pos = 0, lines = 0;
    std::optional<std::size_t> contentLength;
    bool chunked = false, transferEncoding = false;
    while (true) {
        const std::size_t nl = bytes.find('\n', pos);
        if (nl == std::string_view::npos) {
            if (bytes.size() > LoopbackServer::kMaxHeaderBlock) return Refuse(431);
            return {};
        }
        if (nl + 1 > LoopbackServer::kMaxHeaderBlock) return Refuse(431);
        std::string_view line = bytes.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = nl + 1;
        if (line.empty()) {
            if (lines == 0) return Refuse(400);
            break;
        }
        if (++lines > LoopbackServer::kMaxHeaderCount + 1) return Refuse(431);
        if (lines == 1) continue;  // the request line; the server's parser checks it
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return Refuse(400);
        const std::string name = Lower(std::string(line.substr(0, colon)));
        const std::string value = Lower(Trim(std::string(line.substr(colon + 1))));
        if (name == "content-length") {
            if (value.empty() || value.size() > 18 ||
                !std::all_of(value.begin(), value.end(),
                             [](char c) { return c >= '0' && c <= '9'; }))
                return Refuse(400);
            const std::size_t length = std::stoull(value);
            if (contentLength && *contentLength != length) return Refuse(400);
            contentLength = length;
        } else if (name == "transfer-encoding") {
            if (transferEncoding || value != "chunked") return Refuse(400);
            transferEncoding = chunked = true;
        }
    }
    // Both framings at once would let the two ends disagree where the request ends.
    if (chunked && contentLength) return Refuse(400);
    if (chunked) return FrameChunkedBody(bytes, pos);
    const std::size_t body = contentLength.value_or(0);
    if (body > LoopbackServer::kMaxBody) return Refuse(413);
    if (bytes.size() - pos < body) return {};
    return Complete(pos + body);
}

namespace {

// "0100007F:1F90" as the kernel's socket tables write an IPv4 address and port, and the
// IPv4-mapped IPv6 form of the same.
std::string TableAddress(const sockaddr_in& a, bool mapped) {
    char buf[64];
    const uint32_t addr = a.sin_addr.s_addr;  // network order, printed as the host's word
    if (mapped)
        std::snprintf(buf, sizeof buf, "0000000000000000FFFF0000%08X:%04X", addr,
                      ntohs(a.sin_port));
    else
        std::snprintf(buf, sizeof buf, "%08X:%04X", addr, ntohs(a.sin_port));
    return buf;
}

std::string ReadWhole(const char* path) {
    std::string out;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// The uid and inode of the table line whose local end is `peer` and remote end `local`.
std::optional<uid_t> FindOwner(const std::string& table, const std::string& peer,
                               const std::string& local, unsigned long* inode) {
    const std::string key = peer + " " + local;
    std::size_t at = 0;
    while ((at = table.find(key, at)) != std::string::npos) {
        const std::size_t lineStart = table.rfind('\n', at);
        const std::size_t lineEnd = table.find('\n', at);
        const std::string line =
            table.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                         lineEnd - (lineStart == std::string::npos ? 0 : lineStart + 1));
        at += key.size();
        // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
        std::vector<std::string> fields;
        std::size_t p = 0;
        while (p < line.size() && fields.size() < 10) {
            p = line.find_first_not_of(' ', p);
            if (p == std::string::npos) break;
            const std::size_t e = line.find(' ', p);
            fields.push_back(line.substr(p, e - p));
            p = e;
        }
        if (fields.size() < 10 || fields[1] != peer || fields[2] != local) continue;
        char* end = nullptr;
        const unsigned long uid = std::strtoul(fields[7].c_str(), &end, 10);
        if (!end || *end) continue;
        if (inode) *inode = std::strtoul(fields[9].c_str(), nullptr, 10);
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

}  // namespace

namespace {

// The socket whose local end is `peer` and remote end `local`, asked of the kernel's socket
// table directly (one exact lookup instead of reading the whole table).
std::optional<uid_t> AskSocketTable(const sockaddr_in& peer, const sockaddr_in& local,
                                    unsigned long* inode) {
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> owner;
    if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char buf[8192];
        pollfd p{nl, POLLIN, 0};
        const ssize_t n = ::poll(&p, 1, 1000) == 1 ? ::recv(nl, buf, sizeof buf, 0) : -1;
        const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) &&
            h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (d->id.idiag_sport == peer.sin_port && d->id.idiag_dport == local.sin_port &&
                d->id.idiag_src[0] == peer.sin_addr.s_addr) {
                owner = d->idiag_uid;
                if (inode) *inode = d->idiag_inode;
            }
        }
    }
    ::close(nl);
    return owner;
}

}  // namespace

std::optional<uid_t> LoopbackPeerOwner(int fd, unsigned long* inode) {
    sockaddr_in peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET)
        return std::nullopt;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return std::nullopt;
    if (auto uid = AskSocketTable(peer, local, inode)) return uid;
    // Without the kernel's socket-diagnostics interface: the tables as text.
    if (auto uid = FindOwner(ReadWhole("/proc/net/tcp"), TableAddress(peer, false),
                             TableAddress(local, false), inode))
        return uid;
    // A client's IPv6 socket reaches an IPv4 listener through the mapped address.
    return FindOwner(ReadWhole("/proc/net/tcp6"), TableAddress(peer, true),
                     TableAddress(local, true), inode);
}

namespace {

std::function<int(int)>& AcceptOverride() {
    static std::function<int(int)> fn;
    return fn;
}
std::mutex gAcceptOverrideLock;

int AcceptConnection(int listening) {
    std::function<int(int)> fn;
    {
        std::lock_guard<std::mutex> guard(gAcceptOverrideLock);
        fn = AcceptOverride();
    }
    if (fn) return fn(listening);
    return ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

const char* ReasonOf(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Error";
    }
}

std::string RefusalReply(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) +
           "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// Writes all of `bytes` to the non-blocking socket, waiting at most `timeout` for it to take
// them.
bool WriteAll(int fd, const std::string& bytes, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    return true;
}

// The process holding the socket of each inode in `wanted`, from the processes of this user.
std::unordered_map<unsigned long, int> SocketOwners(
    const std::unordered_set<unsigned long>& wanted) {
    std::unordered_map<unsigned long, int> owners;
    DIR* proc = ::opendir("/proc");
    if (!proc) return owners;
    const uid_t me = ::geteuid();
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string base = std::string("/proc/") + e->d_name;
        struct stat st {};
        if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
        DIR* fds = ::opendir((base + "/fd").c_str());
        if (!fds) continue;
        while (dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char link[64];
            const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, link, sizeof link - 1);
            if (n <= 8) continue;
            link[n] = 0;
            if (std::strncmp(link, "socket:[", 8) != 0) continue;
            const unsigned long inode = std::strtoul(link + 8, nullptr, 10);
            if (wanted.count(inode)) owners[inode] = std::atoi(e->d_name);
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return owners;
}

}  // namespace

void LoopbackServer::setAcceptForTesting(std::function<int(int)> accept) {
    std::lock_guard<std::mutex> guard(gAcceptOverrideLock);
    AcceptOverride() = std::move(accept);
}

class LoopbackServer::Server : public httplib::Server {
public:
    using Clock = std::chrono::steady_clock;

    // Everything about answering a request once it has been read: the handler and its replies.
    // Shared by the listening server and serveBytes.
    void configure(TRequestHandler handler, int port) {
        set_payload_max_length(kMaxBody);
        // A request naming another host comes from a page whose name was pointed at this
        // address (DNS rebinding): refused before anything reads it.
        set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
            if (!req.has_header("Host") || IsOwnHost(req.get_header_value("Host"), port))
                return HandlerResponse::Unhandled;
            res.status = 421;
            res.set_header("Vary", "Origin");
            return HandlerResponse::Handled;
        });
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
                Send(reply, req, res);
                return;
            }
            info.Document = req.path;
            // The one-time address the browser was started with: once to its page, then gone.
            if (req.path.rfind(kOpenPathPrefix.data(), 0) == 0) {
                const auto target = TheOpenTokens().redeem(req.path.substr(kOpenPathPrefix.size()));
                res.status = target ? 303 : 404;
                if (target) res.set_header("Location", *target);
                res.set_header("Cache-Control", "no-store");
                res.set_header("Referrer-Policy", "no-referrer");
                return;
            }
            try {
                handler(info, reply);
            } catch (...) {
                // Nothing may leave a connection thread; the page sees a refusal.
                reply = TIdHTTPResponseInfo{};
                reply.ResponseNo = 500;
            }
            Send(reply, req, res);
        };
        Get(".*", serve);
        Post(".*", serve);
        Options(".*", AnswerPreflight);
        set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                 std::exception_ptr) { res.status = 500; });
    }

    // Answers one whole request (as framed by FrameRequest); the reply's bytes, and whether
    // the connection is to be closed after it.
    std::string answer(const std::string& request, bool& close) {
        MemoryStream stream(request);
        close = false;
        try {
            if (!process_request(stream, false, close, [](httplib::Request&) {})) close = true;
        } catch (...) {
            close = true;
        }
        return std::move(stream.out);
    }

    // The requests of one connection from memory, each framed and answered as on a socket,
    // until the bytes end or the connection would be closed.
    std::string serve(const std::string& bytes) {
        std::string out;
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            const RequestFraming f = FrameRequest(std::string_view(bytes).substr(pos));
            if (f.kind == RequestFraming::Kind::Incomplete) break;
            if (f.kind == RequestFraming::Kind::Refused) {
                out += RefusalReply(f.status);
                break;
            }
            bool close = false;
            out += answer(bytes.substr(pos, f.length), close);
            pos += f.length;
            if (close) break;
        }
        return out;
    }

    // Listening: one thread waits on the listening socket and on every connection that is not
    // being answered, reads what arrives and frames it; a whole request goes to a worker, which
    // answers it and hands the connection back. A connection that sends slowly, or nothing,
    // therefore holds no worker, only its socket, and its deadline closes it.
    bool start(int32_t port) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_ < 0) return false;
        // Address reuse only: with port sharing, binding a port that is in use would succeed.
        int yes = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, SOMAXCONN) != 0) {
            ::close(listen_);
            listen_ = -1;
            return false;
        }
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) {
            ::close(listen_);
            listen_ = -1;
            return false;
        }
        pool_ = std::make_unique<GrowingPool>(kWorkers);
        try {
            loop_ = std::thread([this] { Loop(); });
        } catch (...) {
            shutdown();
            return false;
        }
        return true;
    }

    void shutdown() {
        stopping = true;
        Wake();
        if (loop_.joinable()) loop_.join();
        if (pool_) pool_->shutdown();  // every worker ends within its write time-out
        pool_.reset();
        for (auto& [fd, c] : connections_) ::close(fd);
        connections_.clear();
        std::lock_guard<std::mutex> guard(returnedLock_);
        returned_.clear();
        if (listen_ >= 0) ::close(listen_);
        if (wake_ >= 0) ::close(wake_);
        listen_ = wake_ = -1;
    }

    ~Server() override { shutdown(); }

    std::atomic<bool> stopping{false};

private:
    struct Connection {
        std::string in;           // received, not yet answered
        Clock::time_point since;  // accepted, or last answered
        Clock::time_point firstByte;
        bool busy = false;        // a worker is answering it
        unsigned long inode = 0;  // the peer's socket
        int pid = 0;              // the peer's process, 0 while unknown
        uint64_t order = 0;
    };

    struct Returned {
        int fd;
        bool close;
    };

    void Wake() {
        if (wake_ < 0) return;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }

    void Close(int fd) {
        connections_.erase(fd);
        ::close(fd);
    }

    void Loop() {
        try {
            while (!stopping) Turn();
        } catch (...) {
            // Nothing may leave the thread; stopping ends what is left.
        }
    }

    void Turn() {
        std::vector<pollfd> fds;
        fds.push_back({listen_, POLLIN, 0});
        fds.push_back({wake_, POLLIN, 0});
        for (const auto& [fd, c] : connections_)
            if (!c.busy) fds.push_back({fd, POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), acceptPaused_ ? 20 : 100);
        if (stopping) return;
        const auto now = Clock::now();
        if (ready > 0) {
            if (fds[1].revents) {
                uint64_t n;
                [[maybe_unused]] ssize_t r = ::read(wake_, &n, sizeof n);
            }
            for (std::size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents) Receive(fds[i].fd, now);
        }
        TakeReturned(now);
        if (ready > 0 && (fds[0].revents & POLLIN)) AcceptSome(now);
        if (acceptPaused_ && now >= resumeAccept_) acceptPaused_ = false;
        Expire(now);
    }

    // Accepts what is waiting. The listening socket stays open whatever accept reports: a
    // failure pauses accepting for a moment (another user could otherwise take the port).
    void AcceptSome(Clock::time_point now) {
        if (acceptPaused_) return;
        for (int i = 0; i < 64; ++i) {
            const int fd = AcceptConnection(listen_);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                // Out of descriptors or memory, or refused by the system: free what idles and
                // try again shortly.
                if (errno == EMFILE || errno == ENFILE) CloseOldest(0, true);
                acceptPaused_ = true;
                resumeAccept_ = now + std::chrono::milliseconds(50);
                return;
            }
            Admit(fd, now);
        }
    }

    void Admit(int fd, Clock::time_point now) {
        // Only this user's programs are served: the peer socket's owner is looked up before a
        // byte is read.
        unsigned long inode = 0;
        const auto owner = LoopbackPeerOwner(fd, &inode);
        if (!owner || *owner != ::geteuid()) {
            ::close(fd);
            return;
        }
        int nodelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
        Connection c;
        c.since = now;
        c.inode = inode;
        c.order = ++order_;
        connections_[fd] = std::move(c);
        if (connections_.size() > kConnectionsPerProcess) LimitPerProcess(now);
        while (connections_.size() > kMaxConnections)
            if (!CloseOldest(0, false)) break;
    }

    // A process holding more than its share of connections loses its oldest ones (idle ones
    // first), so the newest, such as the page's next poll, is served. Which process holds a
    // connection is found by a worker (it reads every process's descriptors), at most ten
    // times a second.
    void LimitPerProcess(Clock::time_point now) {
        if (scanning_ || now - lastOwnerScan_ < std::chrono::milliseconds(100)) return;
        std::unordered_set<unsigned long> wanted;
        for (const auto& [f, c] : connections_)
            if (c.pid == 0 && c.inode) wanted.insert(c.inode);
        if (wanted.empty()) return;
        scanning_ = true;
        lastOwnerScan_ = now;
        pool_->enqueue([this, wanted = std::move(wanted)] {
            auto owners = SocketOwners(wanted);
            {
                std::lock_guard<std::mutex> guard(returnedLock_);
                owners_ = std::move(owners);
                ownersReady_ = true;
            }
            Wake();
        });
    }

    void ApplyOwners(std::unordered_map<unsigned long, int> owners) {
        scanning_ = false;
        std::unordered_map<int, std::size_t> held;
        for (auto& [f, c] : connections_) {
            auto it = owners.find(c.inode);
            if (c.pid == 0 && it != owners.end()) c.pid = it->second;
            if (c.pid) ++held[c.pid];
        }
        for (auto& [pid, count] : held)
            while (count > kConnectionsPerProcess && CloseOldest(pid, false)) --count;
    }

    // Closes the oldest connection (of process `pid`, or of any when 0) that no worker is
    // answering, idle ones before those in the middle of a request; `idleOnly` spares the
    // latter. False when there is none.
    bool CloseOldest(int pid, bool idleOnly) {
        int victim = -1;
        bool victimIdle = false;
        uint64_t victimOrder = 0;
        for (const auto& [f, c] : connections_) {
            if (c.busy || (pid && c.pid != pid)) continue;
            const bool idle = c.in.empty();
            if (idleOnly && !idle) continue;
            if (victim < 0 || (idle && !victimIdle) ||
                (idle == victimIdle && c.order < victimOrder)) {
                victim = f;
                victimIdle = idle;
                victimOrder = c.order;
            }
        }
        if (victim < 0) return false;
        Close(victim);
        return true;
    }

    void Receive(int fd, Clock::time_point now) {
        auto it = connections_.find(fd);
        if (it == connections_.end() || it->second.busy) return;
        Connection& c = it->second;
        char buf[16384];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            Close(fd);
            return;
        }
        if (n < 0) return;
        if (c.in.empty()) c.firstByte = now;
        c.in.append(buf, static_cast<std::size_t>(n));
        Dispatch(fd, c);
    }

    // Hands the first whole request of the connection to a worker, or refuses it.
    void Dispatch(int fd, Connection& c) {
        if (c.in.empty()) return;
        const RequestFraming f = FrameRequest(c.in);
        if (f.kind == RequestFraming::Kind::Incomplete) return;
        if (f.kind == RequestFraming::Kind::Refused) {
            WriteAll(fd, RefusalReply(f.status), std::chrono::milliseconds(100));
            Close(fd);
            return;
        }
        std::string request = c.in.substr(0, f.length);
        c.in.erase(0, f.length);
        c.busy = true;
        pool_->enqueue([this, fd, request = std::move(request)] {
            bool close = false;
            const std::string reply = answer(request, close);
            if (!WriteAll(fd, reply, std::chrono::seconds(5))) close = true;
            {
                std::lock_guard<std::mutex> guard(returnedLock_);
                returned_.push_back({fd, close});
            }
            Wake();
        });
    }

    void TakeReturned(Clock::time_point now) {
        std::vector<Returned> back;
        std::optional<std::unordered_map<unsigned long, int>> owners;
        {
            std::lock_guard<std::mutex> guard(returnedLock_);
            back.swap(returned_);
            if (ownersReady_) owners = std::move(owners_);
            ownersReady_ = false;
        }
        if (owners) ApplyOwners(std::move(*owners));
        for (const auto& r : back) {
            auto it = connections_.find(r.fd);
            if (it == connections_.end()) continue;
            if (r.close) {
                Close(r.fd);
                continue;
            }
            it->second.busy = false;
            it->second.since = now;
            it->second.firstByte = now;  // a pipelined request's time starts now
            Dispatch(r.fd, it->second);
        }
    }

    // Connections that idle too long, or whose request does not arrive in time, are closed.
    void Expire(Clock::time_point now) {
        std::vector<std::pair<int, bool>> late;
        for (const auto& [fd, c] : connections_) {
            if (c.busy) continue;
            if (c.in.empty() && now - c.since > std::chrono::seconds(kIdleSeconds))
                late.emplace_back(fd, false);
            else if (!c.in.empty() && now - c.firstByte > std::chrono::seconds(kRequestSeconds))
                late.emplace_back(fd, true);
        }
        for (auto [fd, answered] : late) {
            if (answered) WriteAll(fd, RefusalReply(408), std::chrono::milliseconds(100));
            Close(fd);
        }
    }

    int listen_ = -1;
    int wake_ = -1;
    std::thread loop_;
    std::unique_ptr<GrowingPool> pool_;
    std::unordered_map<int, Connection> connections_;  // the loop thread's alone
    std::mutex returnedLock_;
    std::vector<Returned> returned_;
    std::unordered_map<unsigned long, int> owners_;  // a finished scan, under returnedLock_
    bool ownersReady_ = false;
    bool scanning_ = false;
    uint64_t order_ = 0;
    bool acceptPaused_ = false;
    Clock::time_point resumeAccept_;
    Clock::time_point lastOwnerScan_;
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
    server->configure(handler_, port);
    if (!server->start(port)) return false;
    server_ = std::move(server);
    port_ = port;
    return true;
}

std::string LoopbackServer::serveBytes(const std::string& bytes, TRequestHandler handler) {
    Server server;
    server.configure(std::move(handler), 0);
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
    {
        std::lock_guard<std::mutex> guard(lock_);
        server = std::move(server_);
        port_ = -1;
    }
    if (server) server->shutdown();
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
