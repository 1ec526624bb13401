// GET and POST over real sockets: what is sent, retries with the try-again dialog, fail-over,
// connection reuse and the lock shared with the user-interface thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/BuildInfo.h"
#include "support/TestHttpServer.h"
#include "server/WebClient.h"
#include "settings/Settings.h"
#include "support/PostedMessages.h"
#include "support/ServingUiThread.h"

namespace keyvio {
namespace {

using test::DeadPort;
using test::TestServer;
using testsupport::Errors;
using testsupport::ScriptedPrompts;
using testsupport::ShortStatusTexts;
using testsupport::Statuses;
using testsupport::TakePostedErrors;
using testsupport::TakePostedMessages;

// Settings and the current card session are global, and the session decides whether connections
// are kept, so both are reset before each test. There is no scripted dialog in the fixture: a test
// that expects failures brings its own answers.
class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        Settings().resetToDefaults();
        SetCurrentCardSession(nullptr);
        TakePostedMessages();
    }
    void TearDown() override { SetCurrentCardSession(nullptr); }

    TestServer server;
    TWebClient client;
};

TEST_F(Transport, SessionIdentifierIsAppendedToTheQuery) {
    server.reply("/p", "reply");
    struct Row {
        std::string suffix;
        std::string sid;
        std::string target;
    };
    // The identifier is joined with "?" when the URL has no query and with "&" when it has one. An
    // empty identifier adds nothing, not even an empty SID field.
    const Row rows[] = {
        {"/p", "abc", "/p?SID=abc"},
        {"/p?x=1", "abc", "/p?x=1&SID=abc"},
        {"/p", "", "/p"},
        {"/p?x=1", "", "/p?x=1"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(client.getURL(server.url() + r.suffix, r.sid), "reply");
        EXPECT_EQ(client.postURL(TPostData{"a=1"}, server.url() + r.suffix, r.sid), "reply");
    }
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 8u);
    // Each row made a GET and then a POST, so row i is found at 2i and 2i + 1: the row with index
    // 1 at requests 2 and 3, and four rows make eight requests.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[2 * i].method, "GET");
        EXPECT_EQ(seen[2 * i].target, rows[i].target);
        EXPECT_EQ(seen[2 * i + 1].method, "POST");
        EXPECT_EQ(seen[2 * i + 1].target, rows[i].target);
    }
    EXPECT_TRUE(Errors(TakePostedMessages()).empty());
}

TEST_F(Transport, HeadersAndFormEncoding) {
    server.reply("/form", "OK");
    // Only the first "=" divides name from value, so "Odd=a&b=c" is the field Odd with the value
    // "a&b=c". The plus sign must be encoded as well, since a form decoder reads a bare one as a
    // space.
    TPostData data{"CardSN=A 123", "Odd=a&b=c", "Pct=100%", "Plus=+", "Empty="};
    EXPECT_EQ(client.postURL(data, server.url() + "/form", ""), "OK");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].userAgent, std::string("Corvane Card Utility ") + ProgramVersion());
    EXPECT_EQ(seen[0].connection, "keep-alive");
    EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
    // Values are percent-encoded and the fields arrive in list order.
    std::vector<std::pair<std::string, std::string>> expected{
        {"CardSN", "A 123"}, {"Odd", "a&b=c"}, {"Pct", "100%"}, {"Plus", "+"}, {"Empty", ""}};
    EXPECT_EQ(seen[0].form, expected);
    // The decoded fields cannot show how a space was sent, so the raw body is searched too.
    EXPECT_EQ(seen[0].body.find(' '), std::string::npos);
}

TEST_F(Transport, RepliesAreBytesNotText) {
    // The literal is broken after \x1F because the "e" of "end" is a hex digit and would be read
    // as part of the escape. Four bytes and three letters make the length 7, which must be given
    // because the first byte is zero.
    const std::string binary(
        "\x00\x1E\xff\x1F"
        "end",
        7);
    server.reply("/bin", binary);
    EXPECT_EQ(client.getURL(server.url() + "/bin"), binary);
}

TEST_F(Transport, FourFailedAttemptsShowTheDialogThreeTimesAndPostFiveErrors) {
    ScriptedPrompts prompts({}, ScriptedPrompts::kTimerRanOut);
    server.replies("/fail", {""});  // always status 500
    EXPECT_EQ(client.getURL(server.url() + "/fail"), "");
    EXPECT_EQ(server.count("/fail"), 4u);
    EXPECT_EQ(prompts.tryAgainTexts().size(), 3u);
    const auto posted = TakePostedMessages();
    const std::string text = "Failed to get data from server: HTTP/1.1 500 Internal Server Error";
    ASSERT_EQ(Errors(posted).size(), 5u);
    for (const auto& e : Errors(posted)) {
        EXPECT_EQ(e.text, text);
        EXPECT_FALSE(e.popup);
        EXPECT_FALSE(e.raiseOnServer);
        EXPECT_TRUE(e.display && e.log);
    }
    EXPECT_EQ(ShortStatusTexts(posted).size(), 4u);
    ASSERT_FALSE(prompts.tryAgainTexts().empty());
    EXPECT_EQ(prompts.tryAgainTexts()[0], "HTTP/1.1 500 Internal Server Error");
}

TEST_F(Transport, CancelEndsTheRequestWithAPopUp) {
    // The first failure is answered with try again and the second with cancel, which gives two
    // requests and three errors: one for each attempt and one for the cancelled request.
    ScriptedPrompts prompts({ScriptedPrompts::kTryAgain, ScriptedPrompts::kCancel},
                            ScriptedPrompts::kTimerRanOut);
    server.replies("/fail", {""});
    EXPECT_EQ(client.postURL(TPostData{"a=1"}, server.url() + "/fail", ""), "");
    EXPECT_EQ(server.count("/fail"), 2u);
    const auto posted = TakePostedMessages();
    ASSERT_EQ(Errors(posted).size(), 3u);
    for (const auto& e : Errors(posted))
        EXPECT_EQ(e.text, "Failed to post to server: HTTP/1.1 500 Internal Server Error");
    EXPECT_FALSE(Errors(posted)[0].popup);
    EXPECT_FALSE(Errors(posted)[1].popup);
    // Only the closing error pops up; the errors of the single attempts do not.
    EXPECT_TRUE(Errors(posted)[2].popup);
    EXPECT_FALSE(Errors(posted)[2].raiseOnServer);
}

TEST_F(Transport, TryAgainAfterAFailureReturnsTheLaterReply) {
    ScriptedPrompts prompts({ScriptedPrompts::kTryAgain}, ScriptedPrompts::kTimerRanOut);
    server.replies("/flaky", {"", "second"});
    EXPECT_EQ(client.getURL(server.url() + "/flaky"), "second");
    // The failed attempt leaves its one error behind, and the later success neither removes it nor
    // adds another.
    EXPECT_EQ(Errors(TakePostedMessages()).size(), 1u);
}

TEST_F(Transport, APostRetriedOnANewHandleSendsTheWholeFormAgain) {
    ScriptedPrompts prompts({ScriptedPrompts::kTryAgain, ScriptedPrompts::kTimerRanOut},
                            ScriptedPrompts::kTimerRanOut);
    // Two failures and then a success, so the form goes out three times.
    server.replies("/post", {"", "", "OK"});
    EXPECT_EQ(client.postURL({"CardSN=A 1", "Data=x&y"}, server.url() + "/post", ""), "OK");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> form{{"CardSN", "A 1"}, {"Data", "x&y"}};
    for (const auto& r : seen) {
        EXPECT_EQ(r.form, form);
        // The raw bodies are compared as well as the decoded fields, so a form that was cut short,
        // doubled or encoded differently on a retry would show.
        EXPECT_EQ(r.body, seen[0].body);
    }
}

TEST_F(Transport, FailuresOfEveryKindReachTheRetryLoop) {
    ScriptedPrompts prompts({}, ScriptedPrompts::kCancel);
    server.on("/redirect", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/elsewhere");
    });
    server.reply("/elsewhere", "followed");
    server.on("/huge", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(kMaxReplySize + 1, 'x'), "text/plain");
    });
    struct Row {
        std::string url;
        std::string errorStart;
    };
    const Row rows[] = {
        {server.url() + "/redirect", "Failed to get data from server: HTTP/1.1 302"},
        {server.url() + "/huge", "Failed to get data from server: Server reply is larger than"},
        {"http://127.0.0.1:" + std::to_string(DeadPort()) + "/x",
         "Failed to get data from server: "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(client.getURL(r.url), "");
        const auto posted = TakePostedMessages();
        ASSERT_EQ(Errors(posted).size(), 2u);
        EXPECT_EQ(Errors(posted)[0].text.rfind(r.errorStart, 0), 0u) << Errors(posted)[0].text;
        EXPECT_TRUE(Errors(posted)[1].popup);
    }
    EXPECT_EQ(server.count("/elsewhere"), 0u);
}

TEST_F(Transport, AnAddressThatIsNoWebAddressIsNeverRequested) {
    // The fallback answer is try again, so an address that got as far as the retry loop would open
    // dialogs and be caught by the check at the end.
    ScriptedPrompts prompts({}, ScriptedPrompts::kTryAgain);
    // Another scheme, an empty string, a missing scheme, a script address and a blank inside the
    // path. The third and last name the live server, so a request let through for them would be
    // seen there.
    const std::string rows[] = {"file:///etc/passwd", "",
                                "127.0.0.1:" + std::to_string(server.port()), "javascript:x",
                                server.url() + "/a b"};
    for (const std::string& url : rows) {
        SCOPED_TRACE(url);
        EXPECT_EQ(client.getURL(url), "");
        EXPECT_EQ(client.postURL({"a=b"}, url, ""), "");
        const auto posted = TakePostedMessages();
        ASSERT_EQ(Errors(posted).size(), 2u);  // one for each request, no retry, no pop-up
        EXPECT_EQ(Errors(posted)[0].text.rfind("Failed to get data from server: invalid URL", 0),
                  0u);
        EXPECT_EQ(Errors(posted)[1].text.rfind("Failed to post to server: invalid URL", 0), 0u);
        EXPECT_FALSE(Errors(posted)[0].popup || Errors(posted)[1].popup);
    }
    EXPECT_TRUE(prompts.tryAgainTexts().empty());
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(Transport, AServerThatStopsSendingTimesOut) {
    ScriptedPrompts prompts({}, ScriptedPrompts::kCancel);
    server.on("/stall", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        res.set_content("late", "text/plain");
    });
    auto started = std::chrono::steady_clock::now();
    // The last argument limits the request to 1000 milliseconds, while the handler sleeps for
    // 2500.
    EXPECT_EQ(client.getURL(server.url() + "/stall", "", kConnectTimeout, 1000), "");
    // The bound lies below the handler's 2500 milliseconds, so passing it means that the client
    // gave up by itself and did not merely wait for the late reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
    auto errors = TakePostedErrors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("Failed to get data from server: ", 0), 0u);
}

TEST_F(Transport, SslFlagRewritesPlainHttpOnly) {
    // The rewritten URL goes out as https; a plain server then fails the request, which shows
    // in the error text, while the unchanged URL reaches the server.
    ScriptedPrompts prompts({}, ScriptedPrompts::kCancel);
    server.reply("/s", "OK");
    std::string plain = server.url();  // http://127.0.0.1:PORT
    std::string upper = "HTTP://" + plain.substr(7);
    EXPECT_EQ(client.postURL(TPostData{}, upper + "/s", "", false), "OK");
    EXPECT_EQ(client.postURL(TPostData{}, upper + "/s", "", true), "");
    EXPECT_EQ(client.postURL(TPostData{}, "hTtP://" + plain.substr(7) + "/s", "", true), "");
    EXPECT_EQ(server.count("/s"), 1u);
    // Both rewritten requests fail with two errors each, the attempt and the cancel; the unchanged
    // one adds none.
    EXPECT_EQ(Errors(TakePostedMessages()).size(), 4u);
}

TEST_F(Transport, ConnectionIsKeptOnlyWhenTheSessionAllowsIt) {
    server.reply("/r", "OK");
    // Makes n requests and returns the client-side port of every request the server has seen so
    // far, earlier calls included. Equal ports in a row mean that the connection was kept, a
    // different port that a new one was opened.
    auto ports = [&](int n) {
        for (int i = 0; i < n; ++i) EXPECT_EQ(client.getURL(server.url() + "/r"), "OK");
        std::vector<int> p;
        for (const auto& s : server.seen()) p.push_back(s.remotePort);
        return p;
    };
    auto reuse = std::make_shared<TCardSession>();
    reuse->reuseSocket = true;
    SetCurrentCardSession(reuse);
    auto kept = ports(3);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], kept[1]);
    EXPECT_EQ(kept[1], kept[2]);

    auto fresh = std::make_shared<TCardSession>();
    fresh->reuseSocket = false;
    SetCurrentCardSession(fresh);
    auto all = ports(2);
    ASSERT_EQ(all.size(), 5u);
    // Index 2 is the last request under the reusing session, so the change already takes effect on
    // the first request after it and the kept connection is not used again.
    EXPECT_NE(all[3], all[2]);
    EXPECT_NE(all[4], all[3]);
}

// The inner request uses the same client on the same thread while the outer one is between two
// attempts. It must neither block on the outer request nor leave its own URL or reply behind for
// the outer retry.
TEST_F(Transport, NestedRequestWhileTheDialogIsOpenLeavesTheWaitingOneUsable) {
    auto reuse = std::make_shared<TCardSession>();
    reuse->reuseSocket = true;
    SetCurrentCardSession(reuse);
    // The first reply is a failure, since a dialog has to be open for the nested request to start.
    server.replies("/outer", {"", "outer reply"});
    server.reply("/nested", "nested reply");
    ScriptedPrompts prompts({ScriptedPrompts::kTryAgain}, ScriptedPrompts::kTimerRanOut);
    std::string nested;
    prompts.whileTryAgainOpen = [&](const std::string&) { nested = client.getURL(server.url() + "/nested"); };
    // Getting the outer reply shows that the retry went to the outer address again and not to the
    // nested one.
    EXPECT_EQ(client.getURL(server.url() + "/outer"), "outer reply");
    EXPECT_EQ(nested, "nested reply");
    EXPECT_EQ(server.count("/outer"), 2u);
}

TEST_F(Transport, WorkerDialogIsServedWhileTheUiThreadWaitsForTheLock) {
    testsupport::ServingUiThread ui;  // this thread is the user-interface thread
    ScriptedPrompts prompts({ScriptedPrompts::kTryAgain}, ScriptedPrompts::kTimerRanOut);
    std::atomic<int> hits{0};
    server.on("/slow", [&](const httplib::Request&, httplib::Response& res) {
        // The first attempt fails: the worker then waits for the dialog, holding the lock.
        if (hits++ == 0)
            res.status = 500;
        else
            res.set_content("done", "text/plain");
    });
    auto worker =
        std::async(std::launch::async, [&] { return client.getURL(server.url() + "/slow"); });
    while (hits == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A plain lock here could wait for the worker while it holds the lock for an attempt; the
    // worker's countdown itself holds none, so this thread gets it while the dialog waits.
    LockServingUi(ServerRequestLock());
    ServerRequestLock().unlock();
    // The countdown handed over is shown when this thread serves its events.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (worker.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        ui.processEvents();
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(worker.get(), "done");
    ASSERT_EQ(prompts.tryAgains().size(), 1u);
    EXPECT_EQ(prompts.tryAgains()[0].thread, std::this_thread::get_id());
}

// Adds addresses on which nobody listens, for the walk through the fail-over list.
class Connect : public Transport {
protected:
    // The number in the path keeps the addresses distinct even if the same dead port is handed out
    // twice, so the order of the attempts can be read from the error texts.
    std::string dead(int n) {
        return "http://127.0.0.1:" + std::to_string(DeadPort()) + "/d" + std::to_string(n);
    }
};

TEST_F(Connect, WalksEveryFailOverServerOnce) {
    ScriptedPrompts prompts({}, ScriptedPrompts::kCancel);
    const std::string first = dead(0), second = dead(1), third = dead(2);
    Settings().setServerURL(first);
    // The fail-over list does not contain the main address, which is tried first, so three
    // addresses are walked in all.
    Settings().setFailOverServers({second, third});
    EXPECT_FALSE(client.connect());
    EXPECT_FALSE(client.connected);
    // The current address stays at the last one tried and does not go back to the first.
    EXPECT_EQ(CurrentServerURL(), third);
    std::vector<std::string> connectErrors;
    // Each failed address also posts the errors of its request, so only the connect messages are
    // picked out.
    for (const auto& e : TakePostedErrors())
        if (e.rfind("Failed to connect to: ", 0) == 0) connectErrors.push_back(e);
    EXPECT_EQ(connectErrors, (std::vector<std::string>{"Failed to connect to: " + first,
                                                       "Failed to connect to: " + second,
                                                       "Failed to connect to: " + third}));
    // Cancelling a dialog ends only the request to that one address; the walk goes on to the next,
    // with one dialog for each.
    EXPECT_EQ(prompts.tryAgainTexts().size(), 3u);
    // The walk leaves the stored list as it was, so a later connect finds the same servers again.
    EXPECT_EQ(Settings().failOverServers(), (std::vector<std::string>{second, third}));
}

TEST_F(Connect, StopsAtTheFirstServerThatAnswersAndTakesItsList) {
    ScriptedPrompts prompts({}, ScriptedPrompts::kCancel);
    const std::string base = server.url() + "/lbs";
    // The list request doubles as the test of the connection: an answer both ends the walk and
    // replaces the stored list.
    server.reply("/lbs/sc/failoverlist", "https://a.example/lbs\x1Ehttps://b.example/lbs\x1E");
    const std::string first = dead(0);
    Settings().setServerURL(first);
    // The live server stands second, and the dead address after it must not be tried; otherwise
    // the current address would no longer be the live one.
    Settings().setFailOverServers({base, dead(9)});
    EXPECT_TRUE(client.connect());
    EXPECT_TRUE(client.connected);
    EXPECT_EQ(CurrentServerURL(), base);
    // A trailing separator leaves an empty last entry.
    EXPECT_EQ(Settings().failOverServers(),
              (std::vector<std::string>{"https://a.example/lbs", "https://b.example/lbs"}));
    const auto posted = TakePostedMessages();
    ASSERT_FALSE(Statuses(posted).empty());
    EXPECT_EQ(Statuses(posted).back().text, "Successfully connected to: " + base);
    EXPECT_EQ(server.seen().at(0).target, "/lbs/sc/failoverlist");
}

TEST_F(Connect, FailOverListFailureLeavesTheListAlone) {
    ScriptedPrompts prompts({}, ScriptedPrompts::kCancel);
    const std::string base = dead(0);
    SetCurrentServerURL(base);
    Settings().setFailOverServers({"kept"});
    EXPECT_FALSE(client.getFailOverList());
    EXPECT_EQ(Settings().failOverServers(), std::vector<std::string>{"kept"});
    const auto errors = TakePostedErrors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Failed to get fail over list from server: " + base);
    EXPECT_TRUE(client.browserPluginCheck());
}

}  // namespace
}  // namespace keyvio
