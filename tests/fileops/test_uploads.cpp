// Uploads and downloads of card-file-system objects against the simulated card server: the form
// fields it recorded and what the client made of its replies.
#include <gtest/gtest.h>

#include <filesystem>

#include "card/Keyvio.h"
#include "cardfs/CardUploads.h"
#include "messages/MessageQueue.h"
#include "server/Bytes.h"
#include "server/WebClient.h"
#include "support/PostedMessages.h"
#include "support/SimServerProcess.h"

namespace {

using testsupport::Fields;
using testsupport::SimServerProcess;
using namespace keyvio;

// Each test gets its own folder, server and open card session. SetUp ends by emptying the recorded
// requests and the message queue, so a test sees just what its own calls sent and posted. The
// message queue, server URL and card identity are global and outlive the fixture object.
class Uploads : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array, not a pointer to a literal.
        char tmpl[] = "/tmp/keyvio-uploads-XXXXXX";
        folder = mkdtemp(tmpl);
        // These tests build forms from files, dumps and transaction identifiers made up in the
        // test, which no handed-out transaction backs: the server takes those unbacked.
        std::ofstream(folder + "/scenario.json") << R"({"putFiles": {"T1": [
            {"type": 73, "fatIndex": -1, "statusMessage": "Saving renewal", "dataHex": "0102"},
            {"type": 83, "fatIndex": 4, "statusMessage": "Saving security", "dataHex": "A0"}]},
            "unbacked": {"transactionIDs": ["T1", "T9"], "uploads": true}})";
        ASSERT_TRUE(server.Start(folder, {"--scenario", folder + "/scenario.json"}))
            << server.LogText();
        // getCardSession is given no address, so the current server URL has to be set before the
        // session is requested.
        SetCurrentServerURL(server.Base());
        auto session =
            client.getCardSession("K000000007", *HexToBytes("00112233445566778899AABBCCDDEEFF"),
                                  *HexToBytes("4B56"), 8080);
        ASSERT_TRUE(session);
        sid = session->sessionID;
        // sendLBFile has no parameter for a serial number; the card log test expects this one in
        // front of the file bytes.
        SetCurrentCardIdentity({"K000000007", "", ""});
        server.ClearRequests();
        GlobalMessageQueue().clear();
    }
    void TearDown() override {
        GlobalMessageQueue().clear();
        std::filesystem::remove_all(folder);
    }
    // The form of the only request recorded for `path`, checking its session.
    Fields formOf(const std::string& path) {
        auto requests = server.Requests(path);
        EXPECT_EQ(requests.size(), 1u) << path;
        if (requests.empty()) return {};
        EXPECT_EQ(requests[0].value("query", ""), "SID=" + sid);
        return SimServerProcess::FieldsOf(requests[0]["form"]);
    }

    std::string folder;
    SimServerProcess server;
    TWebClient client;
    std::string sid;
};

// The image is four header bytes followed by two bytes per entry. 254, 64, 0xFF and 6 become FE 40
// FF 06; entry 0 becomes 02 for zone 0, sector 2, then 49 for type 73. The 124 entries left as
// constructed are sent as FFFF each, giving 4 + 2 * 125 = 254 bytes.
TEST_F(Uploads, DirectoryImageAndPageSize) {
    TFat fat;
    fat.endOfDirectoryZoneOffset = 254;
    fat.bytesPerSector = 64;
    fat.zoneInfo = 0xFF;
    fat.lastFileInUseOffset = 6;
    fat.entries.push_back(std::make_unique<TFatEntry>());
    fat.entries[0]->zone = 0;
    fat.entries[0]->sector = 2;
    fat.entries[0]->fileType = 73;
    // The directory of a 1024-byte card has 125 entries.
    for (int i = 1; i < 125; ++i) fat.entries.push_back(std::make_unique<TFatEntry>());
    EXPECT_TRUE(uploadFAT(client, &fat, 1024, sid));
    std::string empty;
    for (int i = 1; i < 125; ++i) empty += "FFFF";
    EXPECT_EQ(formOf("/sc/uploadfat"),
              (Fields{{"PageSize", "1024"}, {"FAT", "FE40FF060249" + empty}}));
    EXPECT_TRUE(testsupport::TakePostedErrors().empty());

    // A missing directory or a zero page size makes the call return false and post one error, in
    // call order.
    EXPECT_FALSE(uploadFAT(client, nullptr, 1024, sid));
    EXPECT_FALSE(uploadFAT(client, &fat, 0, sid));
    EXPECT_EQ(
        testsupport::TakePostedErrors(),
        (std::vector<std::string>{"Missing directory for send card files directory function.",
                                  "Missing page size for send card files directory function."}));
}

TEST_F(Uploads, CardFilesAsOneField) {
    TCardFiles files;
    // The second data byte equals the record separator 0x1E. It goes out as the hex digits 1E, so
    // it can't be mistaken for the end of a record.
    files.push_back(std::make_unique<TCardFile>(std::string("\x01\x1E", 2)));
    files[0]->fileType = 73;
    files.push_back(nullptr);  // absent entries are skipped
    files.push_back(std::make_unique<TCardFile>(std::string("\xFF", 1)));
    files[2]->fileType = 83;
    EXPECT_TRUE(sendLBFiles(client, &files, server.Base() + "/sc/getfile", sid));
    // A record is the type as a character (73 is I, 83 is S), 0x1F, then the data in hex; 0x1E
    // stands between records. The literals are split because a \x escape takes in every hex digit
    // that follows it.
    EXPECT_EQ(formOf("/sc/getfile"), (Fields{{"LBUploadFiles",
                                              "I\x1F"
                                              "011E\x1ES\x1F"
                                              "FF"}}));

    // Nothing to send: no request at all.
    server.ClearRequests();
    // A list holding nothing but absent entries counts as success, not as an error.
    TCardFiles none;
    none.push_back(nullptr);
    EXPECT_TRUE(sendLBFiles(client, &none, server.Base() + "/sc/getfile", sid));
    EXPECT_TRUE(server.Requests("/sc/getfile").empty());
    EXPECT_TRUE(testsupport::TakePostedErrors().empty());
}

TEST_F(Uploads, CardLogCarriesTheSerialNumber) {
    TCardFile log(std::string("\xAB\xCD", 2));
    log.fileType = 67;
    EXPECT_TRUE(sendLBFile(client, &log, server.Base() + "/sc/getfile", sid));
    // "K000000007" as hex, directly followed by the file bytes.
    EXPECT_EQ(formOf("/sc/getfile"), (Fields{{"LBUploadFiles",
                                              "C\x1F"
                                              "4B303030303030303037ABCD"}}));

    // The type is left as constructed, which the send refuses.
    TCardFile untyped("x");
    EXPECT_FALSE(sendLBFile(client, &untyped, server.Base() + "/sc/getfile", sid));
    EXPECT_FALSE(sendLBFile(client, nullptr, server.Base() + "/sc/getfile", sid));
    EXPECT_EQ(testsupport::TakePostedErrors(),
              (std::vector<std::string>{"Invalid card file type for send card file function.",
                                        "Missing card file for send card file function."}));
}

TEST_F(Uploads, DownloadedFilesAsScripted) {
    auto files = getFiles(client, "T1", sid);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].fileType, 73);
    EXPECT_EQ((*files)[0].fatEntryIndex, -1);
    EXPECT_EQ((*files)[0].statusMessage, "Saving renewal");
    EXPECT_EQ((*files)[0].fileData, "\x01\x02");
    EXPECT_EQ((*files)[1].fatEntryIndex, 4);
    EXPECT_EQ(formOf("/sc/putfile"), (Fields{{"TransactionID", "T1"}}));
    EXPECT_TRUE(testsupport::TakePostedErrors().empty());
}

// A bad record ends the reading with one error, but the files before it are still returned. When
// there are none the result is null, never an empty list. A bare OK gives null too, yet posts no
// error.
TEST_F(Uploads, DownloadRepliesWithBadRecords) {
    struct Case {
        const char* name;
        std::string reply;
        std::size_t files;  // read before the bad record
        std::vector<std::string> errors;
    };
    // -2 is the lowest index accepted, as the -3 case below shows. The data decodes to the two
    // bytes 01 02.
    const std::string good = "73\x1F-2\x1FSaving\x1F$01$02";
    const std::vector<Case> cases{
        {"type zero",
         "OK\x1E" + good +
             "\x1E"
             "0\x1F-1\x1Fx\x1F"
             "01",
         1,
         {"Server returned invalid file type for get file."}},
        {"index below -2",
         "OK\x1E" + good + "\x1E" + good +
             "\x1E"
             "73\x1F-3\x1Fx\x1F"
             "01",
         2,
         {"Server returned invalid file directory index for get file."}},
        {"index not a number",
         "OK\x1E"
         "73\x1Fnext\x1Fx\x1F"
         "01",
         0,
         {"Server returned invalid file directory index for get file."}},
        {"too few fields",
         "OK\x1E" + good +
             "\x1E"
             "73\x1F-1\x1Fx",
         1,
         {"Server returned invalid response for get file."}},
        {"nothing to write", "OK", 0, {}},
        {"refused", "Denied", 0, {"Server returned: Denied for get files."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The forced text replaces the reply to /sc/putfile, so the T1 files scripted in SetUp
        // play no part here.
        nlohmann::json scenario = {
            {"force", {{{"path", "/sc/putfile"}, {"kind", "text"}, {"text", c.reply}}}}};
        ASSERT_TRUE(server.Put("/_sim/scenario", scenario.dump()));
        auto files = getFiles(client, "T1", sid);
        EXPECT_EQ(files ? files->size() : 0u, c.files);
        if (c.files == 0) {
            EXPECT_EQ(files, nullptr);
        } else {
            EXPECT_EQ((*files)[0].fileData, "\x01\x02");  // "$" skipped
        }
        EXPECT_EQ(testsupport::TakePostedErrors(), c.errors);
    }
}

TEST_F(Uploads, CardDump) {
    // The configuration zone's 240 bytes with the status word, and the 1024 bytes of zone 0.
    TCardDump dump{std::string(240, '\x01') + std::string("\x90\x00", 2),
                   "\xFE\x40" + std::string(1022, '\xFF')};
    // The status word is sent along with the configuration: 242 bytes, or 484 hex digits ending in
    // 9000.
    EXPECT_TRUE(sendCardDump(client, &dump, "T9", sid));
    std::string config, zone0 = "FE40";
    for (int i = 0; i < 240; ++i) config += "01";
    for (int i = 0; i < 1022; ++i) zone0 += "FF";
    EXPECT_EQ(formOf("/sc/carddump"),
              (Fields{{"Config", config + "9000"}, {"FAT", zone0}, {"TransactionID", "T9"}}));
}

// The text holds characters that have a meaning in a query. Unescaped, its &SID=x would arrive as
// a second field ahead of the real session.
TEST_F(Uploads, RaisedErrorArrivesAsOneQueryValueWithTheRealSession) {
    const std::string text = "Card pulled &SID=x y+z";
    EXPECT_TRUE(client.raiseServerErrorMessage(text, sid));
    EXPECT_EQ(RaisedError(), text);
    auto requests = server.Requests("/sc/raiseerror");
    ASSERT_EQ(requests.size(), 1u);
    // Checks the raw query: a space becomes %20, & becomes %26, = becomes %3D and + becomes %2B.
    // The decoded fields are compared afterwards and must be exactly two.
    EXPECT_EQ(requests[0].value("query", ""),
              "ErrorCode=Card%20pulled%20%26SID%3Dx%20y%2Bz&SID=" + sid);
    EXPECT_EQ(SimServerProcess::FieldsOf(requests[0]["queryFields"]),
              (Fields{{"ErrorCode", text}, {"SID", sid}}));
}

}  // namespace
