// Secrets in posted messages: one short form, and no request, whichever way it fails, posts a
// session id whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "messages/MessageQueue.h"
#include "messages/Secrets.h"
#include "server/ServerTypes.h"
#include "support/TestHttpServer.h"
#include "server/WebClient.h"
#include "support/PostedMessages.h"

using namespace keyvio;
using testsupport::ScriptedPrompts;
using testsupport::TakePostedMessages;

namespace {

// The UTF-8 bytes of a single ellipsis character, written as escapes so that the encoding of the
// source does not matter.
const std::string kEllipsis = "\xE2\x80\xA6";

// The cases fit one rule: show half the length, rounded down, but at most six characters. Thus 32
// characters show 6, 7 show 3, 2 show 1, and a single character shows none.
TEST(ShortSecret, NeverShowsTheWhole) {
    const struct {
        std::string secret, shown;
    } cases[] = {
        {"3A706BB156ED9CEEE7F2CC8DBF47A78E", "3A706B" + kEllipsis},
        {"ABCDEFG", "ABC" + kEllipsis},
        {"AB", "A" + kEllipsis},
        {"A", kEllipsis},
        {"", kEllipsis},
    };
    for (const auto& c : cases) EXPECT_EQ(ShortSecret(c.secret), c.shown) << c.secret;
    // Both occurrences are replaced. The secret has 10 characters, so 5 of them stay.
    EXPECT_EQ(HideSecret("a SECRET1234 b SECRET1234", "SECRET1234"),
              "a SECRE" + kEllipsis + " b SECRE" + kEllipsis);
    // An empty secret must leave the text alone, since an empty search string matches at every
    // position.
    EXPECT_EQ(HideSecret("nothing", ""), "nothing");
}

// Whatever path a text takes to the queue, a remembered secret arrives shortened, in every kind
// of message that carries text.
TEST(ShortSecret, TheQueueNeverCarriesARememberedSecretWhole) {
    // The inner secret starts at the ninth character of this one. If it were replaced first, the
    // longer secret would be broken up and no longer found, leaving its first eight characters and
    // its tail readable. The exact text expected of posted[0] below would catch that.
    const std::string secret = "FEEDFACE0123456789FEEDFACE012345";
    const std::string inner = "0123456789FEED";  // a remembered secret inside another
    RememberSecret(secret);
    RememberSecret(inner);
    RememberSecret("short");  // too short to be told from words: left alone
    // Empties the queue, so that the six messages counted below are the ones posted here.
    TakePostedMessages();
    PostStatus("status " + secret, true, true);
    PostError("error " + secret, true, false, true, true);
    PostShortStatus(secret);
    PostAutoRenewStatus("renew " + secret + " " + inner);
    TUpdateInfo update;
    update.error = "update " + secret;
    PostUpdateInfo(update);
    PostStatus("a short word", true, true);
    const auto posted = TakePostedMessages();
    ASSERT_EQ(posted.size(), 6u);
    for (const auto& m : posted) {
        EXPECT_EQ(m.line().find(secret), std::string::npos) << m.line();
        EXPECT_EQ(m.line().find(inner), std::string::npos) << m.line();
    }
    EXPECT_EQ(posted[0].text, "status FEEDFA" + kEllipsis);
    EXPECT_EQ(posted[5].text, "a short word");
    // Remembered secrets outlive the test, so they are taken back here. The last post then shows
    // that the replacing depends on what was remembered and not on how a text looks.
    ForgetSecret(secret);
    ForgetSecret(inner);
    PostStatus(secret, true, true);
    EXPECT_EQ(TakePostedMessages().at(0).text, secret) << "forgotten: no longer replaced";
}

// Every request that carries a session id, against each way a request fails: the id is never
// posted whole (in an error, a status or the try-again dialog) — not even one the queue has
// not been told of, and not when the server quotes it back.
TEST(ShortSecret, NoFailingRequestPostsTheWholeSessionId) {
    test::TestServer server;
    // One Try again is scripted, with Cancel for whatever is asked after it, so a request that
    // keeps failing cannot repeat without end.
    ScriptedPrompts prompts({ScriptedPrompts::kTryAgain}, ScriptedPrompts::kCancel);
    struct Failure {
        const char* name;
        std::string base;                                    // the server address used
        std::function<void(const std::string& sid)> script;  // how the server answers
    };
    const std::string good = server.url() + "/lbs";
    // The paths the requests use, found by asking once; every one answers as the failure says.
    std::vector<std::string> paths;
    // paths is captured by reference and still empty here. It is filled by the trial run further
    // down, which must come before the first failure script is called.
    auto answerEverywhere = [&](test::Handler handler) {
        for (const auto& path : paths) server.on(path, handler);
    };
    const std::string dead = "http://127.0.0.1:" + std::to_string(test::DeadPort());
    const std::vector<Failure> failures = {
        {"server quotes the id back", good,
         [&](const std::string& sid) {
             // The handler stays installed after the script returns and runs on a server thread,
             // so it holds its own copy of the id.
             answerEverywhere([sid](const httplib::Request&, httplib::Response& res) {
                 res.set_content("Error: refused " + sid, "text/plain");
             });
         }},
        {"server error status", good,
         [&](const std::string& sid) {
             answerEverywhere([sid](const httplib::Request&, httplib::Response& res) {
                 res.status = 500;
                 res.set_content(sid, "text/plain");
             });
         }},
        {"no server", dead + "/lbs", [](const std::string&) {}},
        {"address refused", dead + "/l\"bs", [](const std::string&) {}},
    };
    struct Request {
        const char* name;
        std::function<void(TWebClient&, const std::string& sid)> call;
    };
    // Each call reads CurrentServerURL() when it runs, not when this list is built. That lets the
    // loops below point the same requests at another address by setting it first.
    const std::vector<Request> requests = {
        {"get",
         [](TWebClient& c, const std::string& sid) { c.getURL(CurrentServerURL() + "/x", sid); }},
        {"post",
         [](TWebClient& c, const std::string& sid) {
             c.postURL({"a=b"}, CurrentServerURL() + "/x", sid);
         }},
        {"card info", [](TWebClient& c, const std::string& sid) { c.getCardInfo(sid); }},
        {"check session", [](TWebClient& c, const std::string& sid) { c.checkCardSession(sid); }},
        {"auth info", [](TWebClient& c, const std::string& sid) { c.getAuthInfo("SN1", sid); }},
        {"key index", [](TWebClient& c, const std::string& sid) { c.getKeyIndex(1, 0, sid); }},
        {"renewal id",
         [](TWebClient& c, const std::string& sid) { c.getAutoRenewTransactionID("shared", sid); }},
        {"renewal key",
         [](TWebClient& c, const std::string& sid) { c.sendARKey("hw", "key", sid); }},
        {"command result",
         [](TWebClient& c, const std::string& sid) { c.sendAPDUResult("9000", "T1", sid); }},
        {"raise error",
         [](TWebClient& c, const std::string& sid) { c.raiseServerErrorMessage("E1", sid); }},
        {"auth status",
         [](TWebClient& c, const std::string& sid) {
             c.sendAuthStatus("SN1", "1", CurrentServerURL(), sid);
         }},
    };
    // Trial run: each request is sent once with a throwaway id so that the server records the
    // paths in use. A request added to the list gets its path covered without a second list to
    // keep up to date.
    SetCurrentServerURL(good);
    for (const auto& r : requests) {
        TWebClient client;
        r.call(client, "0000");
    }
    // Some requests share a path, as get and post do with "/x", so a path is kept once.
    for (const auto& seen : server.seen())
        if (std::find(paths.begin(), paths.end(), seen.path) == paths.end())
            paths.push_back(seen.path);
    // If the trial requests had not reached the server, the failure handlers would be installed on
    // too few paths and the checks below would prove little.
    ASSERT_GE(paths.size(), 8u);
    int n = 0;
    for (bool told : {false, true}) {
        for (const auto& f : failures) {
            for (const auto& r : requests) {
                // A new id for each of the 2 x 4 x 11 = 88 runs, the first being "5E55104" +
                // "1000001" + "ABCDEF0123456789". An id remembered in an earlier run therefore
                // cannot hide a leak in a later one.
                const std::string sid =
                    "5E55104" + std::to_string(1000000 + ++n) + "ABCDEF0123456789";
                SCOPED_TRACE(std::string(f.name) + " / " + r.name +
                             (told ? " / current session" : ""));
                // In the second round the id belongs to the current session, so the queue knows
                // it. In the first round it does not, and the request code has to shorten the id
                // by itself.
                if (told) {
                    auto session = std::make_shared<TCardSession>();
                    session->sessionID = sid;
                    SetCurrentCardSession(session);
                }
                SetCurrentServerURL(f.base);
                f.script(sid);
                // Discards what earlier steps posted, so that a failure is reported under the
                // right trace.
                TakePostedMessages();
                TWebClient client;
                r.call(client, sid);
                for (const auto& m : TakePostedMessages())
                    EXPECT_EQ(m.line().find(sid), std::string::npos) << m.line();
                // The text of the dialog does not pass through the queue, so it needs a check of
                // its own.
                for (const auto& shown : prompts.tryAgains())
                    EXPECT_EQ(shown.errorMessage.find(sid), std::string::npos)
                        << shown.errorMessage;
                // Ends the session, so that no current session is left for the next run or the
                // next test.
                SetCurrentCardSession(nullptr);
            }
        }
    }
}

}  // namespace
