// The simulated card server over real loopback sockets: the transaction queue and the outcomes
// it records, the request record, forced replies, the authentication and encryption relay
// (checked against the shared simulator cryptography) and HTTPS with the generated test CA.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/CardProfile.h"
#include "common/SimCrypto.h"
#include "server/Forms.h"
#include "server/SimServer.h"
#include "server/TestCertificates.h"
#include "sim/server/SimTestSupport.h"

using nlohmann::json;
using sim::Bytes;
using sim::server::kRS;
using sim::server::kUS;
using sim::server::ServerOptions;
using sim::server::SimServer;
using simtest::FormEncode;
namespace fs = std::filesystem;

namespace {

std::string RS() {
    return std::string(1, kRS);
}
std::string US() {
    return std::string(1, kUS);
}

// Splits at kUS alone, so a kRS inside the text stays where it is. A reply made of records goes
// through Records first; a reply with a list inside one field, such as card info, is split here
// directly.
std::vector<std::string> Fields(const std::string& record) {
    return sim::server::Split(record, kUS);
}
std::vector<std::string> Records(const std::string& reply) {
    return sim::server::Split(reply, kRS);
}

// A bad digit marks the test as failed but does not stop it; the caller goes on with whatever
// FromHex left in b.
Bytes Hex(const std::string& h) {
    Bytes b;
    EXPECT_TRUE(sim::FromHex(h, b)) << h;
    return b;
}

// The current local day number (days since 30 December 1899), as the client sends it.
std::string DayNumberNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    // 25569 is the number of days from 30 December 1899 to 1 January 1970, and tm_gmtoff moves the
    // UTC seconds to local time. For example, t = 43200 in a UTC zone gives 0.5 + 25569 = 25569.5.
    // Ten significant digits leave five decimals for present dates, which is a step of just under
    // one second.
    std::snprintf(buf, sizeof buf, "%.10g",
                  (static_cast<double>(t) + static_cast<double>(tm.tm_gmtoff)) / 86400.0 + 25569.0);
    return buf;
}

// For tests that send shorter forms than the strict checks accept. They call Start a second time
// with these options, and their expected count of refusals stays 0.
ServerOptions LenientOptions() {
    ServerOptions opt;
    opt.lenient = true;
    return opt;
}

// Owns one directory under /tmp for its lifetime. Declare it before a server that uses files in
// it, so that the server is destroyed first.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/simserver-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The overload with an error code does not throw when removal fails; an exception leaving
        // a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A running simulated server on a free port with a card profile file of its own.
class SimServerTest : public ::testing::Test {
public:
    // The default is a card with 1024-byte zones. A test that needs another size or other options
    // calls Start again, which replaces this server, its client and the profile file.
    void SetUp() override { Start(1024); }
    // A run that leaves refusals it did not ask for fails: the strict peer's refusals are
    // faults of whoever sent the request.
    void TearDown() override {
        // Start gives up before it makes a server when the profile cannot be saved, and TearDown
        // runs even after a failed SetUp. The count below belongs to the server started last.
        if (!server) return;
        const json refusals = server->state()["refusals"];
        EXPECT_EQ(refusals.size(), expectedRefusals) << refusals.dump();
    }

    // Writes the profile file before the server starts, because the server is given its path and
    // not the object. Assigning the new server destroys an earlier one, and the client is made
    // last because it needs the port that start() chose. A failed ASSERT here leaves Start itself
    // but not a test body that called it.
    void Start(int pageSize, ServerOptions opt = {}) {
        profile = sim::DefaultCardProfile();
        profile.pageSize = pageSize;
        // The zones begin as 0xFF bytes, each exactly pageSize long; zone 0 then gets an empty
        // directory.
        profile.zones.fill(Bytes(static_cast<std::size_t>(pageSize), '\xFF'));
        profile.zones[0] = sim::EmptyDirectoryZone(pageSize);
        // Key 1 guards the zones except zone 3, which has key 2. The key index and authentication
        // tests rely on this difference, for example when key 1 is refused for zone 3.
        profile.keyIndex.fill(1);
        profile.keyIndex[3] = 2;
        std::string error;
        profilePath = dir.file("card.json");
        ASSERT_TRUE(sim::SaveCardProfile(profilePath, profile, error)) << error;
        opt.profilePath = profilePath;
        server = std::make_unique<SimServer>(opt);
        ASSERT_TRUE(server->start(error)) << error;
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        // A reply that takes longer than ten seconds counts as none, which Post and Get turn into
        // status -1.
        client->set_read_timeout(10, 0);
    }

    void Scenario(const json& j) { server->setScenario(j); }
    void Scenario(const char* text) { server->setScenario(json::parse(text)); }

    // The session identifier is appended to the address without encoding, so it must hold no
    // characters that are special in a query. When no HTTP reply arrives, status becomes -1 and
    // the text "<no reply>" keeps that case apart from an empty body.
    std::string Post(const std::string& path, const std::string& body, const std::string& sid = "",
                     int* status = nullptr) {
        std::string target = path + (sid.empty() ? "" : "?SID=" + sid);
        auto res = client->Post(target.c_str(), body, "application/x-www-form-urlencoded");
        if (status) *status = res ? res->status : -1;
        return res ? res->body : "<no reply>";
    }

    std::string Get(const std::string& target, int* status = nullptr) {
        auto res = client->Get(target.c_str());
        if (status) *status = res ? res->status : -1;
        return res ? res->body : "<no reply>";
    }

    // Sends the full set of fields that the strict form checks accept and returns the reply's
    // first field, the session identifier. If the server refuses, the expectation fails and the
    // result is the start of the error text, so later requests in the test fail as well.
    std::string StartSession() {
        std::string reply = Post("/lbs/sc/startsession",
                                 "CardSN=K000000007&CardIssuerCode=00112233445566778899AABBCCDDEEFF"
                                 "&CardCMCCode=4B56&CardUtil3HTTPPort=8080&CardUtilVersion=4.0.19"
                                 "&Time=" +
                                     DayNumberNow());
        auto f = Fields(reply);
        EXPECT_GE(f.size(), 4u) << reply;
        return f.empty() ? "" : f[0];
    }

    // A test that provokes refusals sets this to their exact number. TearDown compares for
    // equality, so a refusal that fails to happen is reported just like an unexpected one.
    std::size_t expectedRefusals = 0;
    // Declared ahead of the server because members are destroyed in reverse order: the client and
    // server go first, then the directory with the profile file.
    TempDir dir;
    // The test's own copy of the card. Changing it has no effect on the server until
    // SaveCardProfile writes it to profilePath, and Authenticate computes from this copy, so the
    // two must agree.
    sim::CardProfile profile;
    std::string profilePath;
    std::unique_ptr<SimServer> server;
    std::unique_ptr<httplib::Client> client;
};

// ----- card transactions ---------------------------------------------------------------

TEST_F(SimServerTest, TransactionQueueHandsOutInOrderAndRecordsOutcomes) {
    // The queue itself, with short directory images: the form checks are tested on their own.
    Start(1024, LenientOptions());
    // A record written as an array gets the transaction's id inserted after its code: ["BT",
    // "Start"] in transaction 7 is sent as BT, 7, Start. A record written as an object can carry
    // an id of its own, as the last one does with 9.
    Scenario(R"({"transactions": [
        {"id": "7", "records": [["BT", "Start"], ["DT", 73, "Deleting"], ["ET", "Done"]]},
        {"id": "AR1", "onRequestOnly": true, "records": [["BT", "a"], ["ET", "b"]]},
        {"id": "8", "records": [["BT", "s"], ["GF", 2, "Reading", "{{base}}/sc/custom"],
                                {"code": "ET", "id": "9", "fields": ["x"]}]}]})");
    std::string sid = StartSession();

    // The first request gets the first transaction that is not reserved for a request by id.
    EXPECT_EQ(Post("/lbs/sc/cardtransaction", "PageSize=1024&NoFAT=true&NewTrans=true", sid),
              "OK" + RS() + "BT" + US() + "7" + US() + "Start" + RS() + "DT" + US() + "7" + US() +
                  "73" + US() + "Deleting" + RS() + "ET" + US() + "7" + US() + "Done");

    // The next one skips the reserved AR1; placeholders and per-record ids are filled in.
    std::string reply =
        Post("/lbs/sc/cardtransaction", "PageSize=1024&FAT=FE40&CompletedTransactionID=7", sid);
    // "OK" counts as the first record, so the four are OK, BT, GF and ET. The GF record's fields
    // are GF, 8, 2, Reading and the address, which puts the address at index 4.
    auto recs = Records(reply);
    ASSERT_EQ(recs.size(), 4u) << reply;
    EXPECT_EQ(Fields(recs[2])[4],
              "http://127.0.0.1:" + std::to_string(server->port()) + "/lbs/sc/custom");
    EXPECT_EQ(Fields(recs[3])[1], "9");

    // Asked for by id, the reserved transaction is handed out; then the queue is empty.
    EXPECT_EQ(Records(Post("/lbs/sc/cardtransaction",
                           "PageSize=1024&NoFAT=true&CompletedTransactionID=7&FailedTransactionID=8"
                           "&TransactionID=AR1",
                           sid))
                  .size(),
              3u);
    // An empty queue is still a success: the reply is a bare "OK" with no record after it.
    EXPECT_EQ(Post("/lbs/sc/cardtransaction",
                   "PageSize=1024&NoFAT=true&CompletedTransactionID=7&FailedTransactionID=8", sid),
              "OK");

    // Transaction 7 was reported as completed in three requests and 8 as failed in two, yet each
    // is listed once. AR1 was handed out but its outcome was not reported, so it appears in
    // neither list.
    json st = server->state()["transactions"];
    EXPECT_EQ(st["handedOut"], json({"7", "8", "AR1"}));
    EXPECT_EQ(st["completed"], json({"7"}));
    EXPECT_EQ(st["failed"], json({"8"}));
    EXPECT_EQ(st["requests"].size(), 4u);
    EXPECT_EQ(st["requests"][0]["newTrans"], true);
    EXPECT_EQ(st["requests"][1]["fat"], true);
    EXPECT_EQ(st["requests"][2]["requested"], "AR1");
}

TEST_F(SimServerTest, TransactionRequestFormIsChecked) {
    Scenario(R"({"transactions": [{"id": "7", "records": [["BT", "a"], ["ET", "b"]]}]})");
    std::string sid = StartSession();
    struct Case {
        const char* body;
        const char* why;
    } cases[] = {
        {"NoFAT=true&NewTrans=true", "no page size"},
        {"PageSize=1024&NewTrans=true", "neither FAT nor NoFAT"},
        {"PageSize=1024&FAT=00&NoFAT=true&NewTrans=true", "both FAT and NoFAT"},
        {"PageSize=1024&FAT=XYZ&NewTrans=true", "FAT not hexadecimal"},
        {"PageSize=1024&NoFAT=true", "no identifier and no NewTrans"},
        {"PageSize=1024&NoFAT=true&NewTrans=true&CompletedTransactionID=3", "NewTrans with an id"},
    };
    // rfind with position 0 tests for a prefix: it gives 0 when the reply begins with "ERROR" and
    // npos otherwise, without looking further into the text.
    for (const auto& c : cases)
        EXPECT_EQ(Post("/lbs/sc/cardtransaction", c.body, sid).rfind("ERROR", 0), 0u) << c.why;
    // A refused request hands nothing out; an unknown session is refused too.
    EXPECT_EQ(Post("/lbs/sc/cardtransaction", "PageSize=1024&NoFAT=true&NewTrans=true", "nosuch")
                  .rfind("ERROR", 0),
              0u);
    // The one transaction is still waiting after seven bad requests, six malformed forms and one
    // unknown session, so none of them used it up.
    EXPECT_EQ(server->state()["transactions"]["remaining"], json({"7"}));
    expectedRefusals = std::size(cases);  // each malformed form (the unknown session is not)
}

TEST_F(SimServerTest, PutFileAndUploadsAreRecorded) {
    // What is recorded, for transactions never handed out: the checks are tested on their own.
    Start(1024, LenientOptions());
    // The "*" entry answers for a transaction id that has no entry of its own, here "other".
    Scenario(R"({"putFiles": {
        "7": [{"type": 73, "fatIndex": -1, "statusMessage": "Saving", "dataHex": "0102"}],
        "*": [{"type": 3, "fatIndex": 2, "statusMessage": "x", "dataHex": "AA"}]}})");
    std::string sid = StartSession();
    EXPECT_EQ(Post("/lbs/sc/putfile", "TransactionID=7", sid),
              "OK" + RS() + "73" + US() + "-1" + US() + "Saving" + US() + "0102");
    EXPECT_EQ(Post("/lbs/sc/putfile", "TransactionID=other", sid),
              "OK" + RS() + "3" + US() + "2" + US() + "x" + US() + "AA");

    // Card files: "/sc/getfile" and any other address of this server carrying LBUploadFiles.
    std::string two = FormEncode("I" + US() + "0A0B" + RS() + "S" + US() + "FF");
    EXPECT_EQ(Post("/lbs/sc/getfile", "LBUploadFiles=" + two, sid), "OK");
    EXPECT_EQ(Post("/elsewhere/upload", "LBUploadFiles=" + two, sid), "OK");
    // Without a unit separator between type and data the upload is refused, and it leaves no trace
    // in the record: the list below holds the two good uploads.
    EXPECT_EQ(Post("/lbs/sc/getfile", "LBUploadFiles=" + FormEncode("IX0A"), sid).rfind("ERROR", 0),
              0u);
    json uploads = server->state()["uploads"];
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1]["path"], "/elsewhere/upload");
    // A file's type arrives as a letter and is recorded as its character code, so "I" becomes 73
    // and "S" becomes 83.
    EXPECT_EQ(uploads[0]["files"],
              json::parse(R"([{"type":73,"hex":"0A0B"},{"type":83,"hex":"FF"}])"));
}

// ----- the request record --------------------------------------------------------------

TEST_F(SimServerTest, RequestRecordKeepsFieldOrderAndHeaders) {
    // Any fields at all, to show the record keeps them as sent.
    Start(1024, LenientOptions());
    httplib::Headers headers{{"User-Agent", "Corvane Card Utility 4.0.19"},
                             {"Connection", "keep-alive"}};
    auto res =
        client->Post("/lbs/sc/diag/", headers,
                     "Zeta=1&Alpha=a%20b+c&Mid=%26%3D&Empty=", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "Success");
    EXPECT_EQ(Get("/lbs/sc/raiseerror?ErrorCode=a%20b&x=1&SID=s1"), "OK");
    EXPECT_EQ(server->state()["raisedErrors"][0]["errorCode"], "a b");

    json r = server->requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["method"], "POST");
    EXPECT_EQ(r[0]["path"], "/lbs/sc/diag/");
    // Both %20 and + decode to a space, and the escaped & and = are decoded after the form has
    // been split, so they stay inside the value of Mid. The body below is kept undecoded.
    EXPECT_EQ(r[0]["form"],
              json::parse(R"([["Zeta","1"],["Alpha","a b c"],["Mid","&="],["Empty",""]])"));
    EXPECT_EQ(r[0]["body"], "Zeta=1&Alpha=a%20b+c&Mid=%26%3D&Empty=");
    EXPECT_EQ(r[0]["headers"]["User-Agent"], "Corvane Card Utility 4.0.19");
    EXPECT_EQ(r[0]["headers"]["Connection"], "keep-alive");
    EXPECT_EQ(r[0]["status"], 200);
    EXPECT_EQ(r[1]["query"], "ErrorCode=a%20b&x=1&SID=s1");
    EXPECT_EQ(r[1]["queryFields"], json::parse(R"([["ErrorCode","a b"],["x","1"],["SID","s1"]])"));
    EXPECT_LT(r[0]["seq"].get<int>(), r[1]["seq"].get<int>());

    // The same record over the inspection endpoint, which itself is not recorded; DELETE clears.
    json viaHttp = json::parse(Get("/_sim/requests"));
    EXPECT_EQ(viaHttp.size(), 2u);
    client->Delete("/_sim/requests");
    EXPECT_TRUE(json::parse(Get("/_sim/requests")).empty());
}

TEST_F(SimServerTest, ScenarioIsReplacedAtRunTime) {
    auto res =
        client->Put("/_sim/scenario", R"({"failOverList":["https://a/lbs","https://b/lbs",""]})",
                    "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The entries are joined by record separators. The empty third entry adds no text but does add
    // a separator, hence the one at the end.
    EXPECT_EQ(Get("/lbs/sc/failoverlist"), "https://a/lbs" + RS() + "https://b/lbs" + RS());
    // Only a JSON body changes it (a cross-site form post cannot).
    res = client->Post("/_sim/scenario", R"({"failOverList":["x"]})", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 415);
    res = client->Put("/_sim/scenario", R"({"force":[{"path":"/x","kind":"nonsense"}]})",
                      "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find("nonsense"), std::string::npos);
    // A refused scenario leaves the previous one in force.
    EXPECT_EQ(Get("/lbs/sc/failoverlist"), "https://a/lbs" + RS() + "https://b/lbs" + RS());
}

// ----- forced replies ------------------------------------------------------------------

TEST_F(SimServerTest, ForcedReplyOnlyForTheFirstRequests) {
    // The rule's path leaves out the "/lbs" prefix and still matches the request.
    // ForcedDelayThenNormalReply writes the path in full, so both spellings have to keep working.
    Scenario(R"({"force": [{"path": "/sc/failoverlist", "kind": "status", "status": 503,
                            "times": 4}]})");
    // With no list in the scenario, the server names its own base address as the single entry.
    std::string normal = "http://127.0.0.1:" + std::to_string(server->port()) + "/lbs";
    for (int i = 0; i < 4; ++i) {
        int status = 0;
        Get("/lbs/sc/failoverlist", &status);
        EXPECT_EQ(status, 503) << "attempt " << i;
    }
    int status = 0;
    EXPECT_EQ(Get("/lbs/sc/failoverlist", &status), normal);
    EXPECT_EQ(status, 200);
    // Forced requests are recorded like others, with the kind of rule that answered them. Index 4
    // is the fifth request, the first one after the rule's four uses.
    json r = server->requests();
    EXPECT_EQ(r[0]["forced"], "status");
    EXPECT_FALSE(r[4].contains("forced"));
}

TEST_F(SimServerTest, ForcedReplyKinds) {
    struct Case {
        json rule;
        int status;        // expected HTTP status, -1 = no complete reply
        std::string body;  // expected body ("*" = anything of garbageBytes)
    } cases[] = {
        {{{"kind", "text"}, {"text", "ERR: broken"}}, 200, "ERR: broken"},
        {{{"kind", "empty"}}, 200, ""},
        {{{"kind", "garbage"}, {"garbageBytes", 20}}, 200, "*"},
        {{{"kind", "status"}, {"status", 404}, {"text", "gone"}}, 404, "gone"},
        {{{"kind", "close"}}, -1, ""},
    };
    for (auto& c : cases) {
        // Works on a copy, so the table entry stays as written while the path and the single use
        // are added for this round.
        json rule = c.rule;
        rule["path"] = "/sc/checksession";
        rule["times"] = 1;
        json sc;
        sc["force"] = json::array({rule});
        Scenario(sc);
        // A new client for each kind keeps a connection that an earlier rule closed from
        // influencing the next case.
        httplib::Client fresh("127.0.0.1", server->port());
        auto res = fresh.Get("/lbs/sc/checksession?SID=x");
        SCOPED_TRACE(rule.dump());
        // A closed connection gives no response object at all, so there is neither status nor body
        // to compare, and the follow-up request is skipped for this kind.
        if (c.status < 0) {
            EXPECT_FALSE(res);
            continue;
        }
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.body == "*")
            EXPECT_EQ(res->body.size(), 20u);
        else
            EXPECT_EQ(res->body, c.body);
        // Used once: the next request is answered normally.
        EXPECT_EQ(fresh.Get("/lbs/sc/checksession?SID=x")->body, "Invalid");
    }
}

TEST_F(SimServerTest, ForcedDelayThenNormalReply) {
    Scenario(R"({"force": [{"path": "/lbs/sc/checksession", "kind": "delay", "delayMs": 300}]})");
    // The steady clock does not jump when the system time is adjusted, so the measured wait can be
    // compared with the delay.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Get("/lbs/sc/checksession?SID=x"), "Invalid");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

// The scenario's delay holds every request of the card server and its outside servers, adds to
// a forced delay, leaves the simulator's own control paths alone, and is refused when negative.
TEST_F(SimServerTest, ScenarioRequestDelayHoldsEveryServedRequest) {
    using clock = std::chrono::steady_clock;
    const auto elapsed = [](clock::time_point t0) { return clock::now() - t0; };
    Scenario(R"({"requestDelayMs": 200,
                 "force": [{"path": "/sc/failoverlist", "kind": "delay", "delayMs": 150}]})");
    auto t0 = clock::now();
    EXPECT_EQ(Get("/lbs/sc/checksession?SID=x"), "Invalid");
    EXPECT_GE(elapsed(t0), std::chrono::milliseconds(200));
    // The two delays add up: 200 ms for the scenario plus 150 ms for the rule gives the 350 ms
    // expected below. The status stays 200 because a delay rule holds the normal reply back
    // without replacing it.
    t0 = clock::now();
    int status = 0;
    Get("/lbs/sc/failoverlist", &status);
    EXPECT_EQ(status, 200);
    EXPECT_GE(elapsed(t0), std::chrono::milliseconds(350));
    t0 = clock::now();
    auto state = client->Get("/_sim/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    // The bound lies under the scenario's 200 ms, so a control request that was held would fail
    // here.
    EXPECT_LT(elapsed(t0), std::chrono::milliseconds(150));

    auto res = client->Put("/_sim/scenario", R"({"requestDelayMs": -1})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find("requestDelayMs"), std::string::npos);
    // An empty scenario drops the earlier settings, so the same request that took at least 200 ms
    // above now returns within 150 ms.
    Scenario(R"({})");
    t0 = clock::now();
    EXPECT_EQ(Get("/lbs/sc/checksession?SID=x"), "Invalid");
    EXPECT_LT(elapsed(t0), std::chrono::milliseconds(150));
}

TEST_F(SimServerTest, StopEndsAForcedDelay) {
    Scenario(R"({"force": [{"path": "/sc/checksession", "kind": "delay", "delayMs": 60000}]})");
    // The request blocks until its delay ends, so it needs a thread of its own. The client belongs
    // to that thread until join; the test itself must not use it meanwhile.
    std::thread waiting([this] { Get("/lbs/sc/checksession"); });
    expectedRefusals = 1;                                         // asked without a SID
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the request is waiting
    auto t0 = std::chrono::steady_clock::now();
    server->stop();
    // Ten seconds against a delay of sixty shows that stop() cut the wait short. This is an EXPECT
    // so that the join below is reached even on failure: destroying a thread that is still
    // joinable ends the program. The server object stays alive, because TearDown still asks it for
    // the refusals.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    waiting.join();
}

// ----- session, card info, outside servers ---------------------------------------------

TEST_F(SimServerTest, SessionAndCardInfoReplies) {
    // Reply shapes for a minimal session request.
    Start(1024, LenientOptions());
    Scenario(R"({"session": {"sessionID": "S1", "reuseSocket": null},
                 "cardInfo": {"clearCard": true, "uploadFileTypes": [3, 12], "auth": -1}})");
    auto f = Fields(Post("/lbs/sc/startsession", "CardSN=K1&CardUtil3HTTPPort=8081"));
    ASSERT_EQ(f.size(), 4u);  // no reuse field: the client then reuses the connection
    EXPECT_EQ(f[0], "S1");
    // The second field has to read as a number; stod throws if the text does not begin with one.
    EXPECT_NO_THROW(std::stod(f[1]));
    auto info = Fields(Get("/lbs/sc/cardinfo?SID=S1"));
    ASSERT_EQ(info.size(), 14u);
    EXPECT_EQ(info[4], "True");
    // The file types form a list inside one field, separated by record separators. Splitting this
    // reply with Records first would tear the field apart.
    EXPECT_EQ(info[8], "3" + RS() + "12");
    EXPECT_EQ(info[10], "-1");
    // Card info reports an unknown session with the prefix "ServerError:", unlike the "ERROR" of
    // the transaction and encryption requests.
    EXPECT_EQ(Get("/lbs/sc/cardinfo?SID=nosuch").rfind("ServerError:", 0), 0u);
    EXPECT_EQ(Get("/lbs/sc/checksession?SID=S1"), "Valid");
    EXPECT_EQ(server->state()["sessions"][0]["port"], "8081");

    // The card-manager page talks to the port the session request carried.
    int status = 0;
    std::string page = Get("/lbs/index/?SID=S1", &status);
    EXPECT_EQ(status, 200);
    EXPECT_NE(page.find("http://127.0.0.1:8081/"), std::string::npos);
    EXPECT_NE(page.find("CardTransactionBit"), std::string::npos);
    Get("/lbs/index/?SID=nosuch", &status);
    EXPECT_EQ(status, 404);

    Scenario(R"({"session": {"accept": false, "error": "Error: no card"}})");
    EXPECT_EQ(Post("/lbs/sc/startsession", "CardSN=K1"), "Error: no card");
}

// A wrong method gets status 405 but is not counted as a refusal: expectedRefusals stays 0 in this
// test.
TEST_F(SimServerTest, WrongMethodIsRefused) {
    int status = 0;
    Get("/lbs/sc/fullauth", &status);
    EXPECT_EQ(status, 405);
    Post("/lbs/sc/cardinfo", "", "", &status);
    EXPECT_EQ(status, 405);
}

TEST_F(SimServerTest, OutsideAuthServersRecordTheStatusesSent) {
    // Minimal outside-session forms; their strict checks are tested on their own.
    Start(1024, LenientOptions());
    Scenario(R"({"authServers": [{"name": "a", "externalID": "E1", "assocID": "A1"},
                                 {"name": "b", "acceptSession": false, "removalNotify": "0"}]})");
    std::string sid = StartSession();
    std::string origin = "http://127.0.0.1:" + std::to_string(server->port());
    // Server b has no identifiers, and its two fields are sent empty so that the removal flag
    // keeps its place as the fourth field. The flag is "1" for server a, which does not set it.
    EXPECT_EQ(Post("/lbs/sc/authinfo", "CardSN=K000000007", sid),
              origin + "/ext/a" + US() + "E1" + US() + "A1" + US() + "1" + RS() + origin +
                  "/ext/b" + US() + US() + US() + "0");

    auto f = Fields(Post("/ext/a/scStartSession",
                         "CardSN=K1&CardIssuerCode=00&CardCMCCode=4B56&ExternalID=E1&AssocID=A1"));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], "OK");
    EXPECT_NE(Fields(Post("/ext/b/scStartSession", "CardSN=K1"))[0], "OK");
    // The second field of the outside server's reply is its session identifier, and the status
    // reports must carry it.
    for (const char* code : {"0", "2"})
        EXPECT_EQ(Post("/ext/a/cauCardAuth", std::string("CardSN=K1&AuthStatus=") + code, f[1]),
                  "OK");
    EXPECT_NE(Post("/ext/a/cauCardAuth", "CardSN=K1&AuthStatus=1", "wrong"), "OK");

    // Only the accepted session is listed: server b refused its own. The status sent under the
    // wrong identifier is missing from the list as well.
    json os = server->state()["outsideSessions"];
    ASSERT_EQ(os.size(), 1u);
    EXPECT_EQ(os[0]["server"], "a");
    EXPECT_EQ(os[0]["externalID"], "E1");
    EXPECT_EQ(os[0]["statuses"], json({"0", "2"}));
}

// SHA-1 gives 20 bytes and so 40 hex digits. The server insists on lower case for the ARKey, hence
// the conversion after ToHex.
std::string Sha1LowerHex(const Bytes& data) {
    unsigned char d[20];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    std::string key = sim::ToHex(Bytes(reinterpret_cast<char*>(d), 20));
    for (char& c : key) c = static_cast<char>(std::tolower(c));
    return key;
}

// The ARKey is checked against the secret the server holds for the card: the card's own renewal
// file, or the scenario's secret when it names one (a server whose copy is another), which
// answers a key of another secret as refused rather than as malformed.
TEST_F(SimServerTest, AutoRenewChecksTheKeyAgainstTheSecretTheServerHolds) {
    std::string sid = StartSession();
    // The profile has no files laid out yet, so this request is the first of the four refusals
    // counted at the end. The others are the cases with another secret, another session and
    // upper-case digits.
    Scenario(R"({"autoRenew": {"transactionID": "R9"}})");
    EXPECT_EQ(Post("/lbs/sc/autorenew", "ARKey=" + Sha1LowerHex(Bytes(16, '\0') + sid), sid),
              "ERROR: the card holds no renewal file");

    const Bytes secret = Hex("00112233445566778899AABBCCDDEEFF");
    const std::string otherHex = "FFEEDDCCBBAA99887766554433221100";
    std::string error;
    // The renewal file is the one of type 73. Its first 16 bytes are the secret and the 41 bytes
    // after them are filler, which the key does not depend on.
    ASSERT_TRUE(
        sim::LayOutFiles(profile, {{3, Hex("0102")}, {73, secret + Bytes(41, '\x01')}}, error))
        << error;
    // Laying out the files changes the copy in memory; the server finds the renewal file once the
    // profile has been saved.
    ASSERT_TRUE(sim::SaveCardProfile(profilePath, profile, error)) << error;

    // SHA-1 of the 16 secret bytes followed by the session identifier, lower-case hex.
    const std::string key = Sha1LowerHex(secret + sid),
                      otherKey = Sha1LowerHex(Hex(otherHex) + sid);
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    const std::string ok = "OK" + US() + "R9",
                      mismatch = "ERROR: ARKey does not match the card's renewal file";
    struct Case {
        const char* what;
        std::string serverSecret, key, reply;
    } cases[] = {
        {"the card's secret", "", key, ok},
        {"another secret", "", otherKey, mismatch},
        {"another session", "", Sha1LowerHex(secret + "other"), mismatch},
        {"upper-case digits", "", upper, "ERROR: ARKey must be 40 lower-case hex digits"},
        {"the server's own secret", otherHex, otherKey, ok},
        {"the card's secret, not the server's", otherHex, key, "ERROR" + US() + "Invalid ARKey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario(json{{"autoRenew", {{"transactionID", "R9"}, {"secretHex", c.serverSecret}}}});
        EXPECT_EQ(Post("/lbs/sc/autorenew", "ARKey=" + c.key, sid), c.reply);
    }
    // Only malformed keys and keys against the card's file are refusals of the strict peer.
    expectedRefusals = 4;
}

// ----- authentication and encryption relay ---------------------------------------------

struct AuthResult {
    // s is the session key left by the first exchange, and e is the encryption key derived from s
    // and the second random value. The relay tests use e to play the card's side.
    Bytes s, e;
};

// Runs "/sc/fullauth" for the zone as a card would check it: both challenges must be the ones
// the card computes from its key, counter and cryptogram.
AuthResult Authenticate(SimServerTest& t, const std::string& sid, int zone, int key) {
    const Bytes& g = t.profile.keys[key];
    Bytes ci7 = t.profile.ci[key];
    uint8_t counter = t.profile.counters[key];
    std::string ci = sim::ToHex(Bytes(1, static_cast<char>(counter)) + ci7);
    std::string reply = t.Post(
        "/lbs/sc/fullauth",
        "Zone=" + std::to_string(zone) + "&AccessMode=1&Index=" + std::to_string(key) + "&Ci=" + ci,
        sid);
    auto recs = Records(reply);
    EXPECT_EQ(recs.size(), 2u) << reply;
    if (recs.size() != 2) return {};
    auto r1 = Fields(recs[0]), r2 = Fields(recs[1]);
    EXPECT_EQ(r1.size(), 2u);
    EXPECT_EQ(r2.size(), 2u);
    if (r1.size() != 2 || r2.size() != 2) return {};
    Bytes q = Hex(r1[0]), ch = Hex(r1[1]), q2 = Hex(r2[0]), ch2 = Hex(r2[1]);
    EXPECT_EQ(q.size() + ch.size(), 16u);  // one verify-crypto command of 16 data bytes
    EXPECT_EQ(ch, sim::Stage1Challenge(g, counter, ci7, q));
    Bytes s = sim::SessionKey(g, sim::NextCi(g, ci7, q), q);
    EXPECT_EQ(ch2, sim::Stage2Challenge(s, q2));
    return {s, sim::EncryptionKey(s, q2)};
}

TEST_F(SimServerTest, FullAuthMatchesTheCardAndIsFresh) {
    std::string sid = StartSession();
    // Start gave zone 3 key 2 and zone 5 key 1, so the two answers show that the index is looked
    // up by zone.
    EXPECT_EQ(Post("/lbs/sc/keyindex", "Zone=3&AccessMode=1", sid), "2");
    EXPECT_EQ(Post("/lbs/sc/keyindex", "Zone=5&AccessMode=1", sid), "1");
    // Both runs use the same counter and cryptogram, because neither side writes new values back
    // to the profile. A difference between the two keys therefore comes from the server's random
    // values.
    AuthResult a = Authenticate(*this, sid, 3, 2);
    AuthResult b = Authenticate(*this, sid, 3, 2);
    EXPECT_NE(a.e, b.e);  // random Q and Q' every time

    struct Case {
        const char* body;
        const char* why;
    } refused[] = {
        {"Zone=3&AccessMode=1&Index=1&Ci=FF10111213141516", "key 1 does not guard zone 3"},
        {"Zone=3&AccessMode=0&Index=2&Ci=FF10111213141516", "access mode must be 1"},
        {"Zone=3&AccessMode=1&Index=2&Ci=FF101112131415", "Ci of 7 bytes"},
        {"Zone=16&AccessMode=1&Index=1&Ci=FF10111213141516", "zone out of range"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(Post("/lbs/sc/fullauth", c.body, sid).rfind("ERROR", 0), 0u) << c.why;
    expectedRefusals = std::size(refused);
}

TEST_F(SimServerTest, ProfileIsReadFreshOnEveryUse) {
    std::string sid = StartSession();
    EXPECT_EQ(Post("/lbs/sc/keyindex", "Zone=4&AccessMode=1", sid), "1");
    // Moves zone 4 from key 1 to key 3 in the file while the server is running; the session opened
    // before the change sees the new index.
    profile.keyIndex[4] = 3;
    std::string error;
    ASSERT_TRUE(sim::SaveCardProfile(profilePath, profile, error)) << error;
    EXPECT_EQ(Post("/lbs/sc/keyindex", "Zone=4&AccessMode=1", sid), "3");
}

TEST_F(SimServerTest, DecryptUndoesTheCardsReadKeystream) {
    std::string sid = StartSession();
    EXPECT_EQ(
        Post("/lbs/sc/decryptstring", "LowerAddress=0&UpperAddress=0&BigPage=True&Data=00", sid)
            .rfind("ERROR", 0),
        0u);  // not authenticated yet
    AuthResult a = Authenticate(*this, sid, 5, 1);
    EXPECT_EQ(Post("/lbs/sc/setuserzone", "UserZone=5", sid), "SetUserZoneOK");

    Bytes clear;
    // The values pass 255 and wrap: i = 37 gives 259, which is stored as 3. The bytes differ from
    // one another, so a shifted or swapped keystream would show.
    for (int i = 0; i < 44; ++i) clear.push_back(static_cast<char>(i * 7));
    // The card's side of a read: the address is 256 * upper + lower, so UpperAddress=1 and
    // LowerAddress=128 in the request below stand for 384, the same as 256 + 0x80 here.
    Bytes onWire = sim::ApplyKeystream(a.e, "rd", 5, 256 + 0x80, clear);
    EXPECT_EQ(Post("/lbs/sc/decryptstring",
                   "LowerAddress=128&UpperAddress=1&BigPage=True&Data=" + sim::ToHex(onWire), sid),
              sim::ToHex(clear));
    // This card has 1024-byte zones: BigPage=False disagrees with it.
    EXPECT_EQ(Post("/lbs/sc/decryptstring",
                   "LowerAddress=128&UpperAddress=1&BigPage=False&Data=" + sim::ToHex(onWire), sid)
                  .rfind("ERROR", 0),
              0u);
}

struct EncryptCase {
    int pageSize;
    int start;
    int length;
    std::vector<std::pair<int, int>> writes;  // address, length
};
// Its numbers, in test names and failure messages (never its bytes).
inline void PrintTo(const EncryptCase& c, std::ostream* os) {
    *os << "Page" << c.pageSize << "From" << c.start << "Length" << c.length;
}

// Overrides SetUp so that the server starts once, with the zone size of the parameter and not the
// default of 1024.
class EncryptTest : public SimServerTest, public ::testing::WithParamInterface<EncryptCase> {
protected:
    void SetUp() override { Start(GetParam().pageSize); }
};

TEST_P(EncryptTest, WritesNeverCrossAPageAndCarryTheCardsChecksum) {
    const EncryptCase& c = GetParam();
    std::string sid = StartSession();
    AuthResult a = Authenticate(*this, sid, 2, 1);
    ASSERT_EQ(Post("/lbs/sc/setuserzone", "UserZone=2", sid), "SetUserZoneOK");
    Bytes data;
    // The values run on from A0 and wrap after FF, which happens in the 100-byte case; the cast
    // keeps the low byte.
    for (int i = 0; i < c.length; ++i) data.push_back(static_cast<char>(0xA0 + i));
    // The flag has to agree with the card: zones of 1024 bytes or more count as big, so the
    // 128-byte cases send False.
    std::string big = c.pageSize >= 1024 ? "True" : "False";
    std::string reply = Post("/lbs/sc/encryptstring",
                             "AntiTearing=False&Data=" + sim::ToHex(data) + "&BigPage=" + big +
                                 "&NeedChkSum=True&PageAddress=" + std::to_string(c.start),
                             sid);
    auto recs = Records(reply);
    ASSERT_EQ(recs.size(), c.writes.size()) << reply;
    // Offset of the next piece in the original data. The pieces must come back in order, without
    // gaps or overlaps.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < recs.size(); ++i) {
        auto f = Fields(recs[i]);
        ASSERT_EQ(f.size(), 3u);
        // The request carries its address in decimal but the reply gives it in hex: a start of
        // 1000 comes back as 3E8.
        unsigned addr = static_cast<unsigned>(std::stoul(f[0], nullptr, 16));
        Bytes cipher = Hex(f[1]), sum = Hex(f[2]);
        EXPECT_EQ(static_cast<int>(addr), c.writes[i].first);
        ASSERT_EQ(static_cast<int>(cipher.size()), c.writes[i].second);
        Bytes plain = data.substr(pos, cipher.size());
        // Applying the keystream to the cipher text restores the plain text, as the same function
        // works in both directions. The label is "wr" here and "rd" for reads. The checksum below
        // is taken over the plain text.
        EXPECT_EQ(sim::ApplyKeystream(a.e, "wr", 2, addr, cipher), plain);
        EXPECT_EQ(sum, sim::WriteChecksum(a.e, 2, addr, plain));
        pos += cipher.size();
    }
    EXPECT_EQ(pos, data.size());
}

// Pieces end at multiples of 16 with 128-byte zones and of 64 with 1024-byte zones. In the first
// case bytes 10 to 49 become 10-15, 16-31, 32-47 and 48-49, so 6 + 16 + 16 + 2 = 40. The third
// case gives 4 + 64 + 32 = 100.
INSTANTIATE_TEST_SUITE_P(
    Pages, EncryptTest,
    ::testing::Values(EncryptCase{128, 10, 40, {{10, 6}, {16, 16}, {32, 16}, {48, 2}}},
                      EncryptCase{128, 0, 16, {{0, 16}}},
                      EncryptCase{1024, 60, 100, {{60, 4}, {64, 64}, {128, 32}}},
                      EncryptCase{2048, 1000, 3, {{1000, 3}}}));

TEST_F(SimServerTest, EncryptNeedsTheZoneAndTheRightFlags) {
    std::string sid = StartSession();
    // Authentication alone is not enough: the first request below fails because no user zone has
    // been set yet, and the same form succeeds once it has been.
    Authenticate(*this, sid, 2, 1);
    const std::string ok = "AntiTearing=True&Data=0102&BigPage=True&NeedChkSum=True&PageAddress=0";
    EXPECT_EQ(Post("/lbs/sc/encryptstring", ok, sid).rfind("ERROR", 0), 0u);  // no zone yet
    ASSERT_EQ(Post("/lbs/sc/setuserzone", "UserZone=2", sid), "SetUserZoneOK");
    EXPECT_EQ(Records(Post("/lbs/sc/encryptstring", ok, sid)).size(), 1u);
    for (const char* bad :
         {"AntiTearing=yes&Data=0102&BigPage=True&NeedChkSum=True&PageAddress=0",
          "AntiTearing=True&Data=0102&BigPage=True&NeedChkSum=False&PageAddress=0",
          "AntiTearing=True&Data=&BigPage=True&NeedChkSum=True&PageAddress=0",
          "AntiTearing=True&Data=0102&BigPage=True&NeedChkSum=True&PageAddress=-1"})
        EXPECT_EQ(Post("/lbs/sc/encryptstring", bad, sid).rfind("ERROR", 0), 0u) << bad;
    expectedRefusals = 1;  // the negative page address; the others are values the strict form
                           // checks leave to the reply
}

TEST_F(SimServerTest, OutsideServerAuthenticatesWithItsOwnSession) {
    Start(1024, LenientOptions());
    Scenario(R"({"authServers": [{"name": "a"}]})");
    StartSession();
    auto f = Fields(Post("/ext/a/scStartSession", "CardSN=K1"));
    ASSERT_EQ(f.size(), 2u);
    // The key index comes from the card server, asked with the outside session's identifier.
    EXPECT_EQ(Post("/lbs/sc/keyindex", "Zone=0&AccessMode=1", f[1]), "1");
    std::string ci = sim::ToHex(Bytes(1, static_cast<char>(profile.counters[1])) + profile.ci[1]);
    // The outside server runs the exchange under its own path with its own session identifier, but
    // computes from the same card profile, so the fixture's key, counter and cryptogram predict
    // its challenge.
    auto recs = Records(Post("/ext/a/sc/fullauth", "Zone=0&AccessMode=1&Index=1&Ci=" + ci, f[1]));
    ASSERT_EQ(recs.size(), 2u);
    Bytes q = Hex(Fields(recs[0])[0]);
    EXPECT_EQ(Hex(Fields(recs[0])[1]),
              sim::Stage1Challenge(profile.keys[1], profile.counters[1], profile.ci[1], q));
    // The key is recorded with the outside session that authenticated, as key index 1 used in the
    // request.
    EXPECT_EQ(server->state()["outsideSessions"][0]["authenticatedKey"], 1);
}

// ----- update site ---------------------------------------------------------------------

TEST_F(SimServerTest, UpdateDocumentNamesTheServedArchive) {
    // The file size in the document is worked out from the served bytes: twelve hex digits are six
    // bytes. {{origin}} becomes the server's address without the "/lbs" part that {{base}}
    // includes.
    Scenario(R"({"update": {
        "files": {"/updates/KeyvioUtility.zip": {"hex": "504B0304AABB", "chunked": true}},
        "entries": [{"target": "4.0.19", "mandatory": "true", "version": "4.0.20",
                     "url": "{{origin}}/updates/KeyvioUtility.zip",
                     "filename": "Keyvio Utility"}]}})");
    std::string doc = Get("/updates/fmcardutility.xml");
    std::string origin = "http://127.0.0.1:" + std::to_string(server->port());
    EXPECT_NE(doc.find("<MacOS>"), std::string::npos);
    EXPECT_NE(doc.find("filesize=\"6\" url=\"" + origin + "/updates/KeyvioUtility.zip\""),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("<target mandatory=\"true\" string=\"4.0.19\"/>"), std::string::npos);
    auto res = client->Get("/updates/KeyvioUtility.zip");
    ASSERT_TRUE(res);
    // The client joins the chunks before handing over the body, so the bytes compare directly and
    // the header alone tells that the transfer was chunked.
    EXPECT_EQ(res->body, Hex("504B0304AABB"));
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
}

// ----- HTTPS ---------------------------------------------------------------------------

// Verifies the leaf against the CA with OpenSSL, including the host name.
bool VerifiedByCA(const std::string& caPemFile, X509* leaf, const std::string& host) {
    X509_STORE* store = X509_STORE_new();
    // The store holds this one CA and no system roots, so a successful check must rest on the
    // generated certificate.
    X509_STORE_load_file(store, caPemFile.c_str());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    // Checking the chain does not look at the host name unless one is set here, before the
    // verification. The parameter object belongs to the context and is not freed separately;
    // length 0 means the name ends at its null character.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.c_str(), 0);
    // The function may also return a negative value on an error, so success is tested as exactly
    // 1.
    bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

TEST(SimServerTls, GeneratedCertificateVerifiesAgainstTheWrittenCA) {
    TempDir dir;
    ServerOptions opt;
    opt.tls = true;
    opt.tlsPort = 0;  // and a second HTTPS port sharing the same state
    opt.tlsDir = dir.file("tls");
    opt.certRequest.commonName = "sim.example.org";
    opt.certRequest.altNames = sim::server::DefaultAltNames("sim.example.org");
    SimServer server(opt);
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    for (const char* f : {"ca.pem", "server.pem", "server-key.pem"})
        EXPECT_TRUE(fs::exists(fs::path(opt.tlsDir) / f)) << f;
    // Masks out the read permission for other users; the private key's file must not grant it.
    EXPECT_EQ((fs::status(fs::path(opt.tlsDir) / "server-key.pem").permissions() &
               fs::perms::others_read),
              fs::perms::none);

    // The certificate written out is the one served, its subject carries the chosen CN.
    FILE* fp = std::fopen((opt.tlsDir + "/server.pem").c_str(), "r");
    ASSERT_TRUE(fp);
    // The certificate read here belongs to the test and is released after the host name checks.
    X509* leaf = PEM_read_X509(fp, nullptr, nullptr, nullptr);
    std::fclose(fp);
    ASSERT_TRUE(leaf);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(leaf), subject, sizeof subject);
    EXPECT_EQ(std::string(subject), "/O=Keyvio Simulator/CN=sim.example.org");
    // The chosen name and localhost both pass, so the alternative names are in use. The third name
    // fails although the CA is the same, which shows that VerifiedByCA does compare names.
    EXPECT_TRUE(VerifiedByCA(opt.tlsDir + "/ca.pem", leaf, "sim.example.org"));
    EXPECT_TRUE(VerifiedByCA(opt.tlsDir + "/ca.pem", leaf, "localhost"));
    EXPECT_FALSE(VerifiedByCA(opt.tlsDir + "/ca.pem", leaf, "other.example.org"));
    X509_free(leaf);

    for (int port : {server.port(), server.tlsPort()}) {
        httplib::SSLClient trusting("127.0.0.1", port);
        trusting.set_ca_cert_path((opt.tlsDir + "/ca.pem").c_str());
        trusting.enable_server_certificate_verification(true);
        auto res = trusting.Get("/lbs/sc/checksession?SID=x");
        ASSERT_TRUE(res) << "port " << port << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->body, "Invalid");
    }
    // Addresses handed out name the host the client used (here the certificate's other name).
    httplib::SSLClient byName("localhost", server.port());
    byName.set_ca_cert_path((opt.tlsDir + "/ca.pem").c_str());
    byName.enable_server_certificate_verification(true);
    auto list = byName.Get("/lbs/sc/failoverlist");
    ASSERT_TRUE(list) << httplib::to_string(list.error());
    EXPECT_EQ(list->body, "https://localhost:" + std::to_string(server.port()) + "/lbs");

    // Without the test CA the peer is refused.
    httplib::SSLClient untrusting("127.0.0.1", server.port());
    untrusting.set_ca_cert_path("/nonexistent.pem");
    untrusting.enable_server_certificate_verification(true);
    EXPECT_FALSE(untrusting.Get("/lbs/sc/checksession?SID=x"));

    json r = server.requests();
    // Three requests were recorded: one on each port and the list fetched by name. The client
    // without the CA gave up during the handshake, before sending a request.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["scheme"], "https");
}

TEST(SimServerTls, GivenCertificateFilesAreServed) {
    TempDir dir;
    // The three values are the full subject, the common name and the alternative names. The files
    // are written first because the server is then given their paths.
    auto certs = sim::server::MakeTestCertificates({"", "127.0.0.1", {"IP:127.0.0.1"}});
    sim::server::WriteCertificates(certs, dir.path());
    ServerOptions opt;
    opt.tls = true;
    opt.certFile = dir.file("server.pem");
    opt.keyFile = dir.file("server-key.pem");
    SimServer server(opt);
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    EXPECT_EQ(server.caPem(), "");  // nothing generated
    httplib::SSLClient c("127.0.0.1", server.port());
    c.set_ca_cert_path(dir.file("ca.pem").c_str());
    c.enable_server_certificate_verification(true);
    auto res = c.Get("/lbs/sc/checksession?SID=x");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "Invalid");

    // A missing key file makes start() return false, even though the certificate file itself is
    // present.
    ServerOptions missing = opt;
    missing.keyFile = dir.file("nonexistent.pem");
    SimServer broken(missing);
    EXPECT_FALSE(broken.start(error));
}

TEST(SimServerTls, SubjectChoicesForTheNameCheck) {
    // A full subject takes precedence over the common name, as the third case shows with
    // "ignored". Without either, the subject holds just the organization.
    struct Case {
        sim::server::CertificateRequest req;
        std::string subject;
        int altNames;
    } cases[] = {
        {{"", "*.example.org", {}}, "/O=Keyvio Simulator/CN=*.example.org", 0},
        {{"", "", {"IP:127.0.0.1"}}, "/O=Keyvio Simulator", 1},
        {{"/C=US/CN=host.example.org/OU=web", "ignored", {"DNS:a", "DNS:b"}},
         "/C=US/CN=host.example.org/OU=web",
         2},
    };
    for (const auto& c : cases) {
        auto certs = sim::server::MakeTestCertificates(c.req);
        char subject[256];
        X509_NAME_oneline(X509_get_subject_name(certs.serverCert.get()), subject, sizeof subject);
        EXPECT_EQ(std::string(subject), c.subject);
        // The call returns null when the certificate has no alternative names, which counts as 0
        // here. Otherwise the list is a new object owned by the test, and freeing it also accepts
        // null.
        auto* names = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(certs.serverCert.get(), NID_subject_alt_name, nullptr, nullptr));
        EXPECT_EQ(names ? sk_GENERAL_NAME_num(names) : 0, c.altNames);
        GENERAL_NAMES_free(names);
    }
    // A full subject has to start with a slash; other text throws and no certificate is made.
    EXPECT_THROW(sim::server::MakeTestCertificates({"CN=no-slash", "", {}}), std::runtime_error);
}

TEST(SimServerPorts, BusyPortFailsToBind) {
    SimServer first(ServerOptions{});
    std::string error;
    ASSERT_TRUE(first.start(error)) << error;
    ServerOptions opt;
    // The first server has to stay alive until the second has tried, since it is what keeps the
    // port taken. The error text must name the port.
    opt.port = first.port();
    SimServer second(opt);
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find(std::to_string(first.port())), std::string::npos);
}

}  // namespace
