// The loopback server under a hostile local program: requests are framed and bounded while they
// arrive, slow and idle connections cost no worker, other users are not served, and the
// listening port is never given up.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card/CardContext.h"
#include "card/Keyvio.h"
#include "localserver/CommandServer.h"
#include "localserver/LoopbackServer.h"
#include "localserver/RawHttp.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "support/CommandServing.h"
#include "support/CardReset.h"
#include "support/PcscdFixture.h"

using namespace keyvio;
using namespace std::chrono_literals;
using Kind = RequestFraming::Kind;

namespace {

const std::string kPoll = "GET /?Action=Status&Type=View HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// ---------------------------------------------------------------------------------------------
// Framing, without a socket.

TEST(RequestFraming, EndsAndLimitsOfARequest) {
    const std::string big(LoopbackServer::kMaxBody + 1, 'b');
    std::string manyLines = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i <= LoopbackServer::kMaxHeaderCount; ++i) manyLines += "X: y\r\n";
    std::string chunkedBig = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 20; ++i) chunkedBig += "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
        std::size_t lengthOrStatus;  // Complete: length; Refused: status
    } cases[] = {
        {"plain GET", kPoll, Kind::Complete, kPoll.size()},
        {"pipelined: only the first", kPoll + kPoll, Kind::Complete, kPoll.size()},
        {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", Kind::Complete, 24},
        {"head not ended", "GET / HTTP/1.1\r\nHost: x\r\n", Kind::Incomplete, 0},
        {"declared body", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET", Kind::Complete, 41},
        {"declared body not all there", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc",
         Kind::Incomplete, 0},
        {"chunked body",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         Kind::Complete, 60},
        {"chunked with trailer",
         "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n1;x=y\r\na\r\n0\r\nT: v\r\n\r\n",
         Kind::Complete, 68},
        {"chunked not ended", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
         Kind::Incomplete, 0},
        {"line without end over the limit", "GET /" + std::string(20000, 'a'), Kind::Refused, 431},
        {"header block over the limit",
         "GET / HTTP/1.1\r\n" + std::string(LoopbackServer::kMaxHeaderBlock, 'h') + ": v\r\n\r\n",
         Kind::Refused, 431},
        {"too many header lines", manyLines, Kind::Refused, 431},
        {"declared body over the limit",
         "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n",
         Kind::Refused, 413},
        {"huge declared body", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         Kind::Refused, 400},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", Kind::Refused, 400},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         Kind::Refused, 400},
        {"length and chunked",
         "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         Kind::Refused, 400},
        {"other transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         Kind::Refused, 400},
        {"chunked body over the limit", chunkedBig, Kind::Refused, 413},
        {"chunk size not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZZ\r\n",
         Kind::Refused, 400},
        {"chunk size of many digits",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFF\r\n", Kind::Refused, 400},
        {"chunk data too long", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n",
         Kind::Refused, 400},
        {"header without colon", "GET / HTTP/1.1\r\nBroken header\r\n\r\n", Kind::Refused, 400},
        {"empty lines only", "\r\n\r\n", Kind::Refused, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RequestFraming f = FrameRequest(c.bytes);
        ASSERT_EQ(static_cast<int>(f.kind), static_cast<int>(c.kind));
        if (c.kind == Kind::Complete) {
            EXPECT_EQ(f.length, c.lengthOrStatus);
        }
        if (c.kind == Kind::Refused) {
            EXPECT_EQ(static_cast<std::size_t>(f.status), c.lengthOrStatus);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// On a socket.

long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// Resets the peak of the resident memory so that VmHWM shows the peak from here on.
void ResetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

class LoopbackLimits : public ::testing::Test {
protected:
    void SetUp() override {
        localtest::RaiseOpenFileLimit();
        GlobalStatusLog().setEchoToStderr(false);
        testsupport::HoldConnectedCard();
        port = testsupport::ServeCommands(server, 27000);
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        server.stop();
        LoopbackServer::setAcceptForTesting(nullptr);
        LoopbackServer::setOwnerScanHookForTesting(nullptr);
        testsupport::ResetCardState();
        GlobalMessageQueue().clear();
    }

    // The slowest of `count` Status polls, each on a new connection as the page's may be;
    // a poll not answered within 3 s counts as 3 s.
    std::chrono::milliseconds SlowestPoll(int count = 5) {
        std::chrono::milliseconds worst{0};
        for (int i = 0; i < count; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const std::string reply = localtest::Exchange(port, kPoll, 3s);
            auto dt = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0);
            if (localtest::StatusOf(reply) != 200) dt = 3000ms;
            worst = std::max(worst, dt);
        }
        return worst;
    }

    LoopbackServer server;
    int port = -1;
};

// Sends `total` bytes made by `piece` after `head` on one connection, as fast as the server
// takes them; returns how many were taken before the server ended the connection, and its
// reply.
std::pair<std::size_t, std::string> Flood(int port, const std::string& head,
                                          const std::string& piece, std::size_t total) {
    const int fd = localtest::ConnectLoopback(port);
    if (fd < 0) return {0, "<no connection>"};
    std::size_t sent = 0;
    localtest::SendAll(fd, head);
    while (sent < total) {
        const ssize_t n = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply = localtest::ReadReply(fd, 3s);
    close(fd);
    return {sent, reply};
}

// 100 MB of header lines or of chunked body on one connection: refused as soon as the limit is
// passed, and the program does not grow with what was sent.
TEST_F(LoopbackLimits, FloodedRequestsAreRefusedEarlyAndMemoryStaysFlat) {
    constexpr std::size_t k100MB = 100u << 20;
    std::string headerLine;
    while (headerLine.size() < 64 * 1024)
        headerLine += "X-Filler: " + std::string(50, 'f') + "\r\n";
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += "400\r\n" + std::string(0x400, 'c') + "\r\n";
    struct Case {
        const char* name;
        std::string head, piece;
        int status;
    } cases[] = {
        {"header lines", "GET /?Action=Status&Type=View HTTP/1.1\r\n", headerLine, 431},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetPeakMemory();
        const long before = StatusKb("VmRSS:");
        const auto [sent, reply] = Flood(port, c.head, c.piece, k100MB);
        const long peak = StatusKb("VmHWM:");
        std::cout << c.name << ": " << (sent >> 10) << " KiB taken before the connection ended,"
                  << " peak growth " << (peak - before) << " KiB\n";
        // The refusal may be lost when the server closes with unread bytes in its buffer; the
        // connection ends either way.
        if (!reply.empty()) {
            EXPECT_EQ(localtest::StatusOf(reply), c.status);
        }
        EXPECT_LT(sent, 16u << 20) << "the server stops reading long before 100 MB";
        EXPECT_LT(peak - before, 16 * 1024) << "KiB";
    }
    EXPECT_LT(SlowestPoll(), 1000ms);
}

// Connections that trickle a byte at a time, and keep-alive connections left idle, hold no
// worker: the page's poll is answered at once while they are open, and the trickling ones are
// closed when their request has not arrived in time.
TEST_F(LoopbackLimits, SlowAndIdleConnectionsDoNotDelayThePoll) {
    struct Case {
        const char* name;
        int connections;
        bool trickle;  // else: one whole request, then idle
    } cases[] = {{"200 trickling connections", 200, true},
                 {"132 idle keep-alive connections", 132, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> fds;
        for (int i = 0; i < c.connections; ++i) {
            const int fd = localtest::ConnectLoopback(port);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            if (!c.trickle) {
                ASSERT_TRUE(localtest::SendAll(fd, kPoll));
                ASSERT_EQ(localtest::StatusOf(localtest::ReadReply(fd, 3s)), 200);
            }
        }
        std::atomic<bool> done{false};
        std::thread trickler([&] {
            const std::string request =
                "GET /?Action=Status&Type=View HTTP/1.1\r\nX-Slow: " + std::string(200, 's');
            for (std::size_t at = 0; !done && at < request.size(); ++at) {
                if (c.trickle)
                    for (int fd : fds) send(fd, &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(200ms);
            }
        });
        const auto worst = SlowestPoll(10);
        std::cout << c.name << ": slowest of 10 polls " << worst.count() << " ms\n";
        EXPECT_LT(worst, 1000ms);
        if (c.trickle) {
            // Past the request deadline every trickling connection has been answered 408 and
            // closed.
            std::this_thread::sleep_for(std::chrono::seconds(LoopbackServer::kRequestSeconds) +
                                        500ms);
            int timedOut = 0;
            for (int fd : fds) {
                bool ended = false;
                const std::string reply = localtest::ReadReply(fd, 100ms, &ended);
                if (ended && (reply.empty() || localtest::StatusOf(reply) == 408)) ++timedOut;
            }
            EXPECT_EQ(timedOut, c.connections);
        }
        done = true;
        trickler.join();
        for (int fd : fds) close(fd);
    }
}

// One process opening far more connections than its share loses its oldest ones; its newest
// (the page's next poll) is served.
TEST_F(LoopbackLimits, OneProcessHoldsAtMostItsShareOfConnections) {
    const int share = static_cast<int>(LoopbackServer::kConnectionsPerProcess);
    std::vector<int> fds;
    const auto openCount = [&fds] { return localtest::OpenOf(fds); };
    // Whether the process comes down to its share within a time no scan takes even on a busy
    // machine.
    const auto cameDownToShare = [&] {
        return testsupport::WaitUntil([&] { return openCount() <= share; }, 30s);
    };
    for (int i = 0; i < share * 2; ++i) {
        const int fd = localtest::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        std::this_thread::sleep_for(1ms);
    }
    // The owner scan runs on a worker: however long it takes, it brings this process down to
    // its share.
    EXPECT_TRUE(cameDownToShare())
        << openCount() << " of " << fds.size() << " connections still open";
    // A last connection after the scan: every earlier one's owner is known by now. The next
    // scan puts the process one beyond its share, and it is its oldest connection that goes:
    // the new one, idle too, is served.
    const int last = localtest::ConnectLoopback(port);
    ASSERT_GE(last, 0);
    fds.push_back(last);
    EXPECT_TRUE(cameDownToShare())
        << openCount() << " of " << fds.size() << " connections still open";
    ASSERT_TRUE(localtest::SendAll(last, kPoll));
    EXPECT_EQ(localtest::StatusOf(localtest::ReadReply(last, 10s)), 200);
    for (int fd : fds) close(fd);
}

// Holds the server's first owner scan, once it has listed the connections it looks up, until
// released; released at the latest when it goes (the server's end waits for the scan). Its
// state is shared with the hook, which a scan may still be running when the test ends.
class HeldScan {
public:
    HeldScan() : state_(std::make_shared<State>()) {
        LoopbackServer::setOwnerScanHookForTesting([state = state_] {
            std::unique_lock<std::mutex> lock(state->m);
            if (state->held) return;  // only the first scan is held
            state->held = true;
            state->cv.notify_all();
            state->cv.wait(lock, [&] { return state->released; });
        });
    }
    ~HeldScan() {
        LoopbackServer::setOwnerScanHookForTesting(nullptr);
        Release();
    }
    HeldScan(const HeldScan&) = delete;
    HeldScan& operator=(const HeldScan&) = delete;

    bool WaitHeld(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(state_->m);
        return state_->cv.wait_for(lock, timeout, [&] { return state_->held; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(state_->m);
            state_->released = true;
        }
        state_->cv.notify_all();
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool held = false, released = false;
    };
    std::shared_ptr<State> state_;
};

// Connections opened while an owner scan runs (after it listed those it looks up) are looked
// up by a scan that follows it: the process comes down to its share without another
// connection to start a scan, long before the request time would close them. Each connection
// sends the first byte of a request, so that only its share can close it early.
TEST_F(LoopbackLimits, ConnectionsOpenedDuringAnOwnerScanAreLookedUpByTheNext) {
    const int share = static_cast<int>(LoopbackServer::kConnectionsPerProcess);
    HeldScan scan;
    std::vector<int> fds;
    const auto openMore = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = localtest::ConnectLoopback(port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(localtest::SendAll(fd, "G"));
            fds.push_back(fd);
        }
    };
    const auto open = [&fds] { return localtest::OpenOf(fds); };
    openMore(share + 1);  // one beyond the share starts a scan
    ASSERT_TRUE(scan.WaitHeld(30s));
    openMore(share);
    // Each of these is admitted before the scan goes on.
    std::this_thread::sleep_for(200ms);
    scan.Release();
    // A second short of the request time: what is closed by then was closed for the share.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return open() <= share; },
                                       std::chrono::seconds(LoopbackServer::kRequestSeconds - 1)))
        << open() << " of " << fds.size() << " connections still open";
    for (int fd : fds) close(fd);
}

// A process beyond its share whose connections have all just been answered (none may be
// closed yet) keeps its newest one: a connection opened and not yet sent on is not closed in
// their place before it has had its time to send.
TEST_F(LoopbackLimits, ANewConnectionOutlastsAShareOfJustAnsweredOnes) {
    const int share = static_cast<int>(LoopbackServer::kConnectionsPerProcess);
    std::vector<int> fds;
    for (int i = 0; i < share + 8; ++i) {
        const int fd = localtest::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_TRUE(localtest::SendAll(fd, kPoll));
        ASSERT_EQ(localtest::StatusOf(localtest::ReadReply(fd, 3s)), 200) << "connection " << i;
    }
    const int fresh = localtest::ConnectLoopback(port);
    ASSERT_GE(fresh, 0);
    fds.push_back(fresh);
    // Long enough for the owner scan its opening starts (at most a tenth of a second away),
    // well within the time the connection has to send.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(localtest::SendAll(fresh, kPoll));
    EXPECT_EQ(localtest::StatusOf(localtest::ReadReply(fresh, 10s)), 200);
    for (int fd : fds) close(fd);
}

// Processes within their share holding all the connections the server keeps, each with half a
// request sent: a connection opened then, idle because it has not sent yet, is not the one
// closed to come back below the total.
TEST_F(LoopbackLimits, ANewConnectionOutlastsOlderHalfSentOnesBeyondTheTotal) {
    constexpr int kProcesses = 4;
    const int perProcess = static_cast<int>(LoopbackServer::kMaxConnections) / kProcesses;
    ASSERT_LE(perProcess, static_cast<int>(LoopbackServer::kConnectionsPerProcess));
    bool allOpened = false;
    const std::vector<pid_t> children = localtest::ProcessesHolding(
        port, kProcesses, perProcess,
        [](int fd, int) { return localtest::SendAll(fd, "GET /?Action=Status"); }, allOpened);
    EXPECT_TRUE(allOpened);
    // Long enough for the half requests to have been read, well within their request time.
    std::this_thread::sleep_for(300ms);
    const int fresh = localtest::ConnectLoopback(port);
    ASSERT_GE(fresh, 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(localtest::SendAll(fresh, kPoll));
    EXPECT_EQ(localtest::StatusOf(localtest::ReadReply(fresh, 10s)), 200);
    close(fresh);
    localtest::EndProcesses(children);
}

// Another user's program gets no byte and no command through; the user's own is served.
TEST_F(LoopbackLimits, OnlyTheUserRunningTheProgramIsServed) {
    // The user's own client first.
    EXPECT_EQ(localtest::StatusOf(localtest::Exchange(port, kPoll)), 200);
    if (geteuid() != 0) GTEST_SKIP() << "a client of another user needs root to start";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string shutdown = "GET /?Action=ShutDown&Type=Submit&SID=x HTTP/1.1\r\n\r\n";
    for (const std::string& request : {kPoll, shutdown}) {
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipefd[0]);
            if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
            bool ended = false;
            const std::string reply = localtest::Exchange(port, request, 3s, &ended);
            // 0: closed without a reply; 1: answered; 3: left hanging.
            const char verdict = !ended ? '3' : reply.empty() ? '0' : '1';
            [[maybe_unused]] ssize_t n = write(pipefd[1], &verdict, 1);
            _exit(0);
        }
        close(pipefd[1]);
        char verdict = '?';
        [[maybe_unused]] ssize_t n = read(pipefd[0], &verdict, 1);
        close(pipefd[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(verdict, '0') << request.substr(0, 40);
    }
    for (const auto& line : GlobalStatusLog().lines())
        EXPECT_EQ(line.find("Shutting down"), std::string::npos);
    EXPECT_EQ(localtest::StatusOf(localtest::Exchange(port, kPoll)), 200);
}

// Whatever accept reports, the listening socket stays bound: nobody else can take the port in
// the meantime, and connections are served again once accept works.
TEST_F(LoopbackLimits, FailingAcceptNeverGivesUpThePort) {
    for (int error : {ENOBUFS, ENOMEM, EPERM, EMFILE, EINVAL}) {
        SCOPED_TRACE(error);
        std::atomic<int> failures{0};
        LoopbackServer::setAcceptForTesting([&, error](int listening) {
            if (failures < 20) {
                ++failures;
                errno = error;
                return -1;
            }
            return accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        });
        const int waiting = localtest::ConnectLoopback(port);  // makes the server call accept
        ASSERT_GE(waiting, 0);
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool taken = false;
        while (failures < 20) {
            if (bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) taken = true;
            std::this_thread::sleep_for(1ms);
        }
        close(probe);
        EXPECT_FALSE(taken) << "the port was free while accept failed";
        ASSERT_TRUE(localtest::SendAll(waiting, kPoll));
        EXPECT_EQ(localtest::StatusOf(localtest::ReadReply(waiting, 3s)), 200);
        close(waiting);
        LoopbackServer::setAcceptForTesting(nullptr);
    }
    EXPECT_EQ(server.port(), port);
}

}  // namespace
