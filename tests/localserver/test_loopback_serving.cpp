// How the loopback server serves the page while other local programs misbehave: the page's
// kept-alive connection survives floods from several processes, a command being answered is
// never cut off, a slow owner lookup delays no other connection, the Keep-Alive header says
// what the server does, and an idle server never wakes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "localserver/LoopbackServer.h"
#include "localserver/RawHttp.h"
#include "support/ThreadWakeUps.h"

using namespace keyvio;
using namespace std::chrono_literals;

namespace {

const std::string kPoll = "GET /?Action=Status&Type=View HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

using localtest::HeaderOf;

using localtest::Closed;

class LoopbackServing : public ::testing::Test {
protected:
    void SetUp() override {
        localtest::RaiseOpenFileLimit();
        server.setHandler([this](const TIdHTTPRequestInfo& req, TIdHTTPResponseInfo& res) {
            if (req.Param("Action") == "Wait") {
                std::unique_lock<std::mutex> lock(gate);
                ++waiting;
                opened.notify_all();
                opened.wait(lock, [&] { return open; });
            }
            res.ContentText = "Connected.";
        });
        port = server.bindFirstFree(33000 + static_cast<int>(getpid() % 1000) * 4);
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(gate);
            open = true;
        }
        opened.notify_all();
        server.stop();
        LoopbackServer::setSocketDiagForTesting(true);
    }

    // One poll on the kept-alive connection `fd`: its status, -1 when the connection is gone.
    int PollOn(int fd) {
        if (!localtest::SendAll(fd, kPoll)) return -1;
        return localtest::StatusOf(localtest::ReadReply(fd, 3s));
    }

    LoopbackServer server;
    int port = -1;
    std::mutex gate;
    std::condition_variable opened;
    int waiting = 0;
    bool open = false;
};

// The Keep-Alive header gives the idle time after which the server really closes.
TEST_F(LoopbackServing, KeepAliveHeaderSaysWhatTheServerDoes) {
    const int fd = localtest::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(localtest::SendAll(fd, kPoll));
    const std::string reply = localtest::ReadReply(fd, 3s);
    ASSERT_EQ(localtest::StatusOf(reply), 200) << reply;
    EXPECT_EQ(HeaderOf(reply, "Keep-Alive"),
              "timeout=" + std::to_string(LoopbackServer::kIdleSeconds));
    // Idle for less than that: still served, as often as asked.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(PollOn(fd), 200);
    std::this_thread::sleep_for(std::chrono::seconds(LoopbackServer::kIdleSeconds) - 800ms);
    EXPECT_EQ(PollOn(fd), 200) << "closed before its idle time";
    // Idle for longer: closed soon after.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Closed(fd, std::chrono::seconds(LoopbackServer::kIdleSeconds) + 2s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0,
              std::chrono::seconds(LoopbackServer::kIdleSeconds) - 200ms);
    close(fd);
    // A client that asks to close gets a reply that says so, and the connection ends.
    const std::string once = localtest::Exchange(
        port,
        "GET /?Action=Status&Type=View HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(HeaderOf(once, "Connection"), "close");
    EXPECT_EQ(HeaderOf(once, "Keep-Alive"), "");
}

// An HTTP/1.0 client is answered in HTTP/1.1, the version the server speaks; its connection ends
// after the reply unless it asked to keep it, and then the reply says so in its terms.
TEST_F(LoopbackServing, AnHttp10RequestGetsAnHttp11Reply) {
    struct Row {
        const char* name;
        const char* request;
        const char* connection;  // the reply's Connection header
        bool closed;             // the server ends the connection after the reply
    };
    const Row rows[] = {
        {"plain", "GET /?Action=Status&Type=View HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", "close",
         true},
        {"keep-alive",
         "GET /?Action=Status&Type=View HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: "
         "keep-alive\r\n\r\n",
         "keep-alive", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const int fd = localtest::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(localtest::SendAll(fd, r.request));
        const std::string reply = localtest::ReadReply(fd, 3s);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
        EXPECT_EQ(HeaderOf(reply, "Connection"), r.connection) << reply;
        EXPECT_EQ(Closed(fd, 500ms), r.closed);
        close(fd);
    }
}

// The voluntary and involuntary context switches of the server's event-loop threads.
long LoopWakeUps() {
    return testsupport::ThreadWakeUps("loopback-io");
}

TEST_F(LoopbackServing, AnIdleServerNeverWakes) {
    // Some work first, then every connection gone.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(localtest::StatusOf(localtest::Exchange(port, kPoll)), 200);
    std::vector<int> idle;
    for (int i = 0; i < 5; ++i) idle.push_back(localtest::ConnectLoopback(port));
    for (int fd : idle)
        EXPECT_TRUE(Closed(fd, std::chrono::seconds(LoopbackServer::kIdleSeconds) + 2s));
    for (int fd : idle) close(fd);
    std::this_thread::sleep_for(200ms);
    const long before = LoopWakeUps();
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(LoopWakeUps(), before) << "the event loop woke while nothing happened";
}

// Several processes of the user holding far more connections than the server keeps: the
// page's kept-alive connection, and a command being answered, are never closed for them.
TEST_F(LoopbackServing, ThePagesConnectionSurvivesFloodsFromSeveralProcesses) {
    const int page = localtest::ConnectLoopback(port);
    ASSERT_GE(page, 0);
    ASSERT_EQ(PollOn(page), 200);
    // A command whose answer waits.
    const int command = localtest::ConnectLoopback(port);
    ASSERT_GE(command, 0);
    ASSERT_TRUE(localtest::SendAll(
        command, "GET /?Action=Wait&Type=Submit HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    {
        std::unique_lock<std::mutex> lock(gate);
        ASSERT_TRUE(opened.wait_for(lock, 3s, [&] { return waiting == 1; }));
    }

    constexpr int kProcesses = 5;
    const int perProcess = static_cast<int>(LoopbackServer::kMaxConnections) / 3;
    bool allOpened = false;
    const std::vector<pid_t> children = localtest::ProcessesHolding(
        port, kProcesses, perProcess,
        [](int fd, int i) {
            // A third of them make a request now and then, like a program that polls.
            if (i % 3 == 0) localtest::SendAll(fd, kPoll);
            return true;
        },
        allOpened);
    ASSERT_EQ(children.size(), static_cast<std::size_t>(kProcesses));
    ASSERT_TRUE(allOpened) << "a process did not open all of its connections";
    // The page keeps polling through the flood (and past the owner scans that follow it).
    int answered = 0;
    for (int i = 0; i < 25; ++i) {
        if (PollOn(page) == 200) ++answered;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answered, 25) << "the page's connection was closed";
    EXPECT_FALSE(Closed(command)) << "the command's connection was closed";
    {
        std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    opened.notify_all();
    EXPECT_EQ(localtest::StatusOf(localtest::ReadReply(command, 3s)), 200);
    localtest::EndProcesses(children);
    close(page);
    close(command);
}

// Without the socket-diagnostics interface the owner comes from the socket tables, which are
// slow to read: two programs connecting in a loop delay no one else's connection.
TEST_F(LoopbackServing, ASlowOwnerLookupDelaysNoOtherConnection) {
    LoopbackServer::setSocketDiagForTesting(false);
    EXPECT_EQ(localtest::StatusOf(localtest::Exchange(port, kPoll)), 200) << "owner found";
    std::atomic<bool> done{false};
    std::vector<std::thread> loops;
    for (int t = 0; t < 2; ++t)
        loops.emplace_back([&] {
            while (!done) {
                const int fd = localtest::ConnectLoopback(port);
                if (fd < 0) continue;
                // Ended with a reset, so that the loops do not use up the local ports.
                const linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                close(fd);
            }
        });
    std::chrono::milliseconds worst{0};
    for (int i = 0; i < 20; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const int status = localtest::StatusOf(localtest::Exchange(port, kPoll, 3s));
        auto dt = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
        if (status != 200) dt = 3000ms;
        worst = std::max(worst, dt);
    }
    done = true;
    for (auto& t : loops) t.join();
    std::cout << "slowest poll while others connect in a loop: " << worst.count() << " ms\n";
    // On a busy machine the system may drop a connection request while the loops fill its
    // queue, and tries it again a second later: the bound leaves room for one such retry.
    EXPECT_LT(worst, 2000ms);
}

}  // namespace
