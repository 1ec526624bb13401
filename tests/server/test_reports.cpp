// The reporting requests against a scripted server: what each sends and how it reads the reply.
#include <gtest/gtest.h>

#include "support/TestHttpServer.h"
#include "server/WebClient.h"
#include "support/PostedMessages.h"

namespace keyvio {
namespace {

using test::TestServer;
using testsupport::ScriptedPrompts;
using testsupport::TakePostedErrors;
using testsupport::TakePostedMessages;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Each test gets its own server and client, while the current server URL, the raised error and the
// posted messages outlive a test and are therefore reset in SetUp. The base address ends in
// "/lbs", which is why the expected targets start with it.
class Reports : public ::testing::Test {
protected:
    void SetUp() override {
        SetCurrentServerURL(server.url() + "/lbs");
        SetRaisedError("");
        TakePostedMessages();
    }
    std::vector<std::string> errors() { return TakePostedErrors(); }
    // Needs at least one request to have reached the server, because back() on an empty list is
    // undefined.
    test::SeenRequest last() { return server.seen().back(); }

    // With no scripted answers, a try-again dialog gets the fallback answer, cancel.
    ScriptedPrompts prompts{{}, ScriptedPrompts::kCancel};
    TestServer server;
    TWebClient client;
};

TEST_F(Reports, RawCommandResult) {
    server.replies("/lbs/sc/rawcommand", {"OK", "Denied"});
    // The length is passed because the second byte is zero and would end a plain literal; the
    // bytes 90 00 0A must arrive as "90000A".
    EXPECT_TRUE(client.sendAPDUResult(std::string("\x90\x00\x0A", 3), "T7", "S1"));
    EXPECT_EQ(last().target, "/lbs/sc/rawcommand?SID=S1");
    EXPECT_EQ(last().form, (Fields{{"APDUResult", "90000A"}, {"TransactionID", "T7"}}));
    EXPECT_TRUE(errors().empty());

    EXPECT_FALSE(client.sendAPDUResult("\x01", "T7", "S1"));
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "Server returned: Denied for send raw card command results."});
}

TEST_F(Reports, StatusLogReplies) {
    struct Row {
        std::string reply;
        bool ok;
    };
    // The reply is matched by its beginning and without regard to case: "success, stored as 12"
    // passes, "Succes" is one letter short.
    for (const Row& r : std::vector<Row>{{"Success", true},
                                         {"SUCCESS", true},
                                         {"success, stored as 12", true},
                                         {"Succes", false},
                                         {"OK", false}}) {
        SCOPED_TRACE(r.reply);
        server.reply("/lbs/sc/diag/", r.reply);
        EXPECT_EQ(client.sendStatusLog({"line one", "line two"}), r.ok);
        EXPECT_EQ(last().target, "/lbs/sc/diag/");  // no session
        // Each log line is closed by a newline, the last one included.
        EXPECT_EQ(last().form, (Fields{{"Log", "line one\nline two\n"}}));
        // Taking the errors empties the queue, so they are held in a local and the next row starts
        // with none.
        const auto e = errors();
        if (r.ok)
            EXPECT_TRUE(e.empty());
        else
            EXPECT_EQ(e, std::vector<std::string>{"Failed to upload status log. Server returned: " +
                                                  r.reply});
    }
}

TEST_F(Reports, RaisedErrorCannotAddQueryFields) {
    server.replies("/lbs/sc/raiseerror", {"OK", "No"});
    // Sent raw, "&SID=x" would become a second SID field ahead of the real one. The last two bytes
    // are one UTF-8 letter and are encoded byte by byte as %C3%A9.
    const std::string text = "Card gone &SID=x y+z ?/=%\xC3\xA9";
    EXPECT_TRUE(client.raiseServerErrorMessage(text, "REAL"));
    const auto req = last();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.query,
              "ErrorCode=Card%20gone%20%26SID%3Dx%20y%2Bz%20%3F%2F%3D%25%C3%A9&SID=REAL");
    EXPECT_EQ(RaisedError(), text);

    // A refusal leaves the last raised error and posts nothing of its own.
    EXPECT_FALSE(client.raiseServerErrorMessage("other", "REAL"));
    EXPECT_EQ(RaisedError(), text);
    EXPECT_TRUE(errors().empty());
}

TEST(QueryValueEncode, OnlyUnreservedCharactersPass) {
    EXPECT_EQ(QueryValueEncode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(QueryValueEncode("a&b=c+d#e"), "a%26b%3Dc%2Bd%23e");
    // Bytes from 0x80 up must give two hex digits, so a signed char may not be widened with its
    // sign.
    EXPECT_EQ(QueryValueEncode(std::string("\x00\x7F\xFF", 3)), "%00%7F%FF");
}

}  // namespace
}  // namespace keyvio
