// The simulated server's limits as a real server has them: large forms are taken on the paths
// that carry them (the status log, card data), a body over a path's limit and every refusal of
// the HTTP layer itself are recorded as refusals, and replies are not held back by Nagle's
// algorithm (TCP_NODELAY on every accepted socket).
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <atomic>
#include <memory>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/FreePort.h"
#include "server/SimServer.h"
#include "sim/server/SimTestSupport.h"

using nlohmann::json;
using sim::server::ServerOptions;
using sim::server::SimServer;

namespace {

class SimServerLimits : public ::testing::Test {
protected:
    void Start(bool tls = false) {
        ServerOptions opt;  // strict: every refusal is recorded
        opt.tls = tls;
        server = std::make_unique<SimServer>(opt);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
        if (tls) {
            auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", server->port());
            c->enable_server_certificate_verification(false);
            client = std::move(c);
        } else {
            client = std::make_unique<httplib::ClientImpl>("127.0.0.1", server->port());
        }
        client->set_keep_alive(true);
    }
    void TearDown() override {
        client.reset();
        if (server) server->stop();
    }
    httplib::Result PostForm(const std::string& target, const std::string& body) {
        return client->Post(target.c_str(), body, "application/x-www-form-urlencoded");
    }
    json Refusals() { return server->state()["refusals"]; }

    std::unique_ptr<SimServer> server;
    std::unique_ptr<httplib::ClientImpl> client;
};

// Log text of at least `bytes` bytes, more once percent-encoded, with line breaks and characters that
// need encoding, as a status log of a long session is.
std::string LogText(std::size_t bytes) {
    std::string text;
    for (int n = 0; text.size() < bytes; ++n)
        text += "2027-01-03 12:00:00 Card K000000007: read entry " + std::to_string(n) +
                " & checked = 100%\n";
    return text;
}

TEST_F(SimServerLimits, LargeStatusLogsAreTaken) {
    Start();
    for (std::size_t size : {std::size_t{200} * 1024, std::size_t{1024} * 1024}) {
        SCOPED_TRACE(size);
        const std::string text = LogText(size);
        const std::string body = "Log=" + simtest::FormEncode(text);
        ASSERT_GT(body.size(), size);
        auto res = PostForm("/lbs/sc/diag/", body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, "Success");
        json logs = server->state()["statusLogs"];
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.back()["log"], text);
    }
    EXPECT_EQ(Refusals(), json::array());
}

TEST_F(SimServerLimits, LargeFormsOnCardDataPathsReachTheirChecks) {
    // A card directory image of a large card (128 KiB of hex): the body is read and checked
    // (refused here for want of a session, with the server's own reply), never cut off.
    Start();
    const std::string fat(128 * 1024, 'A');
    auto res = PostForm("/lbs/sc/uploadfat?SID=none", "PageSize=1024&FAT=" + fat);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ERROR: Invalid session ID");
    json r = server->requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["form"][1][1].get<std::string>().size(), fat.size());
}

TEST_F(SimServerLimits, BodyOverThePathsLimitIsARecordedRefusal) {
    Start();
    // Opening a session takes a few short fields; two megabytes are no form a client sends.
    auto res = PostForm("/lbs/sc/startsession", "CardSN=" + std::string(2 * 1024 * 1024, 'K'));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    json refusals = Refusals();
    ASSERT_EQ(refusals.size(), 1u) << refusals.dump();
    EXPECT_EQ(refusals[0]["path"], "/lbs/sc/startsession");
    EXPECT_EQ(refusals[0]["status"], 413);
    EXPECT_NE(refusals[0]["reason"].get<std::string>().find("over"), std::string::npos);
    json r = server->requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["status"], 413);

    // The whole body was read: the same connection serves the next request.
    res = PostForm("/lbs/sc/diag/", "Log=next");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "Success");
}

TEST_F(SimServerLimits, RefusalsOfTheHttpLayerAreRecorded) {
    Start();
    struct Case {
        const char* what;
        std::function<httplib::Result(httplib::ClientImpl&)> send;
        int status;
    };
    const Case cases[] = {
        // The library parses urlencoded bodies of requests without a body reader itself and
        // refuses those over its form limit.
        {"form body on a DELETE over the library's form limit",
         [](httplib::ClientImpl& c) {
             httplib::Request req;
             req.method = "DELETE";
             req.path = "/lbs/sc/checksession?SID=x";
             req.body = "A=" + std::string(20000, 'x');
             req.set_header("Content-Type", "application/x-www-form-urlencoded");
             return c.send(req);
         },
         413},
        {"request target over the library's limit",
         [](httplib::ClientImpl& c) {
             return c.Get(("/lbs/sc/checksession?SID=" + std::string(9000, 's')).c_str());
         },
         414},
        {"method no route takes",
         [](httplib::ClientImpl& c) {
             httplib::Request req;
             req.method = "PATCH";
             req.path = "/lbs/sc/diag/";
             req.body = "Log=x";
             req.set_header("Content-Type", "application/x-www-form-urlencoded");
             return c.send(req);
         },
         404},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        httplib::ClientImpl fresh("127.0.0.1", server->port());
        auto res = c.send(fresh);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        json refusals = Refusals();
        ASSERT_EQ(refusals.size(), ++expected) << refusals.dump();
        EXPECT_EQ(refusals.back()["status"], c.status);
    }
    // Replies this server's handlers chose, even with an error status, are no refusals of the
    // HTTP layer: an unknown path is answered 404 by the simulated server itself.
    auto res = client->Get("/nowhere");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(Refusals().size(), expected);
}

// The TCP sockets of this process whose local port is `port` and that are connected (not the
// listening socket), with their TCP_NODELAY option.
std::vector<int> NoDelayOfAcceptedSockets(int port) {
    std::vector<int> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == dirfd(d)) continue;
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof local, plen = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port)
            continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
        int on = 0;
        socklen_t olen = sizeof on;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &olen) == 0) out.push_back(on);
    }
    closedir(d);
    return out;
}

TEST_F(SimServerLimits, AcceptedSocketsSendWithoutDelay) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        Start(tls);
        auto res = PostForm("/lbs/sc/diag/", "Log=x");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->body, "Success");
        // The keep-alive connection is open: the server's end of it is one of this process's
        // sockets on the server's port.
        std::vector<int> flags = NoDelayOfAcceptedSockets(server->port());
        ASSERT_FALSE(flags.empty());
        for (int on : flags) EXPECT_NE(on, 0);
        TearDown();
    }
}

using testsupport::FreeLoopbackPort;

// A request that arrives while the server starts is answered only once every listener is in
// place: the addresses a reply hands out name the HTTPS listener too (under ThreadSanitizer,
// the list of listeners is never read while it changes).
TEST(SimServerStart, RequestsDuringTheStartSeeEveryListener) {
    ServerOptions opt;
    opt.lenient = true;
    opt.port = FreeLoopbackPort();
    opt.tlsPort = 0;
    SimServer server(opt);
    server.setScenario(json::parse(R"({"failOverList": ["{{httpsOrigin}}/lbs"]})"));
    std::atomic<bool> started{false};
    std::vector<std::string> replies;
    std::thread client([&] {
        // Asks from before the start until some replies came after it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int after = 0;
        while (after < 20 && std::chrono::steady_clock::now() < until) {
            const bool wasStarted = started;
            httplib::ClientImpl c("127.0.0.1", opt.port);
            c.set_connection_timeout(0, 200000);
            if (auto res = c.Get("/lbs/sc/failoverlist")) replies.push_back(res->body);
            if (wasStarted) ++after;
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    started = true;
    client.join();
    ASSERT_FALSE(replies.empty());
    const std::string https = "https://127.0.0.1:" + std::to_string(server.tlsPort()) + "/lbs";
    for (const auto& r : replies) EXPECT_NE(r.find(https), std::string::npos) << r;
    server.stop();
}

}  // namespace
