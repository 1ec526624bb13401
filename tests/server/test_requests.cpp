// The card-session, card-information and authentication-server requests against a scripted
// server: what each sends, and what each makes of the replies.
#include <gtest/gtest.h>

#include <optional>

#include "support/TestHttpServer.h"
#include "messages/DateTime.h"
#include "platform/BuildInfo.h"
#include "platform/Platform.h"
#include "server/Replies.h"
#include "server/WebClient.h"
#include "support/FixedClock.h"
#include "support/PostedMessages.h"

namespace keyvio {
namespace {

using test::TestServer;
using testsupport::Errors;
using testsupport::ErrorTexts;
using testsupport::ScriptedPrompts;
using testsupport::Statuses;
using testsupport::TakePostedErrors;
using testsupport::TakePostedMessages;
using Fields = std::vector<std::pair<std::string, std::string>>;

// US stands between the fields of one record; RS stands between records, and between the entries
// of a list held inside one field.
const std::string US = "\x1F";
const std::string RS = "\x1E";

// Puts the separator before each field except the first, so {"S1", "x"} gives S1, 0x1F, x, and a
// single field comes back unchanged. Empty fields stay in place and still count.
std::string Join(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? US : "") + fields[i];
    return out;
}

// Fixture for requests to both the card server, under "/lbs", and an authentication server that
// the tests place under "/auth" on the same test server. Time stands still, so the time sent can
// be compared exactly.
class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        SetCurrentServerURL(server.url() + "/lbs");
        // The platform is handed the address of a member, so TearDown has to take it back before
        // the fixture is destroyed.
        platform::SetClock(&clock);
        TakePostedMessages();
    }
    void TearDown() override { platform::SetClock(nullptr); }

    // Errors posted since the last call.
    std::vector<std::string> errors() { return TakePostedErrors(); }
    // Copies the list into seen_ so that the returned reference stays valid; the next call
    // replaces the list and ends the life of earlier references. At least one request must have
    // been seen.
    const test::SeenRequest& last() {
        seen_ = server.seen();
        return seen_.back();
    }

    // As a date-time number this is 46023.25: whole days, plus 6 of 24 hours as the fraction .25.
    testsupport::FixedClock clock{MakeDateTime(2026, 1, 1, 6, 0, 0)};
    ScriptedPrompts prompts{{}, ScriptedPrompts::kCancel};
    TestServer server;
    TWebClient client;
    std::vector<test::SeenRequest> seen_;
};

TEST_F(Requests, CardSessionRequest) {
    server.reply("/lbs/sc/startsession", Join({"S1", "46023.5", "46023.25", "srv"}));
    // Spaces are taken out of the card number, so "A 12 3" is sent as "A123", and the two codes
    // are raw bytes that go out as upper-case hex, 01 AB as "01AB".
    auto session = client.getCardSession("A 12 3", std::string("\x01\xAB", 2), "\x7F", 8081);
    ASSERT_TRUE(session);
    const auto& req = last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/lbs/sc/startsession");
    EXPECT_EQ(req.form, (Fields{{"CardSN", "A123"},
                                {"CardIssuerCode", "01AB"},
                                {"CardCMCCode", "7F"},
                                {"CardUtil3HTTPPort", "8081"},
                                {"CardUtilVersion", ProgramVersion()},
                                {"Time", "46023.25"}}));
    EXPECT_DOUBLE_EQ(session->baseTime, 46023.25);
}

TEST_F(Requests, CardSessionReplies) {
    // The two flags are compared on accepted rows only, so refused rows leave them at their
    // defaults.
    struct Row {
        std::string reply;
        bool ok;
        std::string error;
        bool newSession = false;
        bool reuseSocket = false;
    };
    const std::string invalid = "Server returned empty or invalid response for card session.";
    // Four fields are required, and both times must be numbers. The fifth field is the new-session
    // flag, false when absent; the sixth is the socket flag, true when absent. "1" and "true" in
    // any case switch a flag on, while "yes" counts as false, and a seventh field is ignored. A
    // reply that starts with "error" in any case is quoted in the message, whereas other unusable
    // replies get the general text.
    const Row rows[] = {
        {Join({"S1", "46023.5", "46023.25", "srv"}), true, "", false, true},
        {Join({"S1", "46023.5", "46023.25", "srv", "1"}), true, "", true, true},
        {Join({"S1", "46023.5", "46023.25", "srv", "True", "TRUE"}), true, "", true, true},
        {Join({"S1", "46023.5", "46023.25", "srv", "0", "yes"}), true, "", false, false},
        {Join({"S1", "46023.5", "46023.25", "srv", "false", "0", "extra"}), true, "", false, false},
        {"Error: no card", false, "Server returned: Error: no card for card session."},
        {"eRRoR", false, "Server returned: eRRoR for card session."},
        {Join({"S1", "46023.5", "46023.25"}), false, invalid},
        {Join({"S1", "soon", "46023.25", "srv"}), false, invalid},
        {Join({"S1", "46023.5", "", "srv"}), false, invalid},
        {"", false, invalid},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reply);
        server.reply("/lbs/sc/startsession", r.reply);
        auto s = client.getCardSession("A1", "", "", 8080);
        EXPECT_EQ(static_cast<bool>(s), r.ok);
        // Accepted rows expect an empty list, so a stray error fails the row as surely as a
        // missing one.
        EXPECT_EQ(errors(),
                  r.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.error});
        // A refused reply yields no session, and the checks below would dereference nothing.
        if (!s) continue;
        EXPECT_EQ(s->sessionID, "S1");
        EXPECT_DOUBLE_EQ(s->gmtTime, 46023.5);
        EXPECT_DOUBLE_EQ(s->serverTime, 46023.25);
        EXPECT_EQ(s->serverName, "srv");
        EXPECT_EQ(s->newSession, r.newSession);
        EXPECT_EQ(s->reuseSocket, r.reuseSocket);
    }
}

TEST_F(Requests, CardInfoFilledFromFourteenFields) {
    // Fourteen fields are needed and a fifteenth is dropped. The ninth holds a list of its own,
    // divided by RS, so the reply has to be split by US first.
    server.reply("/lbs/sc/cardinfo",
                 Join({"Active", "AG7", "Pat", "Std", "True", "0", "https://m.example/", "1",
                       "3" + RS + "x" + RS + "12" + RS + "-4" + RS, "<b>hi</b>", "-1",
                       "p@x.example", "png", "bye", "ignored"}));
    auto info = client.getCardInfo("SIDX");
    ASSERT_TRUE(info);
    EXPECT_EQ(last().target, "/lbs/sc/cardinfo?SID=SIDX");
    EXPECT_EQ(info->status, "Active");
    EXPECT_EQ(info->error, "");
    EXPECT_EQ(info->agentID, "AG7");
    EXPECT_EQ(info->userName, "Pat");
    EXPECT_EQ(info->cardType, "Std");
    EXPECT_TRUE(info->clearCard);
    EXPECT_FALSE(info->mlsLogin);
    EXPECT_EQ(info->mlsLoginURL, "https://m.example/");
    EXPECT_TRUE(info->forcedUniqueID);
    // The list reads 3, x, 12, -4 and an empty entry after the last separator. What is no number,
    // is negative or is empty is left out without refusing the whole reply.
    EXPECT_EQ(info->uploadFileTypes, (std::vector<int32_t>{3, 12}));
    EXPECT_EQ(info->html, "<b>hi</b>");
    // The eleventh field is "-1", which counts as true just as "1" and "True" do.
    EXPECT_TRUE(info->auth);
    EXPECT_EQ(info->emailAddress, "p@x.example");
    EXPECT_EQ(info->lockboxImageType, "png");
    EXPECT_EQ(info->terminationMessage, "bye");
    EXPECT_TRUE(errors().empty());
}

TEST_F(Requests, CardInfoRefusals) {
    const std::string invalid = "Server returned empty or invalid response for card info.";
    struct Row {
        std::string reply;
        std::string error;
    };
    // Thirteen fields are one too few. The lower-case "servererror" row is accepted because its
    // text is then merely the first of fourteen ordinary fields, unlike the card-session reply,
    // where the error word is recognised in any case.
    const Row rows[] = {
        {"ServerError: no such card", "Server returned: ServerError: no such card for card info."},
        {Join(std::vector<std::string>(13, "f")), invalid},
        {"", invalid},
        {"servererror: " + Join(std::vector<std::string>(14, "f")), ""},  // case-sensitive prefix
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reply);
        server.reply("/lbs/sc/cardinfo", r.reply);
        auto info = client.getCardInfo("S");
        EXPECT_EQ(static_cast<bool>(info), r.error.empty());
        EXPECT_EQ(errors(),
                  r.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.error});
    }
}

TEST_F(Requests, CheckCardSession) {
    // The reply only has to begin with "Valid", in exactly that case, so "Validated" passes and
    // "Vali" does not.
    const std::pair<std::string, bool> rows[] = {
        {"Valid", true}, {"Validated", true}, {"valid", false}, {"Vali", false}, {"", false}};
    for (const auto& [reply, expected] : rows) {
        server.reply("/lbs/sc/checksession", reply);
        EXPECT_EQ(client.checkCardSession("S9"), expected) << reply;
    }
    EXPECT_EQ(last().target, "/lbs/sc/checksession?SID=S9");
    // An invalid session is an ordinary answer here: even the empty reply posts no error.
    EXPECT_TRUE(errors().empty());
}

TEST_F(Requests, AuthInfo) {
    // Three records, of which the middle one has three fields instead of the four required. It is
    // skipped without spoiling its neighbours, and the fifth field of the last record is ignored,
    // which leaves two servers.
    server.reply("/lbs/sc/authinfo", Join({"https://a1.example", "E1", "A1", "1"}) + RS +
                                         Join({"short", "x", "y"}) + RS +
                                         Join({"https://a2.example", "E2", "A2", "false", "more"}));
    auto auth = client.getAuthInfo("B 7", "S2");
    ASSERT_TRUE(auth);
    EXPECT_EQ(last().target, "/lbs/sc/authinfo?SID=S2");
    EXPECT_EQ(last().form, (Fields{{"CardSN", "B7"}}));
    ASSERT_EQ(auth->size(), 2u);
    EXPECT_EQ((*auth)[0].url, "https://a1.example");
    EXPECT_EQ((*auth)[0].externalID, "E1");
    EXPECT_EQ((*auth)[0].assocID, "A1");
    EXPECT_TRUE((*auth)[0].removalNotify);
    // The reply carries neither the authenticated flag nor a session identifier, so a new entry
    // starts with false and an empty string.
    EXPECT_FALSE((*auth)[0].authenticated);
    EXPECT_EQ((*auth)[0].sessionID, "");
    EXPECT_EQ((*auth)[1].url, "https://a2.example");
    EXPECT_FALSE((*auth)[1].removalNotify);

    // A reply whose only record is too short gives no result and no error, while an empty reply
    // gives no result and an error. Callers cannot tell the two apart by the return value.
    server.reply("/lbs/sc/authinfo", Join({"u", "e", "a"}));
    EXPECT_FALSE(client.getAuthInfo("B7", "S2"));
    EXPECT_TRUE(errors().empty());
    server.reply("/lbs/sc/authinfo", "");
    EXPECT_FALSE(client.getAuthInfo("B7", "S2"));
    EXPECT_EQ(errors(),
              std::vector<std::string>{"Server returned empty response for CardInfo request."});
}

TEST_F(Requests, AuthServerSession) {
    const std::string authURL = server.url() + "/auth";
    struct Row {
        std::string reply;
        std::string result;
        std::string error;
    };
    // At least two fields are needed, and fewer post the error. With enough fields, the first must
    // be exactly "OK": "NO" and "OKAY" return an empty identifier without posting anything.
    const Row rows[] = {
        {Join({"OK", "AS1"}), "AS1", ""},
        {Join({"OK", "AS1", "x"}), "AS1", ""},
        {Join({"NO", "AS1"}), "", ""},
        {Join({"OKAY", "AS1"}), "", ""},
        {"OK", "", "Server returned empty response for get auth session"},
        {"", "", "Server returned empty response for get auth session"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reply);
        server.reply("/auth/scStartSession", r.reply);
        EXPECT_EQ(client.getAuthSessionID("C 1", "\x02", "\x03\x04", "ext", "as&c", authURL),
                  r.result);
        // Statuses and errors come out of the same queue, and taking it empties it, so both are
        // read from one copy here instead of through errors().
        const auto posted = TakePostedMessages();
        ASSERT_FALSE(Statuses(posted).empty());
        EXPECT_EQ(Statuses(posted)[0].text, "Getting auth sessionID from: " + authURL);
        EXPECT_EQ(ErrorTexts(posted),
                  r.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.error});
    }
    // The target has no SID, since this request is the one that obtains the session identifier.
    EXPECT_EQ(last().target, "/auth/scStartSession");
    // The ampersand in "as&c" must arrive inside the value; unencoded it would start another
    // field.
    EXPECT_EQ(last().form, (Fields{{"CardSN", "C1"},
                                   {"CardIssuerCode", "02"},
                                   {"CardCMCCode", "0304"},
                                   {"ExternalID", "ext"},
                                   {"AssocID", "as&c"}}));
}

TEST_F(Requests, AuthServerStatus) {
    const std::string authURL = server.url() + "/auth";
    struct Row {
        std::string reply;
        bool ok;
        std::string error;
    };
    // One field is enough here, unlike the session request above, but it must still equal "OK" as
    // a whole, so "OKAY" is refused and quoted in the error.
    const Row rows[] = {
        {"OK", true, ""},
        {Join({"OK", "noted"}), true, ""},
        {"OKAY", false, "Server returned: OKAY for send auth status."},
        {"", false, "Server returned empty or invalid response for send auth status."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reply);
        server.reply("/auth/cauCardAuth", r.reply);
        EXPECT_EQ(client.sendAuthStatus("D 2", "Authenticated", authURL, "AS7"), r.ok);
        EXPECT_EQ(errors(),
                  r.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.error});
    }
    EXPECT_EQ(last().target, "/auth/cauCardAuth?SID=AS7");
    EXPECT_EQ(last().form, (Fields{{"CardSN", "D2"}, {"AuthStatus", "Authenticated"}}));
}

TEST_F(Requests, KeyIndex) {
    // The whole reply must be a number: "7 " with a trailing blank gives -1. Zero is a valid
    // index, so callers have to test for -1 and not for zero.
    const std::pair<std::string, int32_t> rows[] = {
        {"7", 7}, {"0", 0}, {"", -1}, {"seven", -1}, {"7 ", -1}};
    for (const auto& [reply, expected] : rows) {
        server.reply("/lbs/sc/keyindex", reply);
        EXPECT_EQ(client.getKeyIndex(3, 1, "S3"), expected) << reply;
    }
    EXPECT_EQ(last().target, "/lbs/sc/keyindex?SID=S3");
    EXPECT_EQ(last().form, (Fields{{"Zone", "3"}, {"AccessMode", "1"}}));
    client.getKeyIndex(2, 0, "S3");
    EXPECT_EQ(last().form, (Fields{{"Zone", "2"}, {"AccessMode", "0"}}));
    // An unusable index is reported through -1 alone; none of the replies above posts an error.
    EXPECT_TRUE(errors().empty());

    // The request count is taken first to show that a wrong access mode is turned down before
    // anything is sent.
    const std::size_t before = server.seen().size();
    EXPECT_EQ(client.getKeyIndex(3, 2, "S3"), -1);  // neither read nor write
    EXPECT_EQ(server.seen().size(), before);
    EXPECT_EQ(errors(),
              std::vector<std::string>{"Invalid access mode specified for get key index."});
}

TEST_F(Requests, AutoRenewTransactionID) {
    struct Row {
        std::string reply;
        std::string result;
        std::string error;
    };
    // Two fields are needed and the first must be "OK". A refusal quotes the raw reply, separator
    // byte included, while a reply that is too short gets the general text.
    const Row rows[] = {
        {Join({"OK", "TX1"}), "TX1", ""},
        {Join({"NO", "TX1"}), "",
         "Server returned: NO" + US + "TX1 for auto renew transaction ID."},
        {"OK", "", "Server returned empty or invalid response for auto renew transaction ID."},
        {"", "", "Server returned empty or invalid response for auto renew transaction ID."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reply);
        server.reply("/lbs/sc/autorenew", r.reply);
        // The key is the SHA-1 of secret and session: here of "abc".
        EXPECT_EQ(client.getAutoRenewTransactionID("ab", "c"), r.result);
        EXPECT_EQ(errors(),
                  r.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.error});
    }
    EXPECT_EQ(last().target, "/lbs/sc/autorenew?SID=c");
    // The digest is sent as lower-case hex, unlike the card codes of the session request, which
    // are upper-case.
    EXPECT_EQ(last().form, (Fields{{"ARKey", "a9993e364706816aba3e25717850c26c9cd0d89d"}}));
}

TEST_F(Requests, AutoRenewKeys) {
    // Here a beginning of "OK" is enough, so "OKAY" passes, although the authentication status
    // request refuses the same reply. The comparison is case-sensitive.
    const std::pair<std::string, bool> rows[] = {
        {"OK", true}, {"OKAY", true}, {"ok", false}, {"", false}, {"O", false}};
    for (const auto& [reply, expected] : rows) {
        server.reply("/lbs/sc/arkey", reply);
        EXPECT_EQ(client.sendARKey("ABCDEF0123", std::string("\xDE\xAD", 2), "S4"), expected)
            << reply;
        EXPECT_EQ(errors(), expected ? std::vector<std::string>{}
                                     : std::vector<std::string>{"Server returned: " + reply +
                                                                " for send AR Key"});
    }
    EXPECT_EQ(last().target, "/lbs/sc/arkey?SID=S4");
    // HKey is given as hex text and is only lowered in case, while SKey is given as raw bytes and
    // turned into hex, DE AD becoming "dead".
    EXPECT_EQ(last().form, (Fields{{"HKey", "abcdef0123"}, {"SKey", "dead"}}));
}

// The current objects are shared: replacing one drops only the global reference, and whoever
// fetched it earlier keeps a usable object.
TEST(ServerState, CurrentObjectsOutliveTheirReplacement) {
    auto session = std::make_shared<TCardSession>();
    session->sessionID = "held";
    SetCurrentCardSession(session);
    auto step = CurrentCardSession();  // a user's local reference for one step
    SetCurrentCardSession(nullptr);
    // The test gives up its own reference too, so that the local step is the only owner left when
    // the object is read.
    session.reset();
    ASSERT_TRUE(step);
    EXPECT_EQ(step->sessionID, "held");
    EXPECT_FALSE(CurrentCardSession());

    SetCurrentCardInfo(std::make_shared<TCardInfo>());
    SetCurrentAuthInfo(std::make_shared<TAuthInfo>(1));
    EXPECT_TRUE(CurrentCardInfo());
    EXPECT_EQ(CurrentAuthInfo()->size(), 1u);
    // Cleared again because these globals would otherwise carry over into later tests of the same
    // process.
    SetCurrentCardInfo(nullptr);
    SetCurrentAuthInfo(nullptr);
    EXPECT_FALSE(CurrentCardInfo() || CurrentAuthInfo());
}

}  // namespace
}  // namespace keyvio
