// The loopback command server answering "Status" under load, side by side in one run with a
// bare cpp-httplib server and a bare epoll loop answering the same bytes.
//
//   bench_loopback [SECONDS] [ROUNDS] [SCENARIOS]   (default 2 s, 3 rounds, "1,8,64,256,new")
//
// The program's server is the LoopbackServer with IdHTTPServer1CommandGet, bound as the program
// binds it (first free port from 8080), with a card inserted and a session open, so "Status"
// builds the card's status text as it does for a page. Its replies are the yardstick's content:
// the bare cpp-httplib server is given the same status, headers and body, answered by a handler
// that only copies them (one worker per connection, no Nagle delay, the same keep-alive time);
// the bare epoll loop, with as many threads as the program's event loop, answers every request
// with the program's reply bytes as they were sent. Before measuring, each server's reply is
// compared with the program's by status and body (framing headers differ between libraries).
//
// Scenarios: N keep-alive connections kept busy (each sends the next request as soon as the
// previous reply is complete), and "new": a connection per request (Connection: close), 8 at a
// time. The load runs in child processes (up to 64 connections each; of several, the worst p99
// is given), so that the CPU time of this process during a round is the server's: it is given
// per 1,000 requests. The first half second of each round is not
// counted; rounds alternate between the servers and the medians are printed, one line per
// scenario: "scenario=... program_rps=... bare_rps=... epoll_rps=... ...". Then the event loop's
// wake-ups in a second of idleness: "idle_wakeups_per_s=...".
//
// Exits 1 when a reply differs, a request fails or the server does not answer; the goals
// (throughput and p99 against the bare servers) are reported, not enforced.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "card/Keyvio.h"
#include "localserver/CommandServer.h"
#include "localserver/LoopbackServer.h"
#include "messages/StatusLog.h"
#include "server/ServerTypes.h"
#include "server/WebClient.h"
#include "support/ThreadWakeUps.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSid = "0123456789ABCDEF0123456789ABCDEF";
constexpr int kClientThreads = 4;
// The body every reply must have (the program's "Status" text).
std::string gExpectedBody;

int ConnectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
}

// A reply taken apart: status code, header lines in order, body.
struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool close = false;
};

// Length of a complete reply at the start of `buf`, 0 while incomplete, -1 when malformed.
long CompleteReply(const std::string& buf, Reply* out) {
    const std::size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return buf.size() > 64 * 1024 ? -1 : 0;
    if (buf.compare(0, 9, "HTTP/1.1 ") != 0) return -1;
    long length = 0;
    bool close = false;
    Reply reply;
    reply.status = std::atoi(buf.c_str() + 9);
    std::size_t pos = buf.find("\r\n") + 2;
    while (pos < end) {
        const std::size_t eol = buf.find("\r\n", pos);
        const std::string line = buf.substr(pos, eol - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            const std::string lname = Lower(name);
            if (lname == "content-length") length = std::atol(value.c_str());
            if (lname == "connection" && Lower(value) == "close") close = true;
            reply.headers.emplace_back(std::move(name), std::move(value));
        }
        pos = eol + 2;
    }
    const std::size_t total = end + 4 + static_cast<std::size_t>(length);
    if (buf.size() < total) return 0;
    if (out) {
        reply.body = buf.substr(end + 4, static_cast<std::size_t>(length));
        reply.close = close;
        *out = std::move(reply);
    }
    return static_cast<long>(total);
}

std::string Request(int port, bool close = false) {
    return std::string("GET /?Action=Status&Type=View&SID=") + kSid +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAccept: */*\r\nConnection: " + (close ? "close" : "keep-alive") + "\r\n\r\n";
}

// One request on a fresh connection, blocking; the reply as sent.
bool FetchOnce(int port, Reply& reply, bool closeAfter = false, std::string* raw = nullptr) {
    const int fd = ConnectTo(port);
    if (fd < 0) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 2000);
    const std::string req = Request(port, closeAfter);
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return false;
    }
    std::string buf;
    char chunk[4096];
    while (true) {
        p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        const long len = CompleteReply(buf, &reply);
        if (len != 0) {
            if (raw && len > 0) *raw = buf.substr(0, static_cast<std::size_t>(len));
            close(fd);
            return len > 0;
        }
    }
    close(fd);
    return false;
}

struct Result {
    double rps = 0;
    double p50 = 0, p99 = 0, max = 0;  // ms
    long errors = 0;
    long reconnects = 0;
    long requests = 0;      // counted (after the first half second)
    long completed = 0;     // all, for the CPU time
    double cpuMsPer1k = 0;  // of the server's process
};

struct Conn {
    int fd = -1;
    std::string in;
    Clock::time_point sent;
    std::size_t written = 0;
};

// Keeps `conns` connections busy until `until`; latencies after `from` are collected.
void ClientThread(int port, int conns, bool closeEach, Clock::time_point from,
                  Clock::time_point until, std::vector<double>& latencies, long& errors,
                  long& reconnects, long& completed) {
    const std::string req = Request(port, closeEach);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Conn> c(static_cast<std::size_t>(conns));
    auto open = [&](std::size_t i) {
        if (c[i].fd >= 0) {
            epoll_ctl(ep, EPOLL_CTL_DEL, c[i].fd, nullptr);
            close(c[i].fd);
        }
        c[i].fd = ConnectTo(port);
        c[i].in.clear();
        c[i].written = 0;
        if (c[i].fd < 0) return false;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, c[i].fd, &ev);
        return true;
    };
    auto want = [&](std::size_t i, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, c[i].fd, &ev);
    };
    for (std::size_t i = 0; i < c.size(); ++i) {
        c[i].sent = Clock::now();
        if (!open(i)) ++errors;
    }
    std::vector<epoll_event> events(c.size());
    char chunk[16384];
    while (Clock::now() < until) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[static_cast<std::size_t>(k)].data.u64;
            Conn& cn = c[i];
            const uint32_t e = events[static_cast<std::size_t>(k)].events;
            if (e & (EPOLLERR | EPOLLHUP) && !(e & EPOLLIN)) {
                ++errors;
                cn.sent = Clock::now();
                open(i);
                continue;
            }
            if ((e & EPOLLOUT) && cn.written < req.size()) {
                const ssize_t w =
                    send(cn.fd, req.data() + cn.written, req.size() - cn.written, MSG_NOSIGNAL);
                if (w > 0) cn.written += static_cast<std::size_t>(w);
                if (cn.written == req.size()) want(i, EPOLLIN);
            }
            if (e & EPOLLIN) {
                bool closed = false;
                while (true) {
                    const ssize_t r = recv(cn.fd, chunk, sizeof chunk, 0);
                    if (r > 0) {
                        cn.in.append(chunk, static_cast<std::size_t>(r));
                        continue;
                    }
                    if (r == 0) closed = true;
                    break;
                }
                Reply reply;
                const long len = CompleteReply(cn.in, &reply);
                if (len > 0) {
                    ++completed;
                    const auto now = Clock::now();
                    if (cn.sent >= from && now < until)
                        latencies.push_back(
                            std::chrono::duration<double, std::milli>(now - cn.sent).count());
                    if (reply.status != 200 || reply.body != gExpectedBody) ++errors;
                    cn.in.erase(0, static_cast<std::size_t>(len));
                    cn.sent = now;
                    if (reply.close || closed) {
                        ++reconnects;
                        if (!open(i)) ++errors;
                    } else {
                        cn.written = 0;
                        const ssize_t w = send(cn.fd, req.data(), req.size(), MSG_NOSIGNAL);
                        if (w > 0) cn.written = static_cast<std::size_t>(w);
                        if (cn.written < req.size()) want(i, EPOLLIN | EPOLLOUT);
                    }
                } else if (len < 0 || closed) {
                    ++errors;
                    cn.sent = Clock::now();
                    open(i);
                }
            }
        }
    }
    for (auto& cn : c)
        if (cn.fd >= 0) close(cn.fd);
    close(ep);
}

Result Load(int port, double seconds, int connections, bool closeEach) {
    const auto start = Clock::now();
    const auto from = start + std::chrono::milliseconds(500);
    const auto until =
        from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const int threads = std::min(kClientThreads, connections);
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(threads));
    std::vector<long> errors(static_cast<std::size_t>(threads), 0),
        reconnects(static_cast<std::size_t>(threads), 0),
        completed(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        const int share = connections / threads + (t < connections % threads);
        running.emplace_back(ClientThread, port, share, closeEach, from, until,
                             std::ref(lat[static_cast<std::size_t>(t)]),
                             std::ref(errors[static_cast<std::size_t>(t)]),
                             std::ref(reconnects[static_cast<std::size_t>(t)]),
                             std::ref(completed[static_cast<std::size_t>(t)]));
    }
    for (auto& t : running) t.join();
    std::vector<double> all;
    Result r;
    for (int t = 0; t < threads; ++t) {
        all.insert(all.end(), lat[static_cast<std::size_t>(t)].begin(),
                   lat[static_cast<std::size_t>(t)].end());
        r.errors += errors[static_cast<std::size_t>(t)];
        r.reconnects += reconnects[static_cast<std::size_t>(t)];
        r.completed += completed[static_cast<std::size_t>(t)];
    }
    std::sort(all.begin(), all.end());
    r.rps = static_cast<double>(all.size()) / seconds;
    r.requests = static_cast<long>(all.size());
    if (!all.empty()) {
        r.p50 = all[all.size() / 2];
        r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        r.max = all.back();
    }
    if (all.empty()) ++r.errors;
    return r;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---------------------------------------------------------------------------------------------
// The limit: a bare epoll loop on `threads` threads, each waiting on the listening socket (one
// woken per connection) and on its own connections, answering every request head with fixed
// bytes. No parsing beyond finding the end of the head.

class EpollServer {
public:
    EpollServer(int threads, std::string keepAliveReply, std::string closeReply)
        : keepAlive_(std::move(keepAliveReply)), close_(std::move(closeReply)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int yes = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_, SOMAXCONN) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { Run(); });
    }
    ~EpollServer() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(stop_, &one, sizeof one);
        for (auto& t : threads_) t.join();
        close(listen_);
        close(stop_);
    }
    int port() const { return port_; }

private:
    struct Conn {
        std::string in, out;
    };

    void Run() {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.fd = listen_;
        epoll_ctl(ep, EPOLL_CTL_ADD, listen_, &ev);
        ev.events = EPOLLIN;
        ev.data.fd = stop_;
        epoll_ctl(ep, EPOLL_CTL_ADD, stop_, &ev);
        std::vector<Conn> conns;
        std::vector<epoll_event> events(256);
        char chunk[16384];
        auto drop = [&](int fd) {
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
            conns[static_cast<std::size_t>(fd)] = Conn{};
        };
        while (true) {
            const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
            for (int k = 0; k < n; ++k) {
                const int fd = events[static_cast<std::size_t>(k)].data.fd;
                if (fd == stop_) {
                    for (std::size_t i = 0; i < conns.size(); ++i)
                        if (!conns[i].in.empty() || !conns[i].out.empty())
                            close(static_cast<int>(i));
                    close(ep);
                    return;
                }
                if (fd == listen_) {
                    while (true) {
                        const int c =
                            accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (c < 0) break;
                        int yes = 1;
                        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                        if (conns.size() <= static_cast<std::size_t>(c))
                            conns.resize(static_cast<std::size_t>(c) + 1);
                        epoll_event cev{};
                        cev.events = EPOLLIN;
                        cev.data.fd = c;
                        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    }
                    continue;
                }
                Conn& cn = conns[static_cast<std::size_t>(fd)];
                bool closeAfter = false, gone = false;
                if (events[static_cast<std::size_t>(k)].events & EPOLLIN) {
                    const ssize_t r = recv(fd, chunk, sizeof chunk, 0);
                    if (r <= 0) {
                        drop(fd);
                        continue;
                    }
                    cn.in.append(chunk, static_cast<std::size_t>(r));
                    std::size_t end;
                    while ((end = cn.in.find("\r\n\r\n")) != std::string::npos) {
                        const bool close = cn.in.find("Connection: close") < end;
                        cn.out += close ? close_ : keepAlive_;
                        cn.in.erase(0, end + 4);
                        if (close) {
                            closeAfter = true;
                            break;
                        }
                    }
                }
                while (!cn.out.empty()) {
                    const ssize_t w = send(fd, cn.out.data(), cn.out.size(), MSG_NOSIGNAL);
                    if (w <= 0) {
                        if (errno != EAGAIN) gone = true;
                        break;
                    }
                    cn.out.erase(0, static_cast<std::size_t>(w));
                }
                if (gone || (closeAfter && cn.out.empty())) {
                    drop(fd);
                    continue;
                }
                epoll_event cev{};
                cev.events = cn.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT;
                cev.data.fd = fd;
                epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
            }
        }
    }

    std::string keepAlive_, close_;
    int listen_ = -1, stop_ = -1, port_ = -1;
    std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------------
// A round: the load from a child process (this program again, with --load), and this process's
// CPU time while it runs.

double CpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

Result Round(int port, double seconds, int connections, bool closeEach) {
    // Up to 64 connections per load process, as several programs (or a browser's processes)
    // would hold them; the server keeps at most LoopbackServer::kConnectionsPerProcess of one.
    const int processes = (connections + 63) / 64;
    struct Child {
        pid_t pid = -1;
        int out = -1;
    };
    std::vector<Child> children;
    Result r;
    const double cpu0 = CpuMs();
    for (int k = 0; k < processes; ++k) {
        const int share = connections / processes + (k < connections % processes);
        int out[2];
        if (pipe(out) != 0) {
            ++r.errors;
            continue;
        }
        const std::string args[] = {"--load",
                                    std::to_string(port),
                                    std::to_string(share),
                                    closeEach ? "1" : "0",
                                    std::to_string(seconds),
                                    gExpectedBody};
        std::vector<char*> argv = {const_cast<char*>("bench_loopback")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            dup2(out[1], 1);
            execv("/proc/self/exe", argv.data());
            _exit(127);
        }
        close(out[1]);
        children.push_back({child, out[0]});
    }
    double p50Sum = 0;
    for (const Child& c : children) {
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(c.out, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        close(c.out);
        int status = 0;
        waitpid(c.pid, &status, 0);
        Result one;
        if (std::sscanf(text.c_str(), "%lf %lf %lf %lf %ld %ld %ld %ld", &one.rps, &one.p50,
                        &one.p99, &one.max, &one.errors, &one.reconnects, &one.requests,
                        &one.completed) != 8 ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++r.errors;
        // Throughput adds up; of the latencies the worst process's are kept.
        r.rps += one.rps;
        p50Sum += one.p50;
        r.p99 = std::max(r.p99, one.p99);
        r.max = std::max(r.max, one.max);
        r.errors += one.errors;
        r.reconnects += one.reconnects;
        r.requests += one.requests;
        r.completed += one.completed;
    }
    const double cpu = CpuMs() - cpu0;
    r.p50 = children.empty() ? 0 : p50Sum / static_cast<double>(children.size());
    r.cpuMsPer1k = r.completed > 0 ? cpu * 1000.0 / static_cast<double>(r.completed) : 0;
    return r;
}

void Print(const char* label, const Result& r) {
    std::printf(
        "    %-8s %9.0f req/s  p50 %6.3f ms  p99 %6.3f ms  max %7.1f ms  cpu %6.2f ms/1k"
        "  reconnects %ld  errors %ld\n",
        label, r.rps, r.p50, r.p99, r.max, r.cpuMsPer1k, r.reconnects, r.errors);
    std::fflush(stdout);
}

// The event loop's context switches (threads named "loopback-io").
long LoopWakeUps() {
    return testsupport::ThreadWakeUps("loopback-io");
}

bool SameContent(const Reply& a, const Reply& b) {
    return a.status == b.status && a.body == b.body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "--load") {
        gExpectedBody = argv[6];
        const Result r = Load(std::atoi(argv[2]), std::atof(argv[5]), std::atoi(argv[3]),
                              std::string(argv[4]) == "1");
        std::printf("%f %f %f %f %ld %ld %ld %ld\n", r.rps, r.p50, r.p99, r.max, r.errors,
                    r.reconnects, r.requests, r.completed);
        return 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string list = argc > 3 ? argv[3] : "1,8,64,256,new";
    if (seconds <= 0 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_loopback [SECONDS] [ROUNDS] [SCENARIOS]\n");
        return 2;
    }
    struct Scenario {
        std::string name;
        int connections;
        bool closeEach;
    };
    std::vector<Scenario> scenarios;
    for (std::size_t start = 0; start < list.size();) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(start, end - start);
        if (item == "new")
            scenarios.push_back({"new", 8, true});
        else if (std::atoi(item.c_str()) > 0)
            scenarios.push_back({"ka" + item, std::atoi(item.c_str()), false});
        start = end + 1;
    }

    using namespace keyvio;
    GlobalStatusLog().setEchoToStderr(false);
    // A card at work: the page polls the status text the transaction leaves on the card.
    SetCurrentServerURL("https://cards.example:8443/lbs");
    auto card = std::make_shared<TKeyvio>();
    card->setCardStatus("Processing card transaction...");
    SetCurrentCard(card);
    auto session = std::make_shared<TCardSession>();
    session->sessionID = kSid;
    SetCurrentCardSession(session);
    SetCurrentCardInfo(std::make_shared<TCardInfo>());

    LoopbackServer program;
    program.setHandler(IdHTTPServer1CommandGet);
    const int programPort = program.bindFirstFree(8080);
    if (programPort < 0) {
        std::fprintf(stderr, "bench_loopback: no free port for the program's server\n");
        return 1;
    }
    Reply sample, sampleClose;
    std::string rawKeepAlive, rawClose;
    if (!FetchOnce(programPort, sample, false, &rawKeepAlive) || sample.status != 200 ||
        !FetchOnce(programPort, sampleClose, true, &rawClose) || !sampleClose.close) {
        std::fprintf(stderr, "bench_loopback: the program's server did not answer \"Status\"\n");
        return 1;
    }
    gExpectedBody = sample.body;

    // The bare server: the same status, headers and body, copied by its handler.
    httplib::Server bare;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : sample.headers) {
        const std::string l = Lower(name);
        if (l != "content-length" && l != "keep-alive" && l != "connection")
            headers.emplace_back(name, value);
    }
    int most = 1;
    for (const auto& s : scenarios) most = std::max(most, s.connections);
    bare.new_task_queue = [most] {
        return new httplib::ThreadPool(static_cast<std::size_t>(most));
    };
    bare.set_tcp_nodelay(true);
    bare.set_keep_alive_max_count(1000000);
    bare.set_keep_alive_timeout(LoopbackServer::kIdleSeconds);
    bare.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        res.status = sample.status;
        for (const auto& [name, value] : headers) res.set_header(name, value);
        res.body = sample.body;
    });
    const int barePort = bare.bind_to_any_port("127.0.0.1");
    std::thread bareThread([&] { bare.listen_after_bind(); });
    while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EpollServer epoll(static_cast<int>(LoopbackServer::kIoThreads), rawKeepAlive, rawClose);

    int failures = 0;
    for (const auto& [label, port] : {std::pair<const char*, int>{"bare", barePort},
                                      std::pair<const char*, int>{"epoll", epoll.port()}}) {
        Reply other, otherClose;
        if (!FetchOnce(port, other) || !SameContent(other, sample) ||
            !FetchOnce(port, otherClose, true) || !SameContent(otherClose, sample)) {
            std::fprintf(stderr,
                         "bench_loopback: the %s server's reply differs from the program's\n",
                         label);
            ++failures;
        }
    }
    std::printf(
        "  reply (all three): %d, %zu-byte body \"%s\"; %.1f s per round, %d rounds each,"
        " alternating; the event loop and the epoll loop on %zu threads\n",
        sample.status, sample.body.size(), sample.body.c_str(), seconds, rounds,
        LoopbackServer::kIoThreads);

    std::vector<std::string> summary;
    long errors = 0;
    for (const auto& sc : scenarios) {
        std::printf("  %s (%s):\n", sc.name.c_str(),
                    sc.closeEach
                        ? "a connection per request, 8 at a time"
                        : (std::to_string(sc.connections) + " keep-alive connections").c_str());
        std::vector<double> rps[3], p99[3], cpu[3];
        const int ports[3] = {programPort, barePort, epoll.port()};
        const char* names[3] = {"program", "bare", "epoll"};
        for (int round = 0; round < rounds; ++round) {
            for (int k = 0; k < 3; ++k) {
                const Result r = Round(ports[k], seconds, sc.connections, sc.closeEach);
                Print(names[k], r);
                rps[k].push_back(r.rps);
                p99[k].push_back(r.p99);
                cpu[k].push_back(r.cpuMsPer1k);
                // Only the program's failed requests fail the run: the bare servers it is
                // measured against are printed with theirs (cpp-httplib's pool drops a request
                // now and then at 256 connections).
                if (k == 0) errors += r.errors;
            }
        }
        char line[512];
        std::snprintf(line, sizeof line,
                      "scenario=%s program_rps=%.0f bare_rps=%.0f epoll_rps=%.0f vs_bare=%.2f "
                      "vs_epoll=%.2f program_p99_ms=%.3f bare_p99_ms=%.3f epoll_p99_ms=%.3f "
                      "program_cpu_ms_per_1k=%.2f bare_cpu_ms_per_1k=%.2f epoll_cpu_ms_per_1k=%.2f",
                      sc.name.c_str(), Median(rps[0]), Median(rps[1]), Median(rps[2]),
                      Median(rps[0]) / Median(rps[1]), Median(rps[0]) / Median(rps[2]),
                      Median(p99[0]), Median(p99[1]), Median(p99[2]), Median(cpu[0]),
                      Median(cpu[1]), Median(cpu[2]));
        summary.push_back(line);
    }
    bare.stop();
    bareThread.join();

    // An idle server: no connection, nothing asked.
    std::this_thread::sleep_for(std::chrono::seconds(LoopbackServer::kIdleSeconds) +
                                std::chrono::milliseconds(500));
    const long before = LoopWakeUps();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long wakeUps = LoopWakeUps() - before;
    program.stop();
    SetCurrentCard(nullptr);
    SetCurrentCardSession(nullptr);
    SetCurrentCardInfo(nullptr);
    for (const auto& l : summary) std::printf("%s\n", l.c_str());
    std::printf("idle_wakeups_per_s=%ld errors=%ld\n", wakeUps, errors + failures);
    return errors + failures == 0 ? 0 : 1;
}
