// The browser is started with a one-time loopback address instead of the card-manager page's
// address, which holds the session id: the id never appears on a command line, which every
// local user can read, and the address leads to the page once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/WebBrowserLaunch.h"
#include "localserver/CommandServer.h"
#include "localserver/LoopbackServer.h"
#include "localserver/PageAccess.h"
#include "localserver/RawHttp.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "settings/Settings.h"
#include "support/CommandServing.h"

using namespace keyvio;
using namespace std::chrono_literals;

namespace {

TEST(OpenTokens, LeadOnceAndExpireAfterAMinute) {
    std::chrono::steady_clock::time_point now{};
    OpenTokens tokens([&] { return now; });
    struct Case {
        const char* name;
        std::chrono::seconds wait;
        bool leads;
    } cases[] = {{"at once", 0s, true},
                 {"just in time", OpenTokens::kLifetime - 1s, true},
                 {"at the end of its life", OpenTokens::kLifetime, false},
                 {"long after", 3600s, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string token = tokens.issue("https://s.example/index/?SID=S");
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        now += c.wait;
        const auto first = tokens.redeem(token);
        EXPECT_EQ(first.has_value(), c.leads);
        if (c.leads) {
            EXPECT_EQ(*first, "https://s.example/index/?SID=S");
        }
        EXPECT_FALSE(tokens.redeem(token)) << "a second use leads nowhere";
    }
    EXPECT_FALSE(tokens.redeem(""));
    EXPECT_FALSE(tokens.redeem("0123"));
    // Two tokens are never the same, and each leads to its own page.
    const std::string a = tokens.issue("https://s.example/a"),
                      b = tokens.issue("https://s.example/b");
    EXPECT_NE(a, b);
    EXPECT_EQ(tokens.redeem(b).value_or(""), "https://s.example/b");
    EXPECT_EQ(tokens.redeem(a).value_or(""), "https://s.example/a");
}

TEST(OpenTokens, OnlyAPlainWebAddressIsLedTo) {
    EXPECT_TRUE(PageOpenAddress(8080, "https://s.example/index/?SID=x\r\nSet-Cookie: a").empty());
    EXPECT_TRUE(PageOpenAddress(8080, "javascript:alert(1)").empty());
    const std::string address = PageOpenAddress(8080, "https://s.example/index/?SID=x");
    EXPECT_EQ(address.rfind("http://127.0.0.1:8080/open/", 0), 0u) << address;
}

class OpenAddress : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalStatusLog().setEchoToStderr(false);
        port = testsupport::ServeCommands(server, 29000);
        ASSERT_GT(port, 0);
        Settings().setServerPort(port);
    }
    void TearDown() override {
        server.stop();
        Settings().setManualBrowserOverride("");
        Settings().setManualBrowserOverrideName("");
        GlobalMessageQueue().clear();
    }

    std::string Get(const std::string& path, const std::string& host = "") {
        return localtest::Exchange(port,
                                   "GET " + path + " HTTP/1.1\r\nHost: " +
                                       (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                                       "\r\n\r\n",
                                   3s);
    }

    LoopbackServer server;
    int port = -1;
};

using localtest::HeaderOf;

TEST_F(OpenAddress, RedirectsOnceToThePageThenNotFound) {
    const std::string page = "https://cards.example/lbs/index/?SID=0123456789ABCDEF";
    const std::string address = PageOpenAddress(port, page);
    const std::string path = address.substr(address.find("/open/"));
    const std::string first = Get(path);
    EXPECT_EQ(localtest::StatusOf(first), 303) << first;
    EXPECT_EQ(HeaderOf(first, "Location"), page);
    EXPECT_EQ(HeaderOf(first, "Cache-Control"), "no-store");
    const std::string second = Get(path);
    EXPECT_EQ(localtest::StatusOf(second), 404) << second;
    EXPECT_EQ(second.find("SID="), std::string::npos);
    EXPECT_EQ(localtest::StatusOf(Get("/open/")), 404);
    EXPECT_EQ(localtest::StatusOf(Get("/open/" + std::string(32, '0'))), 404);
}

// Every process's command line, NUL-separated arguments joined.
std::vector<std::string> CommandLines() {
    std::vector<std::string> lines;
    DIR* proc = opendir("/proc");
    if (!proc) return lines;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        lines.push_back(s.str());
    }
    closedir(proc);
    return lines;
}

// The browser a user would have: a program started with the address that stays a moment (as
// a browser does) and then follows it. The session id is on no command line while it runs,
// nor after; the address it was given leads to the page once.
TEST_F(OpenAddress, NoCommandLineHoldsTheSessionId) {
    char folder[] = "/tmp/keyvio-open.XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    const std::string dir = folder;
    const std::string browser = dir + "/browser";
    {
        std::ofstream script(browser);
        script << "#!/bin/sh\nprintf '%s' \"$1\" >\"" << dir << "/url.new\" && mv \"" << dir
               << "/url.new\" \"" << dir << "/url\"\nsleep 1\n";
    }
    chmod(browser.c_str(), 0755);
    Settings().setManualBrowserOverride(browser);
    Settings().setManualBrowserOverrideName("Test browser");

    const std::string sid = "5EC12E7" + std::to_string(getpid()) + "D0NOTSHOW";
    const std::string page = "https://cards.example/lbs/index/?SID=" + sid;
    OpenURL(PageOpenAddress(port, page));

    // While the browser runs (it stays a second), and for a moment after it has ended.
    std::string url;
    int found = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < start + 10s) {
        for (const auto& line : CommandLines())
            if (line.find(sid) != std::string::npos) ++found;
        if (url.empty()) {
            std::ifstream in(dir + "/url");
            std::getline(in, url);
        } else if (std::chrono::steady_clock::now() > start + 1500ms) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(found, 0) << "the session id was on a command line";
    ASSERT_FALSE(url.empty()) << "the browser was not started";
    EXPECT_EQ(url.find(sid), std::string::npos);
    ASSERT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(port) + "/open/", 0), 0u) << url;
    const std::string path = url.substr(url.find("/open/"));
    const std::string reply = Get(path);
    EXPECT_EQ(localtest::StatusOf(reply), 303) << reply;
    EXPECT_EQ(HeaderOf(reply, "Location"), page);
    EXPECT_EQ(localtest::StatusOf(Get(path)), 404);
    std::filesystem::remove_all(dir);
}

}  // namespace
