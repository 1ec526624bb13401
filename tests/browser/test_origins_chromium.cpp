// Real Chromium against the loopback server: a page from the card server's origin reads the
// answers; a page from another loopback origin, from a file, or under a name pointed at
// 127.0.0.1 (DNS rebinding) reads nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/CommandServing.h"
#include "support/FreePort.h"
#include "card/CardContext.h"
#include "card/Keyvio.h"
#include "localserver/CommandServer.h"
#include "localserver/HeadlessBrowser.h"
#include "localserver/LocalSession.h"
#include "localserver/LoopbackServer.h"
#include "messages/StatusLog.h"
#include "server/WebClient.h"
#include "settings/Settings.h"
#include "support/CardReset.h"

using namespace keyvio;
using namespace std::chrono_literals;

namespace {

// The page an attacker would serve: asks the program the way the card server's page does
// (YUI Connect's header), plainly, and through an image; writes what it got into #result.
std::string ProbePage(int port) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    return R"(<!DOCTYPE html><html><body><pre id="result"></pre><script>
var out = {}, left = 3;
function done(k, v) { out[k] = v; if (--left == 0) document.getElementById('result').textContent = JSON.stringify(out); }
var x = new XMLHttpRequest();
x.open('GET', ')" +
           base + R"(?Action=SessionID&Type=View');
x.setRequestHeader('X-Requested-With', 'XMLHttpRequest');
x.onload = function () { done('xhr', x.responseText); };
x.onerror = function () { done('xhr', 'blocked'); };
x.send();
fetch(')" + base +
           R"(?Action=Status&Type=View').then(function (r) { return r.text(); })
  .then(function (t) { done('fetch', t); }, function () { done('fetch', 'blocked'); });
var i = new Image();
i.onload = function () { done('image', 'load'); };
i.onerror = function () { done('image', 'error'); };
i.src = ')" +
           base + R"(?Action=CardInsertedBit&Type=View';
</script></body></html>)";
}

using testsupport::FreeLoopbackPort;

class OriginsInChromium : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = localtest::HeadlessBrowser::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        GlobalStatusLog().setEchoToStderr(false);
        testsupport::HoldConnectedCard();
        port = testsupport::ServeCommands(server, 35000);
        ASSERT_GT(port, 0);
        // Two page servers on other loopback ports: the card server's (its address is the
        // settings' ServerURL) and an attacker's.
        for (auto* site : {&cardServer, &attacker}) {
            site->Get("/probe.html", [this](const httplib::Request&, httplib::Response& res) {
                res.set_content(ProbePage(port), "text/html");
            });
        }
        cardPort = cardServer.bind_to_any_port("127.0.0.1");
        attackerPort = attacker.bind_to_any_port("127.0.0.1");
        threads.emplace_back([&] { cardServer.listen_after_bind(); });
        threads.emplace_back([&] { attacker.listen_after_bind(); });
        Settings().setServerURL("http://127.0.0.1:" + std::to_string(cardPort) + "/lbs");
        folder =
            std::filesystem::temp_directory_path() / ("keyvio-origins-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "probe.html") << ProbePage(port);
        std::string why;
        ASSERT_TRUE(browser.Start(folder.string(), FreeLoopbackPort(), why,
                                  {"--host-resolver-rules=MAP rebind.example 127.0.0.1",
                                   "--allow-file-access-from-files=false"}))
            << why;
    }
    void TearDown() override {
        browser.Stop();
        cardServer.stop();
        attacker.stop();
        for (auto& t : threads) t.join();
        server.stop();
        Settings().setServerURL(kDefaultServerURL);
        testsupport::ResetCardState();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // Opens `url` and waits for the probe's result.
    nlohmann::json Probe(const std::string& url) {
        if (!browser.Navigate(url)) return nullptr;
        for (int i = 0; i < 100; ++i) {
            const auto v = browser.Eval(
                "var e = document.getElementById('result'); return e ? e.textContent : null;");
            if (v.is_string() && !v.get<std::string>().empty())
                return nlohmann::json::parse(v.get<std::string>(), nullptr, false);
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    }

    LoopbackServer server;
    int port = -1, cardPort = -1, attackerPort = -1;
    httplib::Server cardServer, attacker;
    std::vector<std::thread> threads;
    std::filesystem::path folder;
    localtest::HeadlessBrowser browser;
};

TEST_F(OriginsInChromium, OnlyTheCardServersPageReadsTheProgram) {
    const std::string sid = getLocalSessionID();
    struct Case {
        const char* name;
        std::string url;
        bool reads;
    } cases[] = {
        {"the card server's page", "http://127.0.0.1:" + std::to_string(cardPort) + "/probe.html",
         true},
        {"another loopback origin",
         "http://127.0.0.1:" + std::to_string(attackerPort) + "/probe.html", false},
        {"a file", "file://" + (folder / "probe.html").string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = Probe(c.url);
        ASSERT_TRUE(got.is_object()) << "the probe did not finish";
        if (c.reads) {
            EXPECT_EQ(got.value("xhr", ""), sid);
            EXPECT_EQ(got.value("fetch", ""), "Connected.");
        } else {
            EXPECT_EQ(got.value("xhr", ""), "blocked");
            EXPECT_EQ(got.value("fetch", ""), "blocked");
        }
        // An image needs no grant: the server's page reads its yes/no answers this way.
        EXPECT_EQ(got.value("image", ""), "load");
    }
    // A name pointed at 127.0.0.1: a page of that origin would be same-origin with the
    // program; what it would read is what the browser gets here, which is nothing.
    ASSERT_TRUE(browser.Navigate("http://rebind.example:" + std::to_string(port) +
                                 "/?Action=SessionID&Type=View"));
    const auto text = browser.Eval("return document.documentElement.outerHTML;");
    ASSERT_TRUE(text.is_string());
    EXPECT_EQ(text.get<std::string>().find(sid), std::string::npos) << text.get<std::string>();
}

}  // namespace
