// Which pages may read the loopback server's answers: the card server's own HTTPS origins get
// the grant (echoed exactly, "Vary: Origin"), every other origin gets none, and a request that
// names another host (DNS rebinding) is refused. Images, which need no grant, keep working.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "card/CardContext.h"
#include "card/Keyvio.h"
#include "localserver/CommandServer.h"
#include "localserver/LoopbackServer.h"
#include "localserver/RawHttp.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "server/WebClient.h"
#include "settings/Settings.h"
#include "support/CommandServing.h"
#include "support/CardReset.h"

using namespace keyvio;
using namespace std::chrono_literals;

namespace {

class PageOrigins : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalStatusLog().setEchoToStderr(false);
        testsupport::HoldConnectedCard();
        Settings().setServerURL("https://cards.example:8443/lbs");
        SetCurrentServerURL("https://cards.example:8443/lbs");
        port = testsupport::ServeCommands(server, 31000);
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        server.stop();
        Settings().setServerURL(kDefaultServerURL);
        SetCurrentServerURL("");
        testsupport::ResetCardState();
        GlobalMessageQueue().clear();
    }
    std::string Own() const { return "127.0.0.1:" + std::to_string(port); }

    LoopbackServer server;
    int port = -1;
};

std::optional<std::string> Header(const std::string& reply, const std::string& name) {
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

TEST_F(PageOrigins, OnlyTheCardServersPagesAreGranted) {
    const std::string own = Own();
    struct Case {
        const char* name;
        std::string host;    // "" = no Host line
        std::string origin;  // "" = no Origin line
        int status;          // of the text answer
        bool granted;        // Access-Control-Allow-Origin echoes the origin
    } cases[] = {
        {"the server in use", own, "https://cards.example:8443", 200, true},
        {"the built-in server", own, "https://cards.keyvio.example", 200, true},
        {"a built-in fail-over server", own, "https://cards2.keyvio.example", 200, true},
        {"localhost by name", "localhost:" + std::to_string(port), "https://cards.example:8443",
         200, true},
        {"the server's host over plain http", own, "http://cards.example:8443", 200, false},
        {"the server's host on another port", own, "https://cards.example", 200, false},
        {"a host ending like the server's", own, "https://cards.example:8443.evil.example", 200,
         false},
        {"another loopback origin", own, "http://127.0.0.1:9999", 200, false},
        {"this server's own origin", own, "http://" + own, 200, false},
        {"a file (null)", own, "null", 200, false},
        {"upper-case copy", own, "HTTPS://CARDS.EXAMPLE:8443", 200, false},
        {"no origin (an image, the program's page)", own, "", 200, false},
        {"a rebinding host", "evil.example:" + std::to_string(port), "", 421, false},
        {"a rebinding host from the server's page", "evil.example:" + std::to_string(port),
         "https://cards.example:8443", 421, false},
        {"loopback on another port", "127.0.0.1:1", "https://cards.example:8443", 421, false},
        {"another loopback address", "127.0.0.2:" + std::to_string(port), "", 421, false},
        {"an empty port", "127.0.0.1:", "", 421, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& target :
             {std::string("/?Action=Status&Type=View"), std::string("/?Action=SessionID&Type=View"),
              std::string("/?Action=CardInsertedBit&Type=View")}) {
            SCOPED_TRACE(target);
            std::string request = "GET " + target + " HTTP/1.1\r\n";
            if (!c.host.empty()) request += "Host: " + c.host + "\r\n";
            if (!c.origin.empty()) request += "Origin: " + c.origin + "\r\n";
            const std::string reply = localtest::Exchange(port, request + "\r\n", 3s);
            ASSERT_EQ(localtest::StatusOf(reply), c.status) << reply;
            EXPECT_EQ(Header(reply, "Access-Control-Allow-Origin"),
                      c.granted ? std::optional<std::string>(c.origin) : std::nullopt);
            if (c.status == 421) {
                EXPECT_EQ(reply.find("Connected."), std::string::npos) << "nothing is told";
                continue;
            }
            EXPECT_EQ(Header(reply, "Vary"), "Origin");
        }

        // The preflight before a request with the page's header.
        std::string preflight = "OPTIONS /?Action=Status&Type=View HTTP/1.1\r\n";
        if (!c.host.empty()) preflight += "Host: " + c.host + "\r\n";
        if (!c.origin.empty()) preflight += "Origin: " + c.origin + "\r\n";
        preflight +=
            "Access-Control-Request-Method: GET\r\n"
            "Access-Control-Request-Headers: x-requested-with, x-other\r\n"
            "Access-Control-Request-Private-Network: true\r\n\r\n";
        const std::string reply = localtest::Exchange(port, preflight, 3s);
        EXPECT_EQ(localtest::StatusOf(reply), c.granted         ? 204
                                              : c.status == 421 ? 421
                                                                : 403)
            << reply;
        EXPECT_EQ(Header(reply, "Access-Control-Allow-Origin"),
                  c.granted ? std::optional<std::string>(c.origin) : std::nullopt);
        EXPECT_EQ(Header(reply, "Access-Control-Allow-Private-Network"),
                  c.granted ? std::optional<std::string>("true") : std::nullopt);
        EXPECT_EQ(Header(reply, "Access-Control-Allow-Headers"),
                  c.granted ? std::optional<std::string>("X-Requested-With, Content-Type")
                            : std::nullopt);
    }
}

// A plain client of the user's own (no Origin, Host without a port or none at all) is served.
TEST_F(PageOrigins, PlainClientsOfTheUserAreServed) {
    for (const std::string& host :
         {std::string("127.0.0.1"), std::string("localhost"), std::string()}) {
        SCOPED_TRACE(host);
        std::string request = "GET /?Action=CardInsertedBit&Type=View HTTP/1.1\r\n";
        if (!host.empty()) request += "Host: " + host + "\r\n";
        EXPECT_EQ(localtest::StatusOf(localtest::Exchange(port, request + "\r\n", 3s)), 200);
    }
}

}  // namespace
