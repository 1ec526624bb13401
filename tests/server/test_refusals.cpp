// A request the server refused for good (a 4xx status other than 408 and 429) ends at once with
// a message that names the status and the refused request, without a countdown; a request that
// may fare better later (connection failures, 5xx, 408, 429) keeps its countdown and retries.
#include <gtest/gtest.h>

#include "server/WebClient.h"
#include "settings/Settings.h"
#include "support/PostedMessages.h"
#include "support/TestHttpServer.h"

namespace keyvio {
namespace {

using test::DeadPort;
using test::TestServer;
using testsupport::Errors;
using testsupport::ScriptedPrompts;
using testsupport::TakePostedMessages;

class Refusals : public ::testing::Test {
protected:
    void SetUp() override {
        Settings().resetToDefaults();
        SetCurrentCardSession(nullptr);
        TakePostedMessages();
    }
    TestServer server;
    TWebClient client;
};

TEST_F(Refusals, AStatusThatARetryCannotChangeEndsAtOnceNamingWhatWasRefused) {
    struct Row {
        int status;
        const char* statusLine;
    };
    const Row rows[] = {
        {400, "HTTP/1.1 400 Bad Request"},
        {403, "HTTP/1.1 403 Forbidden"},
        {404, "HTTP/1.1 404 Not Found"},
        {413, "HTTP/1.1 413 Payload Too Large"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        const std::string path = "/lbs/sc/diag/" + std::to_string(r.status);
        server.on(path, [status = r.status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
        });
        ScriptedPrompts prompts({}, ScriptedPrompts::kTimerRanOut);
        EXPECT_EQ(client.postURL(TPostData{"StatusLog=x"}, server.url() + path, "SID123"), "");
        EXPECT_EQ(server.count(path), 1u);
        EXPECT_TRUE(prompts.tryAgainTexts().empty());
        const auto errors = Errors(TakePostedMessages());
        ASSERT_FALSE(errors.empty());
        for (const auto& e : errors) {
            EXPECT_FALSE(e.popup);
            EXPECT_EQ(e.text.rfind(std::string("Failed to post to server: ") + r.statusLine, 0), 0u)
                << e.text;
            EXPECT_NE(e.text.find("refused POST " + path), std::string::npos) << e.text;
            EXPECT_EQ(e.text.find("SID123"), std::string::npos) << e.text;
        }
    }
}

TEST_F(Refusals, FailuresThatMayPassLaterKeepTheirCountdown) {
    for (int status : {408, 429, 500, 503}) {
        SCOPED_TRACE(status);
        const std::string path = "/busy/" + std::to_string(status);
        server.on(path, [status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
        });
        ScriptedPrompts prompts({}, ScriptedPrompts::kTimerRanOut);
        EXPECT_EQ(client.getURL(server.url() + path), "");
        EXPECT_EQ(server.count(path), 4u);
        EXPECT_EQ(prompts.tryAgainTexts().size(), 3u);
        for (const auto& e : Errors(TakePostedMessages()))
            EXPECT_EQ(e.text.find("refused"), std::string::npos) << e.text;
    }
    ScriptedPrompts prompts({}, ScriptedPrompts::kTimerRanOut);
    EXPECT_EQ(client.getURL("http://127.0.0.1:" + std::to_string(DeadPort()) + "/x"), "");
    EXPECT_EQ(prompts.tryAgainTexts().size(), 3u);
    TakePostedMessages();
}

}  // namespace
}  // namespace keyvio
