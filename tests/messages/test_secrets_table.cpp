// Every secret the program sends, in every form it is sent in: a server reply that quotes the
// whole request (its form and its address) never puts one whole into a posted message, and so
// never into the status log, which is shown and uploaded.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "messages/MessageQueue.h"
#include "messages/Secrets.h"
#include "server/ServerTypes.h"
#include "server/WebClient.h"
#include "support/PostedMessages.h"
#include "support/TestHttpServer.h"

using namespace keyvio;
using testsupport::TakePostedMessages;

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string Sha1Hex(const std::string& data) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    return Lower(Hex(std::string(reinterpret_cast<const char*>(d), sizeof d)));
}

struct Secret {
    const char* name;
    // Sends a request carrying the secret to the current server.
    std::function<void(TWebClient&)> send;
    // The forms that must not appear whole in any posted text: the form it goes out in, and
    // the other ways a server may write the same value back.
    std::vector<std::string> forms;
};

TEST(SecretsTable, AReplyQuotingTheWholeFormNeverPostsASecret) {
    test::TestServer server;
    // The server refuses every request and quotes all of it back, as a careless one does (in
    // the error form every request reports).
    // The quote as sent, or in the server's own spelling (upper case).
    bool upperCaseQuote = false;
    const test::Handler quoteAll = [&upperCaseQuote](const httplib::Request& req,
                                                     httplib::Response& res) {
        std::string quote = req.target + " " + req.body;
        if (upperCaseQuote) quote = Upper(quote);
        // A second field, so that replies read as a list of fields are quoted too.
        res.set_content("ServerError: refused " + quote + "\x1F" + "x", "text/plain");
    };
    const std::string base = server.url() + "/lbs";
    SetCurrentServerURL(base);

    const std::string sid = "5E55104A0B1C2D3E4F5061728394A5B6";
    // A renewal key as the card-manager page's request makes it: 16 random bytes of any value.
    const std::string renewalKey("\x6b\x33\x59\x00\xfe\x81\x7f\x10\xab\xcd\xef\x01\x23\x45\x37\x57",
                                 16);
    const std::string hardwareKey = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b";
    const std::string sharedSecret = "0123456789ABCDEF0123456789ABCDEF";

    const std::vector<Secret> secrets = {
        {"session id (in the address)",
         [&](TWebClient& c) { c.getCardInfo(sid); },
         {sid, Lower(sid)}},
        {"session id (in a form)",
         [&](TWebClient& c) { c.sendAPDUResult("9000", "T1", sid); },
         {sid, Lower(sid)}},
        {"renewal key (lower-case hex in the form)",
         [&](TWebClient& c) { c.sendARKey(hardwareKey, renewalKey, sid); },
         {Lower(Hex(renewalKey)), Upper(Hex(renewalKey)), renewalKey}},
        // The hardware key goes out beside the renewal key: the pair is what lets this
        // machine renew the card unattended, so it is not shown whole beside it either.
        {"hardware key (beside the renewal key)",
         [&](TWebClient& c) { c.sendARKey(Upper(hardwareKey), renewalKey, sid); },
         {hardwareKey, Upper(hardwareKey)}},
        // What proves the card's renewal secret for one session.
        {"renewal proof",
         [&](TWebClient& c) { c.getAutoRenewTransactionID(sharedSecret, sid); },
         {Sha1Hex(sharedSecret + sid), Upper(Sha1Hex(sharedSecret + sid))}},
    };

    for (const bool upper : {false, true})
    for (const Secret& s : secrets) {
        SCOPED_TRACE(std::string(s.name) + (upper ? ", quoted in upper case" : ", quoted as sent"));
        upperCaseQuote = upper;
        {
            // Once to learn the path the request takes; then that path quotes it back.
            TWebClient first;
            s.send(first);
            ASSERT_FALSE(server.seen().empty());
            server.on(server.seen().back().path, quoteAll);
        }
        TakePostedMessages();
        const std::size_t before = server.seen().size();
        TWebClient client;
        s.send(client);
        // The request really carried the secret in its first form, and the reply quoted it.
        const auto seen = server.seen();
        ASSERT_GT(seen.size(), before);
        const std::string sent = seen.back().target + " " + seen.back().body;
        EXPECT_NE(sent.find(s.forms.front()), std::string::npos) << sent;
        const auto posted = TakePostedMessages();
        ASSERT_FALSE(posted.empty()) << "the refusal is reported";
        bool quoted = false;
        for (const auto& m : posted) {
            quoted = quoted || m.text.find("refused") != std::string::npos;
            // In any letter case: a secret quoted in other case is still the secret.
            for (const std::string& form : s.forms)
                EXPECT_EQ(Lower(m.line()).find(Lower(form)), std::string::npos)
                    << "posted whole: " << m.line();
        }
        EXPECT_TRUE(quoted) << "the reply is part of a posted message";
    }
    // The session id is shortened to its first characters, so the log still tells sessions
    // apart.
    upperCaseQuote = false;
    TakePostedMessages();
    TWebClient client;
    client.getCardInfo(sid);
    bool shortened = false;
    for (const auto& m : TakePostedMessages())
        shortened = shortened || m.text.find(ShortSecret(sid)) != std::string::npos;
    EXPECT_TRUE(shortened);
}

}  // namespace
