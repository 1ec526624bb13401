// Real TLS against the test server: the chain is checked against the trusted test authority and
// the server certificate's common name against the requested host.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TestHttpServer.h"
#include "server/PeerCheck.h"
#include "server/WebClient.h"
#include "support/PostedMessages.h"

namespace keyvio {
namespace {

using test::KeyAndCert;
using test::TestServer;
using testsupport::ScriptedPrompts;
using testsupport::TakePostedErrors;
using testsupport::TakePostedMessages;

// The two authorities are made once for the whole suite, and each test has its own client. Tests
// differ in which authority signs the server certificate and in which name it carries.
class Tls : public ::testing::Test {
protected:
    // Runs before the first fixture, and so before any client of this suite is built, because the
    // trust file is named through the process environment.
    static void SetUpTestSuite() {
        ca = new KeyAndCert(test::MakeTestCA("Keyvio Test CA"));
        rogue = new KeyAndCert(test::MakeTestCA("Untrusted CA"));
        // Only the test authority is trusted.
        setenv("SSL_CERT_FILE", test::WritePem(*ca, "keyvio-test-ca.pem").c_str(), 1);
    }
    // The variable is removed so that later suites in the process do not go on trusting only the
    // test authority.
    static void TearDownTestSuite() {
        unsetenv("SSL_CERT_FILE");
        delete ca;
        delete rogue;
    }
    void SetUp() override { TakePostedMessages(); }

    // GET of "/hello" from `host` on a server presenting `cert`.
    std::string fetch(const KeyAndCert& cert, const std::string& host) {
        // The server lives only for this call, so its port has to be read anew each time and put
        // into both the resolve entries and the URL.
        TestServer server(cert);
        server.reply("/hello", "hello");
        const std::string port = std::to_string(server.port());
        // Each entry has libcurl's form host:port:address and sends the name to the loopback
        // address without a DNS query, so the client still checks against the name in the URL.
        client.setExtraResolveEntries({"cards.keyvio.example:" + port + ":127.0.0.1",
                                       "keyvio.example:" + port + ":127.0.0.1",
                                       "a.b.keyvio.example:" + port + ":127.0.0.1"});
        return client.getURL("https://" + host + ":" + port + "/hello");
    }

    static KeyAndCert* ca;
    static KeyAndCert* rogue;
    // Cancelling at the first dialog limits a failing request to one attempt, which keeps the
    // error counts below fixed.
    ScriptedPrompts prompts{{}, ScriptedPrompts::kCancel};
    TWebClient client;
};

KeyAndCert* Tls::ca = nullptr;
KeyAndCert* Tls::rogue = nullptr;

TEST_F(Tls, CommonNameAgainstRequestedHost) {
    struct Row {
        std::string commonName;
        std::string host;
        bool accepted;
        std::string certificateError;  // the check's own message, if any
    };
    // Letter case does not matter. For a wildcard the star is dropped, as the last message shows,
    // leaving ".keyvio.example": "cards.keyvio.example" ends with that, but "keyvio.example" has
    // no leading dot and is refused.
    const Row rows[] = {
        {"cards.keyvio.example", "cards.keyvio.example", true, ""},
        {"cards.keyvio.example", "CARDS.Keyvio.example", true, ""},
        {"*.keyvio.example", "cards.keyvio.example", true, ""},
        {"other.example", "cards.keyvio.example", false,
         "Invalid server certificate, invalid common name: cards.keyvio.example:other.example"},
        {"*.keyvio.example", "keyvio.example", false,
         "Invalid server certificate, invalid common name: keyvio.example:.keyvio.example"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.commonName + " for " + r.host);
        std::string reply = fetch(test::MakeServerCert(*ca, r.commonName), r.host);
        auto errors = TakePostedErrors();
        if (r.accepted) {
            EXPECT_EQ(reply, "hello");
            EXPECT_TRUE(errors.empty());
        } else {
            EXPECT_EQ(reply, "");
            ASSERT_GE(errors.size(), 3u);  // the check's own, then the failed attempt twice
            // The check runs during the handshake, so its message is posted ahead of the one for
            // the failed request.
            EXPECT_EQ(errors[0], r.certificateError);
            EXPECT_EQ(errors[1].rfind("Failed to get data from server: ", 0), 0u);
        }
    }
}

TEST_F(Tls, ChainFromAnUntrustedAuthorityStaysRefused) {
    std::string reply =
        fetch(test::MakeServerCert(*rogue, "cards.keyvio.example"), "cards.keyvio.example");
    EXPECT_EQ(reply, "");
    auto errors = TakePostedErrors();
    // One error for the attempt and one for the cancelled request. The name would have matched,
    // and the name check adds no message of its own because the chain has already failed.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("Failed to get data from server: ", 0), 0u);
    EXPECT_EQ(errors[0].find("Invalid server certificate"), std::string::npos);
}

TEST_F(Tls, SslFlagSendsAPlainUrlOverTls) {
    TestServer server(test::MakeServerCert(*ca, "cards.keyvio.example"));
    server.reply("/s", "secure");
    const std::string port = std::to_string(server.port());
    client.setExtraResolveEntries({"cards.keyvio.example:" + port + ":127.0.0.1"});
    // The scheme is written in capitals to show that it is recognised in any case. The server
    // speaks only TLS, so getting "secure" back means that the URL was switched to https.
    EXPECT_EQ(
        client.postURL(TPostData{"a=1"}, "HTTP://cards.keyvio.example:" + port + "/s", "", true),
        "secure");
    EXPECT_EQ(server.count("/s"), 1u);
}

TEST(PeerCheckInstall, AHandleThatCannotTakeTheCheckIsReported) {
    // Declared before the handle because the handle is given its address; it is still alive when
    // the handle is cleaned up.
    TPeerCheck check;
    std::string error;
    EXPECT_FALSE(InstallPeerCheck(nullptr, &check, error));
    // The message begins with the name of the option that could not be set, here on a null handle.
    EXPECT_EQ(error.rfind("CURLOPT_SSL_VERIFYPEER: ", 0), 0u) << error;

    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    EXPECT_TRUE(InstallPeerCheck(curl, &check, error)) << error;
    // The string still held the text of the failed call, so a successful install must clear it.
    EXPECT_TRUE(error.empty());
    curl_easy_cleanup(curl);
}

}  // namespace
}  // namespace keyvio
