// The simulated card server as a strict peer: every form a real server refuses is answered
// "ERROR: " + the reason and recorded; --lenient (or the scenario flag) accepts them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/CardFiles.h"
#include "common/CardProfile.h"
#include "server/Forms.h"
#include "server/SimServer.h"
#include "sim/server/SimTestSupport.h"

using nlohmann::json;
using sim::Bytes;
using sim::server::kRS;
using sim::server::kUS;
using sim::server::ServerOptions;
using sim::server::SimServer;
namespace fs = std::filesystem;

using simtest::FormEncode;

namespace {

// The separators as strings, so that they can be added to literals: "I" + US joins text, where "I"
// + kUS would move a pointer.
const std::string US(1, kUS), RS(1, kRS);

// The current local time as a count of days with the time of day as its fraction, moved by
// offsetDays. With a UTC offset of 0, noon on 1 January 1970 gives 43200 / 86400 + 25569 =
// 25569.5. The "last week" row passes -7 to get a well-written but outdated time.
std::string DayNumberNow(double offsetDays = 0) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // localtime_r is called for tm_gmtoff alone, the seconds east of UTC; adding them to t makes
    // the day number follow the local clock.
    localtime_r(&t, &tm);
    char buf[64];
    // Ten significant digits leave five after the point for a five-digit day, steps of 0.00001 day
    // or about 0.9 seconds. The point is the one of the C locale: with a locale that writes a
    // comma the strict server would refuse the form, as the "decimal comma" row shows.
    std::snprintf(buf, sizeof buf, "%.10g",
                  (static_cast<double>(t) + static_cast<double>(tm.tm_gmtoff)) / 86400.0 + 25569.0 +
                      offsetDays);
    return buf;
}

// The issuer code that the strict server accepts for the default profile's card. The "lower-case
// issuer" row sends the same digits and differs in letter case alone.
const std::string kIssuer = "00112233445566778899AABBCCDDEEFF";
// The form that opens a session, with its fields in the order the strict server insists on. Only
// the time varies, so a caller can send a bad time while the rest stays valid. Nothing is
// percent-encoded here, so time must hold no character that a form treats specially.
std::string SessionForm(const std::string& time) {
    return "CardSN=K000000007&CardIssuerCode=" + kIssuer +
           "&CardCMCCode=4B56&CardUtil3HTTPPort=8080&CardUtilVersion=4.0.19&Time=" + time;
}

// Gives each test a strict server of its own, started from a freshly written card profile, and a
// client connected to it. The helpers build valid requests from the fixture's copy of the profile,
// so that a test can spoil one detail at a time. A test may call Start again to replace both
// server and client.
class StrictServer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/simstrict-XXXXXX";
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        dir = mkdtemp(tmpl);
        profile = sim::DefaultCardProfile();  // K000000007, 1024-byte zones, empty directory
        std::string error;
        // Later expectations rest on this layout: the file of type 3 is directory entry 0, which
        // transaction 7's first GF record asks for, and type 67 is the character 'C' under which
        // the card log is uploaded.
        ASSERT_TRUE(
            sim::LayOutFiles(profile, {{3, Bytes(70, '\x11')}, {67, Bytes(5, '\x22')}}, error))
            << error;
        profilePath = dir + "/card.json";
        // The profile has to be on disk before Start, which hands the server its path. A fatal
        // failure up to here makes GoogleTest skip the test body, while TearDown still runs.
        ASSERT_TRUE(sim::SaveCardProfile(profilePath, profile, error)) << error;
        Start(false);
    }
    // The server goes first, so that it no longer runs when the directory with its profile is
    // removed.
    void TearDown() override {
        server.reset();
        fs::remove_all(dir);
    }
    // Starts a server on the fixture's profile, connects a client and loads the transactions the
    // tests use. An empty programVersion makes the server accept any version of three numbers. A
    // failed ASSERT ends only this method, not the test that called it.
    void Start(bool lenient, const std::string& programVersion = "4.0.19") {
        ServerOptions opt;
        opt.profilePath = profilePath;
        opt.lenient = lenient;
        opt.programVersion = programVersion;
        // On a second call the new server is constructed first; the assignment then destroys the
        // old one, and with it the sessions the test opened there.
        server = std::make_unique<SimServer>(opt);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
        // The port is asked for after start has succeeded, and a restarted server may have another
        // one, so the client is made anew each time.
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        // Transaction 6 asks for nothing; 7 for a file at an address of its own, card logs at
        // the default address, a put-file, a dump and one raw command.
        const std::string tls =
            "https://127.0.0.1:" + std::to_string(server->port()) + "/lbs/custom/tls";
        // The raw string is closed and reopened to insert tls. That address says https but carries
        // the plain HTTP port, so a form posted to /lbs/custom/tls agrees with the record in host,
        // port and path and is refused for its scheme alone.
        server->setScenario(json::parse(R"({
            "authServers": [{"name": "a", "externalID": "E1", "assocID": "A1"}],
            "transactions": [{"id": "6", "records": [["BT", "s"], ["ST", "x"], ["ET", "e"]]},
                {"id": "7", "records": [["BT", "s"],
                ["GF", 0, "Reading", "{{base}}/custom/up?kind=x"], ["GT", "67", "Logs"],
                ["GF", 0, "Reading", ")" +
                                        tls + R"("], ["PF", "Files"], ["SD", "Dump"],
                ["RC", "00B6000010", "", "Raw"], ["ET", "e"]]}]})"));
    }
    // Hands out transaction 6, then 7 (the one the request tables refer to).
    void HandOut(const std::string& sid) {
        // With NewTrans=true the session gets its first transaction, 6. It must be a session
        // without earlier transactions, or the reply would not lead to 7 as expected.
        std::string tx = Post("/lbs/sc/cardtransaction?SID=" + sid,
                              "PageSize=1024&FAT=" + Fat() + "&NewTrans=true");
        ASSERT_EQ(tx.rfind("OK", 0), 0u) << tx;
        // Reporting 6 as completed is what brings 7; it cannot be asked for directly.
        tx = Post("/lbs/sc/cardtransaction?SID=" + sid,
                  "PageSize=1024&FAT=" + Fat() + "&CompletedTransactionID=6");
        // The id is searched for with a separator on both sides, so that a 7 inside another field,
        // such as hex data, does not count.
        ASSERT_NE(tx.find(std::string(1, kUS) + "7" + std::string(1, kUS)), std::string::npos)
            << tx;
    }
    // The upload form of card files: type character, 0x1F, hex, joined with 0x1E.
    static std::string UploadForm(const std::vector<std::pair<char, std::string>>& files) {
        // For {{'\x03', "0A0B"}} the text is the byte 03, the byte 1F and then 0A0B. A second file
        // would follow after the byte 1E.
        std::string text;
        for (const auto& [type, hex] : files)
            text += (text.empty() ? "" : RS) + std::string(1, type) + US + hex;
        // The joined text is encoded as a whole, because the separators and type characters such
        // as 0x03 are control characters that a form body must carry percent-encoded.
        return "LBUploadFiles=" + FormEncode(text);
    }
    // Entry 0 (type 3) and the card log (type 67) as the card holds them.
    std::string FileHex(int type) {
        // Takes the first file of the type that has data. If there is none, the test is marked as
        // failed and goes on with an empty string, since a function that returns a value cannot
        // use ASSERT.
        for (const auto& f : sim::ReadCardFiles(profile))
            if (f.type == type && f.data) return sim::ToHex(*f.data);
        ADD_FAILURE() << "no file of type " << type;
        return "";
    }
    // Returns the body whatever the HTTP status is. If no reply came, the text returned starts
    // with neither "OK" nor "ERROR", so a comparison by the caller fails with a readable message.
    std::string Post(const std::string& target, const std::string& body,
                     const std::string& host = "") {
        httplib::Headers headers;
        // Without an explicit Host header httplib derives one from the address it connects to,
        // which is what a record's address is compared with in the normal case.
        if (!host.empty()) headers.emplace("Host", host);
        auto res = client->Post(target.c_str(), headers, body, "application/x-www-form-urlencoded");
        return res ? res->body : "<no reply>";
    }
    std::string Get(const std::string& target) {
        auto res = client->Get(target.c_str());
        return res ? res->body : "<no reply>";
    }
    // Opens a session with a valid form and returns its ID, the first of the fields separated by
    // 0x1F. A refusal has too few fields, so the check reports it and the error text is handed
    // back in place of an ID. A later session of the same card makes this one invalid.
    std::string Session() {
        std::string reply = Post("/lbs/sc/startsession", SessionForm(DayNumberNow()));
        auto f = sim::server::Split(reply, kUS);
        EXPECT_GE(f.size(), 4u) << reply;
        return f.empty() ? "" : f[0];
    }
    // The directory part of user zone 0, not the whole zone: 254 bytes of the 1024. The strict
    // server refuses the whole zone where it expects a directory.
    std::string Fat() { return sim::ToHex(sim::DirectoryImage(profile.zones[0])); }
    // The counter byte followed by the bytes of profile.ci[k], in one upper-case hex string. k has
    // to agree with the Index field of the form it is sent in; the tests use 1 for both.
    std::string Ci(int k) {
        return sim::ToHex(Bytes(1, static_cast<char>(profile.counters[k])) + profile.ci[k]);
    }

    std::string dir, profilePath;
    // The copy from which Fat, FileHex and Ci take their values. The server is given the saved
    // file, so a change made here after SetUp would not reach it.
    sim::CardProfile profile;
    std::unique_ptr<SimServer> server;
    std::unique_ptr<httplib::Client> client;
};

// One request that must be refused, and the start of the refusal. Rows can leave out host, which
// then stays empty and lets the client choose the header.
struct FormCase {
    const char* what;
    std::string method;  // "GET" or "POST"
    std::string target;  // path and query; "{sid}" and "{osid}" are replaced
    std::string body;
    std::string reason;     // the refusal: "ERROR: " + this (a prefix of it is enough)
    std::string host = "";  // a Host header other than the address used
};

// Replaces every occurrence of both placeholders; text without them comes back unchanged. "{sid}"
// does not match inside "{osid}", because the brace is part of the key. The search restarts at the
// beginning after each replacement, so a value must not contain its own placeholder or the loop
// would not end.
std::string Fill(std::string s, const std::string& sid, const std::string& osid) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{sid}", sid}, {"{osid}", osid}})
        for (std::size_t p; (p = s.find(key)) != std::string::npos;)
            s.replace(p, key.size(), value);
    return s;
}

// Sends all malformed forms to one server with one set of sessions. This also shows that a refusal
// changes nothing: the refused startsession forms must not replace the session that the following
// rows use, and the refused uploads must leave transaction 7 running.
TEST_F(StrictServer, MalformedFormsAreRefusedWithTheirReason) {
    std::string sid = Session();
    auto outside = sim::server::Split(
        Post("/ext/a/scStartSession", "CardSN=K000000007&CardIssuerCode=" + kIssuer +
                                          "&CardCMCCode=4B56&ExternalID=E1&AssocID=A1"),
        kUS);
    // The second field is the outside session's ID, used for "{osid}". Opening this session for
    // the same card leaves the first one valid, as the rows with "{sid}" need.
    ASSERT_EQ(outside.size(), 2u);
    // Leaves transaction 7 running, so that rows naming 7 fail for their own defect, and 6 can
    // serve as the transaction before it.
    HandOut(sid);
    const std::string fat = Fat(), ci1 = Ci(1);
    std::string lowerFat = fat;
    // Only the letters A to F change. The directory starts with FE40FF06, so the result does
    // differ from the valid form.
    for (char& c : lowerFat) c = static_cast<char>(std::tolower(c));
    // The server goes on to list the fields; the rows check only this beginning, not the list
    // itself.
    const std::string order = "expected the fields ";
    // 480 digits are 240 bytes, and the status word 9000 brings the valid length to 242. The two
    // bad Config rows use 478 and 480 digits without a status word.
    const std::string zone0 = sim::ToHex(profile.zones[0]), config = std::string(480, 'F') + "9000";
    // The right file with the right type and bytes, so that in the address rows the address is the
    // only thing wrong.
    const std::string file0 = UploadForm({{'\x03', FileHex(3)}});
    const std::string otherHost = "localhost:" + std::to_string(server->port());

    // The limits are tested just beyond their edge: 258 digits are 129 bytes where 128 are
    // allowed, and the short hardware key has 39 digits instead of 40. Each row must cause exactly
    // one refusal, and the auth status row has to stay last, since the checks after the loop look
    // at the last refusal recorded.
    const FormCase cases[] = {
        // startsession
        {"serial alone", "POST", "/lbs/sc/startsession", "CardSN=bogus%20serial", order},
        {"swapped order", "POST", "/lbs/sc/startsession",
         "CardIssuerCode=" + kIssuer +
             "&CardSN=K000000007&CardCMCCode=4B56&CardUtil3HTTPPort=1"
             "&CardUtilVersion=4.0.19&Time=" +
             DayNumberNow(),
         order},
        {"serial with a blank", "POST", "/lbs/sc/startsession",
         "CardSN=K%20000000007&CardIssuerCode=" + kIssuer +
             "&CardCMCCode=4B56&CardUtil3HTTPPort=8080&CardUtilVersion=4.0.19&Time=" +
             DayNumberNow(),
         "CardSN must be the inserted card's serial number K000000007"},
        {"lower-case issuer", "POST", "/lbs/sc/startsession",
         "CardSN=K000000007&CardIssuerCode=00112233445566778899aabbccddeeff&CardCMCCode=4B56"
         "&CardUtil3HTTPPort=8080&CardUtilVersion=4.0.19&Time=" +
             DayNumberNow(),
         "CardIssuerCode must be"},
        {"port not numeric", "POST", "/lbs/sc/startsession",
         "CardSN=K000000007&CardIssuerCode=" + kIssuer +
             "&CardCMCCode=4B56&CardUtil3HTTPPort=80a&CardUtilVersion=4.0.19&Time=" +
             DayNumberNow(),
         "CardUtil3HTTPPort must be"},
        {"other version", "POST", "/lbs/sc/startsession",
         "CardSN=K000000007&CardIssuerCode=" + kIssuer +
             "&CardCMCCode=4B56&CardUtil3HTTPPort=8080&CardUtilVersion=4.0.18&Time=" +
             DayNumberNow(),
         "CardUtilVersion must be 4.0.19"},
        {"decimal comma", "POST", "/lbs/sc/startsession", SessionForm("46377,5"),
         "Time must be a day number"},
        {"a day number of last week", "POST", "/lbs/sc/startsession", SessionForm(DayNumberNow(-7)),
         "Time is not the current day number"},
        {"with SID", "POST", "/lbs/sc/startsession?SID=" + sid, SessionForm(DayNumberNow()),
         "a session is opened without SID"},
        // session endpoints
        {"card info without SID", "GET", "/lbs/sc/cardinfo", "", "expected the query SID alone"},
        {"fail-over list with SID", "GET", "/lbs/sc/failoverlist?SID={sid}", "",
         "expected no query"},
        {"auth info of another card", "POST", "/lbs/sc/authinfo?SID={sid}", "CardSN=K000000014",
         "CardSN must be"},
        {"key index order", "POST", "/lbs/sc/keyindex?SID={sid}", "AccessMode=1&Zone=3", order},
        {"outside session, zone 3", "POST", "/lbs/sc/keyindex?SID={osid}", "Zone=3&AccessMode=1",
         "an outside session authenticates zone 0 only"},
        // authentication and encryption
        {"full auth order", "POST", "/lbs/sc/fullauth?SID={sid}",
         "Zone=3&Index=1&AccessMode=1&Ci=" + ci1, order},
        {"lower-case Ci", "POST", "/lbs/sc/fullauth?SID={sid}",
         "Zone=3&AccessMode=1&Index=1&Ci=ff10111213141516", "Ci must be 16 upper-case"},
        {"Ci not read from the card", "POST", "/lbs/sc/fullauth?SID={sid}",
         "Zone=3&AccessMode=1&Index=1&Ci=FE10111213141516", "Ci must be the card's current"},
        {"outside full auth, missing Ci", "POST", "/ext/a/sc/fullauth?SID={osid}",
         "Zone=0&AccessMode=1&Index=1", order},
        {"user zone with a sign", "POST", "/lbs/sc/setuserzone?SID={sid}", "UserZone=+3",
         "UserZone must be"},
        {"decrypt order", "POST", "/lbs/sc/decryptstring?SID={sid}",
         "UpperAddress=0&LowerAddress=0&BigPage=True&Data=00", order},
        {"decrypt lower-case data", "POST", "/lbs/sc/decryptstring?SID={sid}",
         "LowerAddress=0&UpperAddress=0&BigPage=True&Data=ab", "Data must be upper-case"},
        {"decrypt of 129 bytes", "POST", "/lbs/sc/decryptstring?SID={sid}",
         "LowerAddress=0&UpperAddress=0&BigPage=True&Data=" + std::string(258, 'A'),
         "Data must be upper-case hex of at most 128 bytes"},
        {"encrypt order", "POST", "/lbs/sc/encryptstring?SID={sid}",
         "Data=0102&AntiTearing=True&BigPage=True&NeedChkSum=True&PageAddress=0", order},
        // card transactions
        {"page size 5", "POST", "/lbs/sc/cardtransaction?SID={sid}",
         "PageSize=5&NoFAT=true&NewTrans=true", "PageSize must be the card's page size 1024"},
        {"NewTrans first", "POST", "/lbs/sc/cardtransaction?SID={sid}",
         "NewTrans=true&PageSize=1024&NoFAT=true", order},
        {"lower-case directory", "POST", "/lbs/sc/cardtransaction?SID={sid}",
         "PageSize=1024&FAT=" + lowerFat + "&NewTrans=true", "FAT must be upper-case hex"},
        {"whole zone 0 as directory", "POST", "/lbs/sc/cardtransaction?SID={sid}",
         "PageSize=1024&FAT=" + sim::ToHex(profile.zones[0]) + "&CompletedTransactionID=7",
         "FAT must be the header and the directory's 125 entries (254 bytes), got 1024 bytes"},
        {"outcome of an unknown transaction", "POST", "/lbs/sc/cardtransaction?SID={sid}",
         "PageSize=1024&NoFAT=true&CompletedTransactionID=99", "CompletedTransactionID: no"},
        {"NoFAT=TRUE", "POST", "/lbs/sc/cardtransaction?SID={sid}",
         "PageSize=1024&NoFAT=TRUE&NewTrans=true", "NoFAT must be true"},
        // uploads and reports
        {"key index for read access", "POST", "/lbs/sc/keyindex?SID={sid}", "Zone=3&AccessMode=0",
         "AccessMode must be 1"},
        {"directory upload order", "POST", "/lbs/sc/uploadfat?SID={sid}",
         "FAT=" + fat + "&PageSize=1024", order},
        {"put file of an unknown transaction", "POST", "/lbs/sc/putfile?SID={sid}",
         "TransactionID=8", "TransactionID must be the running transaction's 7 (got 8)"},
        {"put file of the transaction before", "POST", "/lbs/sc/putfile?SID={sid}",
         "TransactionID=6", "TransactionID must be the running transaction's 7 (got 6)"},
        {"raw result with the status word last", "POST", "/lbs/sc/rawcommand?SID={sid}",
         "APDUResult=01029000&TransactionID=7",
         "APDUResult must start with the card's status word"},
        {"raw result lower-case", "POST", "/lbs/sc/rawcommand?SID={sid}",
         "APDUResult=9000ab&TransactionID=7", "APDUResult must be upper-case hex"},
        {"dump of 239 bytes", "POST", "/lbs/sc/carddump?SID={sid}",
         "Config=" + std::string(478, 'F') + "&FAT=" + zone0 + "&TransactionID=7",
         "Config must be"},
        {"dump without its status word", "POST", "/lbs/sc/carddump?SID={sid}",
         "Config=" + std::string(480, 'F') + "&FAT=" + zone0 + "&TransactionID=7",
         "Config must be"},
        {"dump with the directory image for zone 0", "POST", "/lbs/sc/carddump?SID={sid}",
         "Config=" + config + "&FAT=" + fat + "&TransactionID=7",
         "FAT must be the first 1024 bytes of user zone 0"},
        {"status log without slash", "POST", "/lbs/sc/diag", "Log=x", "the status log goes to"},
        {"status log with SID", "POST", "/lbs/sc/diag/?SID={sid}", "Log=x",
         "the status log is sent without SID"},
        {"raised error without SID", "GET", "/lbs/sc/raiseerror?ErrorCode=x", "",
         "the query must end with the SID"},
        {"raised error, SID first", "GET", "/lbs/sc/raiseerror?SID={sid}&ErrorCode=x", "",
         "the query must start with ErrorCode"},
        {"card file at another path", "POST", "/lbs/sc/other?SID={sid}", file0,
         "card files are uploaded to the address a record of the running transaction names"},
        {"record's address with another query", "POST", "/lbs/custom/up?kind=y&SID={sid}", file0,
         "card files are uploaded to the address a record"},
        {"record's address in plain HTTP", "POST", "/lbs/custom/tls?SID={sid}", file0,
         "card files are uploaded to the address a record"},
        {"record's address at another host", "POST", "/lbs/custom/up?kind=x&SID={sid}", file0,
         "card files are uploaded to the address a record", otherHost},
        {"another file than the record's", "POST", "/lbs/custom/up?kind=x&SID={sid}",
         UploadForm({{'\x03', "0A0B"}}),
         "the GF record asks for the file of directory entry 0 (type 3), not what was sent"},
        {"the record's bytes under another type", "POST", "/lbs/custom/up?kind=x&SID={sid}",
         UploadForm({{'\x04', FileHex(3)}}),
         "the GF record asks for the file of directory entry 0"},
        {"a type the record does not ask for", "POST", "/lbs/sc/getfile?SID={sid}",
         UploadForm({{'\x03', FileHex(3)}}), "the GT record does not ask for files of type 3"},
        {"card file upload, lower-case hex", "POST", "/lbs/sc/getfile?SID={sid}",
         "LBUploadFiles=" + FormEncode("I" + US + "0a0b"), "file bytes must be upper-case hex"},
        {"card log without the serial", "POST", "/lbs/sc/getfile?SID={sid}",
         "LBUploadFiles=" + FormEncode("C" + US + "0A0B"), "a card log must start with"},
        {"record's address without its own query", "POST", "/lbs/custom/up?SID={sid}", file0,
         "card files are uploaded to the address a record"},
        {"record's address without the SID", "POST", "/lbs/custom/up?kind=x", file0,
         "expected the upload address's own query and then the SID"},
        {"upper-case hardware key", "POST", "/lbs/sc/arkey?SID={sid}",
         "HKey=" + std::string(40, 'A') + "&SKey=00ff", "HKey must be 40 lower-case"},
        {"hardware key of 39 digits", "POST", "/lbs/sc/arkey?SID={sid}",
         "HKey=" + std::string(39, 'a') + "&SKey=00ff", "HKey must be 40 lower-case"},
        {"AR keys swapped", "POST", "/lbs/sc/arkey?SID={sid}",
         "SKey=00ff&HKey=" + std::string(40, 'a'), order},
        // outside servers
        {"outside session, lower-case CMC", "POST", "/ext/a/scStartSession",
         "CardSN=K000000007&CardIssuerCode=" + kIssuer +
             "&CardCMCCode=4b56&ExternalID=E1&AssocID=A1",
         "CardCMCCode must be"},
        {"outside session, other association", "POST", "/ext/a/scStartSession",
         "CardSN=K000000007&CardIssuerCode=" + kIssuer +
             "&CardCMCCode=4B56&ExternalID=E1&AssocID=A2",
         "ExternalID and AssocID must be"},
        {"outside full auth for zone 5", "POST", "/ext/a/sc/fullauth?SID={osid}",
         "Zone=5&AccessMode=1&Index=1&Ci=" + ci1, "an outside server authenticates zone 0 only"},
        {"auth status 3", "POST", "/ext/a/cauCardAuth?SID={osid}", "CardSN=K000000007&AuthStatus=3",
         "AuthStatus must be 0, 1 or 2"},
    };
    // Counted here so that the later comparison covers the rows alone, whatever the setup has
    // recorded.
    std::size_t before = server->state()["refusals"].size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string target = Fill(c.target, sid, outside[1]);
        // For a GET the row's body and host are not used.
        std::string reply =
            c.method == "GET" ? Get(target) : Post(target, Fill(c.body, sid, outside[1]), c.host);
        // rfind with position 0 returns 0 only if the reply starts with the text, without
        // searching further. EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(reply.rfind("ERROR: " + c.reason, 0), 0u) << reply;
    }
    // Each refusal is recorded with its reason, in the state and in the request record.
    json refusals = server->state()["refusals"];
    // A row that was accepted, or refused without a record, makes the difference too small; one
    // recorded twice makes it too large.
    ASSERT_EQ(refusals.size() - before, std::size(cases));
    EXPECT_EQ(refusals.back()["path"], "/ext/a/cauCardAuth");
    EXPECT_EQ(refusals.back()["reason"], "AuthStatus must be 0, 1 or 2");
    // Checked before back(), which must not be called on an empty array.
    ASSERT_FALSE(server->requests().empty());
    EXPECT_EQ(server->requests().back()["refused"], "AuthStatus must be 0, 1 or 2");
}

// The counterpart of the table above: valid requests get their exact reply and leave no refusal
// behind. The order of the rows matters, because the uploads and results need transaction 7
// running and the last row ends it.
TEST_F(StrictServer, WellFormedRequestsPass) {
    std::string sid = Session();
    HandOut(sid);
    // A card log upload starts with the serial number's characters in hex, here 4B for K, then
    // eight times 30 and 37, followed by the file's own bytes.
    std::string serialHex = sim::ToHex("K000000007");
    const std::string config = std::string(480, '0') + "9000";
    struct Case {
        std::string target, body, reply;
    } cases[] = {
        {"/lbs/sc/authinfo?SID=" + sid, "CardSN=K000000007",
         "http://127.0.0.1:" + std::to_string(server->port()) + "/ext/a" + US + "E1" + US + "A1" +
             US + "1"},
        {"/lbs/sc/keyindex?SID=" + sid, "Zone=3&AccessMode=1", "1"},
        {"/lbs/sc/uploadfat?SID=" + sid, "PageSize=1024&FAT=" + Fat(), "OK"},
        {"/lbs/sc/putfile?SID=" + sid, "TransactionID=7", "OK"},
        {"/lbs/sc/rawcommand?SID=" + sid, "APDUResult=9000&TransactionID=7", "OK"},
        {"/lbs/sc/carddump?SID=" + sid,
         "Config=" + config + "&FAT=" + sim::ToHex(profile.zones[0]) + "&TransactionID=7", "OK"},
        // Failed reads leave the dump's parts empty; the client sends it all the same.
        {"/lbs/sc/carddump?SID=" + sid, "Config=&FAT=&TransactionID=7", "OK"},
        {"/lbs/sc/getfile?SID=" + sid, UploadForm({{'C', serialHex + FileHex(67)}}), "OK"},
        {"/lbs/custom/up?kind=x&SID=" + sid, UploadForm({{'\x03', FileHex(3)}}), "OK"},
        {"/lbs/sc/arkey?SID=" + sid, "HKey=" + std::string(40, 'a') + "&SKey=00ff", "OK"},
        {"/lbs/sc/diag/", "Log=line%0A", "Success"},
        {"/lbs/sc/cardtransaction?SID=" + sid, "PageSize=1024&NoFAT=true&CompletedTransactionID=7",
         "OK"},
    };
    // There is one raw result in the table, since transaction 7 has one RC record. The dump is
    // sent twice and accepted both times, although there is one SD record.
    for (const auto& c : cases) EXPECT_EQ(Post(c.target, c.body), c.reply) << c.target;
    // ErrorCode has to come first and SID last; a further field such as x=1 may stand between
    // them.
    EXPECT_EQ(Get("/lbs/sc/raiseerror?ErrorCode=Card%20removed.&x=1&SID=" + sid), "OK");
    EXPECT_TRUE(server->state()["refusals"].empty()) << server->state()["refusals"].dump();
    json k = server->state()["keyIndexRequests"];
    // The keyindex row is the only such request in this test, and it was sent with the card's own
    // session, hence the kind "card".
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(k[0]["kind"], "card");
}

// The requests that refer to a transaction refer to the running one and to its records: a
// transaction that asks for nothing backs no put-file, dump, raw result or upload, and each raw
// command has one result.
TEST_F(StrictServer, RequestsNeedARecordOfTheRunningTransaction) {
    // HandOut is not used here, because it would move on to transaction 7 while the first half
    // needs 6 to be running.
    std::string sid = Session();
    std::string tx =
        Post("/lbs/sc/cardtransaction?SID=" + sid, "PageSize=1024&FAT=" + Fat() + "&NewTrans=true");
    ASSERT_EQ(tx.rfind("OK", 0), 0u) << tx;
    const std::string config = std::string(480, '0') + "9000", zone0 = sim::ToHex(profile.zones[0]);
    // These forms are well-formed and name the running transaction, so the missing record is the
    // only ground for refusing them.
    const std::pair<std::string, std::string> asksForNothing[] = {
        {"/lbs/sc/putfile", "TransactionID=6"},
        {"/lbs/sc/carddump", "Config=" + config + "&FAT=" + zone0 + "&TransactionID=6"},
        {"/lbs/sc/rawcommand", "APDUResult=9000&TransactionID=6"},
    };
    for (const auto& [path, body] : asksForNothing)
        EXPECT_EQ(
            Post(path + "?SID=" + sid, body).rfind("ERROR: the running transaction 6 holds no ", 0),
            0u)
            << path;
    // An upload form carries no transaction number; the server judges it by the transaction
    // running in the session, and the wording differs from the other three.
    EXPECT_EQ(Post("/lbs/sc/getfile?SID=" + sid, UploadForm({{'\x03', FileHex(3)}})),
              "ERROR: the running transaction 6 asks for no file");

    // Transaction 7 has one raw command: a second result is refused.
    tx = Post("/lbs/sc/cardtransaction?SID=" + sid,
              "PageSize=1024&NoFAT=true&CompletedTransactionID=6");
    ASSERT_EQ(tx.rfind("OK", 0), 0u) << tx;
    // The same form is sent twice on purpose: the first result uses up the only RC record, so the
    // second is refused though nothing in it changed.
    EXPECT_EQ(Post("/lbs/sc/rawcommand?SID=" + sid, "APDUResult=9000&TransactionID=7"), "OK");
    EXPECT_EQ(Post("/lbs/sc/rawcommand?SID=" + sid, "APDUResult=9000&TransactionID=7"),
              "ERROR: every RC record of the running transaction 7 has had its result");
    // Once the outcome is reported, nothing runs.
    tx = Post("/lbs/sc/cardtransaction?SID=" + sid,
              "PageSize=1024&NoFAT=true&CompletedTransactionID=7");
    // The whole reply is compared, not its beginning: a bare "OK" means that no further
    // transaction follows 7.
    EXPECT_EQ(tx, "OK");
    // This form is accepted while 7 is running, as the test of well-formed requests shows.
    EXPECT_EQ(Post("/lbs/sc/putfile?SID=" + sid, "TransactionID=7"),
              "ERROR: no transaction is running in this session");
    // The three forms of the loop, the file upload, the second raw result and the put-file after
    // the end make six.
    EXPECT_EQ(server->state()["refusals"].size(), 6u);
}

// A directory image is checked as a server can check it, knowing the card's page size but not
// what zone 0 holds now: the header as read before a directory write, entries deleted only in
// the client's copy and the header alone of a card whose directory could not be read all pass.
TEST_F(StrictServer, DirectoryImagesAreCheckedAsAServerCan) {
    std::string sid = Session();
    const std::string fat = Fat();  // FE40FF06, entry 0 = the file of type 3, then FF FF
    // Four header bytes and 125 entries of two bytes make 254. The replacements below rely on this
    // layout.
    ASSERT_EQ(fat.size(), 2u * 254u);
    // Overwrites bytes of the valid image in place, so its length stays the same. The offset
    // counts bytes and each is two digits: with(3, "00") replaces digits 6 and 7 and turns
    // FE40FF06 into FE40FF00.
    auto with = [&](std::size_t offset, const std::string& hex) {
        std::string f = fat;
        f.replace(2 * offset, hex.size(), hex);
        return f;
    };
    // The lengths follow from the header's first byte: the end offset plus 1, less 4 header bytes,
    // halved and rounded down, is the number of entries. FE (254) gives 125, 7F (127) gives 62 and
    // FF (255) gives 126, so the image with FF has a matching length and is refused for the offset
    // itself. At offset 1, 80 is a sector size of 128, within the allowed sizes but too large for
    // the zone, and 81 is 129, beyond them.
    struct Case {
        const char* what;
        std::string fat;
        // For a refused image this is the start of the text after "ERROR: ".
        std::string reason;  // empty: accepted
    } cases[] = {
        {"the card's directory", fat, ""},
        {"last-in-use offset as read before the write", with(3, "00"), ""},
        {"an entry deleted in memory", with(4, "FFFF"), ""},
        {"an entry written after the offset read", with(6, "1003"), ""},
        {"the header alone of an unreadable directory", fat.substr(0, 8), ""},
        {"the header alone of a damaged directory", "FE40E306", ""},
        {"the geometry of a 128-byte card", "7F20F300" + std::string(4 * 62, 'F'), ""},
        {"nothing", "", "FAT must not be empty"},
        {"three bytes", "FE40FF", "FAT must hold at least the four header bytes"},
        {"one entry short", fat.substr(0, fat.size() - 4),
         "FAT must be the header and the directory's 125 entries (254 bytes), got 252 bytes"},
        {"the whole of zone 0", sim::ToHex(profile.zones[0]), "FAT must be the header and"},
        {"14 file zones", with(2, "EF"), "the directory header must give 15 file zones"},
        {"sectors larger than a zone", with(1, "80"),
         "the directory's sectors must fit in a user zone of 1024 bytes"},
        {"sector size 129", with(1, "81"), "the directory's sector size must be 2 to 128 bytes"},
        {"end offset 255", "FF40FF06" + std::string(4 * 126, 'F'),
         "the directory's end offset must lie within user zone 0"},
        {"last-in-use offset beyond the directory", "7F20F381" + std::string(4 * 62, 'F'),
         "the last-in-use offset must lie within the directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both endpoints that take a directory must judge it alike. The loop variable is a
        // std::string so that == compares text and + joins it.
        for (const std::string path : {"/lbs/sc/uploadfat", "/lbs/sc/cardtransaction"}) {
            // cardtransaction also needs to be told what is asked for, while uploadfat takes the
            // two fields alone. Asking with NewTrans=true again and again in one session is
            // accepted.
            const std::string body = "PageSize=1024&FAT=" + c.fat +
                                     (path == "/lbs/sc/uploadfat" ? "" : "&NewTrans=true");
            const std::string reply = Post(path + "?SID=" + sid, body);
            // Only the beginning is compared, because an accepted cardtransaction may carry a
            // transaction after the "OK".
            if (c.reason.empty())
                EXPECT_EQ(reply.rfind("OK", 0), 0u) << path << ": " << reply;
            else
                EXPECT_EQ(reply.rfind("ERROR: " + c.reason, 0), 0u) << path << ": " << reply;
        }
    }
}

// One session state for every endpoint: a session replaced by a later one of the same card, and
// every session of a server that calls them invalid, are refused everywhere.
TEST_F(StrictServer, AnUnusableSessionIsRefusedEverywhere) {
    const std::string first = Session();
    // Gives the first session a running transaction, so that its put-file, raw result and upload
    // would have something to refer to if the session were still valid.
    HandOut(first);
    // Opening a second session for the same card is what makes the first one unusable.
    const std::string second = Session();
    ASSERT_NE(first, second);
    // The order of the two passes matters: the scenario set in the second pass stays in force, and
    // would hide whether the replaced session is refused on its own account.
    for (bool invalidated : {false, true}) {
        SCOPED_TRACE(invalidated ? "the scenario calls sessions invalid" : "a replaced session");
        // The second session was opened before this and has not been replaced, so the scenario
        // alone makes it invalid.
        if (invalidated) server->setScenario(json::parse(R"({"session": {"valid": false}})"));
        const std::string sid = invalidated ? second : first;
        const std::pair<std::string, std::string> posts[] = {
            {"/lbs/sc/authinfo", "CardSN=K000000007"},
            {"/lbs/sc/keyindex", "Zone=3&AccessMode=1"},
            {"/lbs/sc/fullauth", "Zone=3&AccessMode=1&Index=1&Ci=" + Ci(1)},
            {"/lbs/sc/setuserzone", "UserZone=3"},
            {"/lbs/sc/uploadfat", "PageSize=1024&FAT=" + Fat()},
            {"/lbs/sc/cardtransaction", "PageSize=1024&NoFAT=true&NewTrans=true"},
            {"/lbs/sc/putfile", "TransactionID=7"},
            {"/lbs/sc/rawcommand", "APDUResult=9000&TransactionID=7"},
            {"/lbs/sc/arkey", "HKey=" + std::string(40, 'a') + "&SKey=00ff"},
            {"/lbs/sc/autorenew", "ARKey=" + std::string(40, 'a')},
            {"/lbs/custom/up?kind=x", UploadForm({{'\x03', FileHex(3)}})},
        };
        for (const auto& [path, body] : posts) {
            // The custom upload address brings its own query, so SID is joined with "&" there:
            // /lbs/custom/up?kind=x&SID=...
            const char* join = path.find('?') == std::string::npos ? "?" : "&";
            EXPECT_EQ(Post(path + join + "SID=" + sid, body), "ERROR: Invalid session ID") << path;
        }
        // The GET endpoints report the same condition in their own ways: a different text, the
        // single word "Invalid", and for the page an HTTP status of 404.
        EXPECT_EQ(Get("/lbs/sc/cardinfo?SID=" + sid), "ServerError: Invalid session");
        EXPECT_EQ(Get("/lbs/sc/checksession?SID=" + sid), "Invalid");
        auto page = client->Get(("/lbs/index/?SID=" + sid).c_str());
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 404);
    }
    // An invalid session is answered with an error but is not recorded as a refusal; that record
    // is kept for requests whose form is wrong.
    EXPECT_TRUE(server->state()["refusals"].empty()) << server->state()["refusals"].dump();
}

// Sends forms like those the strict table refuses, once with the server option and once with the
// scenario flag, and expects both ways to accept them.
TEST_F(StrictServer, LenientServerAcceptsWhatTheStrictOneRefuses) {
    for (bool viaScenario : {false, true}) {
        SCOPED_TRACE(viaScenario ? "scenario flag" : "--lenient");
        // Starts a new server for each pass, lenient in the first and strict in the second, so
        // that the second shows the effect of the scenario flag alone.
        Start(!viaScenario);
        if (viaScenario) server->setScenario(json::parse(R"({"lenient": true})"));
        // The serial number alone, and not the card's, is enough to open a session here. The first
        // field of the reply is its ID.
        std::string sid =
            sim::server::Split(Post("/lbs/sc/startsession", "CardSN=bogus%20serial"), kUS)[0];
        EXPECT_EQ(sid.rfind("ERROR", 0), std::string::npos) << sid;
        // Breaks two rules at once, the order of the fields and the page size.
        EXPECT_EQ(Post("/lbs/sc/cardtransaction?SID=" + sid, "NewTrans=true&PageSize=5&NoFAT=true")
                      .rfind("OK", 0),
                  0u);
        // Lower-case hex, a path that no record names and no transaction asking for a file: each
        // would be a reason for the strict server to refuse.
        EXPECT_EQ(
            Post("/lbs/sc/elsewhere?SID=" + sid, "LBUploadFiles=" + FormEncode("I" + US + "0a")),
            "OK");
        // Accepted forms must not be noted as refusals either.
        EXPECT_TRUE(server->state()["refusals"].empty());
    }
}

TEST_F(StrictServer, WithoutAnExpectedVersionAnyThreeNumberVersionOpensASession) {
    // Replaces the server from SetUp, which insists on 4.0.19, by one without an expected version.
    Start(false, "");
    struct {
        const char* version;
        bool accepted;
    } cases[] = {{"4.0.19", true}, {"12.3.456", true}, {"4.0", false}, {"4.0.19.1", false},
                 {"4..19", false}, {"4.0.x", false},   {"", false},    {".4.0", false}};
    for (const auto& c : cases) {
        std::string body = "CardSN=K000000007&CardIssuerCode=" + kIssuer +
                           "&CardCMCCode=4B56&CardUtil3HTTPPort=8080&CardUtilVersion=" + c.version +
                           "&Time=" + DayNumberNow();
        std::string reply = Post("/lbs/sc/startsession", body);
        // The comparison is true if the reply does not start with ERROR, since rfind then returns
        // npos and not 0.
        EXPECT_EQ(reply.rfind("ERROR", 0) != 0, c.accepted) << c.version << ": " << reply;
        if (!c.accepted) {
            EXPECT_NE(reply.find("CardUtilVersion must be three decimal numbers"),
                      std::string::npos)
                << reply;
        }
    }
}

TEST_F(StrictServer, ForcedRedirectCarriesItsLocation) {
    // The rule's path is /sc/failoverlist while the request goes to /lbs/sc/failoverlist, so it
    // need not name the whole path. A times of 1 is enough for the single request sent here.
    server->setScenario(json::parse(R"({"force": [{"path": "/sc/failoverlist",
        "kind": "redirect", "location": "http://127.0.0.1:1/elsewhere", "times": 1}]})"));
    // Uses the client directly, because the Get helper returns only the body. httplib does not
    // follow redirects unless told to, so the 302 itself arrives and the address in it is not
    // contacted.
    auto res = client->Get("/lbs/sc/failoverlist");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "http://127.0.0.1:1/elsewhere");
    ASSERT_FALSE(server->requests().empty());
    // The request record names the kind of the forced reply, which tells it from one the endpoint
    // gave itself.
    EXPECT_EQ(server->requests().back()["forced"], "redirect");
    // A redirect without a location is rejected when the scenario is set, not when a request meets
    // the rule.
    EXPECT_THROW(
        server->setScenario(json::parse(R"({"force": [{"path": "/x", "kind": "redirect"}]})")),
        std::exception);
}

}  // namespace
