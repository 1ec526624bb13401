#include "localserver/LoopbackServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "localserver/PageAccess.h"

namespace keyvio {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
// Owner scans read every process's descriptors: at most one this often.
constexpr auto kScanInterval = std::chrono::milliseconds(100);

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; `plusIsBlank` for query fields.
bool Decode(std::string_view in, std::string& out, bool plusIsBlank = true) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+' && plusIsBlank) {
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

bool EqualNoCase(std::string_view a, std::string_view b) {
    return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()),
                                 boost::beast::string_view(b.data(), b.size()));
}

std::string_view Trim(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string_view View(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

// Many sockets are open at once when a browser (or anything else) opens many connections: allow
// as many as the system lets this process have, so a flood of connections does not fail every
// other socket of the program.
void RaiseOpenFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

bool ParseQuery(const std::string& query, std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    std::size_t start = 0;
    const std::string_view q = query;
    while (start <= q.size()) {
        std::size_t end = q.find('&', start);
        if (end == std::string_view::npos) end = q.size();
        const std::string_view field = q.substr(start, end - start);
        if (!field.empty()) {
            const std::size_t eq = field.find('=');
            std::string name, value;
            if (!Decode(field.substr(0, eq), name)) return false;
            if (eq != std::string_view::npos && !Decode(field.substr(eq + 1), value)) return false;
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

// ---------------------------------------------------------------------------------------------
// Reading requests: Beast's parser, told the limits, with a few more rules of this server.

// One request's head as the parser reports it; the body is counted, not kept (no command reads
// one).
class RequestParser final : public http::basic_parser<true> {
public:
    RequestParser() {
        header_limit(static_cast<std::uint32_t>(LoopbackServer::kMaxHeaderBlock));
        // The body limit is checked below (an absurd chunk size reads as malformed, not as too
        // large); the parser's own limit is only set out of the way.
        body_limit(std::numeric_limits<std::uint64_t>::max());
        eager(true);
    }

    http::verb method = http::verb::unknown;
    std::string target;
    int version = 11;
    std::string host, origin;
    bool hasHost = false, hasOrigin = false, privateNetwork = false;
    bool requestLineRead = false;
    std::size_t fields() const { return fields_; }

private:
    void on_request_impl(http::verb verb, boost::beast::string_view, boost::beast::string_view t,
                         int v, error_code& ec) override {
        requestLineRead = true;
        method = verb;
        target.assign(t.data(), t.size());
        version = v;
        if (v != 10 && v != 11) ec = http::error::bad_version;
    }
    void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field f, boost::beast::string_view name,
                       boost::beast::string_view value, error_code& ec) override {
        if (++fields_ > LoopbackServer::kMaxHeaderCount) {
            ec = http::error::header_limit;
            return;
        }
        switch (f) {
            case http::field::host:
                if (hasHost) ec = http::error::bad_value;  // two hosts: which one is asked?
                hasHost = true;
                host.assign(value.data(), value.size());
                break;
            case http::field::origin:
                hasOrigin = true;
                origin.assign(value.data(), value.size());
                break;
            case http::field::transfer_encoding:
                // Only "chunked" is read; a body in another coding has no end the server knows.
                if (!EqualNoCase(Trim(View(value)), "chunked"))
                    ec = http::error::bad_transfer_encoding;
                break;
            default:
                if (f == http::field::unknown &&
                    EqualNoCase(View(name), "Access-Control-Request-Private-Network"))
                    privateNetwork = true;
                break;
        }
    }
    void on_header_impl(error_code& ec) override {
        if (const auto length = content_length(); length && *length > LoopbackServer::kMaxBody)
            ec = http::error::body_limit;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                              error_code& ec) override {
        if (size > 0xFFFFFFFFu) {
            ec = http::error::bad_chunk;
            return;
        }
        decoded_ += size;
        if (decoded_ > LoopbackServer::kMaxBody) ec = http::error::body_limit;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    std::size_t fields_ = 0;
    std::uint64_t decoded_ = 0;
};

// The status answered for what the parser refused.
int RefusalStatus(const error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::bad_version) return 505;
    return 400;
}

// A connection's received bytes and the parser of its current request.
class RequestReader {
public:
    enum class Outcome { NeedMore, Ready, Refused };

    // Room for the next read.
    asio::mutable_buffer Space() {
        if (start_ == end_) {
            start_ = end_ = scan_ = 0;
        } else if (start_ > 0 && end_ == buf_.size()) {
            std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            scan_ = std::max(scan_, start_) - start_;
            lineStart_ = std::max(lineStart_, start_) - start_;
            start_ = 0;
        }
        if (end_ == buf_.size() && buf_.size() < kMaxBuffer)
            buf_.resize(std::min(kMaxBuffer, std::max<std::size_t>(buf_.size() * 2, 4096)));
        return asio::buffer(buf_.data() + end_, buf_.size() - end_);
    }
    void Commit(std::size_t n) { end_ += n; }
    // Takes what fits of `bytes` (as a read from a socket would), removing it from `bytes`.
    void Append(std::string_view& bytes) {
        while (!bytes.empty()) {
            const auto space = Space();
            if (space.size() == 0) break;
            const std::size_t n = std::min(space.size(), bytes.size());
            std::memcpy(space.data(), bytes.data(), n);
            Commit(n);
            bytes.remove_prefix(n);
        }
    }

    // Whether a byte of the next request has arrived.
    bool Started() const { return end_ > start_ || consumed_ > 0; }

    // Parses what has arrived.
    Outcome Step(int& status) {
        if (!parser_) parser_.emplace();
        while (true) {
            if (parser_->is_done()) return Outcome::Ready;
            if (start_ == end_) return Outcome::NeedMore;
            error_code ec;
            const std::size_t n =
                parser_->put(asio::const_buffer(buf_.data() + start_, end_ - start_), ec);
            start_ += n;
            consumed_ += n;
            if (parser_->is_done()) return Outcome::Ready;
            // The parser takes only CR LF; a head written with bare line feeds is given CR LF
            // before it is parsed again from its start.
            if (ec && !parser_->is_header_done() && NormaliseHead()) {
                parser_.emplace();
                continue;
            }
            if (ec == http::error::need_more) {
                // The parser reports a header line once the next one has begun: the lines
                // already here count as well.
                if (!parser_->is_header_done() && TooManyLines()) {
                    status = 431;
                    return Outcome::Refused;
                }
                return Outcome::NeedMore;
            }
            if (ec) {
                status = RefusalStatus(ec);
                return Outcome::Refused;
            }
            if (n == 0) return Outcome::NeedMore;
        }
    }

    RequestParser& parser() { return *parser_; }
    // The request's bytes as they were sent (the line ends as received).
    std::size_t Length() const { return consumed_ - inserted_; }

    // Ready for the next request on the connection.
    void Next() {
        parser_.reset();
        consumed_ = inserted_ = 0;
        scan_ = lineStart_ = start_;
        headScanned_ = false;
    }

private:
    // Room for a whole head (with line ends made CR LF) and the start of what follows.
    static constexpr std::size_t kMaxBuffer = 2 * LoopbackServer::kMaxHeaderBlock + 4096;

    // Writes CR before each bare line feed of the head received so far, up to the blank line
    // that ends it; true when it changed anything.
    bool NormaliseHead() {
        bool changed = false;
        while (!headScanned_ && scan_ < end_ && scan_ - start_ <= LoopbackServer::kMaxHeaderBlock) {
            char* p = static_cast<char*>(std::memchr(buf_.data() + scan_, '\n', end_ - scan_));
            if (!p) {
                scan_ = end_;
                break;
            }
            std::size_t at = static_cast<std::size_t>(p - buf_.data());
            if (at == start_ || buf_[at - 1] != '\r') {
                if (end_ == buf_.size()) {
                    if (buf_.size() >= kMaxBuffer) break;
                    buf_.resize(std::min(kMaxBuffer, buf_.size() * 2));
                }
                std::memmove(buf_.data() + at + 1, buf_.data() + at, end_ - at);
                buf_[at] = '\r';
                ++end_;
                ++inserted_;
                ++at;
                changed = true;
            }
            // The line just ended is empty: the head ends here.
            if (at - lineStart_ <= 1) headScanned_ = true;
            scan_ = lineStart_ = at + 1;
        }
        return changed;
    }

    bool TooManyLines() const {
        std::size_t lines = parser_->fields();
        const char* p = buf_.data() + start_;
        const char* end = buf_.data() + end_;
        while ((p = static_cast<const char*>(
                    std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
            ++lines;
            ++p;
        }
        if (!parser_->requestLineRead && lines > 0) --lines;
        return lines > LoopbackServer::kMaxHeaderCount;
    }

    std::vector<char> buf_;
    std::size_t start_ = 0, end_ = 0;  // received, not yet given to the parser
    std::size_t scan_ = 0, lineStart_ = 0;
    bool headScanned_ = false;
    std::size_t consumed_ = 0, inserted_ = 0;  // of the current request
    std::optional<RequestParser> parser_;
};

}  // namespace

RequestFraming FrameRequest(std::string_view bytes) {
    RequestReader reader;
    RequestFraming f;
    int status = 0;
    RequestReader::Outcome outcome;
    do {
        reader.Append(bytes);
        outcome = reader.Step(status);
    } while (outcome == RequestReader::Outcome::NeedMore && !bytes.empty());
    switch (outcome) {
        case RequestReader::Outcome::Ready:
            f.kind = RequestFraming::Kind::Complete;
            f.length = reader.Length();
            break;
        case RequestReader::Outcome::Refused:
            f.kind = RequestFraming::Kind::Refused;
            f.status = status;
            break;
        case RequestReader::Outcome::NeedMore:
            break;
    }
    return f;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The peer's owner.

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

std::atomic<bool> gSocketDiag{true};

// The two ends of a loopback connection; false when `fd` is not one.
bool Ends(int fd, sockaddr_in& peer, sockaddr_in& local) {
    socklen_t pl = sizeof peer, ll = sizeof local;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET)
        return false;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0;
}

// What the kernel's socket-diagnostics interface says of the socket whose local end is `peer`
// and remote end `local`. The kernel answers while the request is sent, so this never waits.
enum class Diag { Owner, NotFound, Unavailable };
Diag AskSocketDiag(const sockaddr_in& peer, const sockaddr_in& local, uid_t& uid,
                   unsigned long* inode) {
    if (!gSocketDiag) return Diag::Unavailable;
    // One socket per thread, kept: each lookup is then one request and one answer.
    struct Socket {
        int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        ~Socket() {
            if (fd >= 0) ::close(fd);
        }
    };
    thread_local Socket kept;
    const int nl = kept.fd;
    if (nl < 0) return Diag::Unavailable;
    thread_local uint32_t sequence = 0;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence;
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
    Diag result = Diag::Unavailable;
    if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char buf[8192];
        // The answer to this request (one to an earlier request is passed over).
        while (true) {
            const ssize_t n = ::recv(nl, buf, sizeof buf, MSG_DONTWAIT);
            const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
            if (n <= 0 || !NLMSG_OK(h, static_cast<unsigned>(n))) break;
            if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
            result = Diag::NotFound;
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (d->id.idiag_sport == peer.sin_port && d->id.idiag_dport == local.sin_port &&
                    d->id.idiag_src[0] == peer.sin_addr.s_addr) {
                    uid = d->idiag_uid;
                    if (inode) *inode = d->idiag_inode;
                    result = Diag::Owner;
                }
            }
            break;
        }
    }
    return result;
}

// The owner from the socket tables as text (slow: the whole table is read).
std::optional<uid_t> OwnerFromTables(const std::string& tcp, const std::string& tcp6,
                                     const sockaddr_in& peer, const sockaddr_in& local,
                                     unsigned long* inode) {
    if (auto uid = FindOwner(tcp, TableAddress(peer, false), TableAddress(local, false), inode))
        return uid;
    // A client's IPv6 socket reaches an IPv4 listener through the mapped address.
    return FindOwner(tcp6, TableAddress(peer, true), TableAddress(local, true), inode);
}

// The sockets of a table whose remote end is `remote` (the listening address), by their local
// end: uid and inode. One pass over the table answers every connection waiting for its owner.
std::unordered_map<std::string, std::pair<uid_t, unsigned long>> ClientsOf(
    const std::string& table, const std::string& remote) {
    std::unordered_map<std::string, std::pair<uid_t, unsigned long>> out;
    std::size_t at = 0;
    while ((at = table.find(remote, at)) != std::string::npos) {
        const std::size_t lineStart = table.rfind('\n', at);
        const std::size_t begin = lineStart == std::string::npos ? 0 : lineStart + 1;
        const std::size_t lineEnd = std::min(table.find('\n', at), table.size());
        at += remote.size();
        const std::string_view line(table.data() + begin, lineEnd - begin);
        std::string_view fields[10];
        std::size_t n = 0, p = 0;
        while (n < 10 && p < line.size()) {
            p = line.find_first_not_of(' ', p);
            if (p == std::string_view::npos) break;
            const std::size_t e = std::min(line.find(' ', p), line.size());
            fields[n++] = line.substr(p, e - p);
            p = e;
        }
        if (n < 10 || fields[2] != remote) continue;
        char* end = nullptr;
        const std::string uidText(fields[7]);
        const unsigned long uid = std::strtoul(uidText.c_str(), &end, 10);
        if (!end || *end) continue;
        out[std::string(fields[1])] = {static_cast<uid_t>(uid),
                                       std::strtoul(std::string(fields[9]).c_str(), nullptr, 10)};
    }
    return out;
}

}  // namespace

std::optional<uid_t> LoopbackPeerOwner(int fd, unsigned long* inode) {
    sockaddr_in peer{}, local{};
    if (!Ends(fd, peer, local)) return std::nullopt;
    uid_t uid = 0;
    switch (AskSocketDiag(peer, local, uid, inode)) {
        case Diag::Owner:
            return uid;
        case Diag::NotFound:
            return std::nullopt;
        case Diag::Unavailable:
            break;
    }
    return OwnerFromTables(ReadWhole("/proc/net/tcp"), ReadWhole("/proc/net/tcp6"), peer, local,
                           inode);
}

namespace {

// What a test puts in place of (or beside) a step of every server, set and taken under a lock
// of its own: a server's threads take a copy and call that.
template <typename Signature>
class TestHook {
public:
    void Set(std::function<Signature> fn) {
        std::lock_guard<std::mutex> guard(lock_);
        fn_ = std::move(fn);
    }
    std::function<Signature> Get() {
        std::lock_guard<std::mutex> guard(lock_);
        return fn_;
    }

private:
    std::mutex lock_;
    std::function<Signature> fn_;
};

TestHook<int(int)> gAcceptOverride;
TestHook<void()> gOwnerScanHook;

int AcceptConnection(int listening) {
    if (const auto fn = gAcceptOverride.Get()) return fn(listening);
    return ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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

// ---------------------------------------------------------------------------------------------
// Replies.

using Response = http::response<http::string_body>;

const std::string kKeepAlive = "timeout=" + std::to_string(LoopbackServer::kIdleSeconds);

// A reply of the server itself (a refusal, a preflight, a redirect), without a body.
// Every reply speaks HTTP/1.1, whatever version the request had (a server answers with the
// highest version it speaks); an HTTP/1.0 client that asked to keep the connection is told so
// in its own terms.
void Connection(Response& res, int version, bool keepAlive) {
    res.version(11);
    res.keep_alive(keepAlive);
    if (keepAlive && version < 11) res.set(http::field::connection, "keep-alive");
    if (keepAlive) res.set(http::field::keep_alive, kKeepAlive);
}

void Plain(Response& res, int status, int version, bool keepAlive) {
    res.result(static_cast<unsigned>(status));
    Connection(res, version, keepAlive);
    res.content_length(0);
}

// What a request asks of the program, for the handler.
struct Asked {
    bool ok = false;  // the target was well-formed
    TIdHTTPRequestInfo info;
};

Asked Ask(const std::string& target) {
    Asked a;
    const std::size_t q = target.find('?');
    const std::string_view rawPath = std::string_view(target).substr(0, q);
    std::string rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    const std::size_t hash = rawQuery.find('#');
    if (hash != std::string::npos) rawQuery.resize(hash);
    if (!ParseQuery(rawQuery, a.info.Params)) return a;
    if (!Decode(rawPath, a.info.Document, false)) return a;
    a.ok = true;
    return a;
}

// Whether answering the request may take long (a command asks the program to work for the card:
// the card, the card server or the user-interface thread may be waited for).
bool MayWait(const TIdHTTPRequestInfo& info) {
    return info.Param("Type") == "Submit";
}

TIdHTTPResponseInfo Call(const TRequestHandler& handler, const TIdHTTPRequestInfo& info) {
    TIdHTTPResponseInfo reply;
    try {
        if (handler)
            handler(info, reply);
        else
            reply.ResponseNo = 403;
    } catch (...) {
        // Nothing may leave a handler call; the page sees a refusal.
        reply = TIdHTTPResponseInfo{};
        reply.ResponseNo = 500;
    }
    return reply;
}

// The handler's reply as sent to the page at `origin`.
void Fill(Response& res, const TIdHTTPResponseInfo& info, std::string_view origin, int version,
          bool keepAlive) {
    res.result(static_cast<unsigned>(info.ResponseNo));
    Connection(res, version, keepAlive);
    for (const auto& [name, value] : CorsHeaders(origin)) res.insert(name, value);
    // Which pages may read the reply is the server's to say, not the handler's.
    for (const auto& [name, value] : info.CustomHeaders)
        if (!EqualNoCase(name, "Access-Control-Allow-Origin") && !EqualNoCase(name, "Vary") &&
            !EqualNoCase(name, "Content-Length") && !EqualNoCase(name, "Connection") &&
            !EqualNoCase(name, "Transfer-Encoding") && !EqualNoCase(name, "Keep-Alive"))
            res.set(name, value);
    if (!info.CacheControl.empty()) res.set(http::field::cache_control, info.CacheControl);
    res.body() = info.Body();
    if (!info.ContentType.empty())
        res.set(http::field::content_type, info.ContentType);
    else if (!res.body().empty())
        res.set(http::field::content_type, "text/plain");
    res.content_length(res.body().size());
}

// The answer to a whole request that the server gives itself, before or instead of the
// handler: true when `res` is filled. `info` is the handler's request otherwise.
bool Answer(const RequestParser& p, int port, Response& res, bool& close, Asked& asked) {
    const bool keepAlive = p.keep_alive();
    close = !keepAlive;
    // A request naming another host comes from a page whose name was pointed at this address
    // (DNS rebinding): refused before anything reads it.
    if (p.hasHost && !IsOwnHost(p.host, port)) {
        Plain(res, 421, p.version, keepAlive);
        res.set(http::field::vary, "Origin");
        return true;
    }
    if (p.method == http::verb::options) {
        const PreflightAnswer answer = Preflight(p.origin, p.privateNetwork);
        Plain(res, answer.status, p.version, keepAlive);
        for (const auto& [name, value] : answer.headers) res.insert(name, value);
        return true;
    }
    if (p.method != http::verb::get && p.method != http::verb::post) {
        Plain(res, 405, p.version, keepAlive);
        res.set(http::field::allow, "GET, POST, OPTIONS");
        return true;
    }
    asked = Ask(p.target);
    if (!asked.ok) {
        TIdHTTPResponseInfo bad;
        bad.ResponseNo = 400;
        Fill(res, bad, p.origin, p.version, keepAlive);
        return true;
    }
    // The one-time address the browser was started with: once to its page, then gone.
    const std::string& path = asked.info.Document;
    if (path.compare(0, kOpenPathPrefix.size(), kOpenPathPrefix) == 0) {
        const auto page = TheOpenTokens().redeem(path.substr(kOpenPathPrefix.size()));
        Plain(res, page ? 303 : 404, p.version, keepAlive);
        if (page) res.set(http::field::location, *page);
        res.set(http::field::cache_control, "no-store");
        res.set("Referrer-Policy", "no-referrer");
        return true;
    }
    return false;
}

// A refusal of a request that could not be read; the connection is closed after it.
void Refusal(Response& res, int status) {
    Plain(res, status, 11, false);
}

std::string Serialise(Response& res) {
    std::ostringstream out;
    out << res;
    return out.str();
}

}  // namespace

void LoopbackServer::setAcceptForTesting(std::function<int(int)> accept) {
    gAcceptOverride.Set(std::move(accept));
}

void LoopbackServer::setOwnerScanHookForTesting(std::function<void()> hook) {
    gOwnerScanHook.Set(std::move(hook));
}

void LoopbackServer::setSocketDiagForTesting(bool available) {
    gSocketDiag = available;
}

// ---------------------------------------------------------------------------------------------
// The server.

class LoopbackServer::Server {
public:
    class Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;
    // One event loop per thread: a connection stays on the loop it was given, so its reads,
    // handler calls and writes never hand over between threads. The first loop also accepts.
    struct Loop {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    };

    Server(TRequestHandler handler, int port)
        : handler_(std::move(handler)),
          port_(port),
          loops_(MakeLoops()),
          ioc_(loops_.front()->context),
          acceptor_(ioc_),
          acceptPause_(ioc_),
          scanTimer_(ioc_),
          commands_(kCommandThreads),
          lookups_(1) {}

    ~Server() { shutdown(); }

    bool start();
    void shutdown();

    static std::vector<std::unique_ptr<Loop>> MakeLoops() {
        std::vector<std::unique_ptr<Loop>> loops;
        for (std::size_t i = 0; i < kIoThreads; ++i) loops.push_back(std::make_unique<Loop>());
        return loops;
    }
    asio::io_context& LoopFor(uint64_t id) { return loops_[id % loops_.size()]->context; }

    const TRequestHandler& handler() const { return handler_; }
    int port() const { return port_; }
    asio::thread_pool& commands() { return commands_; }

    // Connections admitted (their owner is this user) and closed.
    void Admit(const ConnectionPtr& c);
    void Forget(uint64_t id);
    // A connection chosen to be closed turned out to be answering a request: it stays.
    void Spare(Connection& c);
    // The socket tables' owner of `c`'s peer, looked up off the event loop.
    void LookUpInTables(const ConnectionPtr& c);

private:
    void Accept();
    void AcceptSome();
    void PauseAccepting();
    // Eviction, under lock_: the connections to close for the caps.
    void Enforce(std::vector<ConnectionPtr>& victims, bool shares);
    // Under lock_: an owner scan soon, at most one every kScanInterval, when there are more
    // connections than one process's share.
    void WantScan();
    void ScanOwners();
    void ApplyOwners(std::unordered_map<unsigned long, int> owners);
    void CloseLater(const std::vector<ConnectionPtr>& victims);

    const TRequestHandler handler_;
    const int port_;
    std::vector<std::unique_ptr<Loop>> loops_;
    asio::io_context& ioc_;
    tcp::acceptor acceptor_;
    asio::steady_timer acceptPause_;
    asio::steady_timer scanTimer_;  // both on the acceptor's path only (one pending op each)
    std::vector<std::thread> threads_;
    std::atomic<uint64_t> nextId_{0};

    std::mutex lock_;  // guards what follows
    std::unordered_map<uint64_t, ConnectionPtr> connections_;
    std::size_t evicting_ = 0;  // connections chosen to be closed, not yet closed
    // An owner scan is running; one waits for its time; one is wanted after the running one.
    bool scanning_ = false, scanQueued_ = false, rescan_ = false;
    Clock::time_point lastScan_{};
    struct Pending {
        ConnectionPtr connection;
        sockaddr_in peer, local;
    };
    std::vector<Pending> lookupsPending_;
    bool lookingUp_ = false;
    bool stopped_ = false;

    asio::thread_pool commands_;
    asio::thread_pool lookups_;
};

class LoopbackServer::Server::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, int fd, uint64_t id)
        : server_(server),
          strand_(server.LoopFor(id).get_executor()),
          socket_(strand_),
          timer_(strand_),
          id_(id),
          order_(id) {
        error_code ec;
        socket_.assign(tcp::v4(), fd, ec);
        if (ec) ::close(fd);
    }

    uint64_t id() const { return id_; }
    uint64_t order() const { return order_; }
    unsigned long inode = 0;
    std::atomic<int> pid{0};
    std::atomic<bool> inFlight{false};
    std::atomic<bool> partial{false};
    std::atomic<bool> evicting{false};   // chosen to be closed for the caps
    std::atomic<int64_t> lastServed{0};  // steady-clock ticks; 0: never

    // Looks up the peer's owner, then serves it or closes.
    void Start() {
        asio::post(strand_, [self = shared_from_this()] { self->CheckOwner(); });
    }
    // Closes the connection unless it is answering a request (from any thread).
    void CloseUnlessBusy() {
        asio::post(strand_, [self = shared_from_this()] {
            if (!self->inFlight)
                self->Close();
            else
                self->server_.Spare(*self);
        });
    }
    void CloseNow() {
        asio::post(strand_, [self = shared_from_this()] { self->Close(); });
    }
    // The owner found in the socket tables (on the strand).
    void Owner(std::optional<uid_t> uid, unsigned long peerInode) {
        asio::post(strand_,
                   [self = shared_from_this(), uid, peerInode] { self->Admitted(uid, peerInode); });
    }
    int fd() { return socket_.native_handle(); }

private:
    void CheckOwner() {
        sockaddr_in peer{}, local{};
        if (!socket_.is_open() || !Ends(socket_.native_handle(), peer, local)) return Close();
        uid_t uid = 0;
        unsigned long peerInode = 0;
        switch (AskSocketDiag(peer, local, uid, &peerInode)) {
            case Diag::Owner:
                return Admitted(uid, peerInode);
            case Diag::NotFound:
                return Admitted(std::nullopt, 0);
            case Diag::Unavailable:
                server_.LookUpInTables(shared_from_this());
                return;
        }
    }

    // Only this user's programs are served: nothing is read before the owner is known.
    void Admitted(std::optional<uid_t> uid, unsigned long peerInode) {
        if (closed_) return;
        if (!uid || *uid != ::geteuid()) return Close();
        inode = peerInode;
        error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        server_.Admit(shared_from_this());
        Idle(Clock::now());
        Read();
    }

    void Read() {
        if (closed_) return;
        socket_.async_read_some(reader_.Space(),
                                [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                    self->OnRead(ec, n);
                                });
    }

    void OnRead(const error_code& ec, std::size_t n) {
        if (closed_) return;
        if (ec) return Close();
        if (!reader_.Started() && n > 0) {
            partial = true;
            Due(Clock::now() + std::chrono::seconds(kRequestSeconds), State::Reading);
        }
        reader_.Commit(n);
        Process();
    }

    void Process() {
        int status = 0;
        switch (reader_.Step(status)) {
            case RequestReader::Outcome::NeedMore:
                return Read();
            case RequestReader::Outcome::Refused:
                return Refuse(status);
            case RequestReader::Outcome::Ready:
                return Dispatch();
        }
    }

    void Dispatch() {
        inFlight = true;
        Due(Clock::time_point::max(), State::Answering);
        RequestParser& p = reader_.parser();
        res_ = {};
        Asked asked;
        if (Answer(p, server_.port(), res_, closeAfter_, asked)) return Write();
        std::string origin = p.origin;
        const int version = p.version;
        if (!MayWait(asked.info))
            return Reply(Call(server_.handler(), asked.info), origin, version);
        asio::post(server_.commands(), [self = shared_from_this(), info = std::move(asked.info),
                                        origin = std::move(origin), version]() mutable {
            TIdHTTPResponseInfo reply = Call(self->server_.handler(), info);
            asio::post(self->strand_,
                       [self, reply = std::move(reply), origin = std::move(origin), version] {
                           if (self->closed_) return;
                           self->Reply(reply, origin, version);
                       });
        });
    }

    void Reply(const TIdHTTPResponseInfo& reply, const std::string& origin, int version) {
        try {
            keyvio::Fill(res_, reply, origin, version, !closeAfter_);
        } catch (...) {
            return Close();
        }
        Write();
    }

    void Write() {
        Due(Clock::now() + std::chrono::seconds(kRequestSeconds), State::Writing);
        http::async_write(
            socket_, res_,
            [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnWrite(ec); });
    }

    void OnWrite(const error_code& ec) {
        if (closed_) return;
        inFlight = false;
        const auto now = Clock::now();
        lastServed = now.time_since_epoch().count();
        if (ec || closeAfter_) return Close();
        reader_.Next();
        partial = reader_.Started();
        if (reader_.Started()) {
            // A pipelined request's time starts now.
            Due(now + std::chrono::seconds(kRequestSeconds), State::Reading);
            return Process();
        }
        Idle(now);
        Read();
    }

    void Refuse(int status) {
        inFlight = true;
        res_ = {};
        Refusal(res_, status);
        closeAfter_ = true;
        Write();
    }

    void Idle(Clock::time_point now) { Due(now + std::chrono::seconds(kIdleSeconds), State::Idle); }

    // Deadlines. The timer is waited for once per deadline that passes, not once per request:
    // a later deadline only moves what the timer finds when it fires.
    enum class State { Idle, Reading, Answering, Writing };

    void Due(Clock::time_point when, State state) {
        state_ = state;
        deadline_ = when;
        if (when == Clock::time_point::max()) return;  // the timer finds no deadline and rests
        if (waiting_ && armed_ <= when) return;
        armed_ = when;
        waiting_ = true;
        timer_.expires_at(when);
        timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->OnTimer(ec); });
    }

    void OnTimer(const error_code& ec) {
        if (ec == asio::error::operation_aborted) return;  // moved earlier; the new wait runs
        waiting_ = false;
        if (closed_ || deadline_ == Clock::time_point::max()) return;
        if (Clock::now() < deadline_) return Due(deadline_, state_);
        switch (state_) {
            case State::Reading:
                // The request did not arrive in time.
                partial = false;
                return Refuse(408);
            case State::Idle:
            case State::Writing:
            case State::Answering:
                return Close();
        }
    }

    void Close() {
        if (closed_) return;
        closed_ = true;
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        timer_.cancel();
        server_.Forget(id_);
    }

    Server& server_;
    // The connection's loop, run by one thread: everything of the connection runs there in turn.
    asio::io_context::executor_type strand_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    const uint64_t id_, order_;
    RequestReader reader_;
    Response res_;
    bool closeAfter_ = false;
    bool closed_ = false;
    State state_ = State::Idle;
    Clock::time_point deadline_{}, armed_{};
    bool waiting_ = false;
};

bool LoopbackServer::Server::start() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // Address reuse only: with port sharing, binding a port that is in use would succeed.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return false;
    }
    error_code ec;
    acceptor_.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return false;
    }
    Accept();
    try {
        for (auto& loop : loops_)
            threads_.emplace_back([context = &loop->context] {
                pthread_setname_np(pthread_self(), "loopback-io");
                // Every handler is caught where it runs; this only keeps the thread alive.
                while (true) {
                    try {
                        context->run();
                        return;
                    } catch (...) {
                    }
                }
            });
    } catch (...) {
        shutdown();
        return false;
    }
    return true;
}

void LoopbackServer::Server::shutdown() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) return;
        stopped_ = true;
    }
    for (auto& loop : loops_) loop->context.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    // Commands being answered end on their own; their replies find the loop stopped.
    commands_.join();
    lookups_.join();
    error_code ec;
    acceptor_.close(ec);
    std::unordered_map<uint64_t, ConnectionPtr> left;
    {
        std::lock_guard<std::mutex> guard(lock_);
        left.swap(connections_);
        lookupsPending_.clear();
    }
    for (auto& [id, c] : left) {
        const int fd = c->fd();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    // What is still queued on the loop, and the connections it holds, go with the loop.
}

// Accepting: the listening socket is waited on, and what is waiting is accepted in one go.
void LoopbackServer::Server::Accept() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            return PauseAccepting();
        }
        AcceptSome();
    });
}

void LoopbackServer::Server::AcceptSome() {
    // The connections taken in this round start once the round is over.
    std::vector<ConnectionPtr> taken;
    struct Starter {
        std::vector<ConnectionPtr>& taken;
        ~Starter() {
            for (auto& c : taken) c->Start();
        }
    } starter{taken};
    for (int i = 0; i < 64; ++i) {
        const int fd = AcceptConnection(acceptor_.native_handle());
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Accept();
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // Out of descriptors or memory, or refused by the system: the listening socket
            // stays open (another user could otherwise take the port); idle connections are
            // closed when descriptors ran out, and accepting resumes shortly.
            if (errno == EMFILE || errno == ENFILE) {
                std::vector<ConnectionPtr> victims;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    const auto now = Clock::now().time_since_epoch().count();
                    const auto idle = std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::seconds(kIdleSeconds))
                                          .count();
                    ConnectionPtr oldest;
                    for (auto& [id, c] : connections_)
                        if (!c->inFlight && !c->partial && now - c->lastServed >= idle &&
                            (!oldest || c->order() < oldest->order()))
                            oldest = c;
                    if (oldest) victims.push_back(oldest);
                }
                CloseLater(victims);
            }
            return PauseAccepting();
        }
        taken.push_back(std::make_shared<Connection>(*this, fd, ++nextId_));
    }
    // More may wait: after the connections just taken have had their turn.
    asio::post(ioc_, [this] { AcceptSome(); });
}

void LoopbackServer::Server::PauseAccepting() {
    acceptPause_.expires_after(std::chrono::milliseconds(50));
    acceptPause_.async_wait([this](const error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        Accept();  // accept again once a connection waits
    });
}

void LoopbackServer::Server::Admit(const ConnectionPtr& c) {
    std::vector<ConnectionPtr> victims;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) return;
        connections_[c->id()] = c;
        WantScan();
        if (connections_.size() > kMaxConnections + evicting_) Enforce(victims, false);
    }
    CloseLater(victims);
}

void LoopbackServer::Server::WantScan() {
    // Which process holds which connection is found by reading every process's descriptors,
    // off the event loop; it matters only once one process could be beyond its share.
    if (stopped_ || connections_.size() <= kConnectionsPerProcess) return;
    // A running scan has taken its list of connections already: those admitted since are
    // looked up by the one that follows it.
    if (scanning_) {
        rescan_ = true;
        return;
    }
    if (scanQueued_) return;
    const auto now = Clock::now();
    if (now - lastScan_ >= kScanInterval) {
        scanning_ = true;
        lastScan_ = now;
        asio::post(commands_, [this] { ScanOwners(); });
        return;
    }
    scanQueued_ = true;
    scanTimer_.expires_at(lastScan_ + kScanInterval);
    scanTimer_.async_wait([this](const error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        std::lock_guard<std::mutex> guard(lock_);
        scanQueued_ = false;
        WantScan();
    });
}

void LoopbackServer::Server::Forget(uint64_t id) {
    ConnectionPtr gone;  // released outside the lock
    std::lock_guard<std::mutex> guard(lock_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    gone = std::move(it->second);
    if (gone->evicting) --evicting_;
    connections_.erase(it);
}

void LoopbackServer::Server::Spare(Connection& c) {
    std::lock_guard<std::mutex> guard(lock_);
    if (c.evicting && connections_.count(c.id())) {
        c.evicting = false;
        --evicting_;
    }
}

void LoopbackServer::Server::CloseLater(const std::vector<ConnectionPtr>& victims) {
    for (const auto& v : victims) v->CloseUnlessBusy();
}

void LoopbackServer::Server::ScanOwners() {
    // Whatever fails here, the scan ends (and the next may start): owners not found are
    // looked up again then.
    std::unordered_map<unsigned long, int> owners;
    try {
        std::unordered_set<unsigned long> wanted;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (const auto& [id, c] : connections_)
                if (c->pid == 0 && c->inode) wanted.insert(c->inode);
        }
        if (const auto hook = gOwnerScanHook.Get()) hook();
        if (!wanted.empty()) owners = SocketOwners(wanted);
    } catch (...) {
        owners.clear();
    }
    ApplyOwners(std::move(owners));
}

void LoopbackServer::Server::ApplyOwners(std::unordered_map<unsigned long, int> owners) {
    std::vector<ConnectionPtr> victims;
    {
        std::lock_guard<std::mutex> guard(lock_);
        scanning_ = false;
        for (auto& [id, c] : connections_) {
            auto it = owners.find(c->inode);
            if (c->pid == 0 && it != owners.end()) c->pid = it->second;
        }
        Enforce(victims, true);
        if (rescan_) {
            rescan_ = false;
            WantScan();
        }
    }
    CloseLater(victims);
}

// The order of the oldest of the `keep` newest connections whose orders are `orders` (which
// are reordered); 0 when there are no more than `keep`.
static uint64_t OldestKept(std::vector<uint64_t>& orders, std::size_t keep) {
    if (keep == 0 || orders.size() <= keep) return 0;
    const auto kept = orders.begin() + static_cast<std::ptrdiff_t>(keep - 1);
    std::nth_element(orders.begin(), kept, orders.end(), std::greater<>());
    return *kept;
}

void LoopbackServer::Server::Enforce(std::vector<ConnectionPtr>& victims, bool shares) {
    // Those that may be closed: not answering, not having answered within the idle time, and
    // not already on their way out.
    const auto now = Clock::now().time_since_epoch().count();
    const auto idle =
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(kIdleSeconds)).count();
    std::size_t live = 0;
    std::unordered_map<int, std::size_t> held;
    std::unordered_map<int, std::vector<uint64_t>> ordersOf;  // the share pass's, by process
    std::vector<Connection*> candidates;
    for (const auto& [id, c] : connections_) {
        if (c->evicting) continue;
        ++live;
        if (c->pid) ++held[c->pid];
        if (shares && c->pid) ordersOf[c->pid].push_back(c->order());
        if (!c->inFlight && (c->lastServed == 0 || now - c->lastServed >= idle))
            candidates.push_back(c.get());
    }
    auto choose = [&](Connection* c) {
        c->evicting = true;
        ++evicting_;
        if (c->pid) --held[c->pid];
        --live;
        victims.push_back(c->shared_from_this());
    };
    // A process beyond its share loses its oldest connections: those older than its newest
    // kConnectionsPerProcess, whatever state these are in. A connection just opened (the page's
    // next poll) is never closed for older ones that are answering or answered lately.
    if (shares) {
        std::unordered_map<int, uint64_t> keptFrom;  // 0 for a process within its share
        for (auto& [pid, o] : ordersOf) keptFrom[pid] = OldestKept(o, kConnectionsPerProcess);
        for (Connection* c : candidates)
            if (c->pid && c->order() < keptFrom[c->pid]) choose(c);
    }
    // Beyond the total: down to a little below it, so that the next connections need no pass;
    // a process beyond its share first, then idle ones before half-sent requests, oldest first.
    // The newest kMaxConnections / 8 stay: one just opened has not had its time to send yet,
    // and is more likely the page's next poll than any connection older than it.
    if (live <= kMaxConnections) return;
    const std::size_t target = kMaxConnections - kMaxConnections / 8;
    std::vector<uint64_t> orders;
    for (const auto& [id, c] : connections_)
        if (!c->evicting) orders.push_back(c->order());
    const uint64_t newestFrom = OldestKept(orders, kMaxConnections / 8);
    std::vector<Connection*> left;
    for (Connection* c : candidates)
        if (!c->evicting && c->order() < newestFrom) left.push_back(c);
    auto before = [&](const Connection* a, const Connection* b) {
        const bool sa = a->pid && held[a->pid] > kConnectionsPerProcess;
        const bool sb = b->pid && held[b->pid] > kConnectionsPerProcess;
        if (sa != sb) return sa;
        if (a->partial != b->partial) return !a->partial;
        return a->order() < b->order();
    };
    const std::size_t need = std::min(left.size(), live - target);
    std::partial_sort(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(need), left.end(),
                      before);
    for (std::size_t i = 0; i < need; ++i) choose(left[i]);
}

void LoopbackServer::Server::LookUpInTables(const ConnectionPtr& c) {
    Pending pending{c, {}, {}};
    if (!Ends(c->fd(), pending.peer, pending.local)) return c->CloseNow();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) return;
        lookupsPending_.push_back(std::move(pending));
        if (lookingUp_) return;
        lookingUp_ = true;
    }
    // One thread reads the tables once for every connection waiting for its owner, so that
    // a flood of connections costs one read of the tables per round, not one per connection.
    asio::post(lookups_, [this] {
        while (true) {
            std::vector<Pending> batch;
            {
                std::lock_guard<std::mutex> guard(lock_);
                batch.swap(lookupsPending_);
                if (batch.empty() || stopped_) {
                    lookingUp_ = false;
                    return;
                }
            }
            std::unordered_map<std::string, std::pair<uid_t, unsigned long>> v4, v6;
            bool v6Read = false;
            for (auto& p : batch) {
                std::optional<uid_t> uid;
                unsigned long inode = 0;
                try {
                    if (v4.empty())
                        v4 = ClientsOf(ReadWhole("/proc/net/tcp"), TableAddress(p.local, false));
                    const std::pair<uid_t, unsigned long>* found = nullptr;
                    if (auto it = v4.find(TableAddress(p.peer, false)); it != v4.end())
                        found = &it->second;
                    if (!found) {
                        // A client's IPv6 socket reaches an IPv4 listener through the mapped
                        // address.
                        if (!v6Read) {
                            v6 =
                                ClientsOf(ReadWhole("/proc/net/tcp6"), TableAddress(p.local, true));
                            v6Read = true;
                        }
                        if (auto it = v6.find(TableAddress(p.peer, true)); it != v6.end())
                            found = &it->second;
                    }
                    if (found) {
                        uid = found->first;
                        inode = found->second;
                    }
                } catch (...) {
                }
                p.connection->Owner(uid, inode);
            }
        }
    });
}

// ---------------------------------------------------------------------------------------------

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
    try {
        auto server = std::make_unique<Server>(handler_, port);
        if (!server->start()) return false;
        server_ = std::move(server);
    } catch (...) {
        return false;
    }
    port_ = port;
    return true;
}

std::string LoopbackServer::serveBytes(const std::string& bytes, TRequestHandler handler) {
    try {
        std::string out;
        RequestReader reader;
        std::string_view rest = bytes;
        while (true) {
            int status = 0;
            reader.Append(rest);
            const auto outcome = reader.Step(status);
            if (outcome == RequestReader::Outcome::NeedMore) {
                if (rest.empty()) break;
                continue;
            }
            Response res;
            if (outcome == RequestReader::Outcome::Refused) {
                Refusal(res, status);
                out += Serialise(res);
                break;
            }
            RequestParser& p = reader.parser();
            bool close = false;
            Asked asked;
            if (!Answer(p, 0, res, close, asked))
                Fill(res, Call(handler, asked.info), p.origin, p.version, !close);
            out += Serialise(res);
            if (close) break;
            reader.Next();
        }
        return out;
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
