// The loopback command server without a card reader: the dispatch table on the wire, the page,
// the secrets, and what a flood of bad clients does to it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "card/CardContext.h"
#include "card/Keyvio.h"
#include "localserver/Assets.h"
#include "localserver/CommandServer.h"
#include "localserver/LocalSession.h"
#include "localserver/LoopbackServer.h"
#include "localserver/RawHttp.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "platform/BuildInfo.h"
#include "server/ServerTypes.h"
#include "server/WebClient.h"
#include "settings/Settings.h"
#include "support/CardReset.h"
#include "support/PostedMessages.h"
#include "update/ReleaseSignature.h"
#include "update/UpdateCheck.h"

using namespace keyvio;
using namespace std::chrono_literals;

namespace {

// The upper case matters. The row "version, SID differs in case" sends the same digits in lower
// case and expects 403.
constexpr const char* kSid = "0123456789ABCDEF0123456789ABCDEF";

// Fixture that runs a real LoopbackServer with the program's own command handler, so a test sees
// what a browser would get over the socket. The card, its session, the raised error, the hooks and
// the message queue are process-wide, not members, so SetUp and TearDown have to reset them or one
// test would change the answers in the next.
class CommandServerTest : public ::testing::Test {
public:
    // The shared state is reset and the handler installed before the port is bound, so the first
    // request already meets a known state and a working handler.
    void SetUp() override {
        GlobalStatusLog().setEchoToStderr(false);
        GlobalMessageQueue().clear();
        testsupport::ResetCardState();
        SetCurrentServerURL("https://cards.example:8443/lbs");
        server.setHandler(IdHTTPServer1CommandGet);
        // The starting port depends on the process id, so test programs running side by side
        // seldom begin their search at the same place. Process 4321 gives 4321 % 2000 = 321 and
        // starts at 23000 + 321 * 4 = 24284; the highest start is 30996.
        port = server.bindFirstFree(23000 + static_cast<int>(getpid() % 2000) * 4);
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        // The server goes first, so that requests are no longer being handled while the state they
        // read is reset below.
        server.stop();
        testsupport::ResetCardState();
        // A hook may capture locals of the test body by reference, as the ShutDown test does, so
        // it must not stay installed for the next test.
        SetCommandServerHooks({});
        GlobalMessageQueue().clear();
    }

    // The default text is what the "status, card" row expects back word for word. Calling this
    // alone opens no session, so commands that check the SID still answer 403.
    std::shared_ptr<TKeyvio> InsertCard(const std::string& status = "Connected.") {
        auto card = std::make_shared<TKeyvio>();
        card->setCardStatus(status);
        SetCurrentCard(card);
        return card;
    }
    // Sets the session and the card info together, because a transaction needs both. A test for
    // missing info has to remove it again afterwards, as the row "transaction, no card info" does.
    void OpenSession(const std::string& sid = kSid) {
        auto s = std::make_shared<TCardSession>();
        s->sessionID = sid;
        SetCurrentCardSession(s);
        SetCurrentCardInfo(std::make_shared<TCardInfo>());
    }

    // Opens a new connection for each call and sends no Origin header. The call blocks until the
    // reply is in, so whatever the handler did before replying can be checked right after it. The
    // result is empty if no reply came within the timeout.
    httplib::Result Get(const std::string& target) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(5, 0);
        return c.Get(target.c_str());
    }

    LoopbackServer server;
    int port = -1;
};

// One request and the reply it must get. The setup runs on a cleared card context, so rows don't
// depend on their order.
struct Row {
    const char* name;
    std::function<void(CommandServerTest&)> setup;
    std::string target;
    int status;
    std::string contentType;   // "" = not checked
    std::string cacheControl;  // "" = must be absent, "*" = not checked
    // Gets the whole body and returns whether it is right; a predicate lets one table mix exact
    // texts, image bytes and patterns.
    std::function<bool(const std::string&)> body;
};

bool IsGif(const std::string& b) {
    return b == TransparentGif();
}
bool Empty(const std::string& b) {
    return b.empty();
}
// The text is captured by value, because the returned predicate is kept in the table long after
// the argument is gone.
auto Equals(std::string want) {
    return [want](const std::string& b) { return b == want; };
}

// Sends each row's request over the socket and compares status, headers and body. Together the
// rows fix the order of the checks: a request without both Action and Type gets 403, a few View
// commands are answered without a SID, and everything else must carry the open session's SID
// before the command is even looked up. So an unknown command gets 403 without the SID and an
// empty 200 with it.
TEST_F(CommandServerTest, DispatchTable) {
    auto none = [](CommandServerTest&) {};
    auto card = [](CommandServerTest& t) { t.InsertCard(); };
    auto cardAndSession = [](CommandServerTest& t) {
        t.InsertCard();
        t.OpenSession();
    };
    // Appended to a target to pass the SID check; it matches the session that cardAndSession opens
    // with the default SID.
    const std::string sid = std::string("&SID=") + kSid;
    const std::vector<Row> rows = {
        {"page", none, "/cardmanager.html?SID=abc", 200, "text/html", "",
         [](const std::string& b) {
             return b.find("<title>Keyvio Manager</title>") != std::string::npos;
         }},
        {"script", none, "/connection-min.js", 200, "", "",
         [](const std::string& b) { return b == YuiScriptBytes(); }},
        {"loader", none, "/loader.gif", 200, "image/gif", "",
         [](const std::string& b) { return b == LoaderGif(); }},
        {"path alone", card, "/", 403, "", "", Empty},
        {"unknown path without fields", card, "/favicon.ico", 403, "", "", Empty},
        {"Type missing", card, "/?Action=CardInsertedBit", 403, "", "", Empty},
        {"Action empty", card, "/?Action=&Type=View", 403, "", "", Empty},
        {"session id", none, "/?Action=SessionID&Type=View", 200, "", "no-cache",
         [](const std::string& b) { return std::regex_match(b, std::regex("[0-9A-F]{40}")); }},
        {"inserted, no card", none, "/?Action=CardInsertedBit&Type=View", 403, "", "", Empty},
        {"inserted, card", card, "/?Action=CardInsertedBit&Type=View", 200, "image/gif", "no-cache",
         IsGif},
        {"inserted, any path", card, "/x/y?Action=CardInsertedBit&Type=View", 200, "image/gif",
         "no-cache", IsGif},
        {"field names without case", card, "/?aCtIoN=CardInsertedBit&TYPE=View", 200, "image/gif",
         "no-cache", IsGif},
        // Lower-case values are other commands: they reach the SID check and fail it.
        {"values keep their case", card, "/?action=cardinsertedbit&type=view", 403, "", "", Empty},
        {"values keep their case, with SID", cardAndSession,
         "/?action=cardinsertedbit&type=view" + sid, 200, "", "", Empty},
        {"first of two fields", card, "/?Action=CardInsertedBit&Type=View&action=Other", 200,
         "image/gif", "no-cache", IsGif},
        {"ready, no transaction", none, "/?Action=CardReadyBit&Type=View", 200, "image/gif",
         "no-cache", IsGif},
        {"error, none raised", none, "/?Action=ErrorBit&Type=View", 403, "", "", Empty},
        {"status, no card", none, "/?Action=Status&Type=View", 200, "", "no-cache",
         Equals("Invalid or missing Keyvio")},
        {"status, card", card, "/?Action=Status&Type=View&SID=x", 200, "", "no-cache",
         Equals("Connected.")},
        {"version", cardAndSession, "/?Action=SendVersion&Type=Submit" + sid, 200, "",
         "no-cache", Equals(ProgramVersion())},
        {"version, other SID", cardAndSession, "/?Action=SendVersion&Type=Submit&SID=abc", 403,
         "", "", Empty},
        {"version, no SID", cardAndSession, "/?Action=SendVersion&Type=Submit", 403, "", "",
         Empty},
        {"version, no session", card, "/?Action=SendVersion&Type=Submit" + sid, 403, "", "",
         Empty},
        {"version, SID differs in case", cardAndSession,
         "/?Action=SendVersion&Type=Submit&SID=0123456789abcdef0123456789abcdef", 403, "", "",
         Empty},
        {"unknown command", cardAndSession, "/?Action=Nothing&Type=Submit" + sid, 200, "", "",
         Empty},
        {"known command, other type", cardAndSession, "/?Action=SendVersion&Type=View" + sid, 200,
         "", "", Empty},
        {"transaction, no card info",
         [](CommandServerTest& t) {
             // Card and SID are both in order here, so the 403 is due to the card info removed
             // last. With the same SID even an unknown command gets 200.
             t.InsertCard();
             t.OpenSession();
             SetCurrentCardInfo(nullptr);
         },
         "/?Action=CardTransactionBit&Type=Submit" + sid, 403, "", "", Empty},
        {"bad percent-encoding", card, "/?Action=Card%ZZInsertedBit&Type=View", 400, "", "*",
         [](const std::string&) { return true; }},
        {"percent sign at the end", card, "/?Action=CardInsertedBit&Type=View%", 400, "", "*",
         [](const std::string&) { return true; }},
        {"encoded value", card, "/?Action=Card%49nsertedBit&Type=View", 200, "image/gif",
         "no-cache", IsGif},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // SetUp runs once for the whole table, so the card and session left by the previous row
        // are removed here. Without this the "no card" rows would find one.
        TheCardContext().clearForRemoval();
        row.setup(*this);
        auto res = Get(row.target);
        // Stops the whole table, since the checks below read the reply.
        ASSERT_TRUE(res) << "no reply";
        EXPECT_EQ(res->status, row.status);
        // Sent without an Origin (as an image or the program's own page is): no grant.
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
        // Expected on every row, the 400 and 403 replies included: the reply depends on Origin
        // even when none was sent, and a cache must know that.
        EXPECT_EQ(res->get_header_value("Vary"), "Origin");
        if (!row.contentType.empty()) {
            // Finding the type at position 0 is a prefix test, so "text/html" also accepts a
            // charset parameter after it.
            EXPECT_EQ(res->get_header_value("Content-Type").rfind(row.contentType, 0), 0u)
                << res->get_header_value("Content-Type");
        }
        if (row.cacheControl != "*") {
            // A missing header reads as an empty string, so an empty expectation demands that no
            // Cache-Control value was sent.
            EXPECT_EQ(res->get_header_value("Cache-Control"), row.cacheControl);
        }
        EXPECT_TRUE(row.body(res->body)) << "body: " << res->body.substr(0, 200);
    }
}

// A poll that answers 200 uses the error up. The first error gives 200, then 403 twice because
// nothing is left; a new error makes the next poll answer 200 again.
TEST_F(CommandServerTest, ErrorBitAnswersOncePerRaisedError) {
    SetRaisedError("Card full.");
    std::vector<int> seen;
    for (int i = 0; i < 3; ++i) seen.push_back(Get("/?Action=ErrorBit&Type=View")->status);
    SetRaisedError("Another.");
    seen.push_back(Get("/?Action=ErrorBit&Type=View")->status);
    EXPECT_EQ(seen, (std::vector<int>{200, 403, 403, 200}));
    EXPECT_EQ(RaisedError(), "");
}

// The page's error poll takes the raised error and clears it in one step. Several pages poll at
// once while a real thread raises errors one after another, each into an empty slot: every
// error is answered "yes" exactly once (read and cleared in two steps, two polls both see it).
TEST_F(CommandServerTest, ErrorBitAnswersEachErrorOnceWhilePagesPoll) {
    constexpr int kRounds = 1000;
    constexpr int kPollers = 6;
    std::atomic<bool> stop{false};
    std::atomic<int> yes{0};
    // Atomics can be neither copied nor moved, so the vector gets its final size here and must not
    // grow.
    std::vector<std::atomic<long>> polls(kPollers);
    std::vector<std::thread> pollers;
    for (int p = 0; p < kPollers; ++p) {
        // The pollers call the handler directly, without sockets, which makes the polls overlap
        // far more often than real requests would.
        pollers.emplace_back([&, p] {
            TIdHTTPRequestInfo req;
            req.Document = "/";
            req.Params = {{"Action", "ErrorBit"}, {"Type", "View"}};
            while (!stop) {
                TIdHTTPResponseInfo res;
                IdHTTPServer1CommandGet(req, res);
                if (res.ResponseNo == 200) ++yes;
                // Counted last, after any addition to yes. The raiser relies on that order: once
                // it sees this counter move, the result of that poll is already in yes.
                ++polls[static_cast<std::size_t>(p)];
            }
        });
    }
    int doubled = 0;
    std::thread raiser([&] {
        for (int i = 1; i <= kRounds; ++i) {
            SetRaisedError("Error " + std::to_string(i));
            while (!RaisedError().empty()) std::this_thread::yield();
            // Every poll that was under way when the error was taken has ended.
            for (auto& n : polls) {
                // Suppose seen is 7. The poll under way will be counted as the 8th, so reaching 9
                // proves that it has ended, its addition to yes included, and that one more poll
                // has run on the empty slot. Only then can yes be compared.
                const long seen = n.load();
                while (n.load() < seen + 2) std::this_thread::yield();
            }
            // After round i exactly i polls should have answered 200. On a mismatch yes is set
            // back to i, so one wrong round is counted once instead of making all later rounds
            // fail too. The pollers can't add to it meanwhile, because the slot is empty.
            if (yes.load() != i) {
                ++doubled;
                yes = i;
            }
        }
    });
    // The raiser must finish before stop is set: it waits for the pollers' counters to move and
    // would spin for ever if they had ended.
    raiser.join();
    stop = true;
    for (auto& t : pollers) t.join();
    EXPECT_EQ(doubled, 0) << "errors answered more than once, of " << kRounds;
    EXPECT_EQ(RaisedError(), "");
}

// Taking the raised error while another thread raises one error after another: no error is
// taken twice, and the last one raised is taken (none is cleared unseen).
TEST(RaisedErrorTake, NoErrorIsTakenTwiceOrLost) {
    constexpr int kErrors = 20000;
    // This test has no fixture, so it empties the slot itself; an error left by another test would
    // be counted among the taken ones.
    SetRaisedError("");
    std::atomic<bool> stop{false};
    // Each thread writes to a vector of its own, so no lock is needed. The threads hold references
    // into the outer vector, which must therefore not be resized.
    std::vector<std::vector<std::string>> taken(4);
    std::vector<std::thread> takers;
    for (auto& mine : taken) {
        takers.emplace_back([&stop, &mine] {
            while (!stop) {
                std::string e = TakeRaisedError();
                if (!e.empty()) mine.push_back(std::move(e));
            }
            // The last error may be raised after this thread's final take in the loop above and
            // just before stop is set. Stop comes only after the raiser has ended, so emptying the
            // slot here can't miss a later one.
            for (std::string e = TakeRaisedError(); !e.empty(); e = TakeRaisedError())
                mine.push_back(std::move(e));
        });
    }
    std::thread raiser([] {
        // The raiser doesn't wait for a taker, so an error may be replaced before it is seen. That
        // is why the checks below don't ask for all 20000, only for no duplicates and for the last
        // one, which nothing replaces.
        for (int i = 1; i <= kErrors; ++i) SetRaisedError("Error " + std::to_string(i));
    });
    raiser.join();
    stop = true;
    for (auto& t : takers) t.join();
    std::set<std::string> all;
    std::size_t count = 0;
    for (const auto& mine : taken) {
        count += mine.size();
        all.insert(mine.begin(), mine.end());
    }
    // Every text carries its own number, so a set tells duplicates apart: "Error 7" taken by two
    // threads adds 2 to count but 1 to the set.
    EXPECT_EQ(all.size(), count) << "an error was taken twice";
    EXPECT_EQ(all.count("Error " + std::to_string(kErrors)), 1u) << "the last error was lost";
    EXPECT_EQ(RaisedError(), "");
}

// The SID filled in is the one from the query, S1, since no session is open. The style address is
// built from the server address and the SID, and its ampersands stay plain because this reply is
// text, unlike the page, where they must be &amp;. Characters around the placeholders, such as the
// final asterisk, are kept.
TEST_F(CommandServerTest, StatusTextFillsItsPlaceholders) {
    InsertCard("Writing %SID% at %SERVER_URL%, style %CSS_URL%, %READY%*");
    auto res = Get("/?Action=Status&Type=View&SID=S1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body,
              "Writing S1 at https://cards.example:8443/lbs, style "
              "https://cards.example:8443/lbs/../include.php?filetype=css&cardutility=1&SID=S1, "
              "Connected.*");
}

TEST_F(CommandServerTest, PageFillsEveryPlaceholderAndEscapesTheSid) {
    struct Case {
        std::string sidQuery;  // as sent
        std::string escaped;   // as it must appear in the page
        std::string inUrl;     // in the style-sheet URL
    };
    // The SID goes into two contexts with different rules. "a%3Cb%22c" is decoded to a<b"c, then
    // written as a&lt;b&quot;c in the page text and percent-encoded again inside the style-sheet
    // address.
    const std::vector<Case> cases = {
        {"abc", "abc", "abc"},
        {"a%3Cb%22c", "a&lt;b&quot;c", "a%3Cb%22c"},
        {"%26%3E%27x", "&amp;&gt;&#39;x", "%26%3E%27x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sidQuery);
        auto res = Get("/cardmanager.html?SID=" + c.sidQuery);
        ASSERT_TRUE(res);
        const std::string& page = res->body;
        // The encoded SID can't set this off: its percent signs are followed by a digit, and the
        // pattern wants capitals or underscores right up to the next percent sign.
        EXPECT_FALSE(std::regex_search(page, std::regex("%[A-Z_]+%"))) << "placeholder left";
        EXPECT_NE(page.find("<div id=\"sid\" style=\"display: none\">" + c.escaped + "</div>"),
                  std::string::npos);
        // The address stands in an HTML attribute, so its own separators must appear as &amp;
        // while the SID keeps its percent-encoding.
        EXPECT_NE(page.find("href=\"https://cards.example:8443/lbs/../"
                            "include.php?filetype=css&amp;cardutility=1&amp;SID=" +
                            c.inUrl + "\""),
                  std::string::npos);
        EXPECT_NE(page.find("href=\"http://cards.example:8443/imgs/favicon.ico\""),
                  std::string::npos);
        EXPECT_EQ(page.find("a<b"), std::string::npos) << "raw SID in the page";
        EXPECT_NE(page.find("Keyvio Utility Status: "), std::string::npos);
        EXPECT_NE(page.find("\"Card session terminated.\""), std::string::npos);
        EXPECT_NE(page.find("/?Action=Status&Type=View&SID="), std::string::npos);
    }
}

// The server address reaches the page's attributes escaped, whatever it holds (the address
// check refuses such addresses before; the page does not rely on it).
TEST_F(CommandServerTest, PageEscapesTheServerAddressInEveryAttribute) {
    // Each address tries to get out of the attribute in another way: with a double quote and a
    // tag, with a single quote, from inside the host name, and with a bare ampersand and angle
    // brackets.
    const std::vector<std::string> servers = {
        "https://cards.example/lbs\"><script>alert(1)</script>",
        "https://cards.example/lbs' onload='alert(1)",
        "https://a\"b<c>.example/lbs",
        "https://cards.example/lbs&x=<y>",
    };
    for (const auto& server : servers) {
        SCOPED_TRACE(server);
        // The page text is built directly, without a request. The address left by the last round
        // doesn't reach later tests of this fixture, because SetUp sets it anew.
        SetCurrentServerURL(server);
        const std::string page = CardManagerPageText("abc");
        EXPECT_EQ(page.find("<script>alert"), std::string::npos);
        EXPECT_EQ(page.find("onload='"), std::string::npos);
        EXPECT_EQ(page.find("<c>"), std::string::npos);
        EXPECT_EQ(page.find("<y>"), std::string::npos);
        // Every attribute value is closed by its own quote: each link holds exactly two.
        for (const char* start : {"<link rel=\"stylesheet\"", "<link rel=\"shortcut icon\""}) {
            const std::size_t at = page.find(start);
            ASSERT_NE(at, std::string::npos);
            // Cuts the element at its first '>'. An unescaped one inside the address would end it
            // too early.
            const std::string element = page.substr(at, page.find('>', at) - at);
            const std::size_t href = element.find("href=\"");
            ASSERT_NE(href, std::string::npos);
            // Counting starts at href, so the opening and closing quote make two. This holds only
            // while href is the last quoted attribute of the link; another one after it would add
            // two more.
            EXPECT_EQ(
                std::count(element.begin() + static_cast<std::ptrdiff_t>(href), element.end(), '"'),
                2)
                << element;
        }
    }
}

TEST(CommandServerAssets, ImagesAreWhatTheyClaim) {
    const std::string& gif = TransparentGif();
    ASSERT_EQ(gif.size(), 42u);
    EXPECT_EQ(gif.substr(0, 6), "GIF89a");
    // The semicolon is the GIF trailer byte, so the image is not cut short.
    EXPECT_EQ(gif.back(), ';');
    const std::string& loader = LoaderGif();
    EXPECT_EQ(loader.substr(0, 6), "GIF89a");
    // Width and height are two-byte values, low byte first, at offsets 6 and 8.
    EXPECT_EQ(static_cast<unsigned char>(loader[6]), 16);  // logical screen 16 x 16
    EXPECT_EQ(static_cast<unsigned char>(loader[8]), 16);
    // The length 15 has to be given: the text contains zero bytes, and a plain C string would end
    // after 13 characters, before the loop count. That count is the last two bytes, and 0 means
    // endless.
    EXPECT_NE(loader.find("NETSCAPE2.0\x03\x01\x00\x00", 0, 15), std::string::npos)
        << "repeats for ever";
    // Eight graphic control blocks, each 10/100 s.
    std::size_t frames = 0;
    // Searches for the start of a graphic control block. The byte after the match holds flags, and
    // the two after that the delay in hundredths of a second, low byte first: 10 and 0 make 100
    // ms, so the eight frames take 0.8 s per turn.
    for (std::size_t at = loader.find("\x21\xF9\x04"); at != std::string::npos;
         at = loader.find("\x21\xF9\x04", at + 1)) {
        ++frames;
        EXPECT_EQ(static_cast<unsigned char>(loader[at + 4]), 10);
        EXPECT_EQ(static_cast<unsigned char>(loader[at + 5]), 0);
    }
    EXPECT_EQ(frames, 8u);
    const std::string& script = YuiScriptBytes();
    EXPECT_NE(script.find("YAHOO.util.Connect"), std::string::npos);
    EXPECT_NE(script.find("asyncRequest"), std::string::npos);
    // The bundle runs from top to bottom and the event part uses the YAHOO object, so the part
    // that defines it must come first.
    EXPECT_LT(script.find("YAHOO.namespace"), script.find("YAHOO.util.Event"))
        << "yahoo before event";
}

TEST(CommandServerSecrets, SessionIdAndSecretsComeFromTheRandomSource) {
    const std::string id = getLocalSessionID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{40}")));
    // Pages compare against this id, so it must not be drawn anew on each call.
    EXPECT_EQ(getLocalSessionID(), id) << "the same for the whole run";
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        // With 255 possible codes in each of 16 places, a repeat among 200 draws is practically
        // impossible from a random source; one would point to a constant or badly seeded
        // generator.
        std::string r = RandomCharacters(16);
        ASSERT_EQ(r.size(), 16u);
        EXPECT_EQ(r.find('\xFF'), std::string::npos) << "codes 0 to 254 only";
        seen.insert(r);
    }
    EXPECT_EQ(seen.size(), 200u);
    // The published SHA-1 test value for "abc", here in upper case.
    EXPECT_EQ(Sha1HexUpper("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(CommandServerQuery, ParsesFieldsInOrderAndRefusesBadEncoding) {
    std::vector<std::pair<std::string, std::string>> f;
    // %41 becomes A and + a space, the empty field between the two ampersands is dropped, and a
    // name without = gets an empty value. Names keep their case here; ignoring case is left to the
    // lookup, as the dispatch table shows.
    ASSERT_TRUE(ParseQuery("A=1&b=%41+c&&flag&e=", f));
    EXPECT_EQ(f, (std::vector<std::pair<std::string, std::string>>{
                     {"A", "1"}, {"b", "A c"}, {"flag", ""}, {"e", ""}}));
    // A percent sign needs two hex digits after it, in names as well as in values. These have
    // none, one, a wrong first digit, and a wrong pair in the name.
    for (const char* bad : {"a=%", "a=%4", "a=%G1", "%zz=1"})
        EXPECT_FALSE(ParseQuery(bad, f)) << bad;
}

TEST_F(CommandServerTest, ShutDownAnswersOkAndAsksForTermination) {
    InsertCard();
    OpenSession();
    // Atomic because the hook runs on a server thread while this one waits in Get.
    std::atomic<int> asked{0};
    CommandServerHooks hooks;
    // Takes the place of ending the program, which would end the test run as well.
    hooks.requestTermination = [&] { ++asked; };
    SetCommandServerHooks(hooks);
    auto res = Get(std::string("/?Action=ShutDown&Type=Submit&SID=") + kSid);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "OK");
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/gif");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
    // Checked as soon as the reply is in, so the hook has to be called before the reply is sent.
    EXPECT_EQ(asked, 1);
    // A wrong SID is refused before the hook is reached, so the count stays at 1.
    EXPECT_EQ(Get("/?Action=ShutDown&Type=Submit&SID=other")->status, 403);
    EXPECT_EQ(asked, 1);
}

// A page from another origin (the card server's) whose script adds a header of its own makes
// the browser ask first with OPTIONS; every path the page uses allows it, with the headers the
// page sends and no others.
TEST_F(CommandServerTest, PreflightAllowsEveryPathForTheCardServersPage) {
    InsertCard();
    OpenSession();
    struct Case {
        std::string target;
        std::string asked;                    // Access-Control-Request-Headers; "" = not sent
        bool privateNetwork;                  // Access-Control-Request-Private-Network sent
        std::vector<std::string> allowed;     // each must be in Access-Control-Allow-Headers
        std::vector<std::string> notAllowed;  // none of these may be
    };
    const std::vector<std::string> page = {"X-Requested-With", "Content-Type"};
    const std::vector<Case> cases = {
        {"/?Action=Status&Type=View", "x-requested-with", false, page, {}},
        {"/?Action=SessionID&Type=View", "X-Requested-With, Content-Type", true, page, {}},
        {"/?Action=CardTransactionBit&Type=Submit&SID=" + std::string(kSid) + "&TransactionID=1",
         "x-requested-with,x-custom-thing",
         false,
         page,
         {"x-custom-thing"}},
        {"/cardmanager.html?SID=abc", "", true, page, {}},
        {"/connection-min.js",
         "X-Ok, <script>, a\"b, bad name",
         false,
         page,
         {"X-Ok", "<script>", "a\"b", "bad name"}},
        {"/loader.gif", "x-one,,  x-two  ", false, page, {"x-one", "x-two"}},
        {"/no/such/path", "", false, page, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " / " + c.asked);
        std::string request = "OPTIONS " + c.target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Origin: https://cards.example:8443\r\n"
                              "Access-Control-Request-Method: GET\r\n";
        if (!c.asked.empty()) request += "Access-Control-Request-Headers: " + c.asked + "\r\n";
        if (c.privateNetwork) request += "Access-Control-Request-Private-Network: true\r\n";
        request += "\r\n";
        const std::string reply = localtest::Exchange(port, request);
        ASSERT_EQ(localtest::StatusOf(reply), 204) << reply;
        // Keeps the line end of the last header but drops the blank line, so the lookup below
        // finds every value closed by a line end.
        const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
        // The key starts with a line end, so a name matches only at the beginning of a line and
        // not inside a value. An absent header gives nullopt, which differs from one that is
        // present but empty.
        auto header = [&](const std::string& name) -> std::optional<std::string> {
            const std::string key = "\r\n" + name + ": ";
            const std::size_t at = head.find(key);
            if (at == std::string::npos) return std::nullopt;
            const std::size_t from = at + key.size();
            return head.substr(from, head.find("\r\n", from) - from);
        };
        EXPECT_EQ(header("Access-Control-Allow-Origin"), "https://cards.example:8443");
        EXPECT_EQ(header("Vary"), "Origin");
        EXPECT_EQ(header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
        EXPECT_EQ(header("Access-Control-Max-Age"), "600");
        if (c.privateNetwork)
            EXPECT_EQ(header("Access-Control-Allow-Private-Network"), "true");
        else
            EXPECT_FALSE(header("Access-Control-Allow-Private-Network"));
        const std::string allowed = header("Access-Control-Allow-Headers").value_or("");
        std::vector<std::string> names;
        // Splits the list at ", ". For "X-Requested-With, Content-Type" the first name is 0 to 16,
        // the second 18 to 30, and s = 32 then ends the loop. An empty list gives one empty name,
        // so the checks for the page's headers fail as they should.
        for (std::size_t s = 0; s <= allowed.size();) {
            std::size_t e = allowed.find(", ", s);
            if (e == std::string::npos) e = allowed.size();
            std::string n = allowed.substr(s, e - s);
            // Header names don't depend on case. The cast to unsigned char keeps tolower defined
            // for bytes above 127.
            for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            names.push_back(n);
            s = e + 2;
        }
        auto has = [&](std::string n) {
            for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return std::count(names.begin(), names.end(), n);
        };
        // Exactly once: a header that the request asks for and the fixed list already holds must
        // not be listed twice.
        for (const auto& n : c.allowed) EXPECT_EQ(has(n), 1) << n << " in " << allowed;
        for (const auto& n : c.notAllowed) EXPECT_EQ(has(n), 0) << n << " in " << allowed;
    }
    // A preflight never runs a command.
    for (const auto& line : GlobalStatusLog().lines())
        EXPECT_EQ(line.find("Starting card transaction"), std::string::npos) << line;
}

// The page asking for an update check many times at once, or again while one runs, starts one
// check; once it has ended the next request starts another.
TEST_F(CommandServerTest, CheckForUpdateBitStartsOneCheckAtATime) {
    InsertCard();
    OpenSession();
    // An update site that takes the connection and never answers: the check runs until stopped.
    const int site = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(site, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(site, 16), 0);
    // The port was left at 0, so the system chose a free one at bind; it is read back here for the
    // address below.
    getsockname(site, reinterpret_cast<sockaddr*>(&a), &len);
    Settings().setValue(kUpdateURLKey,
                        "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/u.xml");
    Settings().setValue(kReleasePublicKeyKey, std::string(64, 'a'));
    int started = 0;
    // Takes the messages off the queue and adds to started, so each start is counted once and the
    // total carries on over several calls.
    auto countStarts = [&] {
        for (const auto& m : testsupport::TakePostedMessages())
            if (m.isStatus() && m.text == "Checking for update...") ++started;
    };
    GlobalMessageQueue().clear();
    const std::string target = "/?Action=CheckForUpdateBit&Type=Submit&SID=" + std::string(kSid);
    std::vector<std::thread> pages;
    std::atomic<int> yes{0};
    for (int i = 0; i < 16; ++i)
        pages.emplace_back([&] {
            auto res = Get(target);
            if (res && res->status == 200 && IsGif(res->body)) ++yes;
        });
    // All replies must be in before the messages are counted, or a second start could still be on
    // its way.
    for (auto& t : pages) t.join();
    countStarts();
    EXPECT_EQ(yes, 16) << "every request is answered yes";
    EXPECT_EQ(started, 1);
    EXPECT_EQ(UpdateChecks().Running(), 1u);
    EXPECT_EQ(Get(target)->status, 200);
    countStarts();
    EXPECT_EQ(started, 1) << "not while the first runs";
    // Once the check has ended, the next request starts another.
    UpdateChecks().StopAll();
    EXPECT_EQ(Get(target)->status, 200);
    countStarts();
    EXPECT_EQ(started, 2);
    // Stopped before the socket is closed and the settings are cleared, so no check runs on into
    // the next test. TearDown restores neither the settings nor the checks.
    UpdateChecks().StopAll();
    close(site);
    Settings().setValue(kUpdateURLKey, "");
    Settings().setValue(kReleasePublicKeyKey, "");
    // Without an update site the page's request starts no check and says nothing about one.
    GlobalMessageQueue().clear();
    started = 0;
    EXPECT_EQ(Get(target)->status, 200);
    countStarts();
    EXPECT_EQ(started, 0);
    EXPECT_EQ(UpdateChecks().Running(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Bad clients. Each test ends by checking that the page's polling is still answered quickly.

// Half the time an idle connection is given: a poll that had to wait for a bad client's
// deadline takes longer, one merely slowed by a busy machine does not.
constexpr auto kPromptly = std::chrono::milliseconds(LoopbackServer::kIdleSeconds * 1000 / 2);

// Adds one measurement to the fixture: whether a well-behaved page still gets quick answers after
// the server has been mistreated.
class CommandServerAbuse : public CommandServerTest {
protected:
    // The slowest of a few Status polls on one keep-alive connection, as the page makes them.
    std::chrono::milliseconds SlowestPoll() {
        httplib::Client c("127.0.0.1", port);
        c.set_keep_alive(true);
        c.set_read_timeout(5, 0);
        std::chrono::milliseconds worst{0};
        for (int i = 0; i < 5; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            // The Status command answers 200 with or without a card, so this also works in tests
            // that insert none.
            auto res = c.Get("/?Action=Status&Type=View&SID=x");
            auto dt = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0);
            // A failed poll counts as the longest possible time, so the callers' comparison with
            // kPromptly fails without a check of its own.
            if (!res || res->status != 200) return std::chrono::milliseconds::max();
            worst = std::max(worst, dt);
        }
        return worst;
    }
};

TEST_F(CommandServerAbuse, ThousandConcurrentConnections) {
    // Both ends of each connection live in this process, so 1000 connections need about 2000
    // descriptors, more than the common default limit of 1024.
    localtest::RaiseOpenFileLimit();
    InsertCard();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
        int fd = localtest::ConnectLoopback(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        // A third send half a request line, a third a whole request, a third nothing.
        if (i % 3 == 0) localtest::SendAll(fd, "GET /?Action=Status&Ty");
        if (i % 3 == 1)
            localtest::SendAll(fd, "GET /?Action=Status&Type=View HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        fds.push_back(fd);
    }
    // While they are all open, a poll waits at most for the idle ones ahead of it to time out.
    std::thread poller([&] {
        httplib::Client c("127.0.0.1", port);
        // Much longer than in Get, because this poll may have to queue behind connections that are
        // waiting for their deadline.
        c.set_read_timeout(60, 0);
        auto res = c.Get("/?Action=Status&Type=View");
        EXPECT_TRUE(res && res->status == 200);
    });
    // Gives the poller time to connect while the flood is still open; closing at once would test
    // nothing.
    std::this_thread::sleep_for(500ms);
    for (int fd : fds) close(fd);
    poller.join();
    // Measured from the first connection and past the sleep above, so it is at least 500 ms. It is
    // only printed; the check is on the polls afterwards.
    const auto flood = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    const auto worst = SlowestPoll();
    std::cout << "1000 connections: " << flood.count() << " ms until a poll during the flood was"
              << " answered; slowest poll afterwards " << worst.count() << " ms\n";
    EXPECT_LT(worst, kPromptly);
}

// Every open keep-alive connection holds a worker. Many pages' connections (or a load of
// them), each kept open after its first reply, are all answered at once: none waits for an
// earlier connection to idle out.
TEST_F(CommandServerAbuse, ManyKeepAliveConnectionsAreServedAtOnce) {
    InsertCard();
    const std::string poll = "GET /?Action=Status&Type=View HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> fds;
    // The connections are opened one after another and stay open, so by the last round 95 idle
    // ones are held. If the server had fewer workers than that, a new connection would have to
    // wait for one to be freed.
    for (int i = 0; i < 96; ++i) {
        const int fd = localtest::ConnectLoopback(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        fds.push_back(fd);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(localtest::SendAll(fd, poll));
        const std::string reply = localtest::ReadReply(fd, 5s);
        const auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(localtest::StatusOf(reply), 200) << "connection " << i;
        // Stricter than the 5 s allowed for reading, so a late reply is reported as late and not
        // as missing.
        EXPECT_LT(waited, 1s) << "connection " << i << " waited for a worker";
    }
    // The first connections are still open and still answered.
    for (int i = 0; i < 3; ++i) {
        // Shows that the server didn't make room for the later connections by closing the
        // earliest.
        ASSERT_TRUE(localtest::SendAll(fds[static_cast<std::size_t>(i)], poll));
        EXPECT_EQ(localtest::StatusOf(localtest::ReadReply(fds[static_cast<std::size_t>(i)], 5s)),
                  200);
    }
    for (int fd : fds) close(fd);
    EXPECT_LT(SlowestPoll(), kPromptly);
}

// Requests that never end: the server gives up on them after its idle time.
TEST_F(CommandServerAbuse, IncompleteRequestsAreDropped) {
    const std::vector<std::string> kinds = {
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",  // a TLS client hello
        "GET /?Action=Status&Type=View HTTP/1.1\r\nHost: 127.0.0.1\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nabc",
        "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
    };
    std::vector<std::thread> clients;
    std::atomic<int> ended{0};
    // 64 clients over 4 kinds make 16 of each, all waiting at the same time.
    for (int i = 0; i < 64; ++i)
        clients.emplace_back([&, i] {
            bool done = false;
            std::string reply = localtest::Exchange(
                port, kinds[static_cast<std::size_t>(i) % kinds.size()], 8s, &done);
            const int status = localtest::StatusOf(reply);
            // Two endings count: a close without a word, or an error status. A connection still
            // open when the 8 s are over, or a reply below 400, does not.
            if (done && (reply.empty() || status >= 400)) ++ended;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(ended, 64);
    EXPECT_LT(SlowestPoll(), kPromptly);
}

TEST_F(CommandServerAbuse, TenThousandMalformedRequests) {
    InsertCard();
    const std::string longLine = "GET /?Action=" + std::string(9000, 'A') + " HTTP/1.1\r\n\r\n";
    std::string manyHeaders = "GET /?Action=Status&Type=View HTTP/1.1\r\n";
    // Each line is short, at most 70 bytes, but together they come to nearly 28000, so it is the
    // header block as a whole that is too large and not a single line.
    for (int i = 0; i < 400; ++i)
        manyHeaders += "X-H" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
    manyHeaders += "\r\n";
    const std::vector<std::string> kinds = {
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "GET /?Action=%ZZ&Type=View HTTP/1.1\r\n\r\n",
        "GET /?Action=Status&Type=View%G HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        std::string("GET /\0?Action=Status HTTP/1.1\r\n\r\n", 34),
        "GET / HTTP/1.1\r\nHost x\r\nBroken header\r\n\r\n",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZZ\r\n",
        "BREW /pot HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\n" + std::string(9000, 'h') + "\r\n\r\n",
        longLine,
        manyHeaders,
        "\r\n\r\n\r\n",
    };
    std::atomic<int> next{0}, answered{0}, closed{0}, hung{0};
    // The last status below 400 that each kind received; 0 means that kind was never served.
    std::vector<std::atomic<int>> served(kinds.size());
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < 16; ++w) {
        workers.emplace_back([&] {
            // Each worker claims the next number, so every request from 0 to 9999 is sent exactly
            // once. The number also picks the kind: with 13 kinds, each is sent at least 769
            // times.
            for (int i = next++; i < 10000; i = next++) {
                bool wasClosed = false;
                std::string reply = localtest::Exchange(
                    port, kinds[static_cast<std::size_t>(i) % kinds.size()], 5s, &wasClosed);
                // Counted apart from the reply, because a request may get a proper error and still
                // leave its connection open.
                if (!wasClosed) ++hung;
                const int status = localtest::StatusOf(reply);
                if (status >= 400)
                    ++answered;
                else if (reply.empty())
                    ++closed;
                else
                    served[static_cast<std::size_t>(i) % kinds.size()] = status;
            }
        });
    }
    for (auto& t : workers) t.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    const auto worst = SlowestPoll();
    std::cout << "10000 malformed requests in " << took.count() << " ms: " << answered
              << " error replies, " << closed << " closed without reply, " << hung
              << " left open; slowest poll afterwards " << worst.count() << " ms\n";
    EXPECT_EQ(hung, 0) << "every bad request ends its connection";
    // A reply below 400 goes into neither counter, so a single served request makes the sum fall
    // short; the loop below then names its kind.
    EXPECT_EQ(answered + closed, 10000) << "no bad request is served as a good one";
    for (std::size_t k = 0; k < kinds.size(); ++k)
        EXPECT_EQ(served[k], 0) << "served: " << kinds[k].substr(0, 60);
    EXPECT_LT(worst, kPromptly);
}

}  // namespace
