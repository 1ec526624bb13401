// The loopback command server answering "Status" under load, against a bare cpp-httplib server
// answering the same bytes, in one run.
//
//   bench_loopback [SECONDS] [CONNECTIONS] [ROUNDS]       (default 3 s, 64 connections, 3 rounds)
//
// The program's server is the LoopbackServer with IdHTTPServer1CommandGet, bound as the program
// binds it (first free port from 8080), with a card inserted and a session open, so "Status"
// builds the card's status text as it does for a page. Its reply to one request is taken apart
// and the bare server is given the same status, headers and body, answered by a handler that
// only copies them; the library adds Content-Length, Keep-Alive and Connection itself on both.
// The bare server keeps the library's defaults except what 64 keep-alive connections need to be
// served at all: one worker per connection, the same keep-alive allowance as the program's, and
// no Nagle delay (the library writes the header block and the body separately).
//
// The load client keeps CONNECTIONS keep-alive connections busy, each sending the next request
// as soon as the previous reply is complete, on a few epoll threads; a connection the server
// closes is opened again (its connect counts into that request's latency). The first half second
// of each round is not counted. Rounds alternate between the two servers; the medians are
// printed, then "program_rps=... bare_rps=... ratio=... program_p99_ms=... bare_p99_ms=...".
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSid = "0123456789ABCDEF0123456789ABCDEF";
constexpr int kClientThreads = 4;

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

std::string Request(int port) {
    return std::string("GET /?Action=Status&Type=View&SID=") + kSid +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n";
}

// One request on a fresh connection, blocking; the reply as sent.
bool FetchOnce(int port, Reply& reply) {
    const int fd = ConnectTo(port);
    if (fd < 0) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 2000);
    const std::string req = Request(port);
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
};

struct Conn {
    int fd = -1;
    std::string in;
    Clock::time_point sent;
    std::size_t written = 0;
};

// Keeps `conns` connections busy until `until`; latencies after `from` are collected.
void ClientThread(int port, int conns, Clock::time_point from, Clock::time_point until,
                  std::vector<double>& latencies, long& errors, long& reconnects) {
    const std::string req = Request(port);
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
                const ssize_t w = send(cn.fd, req.data() + cn.written, req.size() - cn.written,
                                       MSG_NOSIGNAL);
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
                    const auto now = Clock::now();
                    if (cn.sent >= from && now < until)
                        latencies.push_back(
                            std::chrono::duration<double, std::milli>(now - cn.sent).count());
                    if (reply.status != 200) ++errors;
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

Result Load(int port, double seconds, int connections) {
    const auto start = Clock::now();
    const auto from = start + std::chrono::milliseconds(500);
    const auto until = from + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds));
    std::vector<std::vector<double>> lat(kClientThreads);
    std::vector<long> errors(kClientThreads, 0), reconnects(kClientThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kClientThreads; ++t) {
        const int share = connections / kClientThreads + (t < connections % kClientThreads);
        threads.emplace_back(ClientThread, port, share, from, until, std::ref(lat[t]),
                             std::ref(errors[t]), std::ref(reconnects[t]));
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    Result r;
    for (int t = 0; t < kClientThreads; ++t) {
        all.insert(all.end(), lat[t].begin(), lat[t].end());
        r.errors += errors[t];
        r.reconnects += reconnects[t];
    }
    std::sort(all.begin(), all.end());
    r.rps = static_cast<double>(all.size()) / seconds;
    if (!all.empty()) {
        r.p50 = all[all.size() / 2];
        r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        r.max = all.back();
    }
    return r;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Print(const char* label, const Result& r) {
    std::printf("  %-8s %9.0f req/s  p50 %6.3f ms  p99 %6.3f ms  max %7.1f ms  reconnects %ld"
                "  errors %ld\n",
                label, r.rps, r.p50, r.p99, r.max, r.reconnects, r.errors);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (seconds <= 0 || connections < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_loopback [SECONDS] [CONNECTIONS] [ROUNDS]\n");
        return 2;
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
    Reply sample;
    if (!FetchOnce(programPort, sample) || sample.status != 200) {
        std::fprintf(stderr, "bench_loopback: the program's server did not answer \"Status\"\n");
        return 1;
    }

    // The bare server: the same status, headers and body, copied by its handler.
    httplib::Server bare;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : sample.headers) {
        const std::string l = Lower(name);
        if (l != "content-length" && l != "keep-alive" && l != "connection")
            headers.emplace_back(name, value);
    }
    bare.new_task_queue = [connections] {
        return new httplib::ThreadPool(static_cast<std::size_t>(connections));
    };
    bare.set_tcp_nodelay(true);
    bare.set_keep_alive_max_count(1000);
    bare.set_keep_alive_timeout(LoopbackServer::kIdleSeconds);
    bare.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        res.status = sample.status;
        for (const auto& [name, value] : headers) res.set_header(name, value);
        res.body = sample.body;
    });
    const int barePort = bare.bind_to_any_port("127.0.0.1");
    std::thread bareThread([&] { bare.listen_after_bind(); });
    while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Reply bareSample;
    if (!FetchOnce(barePort, bareSample) || bareSample.headers != sample.headers ||
        bareSample.body != sample.body || bareSample.status != sample.status) {
        std::fprintf(stderr, "bench_loopback: the bare server's reply differs from the program's\n");
        bare.stop();
        bareThread.join();
        return 1;
    }
    std::printf("  reply (both): %d, %zu header lines, %zu-byte body \"%s\"\n", sample.status,
                sample.headers.size(), sample.body.size(), sample.body.c_str());
    std::printf("  %d keep-alive connections, %.1f s per round, %d rounds each, alternating\n",
                connections, seconds, rounds);

    std::vector<double> pRps, pP50, pP99, bRps, bP50, bP99;
    long errors = 0;
    for (int round = 0; round < rounds; ++round) {
        const Result p = Load(programPort, seconds, connections);
        Print("program", p);
        const Result b = Load(barePort, seconds, connections);
        Print("bare", b);
        pRps.push_back(p.rps), pP50.push_back(p.p50), pP99.push_back(p.p99);
        bRps.push_back(b.rps), bP50.push_back(b.p50), bP99.push_back(b.p99);
        errors += p.errors + b.errors;
    }
    bare.stop();
    bareThread.join();
    program.stop();
    SetCurrentCard(nullptr);
    SetCurrentCardSession(nullptr);
    SetCurrentCardInfo(nullptr);
    std::printf(
        "program_rps=%.0f bare_rps=%.0f ratio=%.3f program_p50_ms=%.3f bare_p50_ms=%.3f "
        "program_p99_ms=%.3f bare_p99_ms=%.3f errors=%ld\n",
        Median(pRps), Median(bRps), Median(pRps) / Median(bRps), Median(pP50), Median(bP50),
        Median(pP99), Median(bP99), errors);
    return errors == 0 ? 0 : 1;
}
