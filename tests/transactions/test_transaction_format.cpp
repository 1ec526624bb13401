// Transaction replies, request forms and raw-command bytes, and the worker's loop against a
// scripted server with a card object that answers raw commands.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "card/CardState.h"
#include "card/HeldState.h"
#include "card/Keyvio.h"
#include "messages/MessageQueue.h"
#include "server/Bytes.h"
#include "support/TestHttpServer.h"
#include "support/TransactionWorker.h"
#include "server/WebClient.h"
#include "support/CardReset.h"
#include "support/PostedMessages.h"
#include "transactions/CardTransaction.h"
#include "transactions/TransactionThread.h"

namespace {

using namespace keyvio;
using testsupport::Errors;
using testsupport::ErrorTexts;
using testsupport::ShortStatusTexts;
using testsupport::Statuses;
using testsupport::TakePostedErrors;
using testsupport::TakePostedMessages;

using testsupport::Rec;
using testsupport::RS;

// One reply and what parsing it must give. A case with no error text and 0 records, such as a bare
// OK, stands for a valid answer that holds no transaction.
struct ReplyCase {
    const char* name;
    std::string reply;
    std::string requested;  // the transaction asked for
    std::string error;      // expected error text; empty = accepted or no transaction
    std::size_t records;    // records of an accepted transaction; 0 = none returned
    std::string id;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in place of a byte
// dump of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class TransactionReply : public ::testing::TestWithParam<ReplyCase> {};

// Header, middle record and footer of one transaction, all with identifier 7, so a case can break
// a single rule and leave the others kept. They are built during static initialization by Rec,
// which reads US, so US has to be defined above them.
const std::string kBT = Rec({"BT", "7", "Start"});
const std::string kST = Rec({"ST", "7", "Working"});
const std::string kET = Rec({"ET", "7", "Done"});
// The requested identifier comes right after this prefix, then a full stop and the reason. With
// nothing requested the text therefore reads "transaction: . Card transaction too short."
const std::string kFail = "Failed to get card transaction: ";

// The error quotes the requested identifier, not the one in the records: TrailingSeparator asks
// for 9, its records say 7, and the text says 9. In that case the empty piece after the last RS
// counts as a record and is refused. A lower-case bt in first place gives the unsupported-type
// error and not the missing-header one, so codes are checked before the header. ST needs three
// fields, RC five. EveryCode has 11 records, header and footer included.
INSTANTIATE_TEST_SUITE_P(
    Table, TransactionReply,
    ::testing::Values(
        ReplyCase{"Empty", "", "", "Server returned empty or invalid response for card transaction.",
                  0, ""},
        ReplyCase{"Refused", "ERR", "", "Server returned: ERR for card transaction.", 0, ""},
        ReplyCase{"RefusedQuotesWholeReply", "ERR" + RS + kBT, "",
                  "Server returned: ERR" + RS + kBT + " for card transaction.", 0, ""},
        ReplyCase{"OkAlone", "OK", "", "", 0, ""},
        ReplyCase{"TwoRecordsTooShort", "OK" + RS + kBT + RS + kET, "",
                  kFail + ". Card transaction too short.", 0, ""},
        ReplyCase{"ThreeRecords", "OK" + RS + kBT + RS + kST + RS + kET, "", "", 3, "7"},
        ReplyCase{"TrailingSeparator", "OK" + RS + kBT + RS + kST + RS + kET + RS, "9",
                  kFail + "9. Invalid card transaction record.", 0, ""},
        ReplyCase{"GetTypesWithEmptyPiece",
                  "OK" + RS + kBT + RS + Rec({"GT", "7", "65,,66", "Reading"}) + RS + kET, "",
                  kFail + ". Invalid get files type.", 0, ""},
        ReplyCase{"GetTypesEmpty",
                  "OK" + RS + kBT + RS + Rec({"GT", "7", "", "Reading"}) + RS + kET, "",
                  kFail + ". Missing get files type.", 0, ""},
        ReplyCase{"IdentifierMismatch",
                  "OK" + RS + kBT + RS + kST + RS + Rec({"ET", "8", "Done"}), "",
                  kFail + ". Card transaction ID mismatch.", 0, ""},
        ReplyCase{"NoHeader", "OK" + RS + kST + RS + kST + RS + kET, "",
                  kFail + ". Missing card transaction header.", 0, ""},
        ReplyCase{"NoFooter", "OK" + RS + kBT + RS + kST + RS + kST, "",
                  kFail + ". Missing card transaction footer.", 0, ""},
        ReplyCase{"UnsupportedCode", "OK" + RS + kBT + RS + Rec({"XX", "7", "x"}) + RS + kET, "",
                  kFail + ". Unsupported card transaction record type:XX", 0, ""},
        ReplyCase{"CodesAreCaseSensitive", "OK" + RS + Rec({"bt", "7", "x"}) + RS + kST + RS + kET,
                  "", kFail + ". Unsupported card transaction record type:bt", 0, ""},
        ReplyCase{"TooFewFields", "OK" + RS + kBT + RS + Rec({"ST", "7"}) + RS + kET, "",
                  kFail + ". Invalid card transaction record.", 0, ""},
        ReplyCase{"BelowCodeMinimum", "OK" + RS + kBT + RS + Rec({"RC", "7", "00B0", "AA"}) + RS + kET,
                  "", kFail + ". Invalid card transaction record.", 0, ""},
        ReplyCase{"DeleteEntryNegative",
                  "OK" + RS + kBT + RS + Rec({"DF", "7", "-1", "x"}) + RS + kET, "",
                  kFail + ". Invalid delete file directy entry.", 0, ""},
        ReplyCase{"DeleteEntryNotANumber",
                  "OK" + RS + kBT + RS + Rec({"DF", "7", "one", "x"}) + RS + kET, "",
                  kFail + ". Invalid delete file directy entry.", 0, ""},
        ReplyCase{"DeleteTypeZero", "OK" + RS + kBT + RS + Rec({"DT", "7", "0", "x"}) + RS + kET,
                  "", kFail + ". Invalid delete file type.", 0, ""},
        ReplyCase{"GetFileNegative",
                  "OK" + RS + kBT + RS + Rec({"GF", "7", "-3", "x"}) + RS + kET, "",
                  kFail + ". Invalid get file directy entry.", 0, ""},
        ReplyCase{"EveryCode",
                  "OK" + RS + kBT + RS + Rec({"DF", "7", "0", "a"}) + RS + Rec({"DT", "7", "3", "b"}) +
                      RS + Rec({"RC", "7", "00B6000010", "", "c"}) + RS + Rec({"CC", "7", "d"}) + RS +
                      Rec({"SD", "7", "e"}) + RS + Rec({"GF", "7", "2", "f", "http://u/x"}) + RS +
                      Rec({"GT", "7", "3,12", "g"}) + RS + Rec({"PF", "7", "h", "ignored"}) + RS +
                      kST + RS + kET,
                  "", "", 11, "7"}));

// Checks both results of a parse, the returned object and the posted messages, because a null
// return alone does not tell a refusal from "no transaction".
TEST_P(TransactionReply, GivesTransactionOrExactError) {
    const ReplyCase& c = GetParam();
    // The queue is shared by the whole process, so messages left by an earlier test would be
    // counted as this reply's.
    GlobalMessageQueue().clear();
    auto t = ParseCardTransactionReply(c.reply, c.requested);
    const auto posted = TakePostedMessages();
    if (c.records == 0) {
        EXPECT_EQ(t, nullptr);
    } else {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->entries.size(), c.records);
        EXPECT_EQ(t->transactionID, c.id);
        // Parsing only builds the transaction; it must not yet be marked as done.
        EXPECT_FALSE(t->completed);
    }
    if (c.error.empty()) {
        // The streamed text is evaluated only when the expectation fails, so element 0 is not read
        // from an empty list.
        EXPECT_TRUE(Errors(posted).empty()) << Errors(posted)[0].text;
    } else {
        // Exactly one error for each bad reply: parsing stops at the first fault and does not add
        // a second message. The assertion also guards the indexing below.
        ASSERT_EQ(Errors(posted).size(), 1u);
        EXPECT_EQ(Errors(posted)[0].text, c.error);
        // A bad reply is shown and logged, but it opens no popup and is not sent back to the
        // server.
        EXPECT_FALSE(Errors(posted)[0].popup);
        EXPECT_FALSE(Errors(posted)[0].raiseOnServer);
        EXPECT_TRUE(Errors(posted)[0].display);
        EXPECT_TRUE(Errors(posted)[0].log);
    }
}

// The table only shows that a bare OK gives no error; here the single status message that takes
// its place is pinned as well.
TEST(TransactionReplyFields, OkAloneSaysNoTransactionAndNothingElse) {
    GlobalMessageQueue().clear();
    EXPECT_EQ(ParseCardTransactionReply("OK", ""), nullptr);
    const auto posted = TakePostedMessages();
    EXPECT_TRUE(Errors(posted).empty());
    ASSERT_EQ(Statuses(posted).size(), 1u);
    EXPECT_EQ(Statuses(posted)[0].text, "Server returned no transaction.");
    EXPECT_TRUE(Statuses(posted)[0].display && Statuses(posted)[0].log);
}

TEST(TransactionReplyFields, RecordsCarryTheirFields) {
    const std::string reply =
        "OK" + RS + kBT + RS + Rec({"DF", "7", "4", "Deleting"}) + RS +
        Rec({"RC", "7", "00B0", "AABB", "Raw"}) + RS + Rec({"GF", "7", "2", "Get"}) + RS +
        Rec({"GT", "7", "65,66", "Types", "http://up/x"}) + RS + kET;
    auto t = ParseCardTransactionReply(reply, "");
    ASSERT_NE(t, nullptr);
    // Header and footer are kept as entries, so the four commands sit at indexes 1 to 4 between BT
    // at 0 and ET at 5.
    ASSERT_EQ(t->entries.size(), 6u);
    EXPECT_EQ(t->entries[0]->statusMessage, "Start");
    // The cast proves that the record code picked the matching class; a wrong class gives null and
    // stops the test before its fields are read.
    auto* df = dynamic_cast<TDeleteFileRecord*>(t->entries[1].get());
    ASSERT_NE(df, nullptr);
    EXPECT_EQ(df->fatEntry, 4);
    EXPECT_EQ(df->statusMessage, "Deleting");
    auto* rc = dynamic_cast<TRawCommandRecord*>(t->entries[2].get());
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->APDUCommand, "00B0");
    EXPECT_EQ(rc->APDUData, "AABB");
    EXPECT_EQ(rc->statusMessage, "Raw");
    // The reply's RC record has five fields and none of them fills commandID, so it stays empty.
    EXPECT_EQ(rc->commandID, "");
    auto* gf = dynamic_cast<TGetFileRecord*>(t->entries[3].get());
    ASSERT_NE(gf, nullptr);
    EXPECT_EQ(gf->fatEntry, 2);
    // The upload address is an optional last field: the GF record leaves it out and gets an empty
    // string, the GT record below supplies it.
    EXPECT_EQ(gf->uploadURL, "");
    auto* gt = dynamic_cast<TGetFilesByTypeRecord*>(t->entries[4].get());
    ASSERT_NE(gt, nullptr);
    // The comma-separated text "65,66" becomes two numbers in the order sent.
    EXPECT_EQ(gt->fileTypes, (TCardFileTypes{65, 66}));
    EXPECT_EQ(gt->uploadURL, "http://up/x");
    for (const auto& r : t->entries) EXPECT_EQ(r->transactionID, "7");
    GlobalMessageQueue().clear();
}

// Inputs and expected items of one request form. When sendFAT is false the test passes a null
// directory, and the form must then say NoFAT=true in the second place.
struct FormCase {
    const char* name;
    bool sendFAT;
    std::string completed, failed, requested;
    std::vector<std::string> form;
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.name;
}

class TransactionForm : public ::testing::TestWithParam<FormCase> {};

// NewTrans=true appears just when the completed, failed and requested identifiers are all empty.
// Otherwise each non-empty one adds its own item, in the order completed, failed, requested, as
// the Everything case shows with all three.
INSTANTIATE_TEST_SUITE_P(
    Table, TransactionForm,
    ::testing::Values(
        FormCase{"First", true, "", "", "", {"PageSize=1024", "FAT=FE40FF00", "NewTrans=true"}},
        FormCase{"AfterCompleted", true, "7", "", "",
                 {"PageSize=1024", "FAT=FE40FF00", "CompletedTransactionID=7"}},
        FormCase{"AfterFailed", true, "", "8", "",
                 {"PageSize=1024", "FAT=FE40FF00", "FailedTransactionID=8"}},
        FormCase{"Requested", true, "", "", "AR1",
                 {"PageSize=1024", "FAT=FE40FF00", "TransactionID=AR1"}},
        FormCase{"Everything", true, "7", "8", "AR1",
                 {"PageSize=1024", "FAT=FE40FF00", "CompletedTransactionID=7",
                  "FailedTransactionID=8", "TransactionID=AR1"}},
        FormCase{"NoDirectory", false, "", "", "", {"PageSize=1024", "NoFAT=true", "NewTrans=true"}}));

TEST_P(TransactionForm, ItemsInTheirOrder) {
    const FormCase& c = GetParam();
    TFat fat;
    // The explicit length of 4 keeps the final zero byte; built from the literal alone, the string
    // would end after three bytes. The four fields set below repeat these bytes.
    fat.lastFAT = std::string("\xFE\x40\xFF\x00", 4);
    fat.endOfDirectoryZoneOffset = 0xFE;
    fat.bytesPerSector = 0x40;
    fat.zoneInfo = 0xFF;
    fat.lastFileInUseOffset = 0;
    const std::string image = fat.toString();
    std::vector<std::string> expected = c.form;
    // The expected directory item is rebuilt from the object's own toString() image. The test thus
    // pins the item's position, name and hex encoding, and leaves the image layout to TFat.
    if (c.sendFAT) expected[1] = "FAT=" + BytesToHex(image);
    // Comparing whole vectors makes the order of the items part of the check, as well as their
    // text.
    EXPECT_EQ(CardTransactionForm(1024, c.sendFAT ? &fat : nullptr, c.completed, c.failed,
                                  c.requested),
              expected);
}

// A command and its data as hexadecimal text, with the bytes expected on the card, also in
// hexadecimal.
struct RawCase {
    const char* name;
    std::string command, data, sent;
};

void PrintTo(const RawCase& c, std::ostream* os) {
    *os << c.name;
}

class RawCommand : public ::testing::TestWithParam<RawCase> {};

// With data, a length byte goes between command and data: 00B00010 and AABB give 00B00010 02 AABB.
// Without data, the B8 and B4 commands are cut to four bytes, so 00B4030201 becomes 00B40302,
// while B6 keeps its fifth. With data, B8 keeps all five bytes before the length. Dollar signs are
// dropped, and so is a leftover odd digit: $00$B6$00$00$10F reduces to 11 digits, and the final F
// goes.
INSTANTIATE_TEST_SUITE_P(
    Table, RawCommand,
    ::testing::Values(RawCase{"ConfigRead", "00B6000010", "", "00B6000010"},
                      RawCase{"CryptoCutToFour", "00B8000000", "", "00B80000"},
                      RawCase{"ZoneCutToFour", "00B4030201", "", "00B40302"},
                      RawCase{"WithData", "00B00010", "AABB", "00B0001002AABB"},
                      RawCase{"CryptoWithDataKeepsAll", "00B8000010", "0102", "00B800001002" "0102"},
                      RawCase{"DollarsAndOddDigit", "$00$B6$00$00$10F", "", "00B6000010"}));

TEST_P(RawCommand, SendsTheseBytes) {
    const RawCase& c = GetParam();
    EXPECT_EQ(BytesToHex(RawCommandBytes(c.command, c.data)), c.sent);
}

// Bad digits in either argument throw; they are not skipped as dollar signs are. The worker's
// handler depends on this, as BadHexEndsTheThreadThroughItsHandler shows.
TEST(RawCommandText, NotHexadecimalIsAConversionError) {
    EXPECT_THROW(RawCommandBytes("00GG", ""), std::invalid_argument);
    EXPECT_THROW(RawCommandBytes("00B0", "ZZ"), std::invalid_argument);
}

// The card's answer ends with its two status bytes, and the result moves them to the front: 11 22
// 90 00 becomes 90 00 11 22. An answer of just two bytes stays as it is, and one too short to hold
// a status word gives an empty result.
TEST(RawCommandText, ResultPutsTheStatusWordFirst) {
    EXPECT_EQ(BytesToHex(RawCommandResult(*HexToBytes("11229000"))), "90001122");
    EXPECT_EQ(BytesToHex(RawCommandResult(*HexToBytes("6A82"))), "6A82");
    EXPECT_EQ(RawCommandResult(std::string("\x90", 1)), "");
    EXPECT_EQ(RawCommandResult(""), "");
}

// A card object whose raw exchanges are answered from a script; every other card operation of
// the tests here needs none.
class ScriptedCard : public TKeyvio {
public:
    // Runs on the worker thread while the test may read the list, so the record is made under the
    // lock. Every command gets the same answer, whatever its bytes.
    std::string transmit(const std::string& apdu) override {
        std::lock_guard<std::mutex> guard(lock);
        sent.push_back(apdu);
        return answer;
    }
    // Returns a copy taken under the lock, so the caller can walk it while the worker goes on
    // sending.
    std::vector<std::string> Sent() {
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }
    // Set in SetUp before a worker starts; transmit reads it under the lock.
    std::string answer;
    std::mutex lock;
    std::vector<std::string> sent;
};

using testsupport::FormValue;

class TransactionLoop : public testsupport::TransactionWorkerTest {
protected:
    void SetUp() override {
        TransactionWorkerTest::SetUp();
        card = std::make_shared<ScriptedCard>();
        card->answer = *HexToBytes("11229000");
        SetCurrentCard(card);
        auto session = std::make_shared<TCardSession>();
        session->sessionID = "S1";
        SetCurrentCardSession(session);
    }
    static std::string Transaction(const std::string& id, const std::string& middle) {
        return "OK" + RS + Rec({"BT", id, "Start"}) + RS + middle + RS + Rec({"ET", id, "Done"});
    }

    std::shared_ptr<ScriptedCard> card;
};

TEST_F(TransactionLoop, ThreeInARowEachReportedWithTheNextRequest) {
    server.replies("/sc/cardtransaction",
                   {Transaction("1", Rec({"ST", "1", "a"})), Transaction("2", Rec({"ST", "2", "b"})),
                    Transaction("3", Rec({"ST", "3", "c"})), "OK"});
    ASSERT_TRUE(StartCardTransactionThread("", false, "S1"));
    WaitIdle();
    const auto requests = Requests("/sc/cardtransaction");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(FormValue(requests[0], "NewTrans"), "true");
    EXPECT_EQ(FormValue(requests[0], "NoFAT"), "true");
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(FormValue(requests[i], "CompletedTransactionID"), std::to_string(i));
        EXPECT_EQ(FormValue(requests[i], "NewTrans"), "<absent>");
        EXPECT_EQ(FormValue(requests[i], "FailedTransactionID"), "<absent>");
    }
    const auto posted = TakePostedMessages();
    EXPECT_TRUE(Errors(posted).empty()) << Errors(posted)[0].text;
    ASSERT_FALSE(Statuses(posted).empty());
    EXPECT_EQ(Statuses(posted).back().text, "Ready.");
    ASSERT_FALSE(ShortStatusTexts(posted).empty());
    EXPECT_EQ(ShortStatusTexts(posted).back(), "Ready");
    EXPECT_EQ(card->cardStatus(), "Connected.");
    EXPECT_EQ(card->lastCompletedTransactionID, "3");
}

TEST_F(TransactionLoop, AFailureStopsTheLoopAndIsReportedNextTime) {
    server.replies("/sc/cardtransaction",
                   {Transaction("5", Rec({"RC", "5", "00B6000010", "", "Raw"})),
                    Transaction("6", Rec({"ST", "6", "never"})), "OK"});
    server.reply("/sc/rawcommand", "ERR");
    ASSERT_TRUE(StartCardTransactionThread("5", false, "S1"));
    WaitIdle();
    ASSERT_EQ(Requests("/sc/cardtransaction").size(), 1u);
    EXPECT_EQ(FormValue(Requests("/sc/cardtransaction")[0], "TransactionID"), "5");
    const auto posted = TakePostedMessages();
    std::vector<std::string> errors = ErrorTexts(posted);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "Server returned: ERR for send raw card command results.");
    EXPECT_EQ(errors[1],
              "Card transaction aborted. Failed to send raw card command result to server.");
    EXPECT_EQ(errors[2], "Failed to process card transaction.");
    ASSERT_FALSE(ShortStatusTexts(posted).empty());
    EXPECT_EQ(ShortStatusTexts(posted).back(), "Error");
    EXPECT_EQ(card->cardStatus(), "Failed to process card transaction.");
    EXPECT_EQ(card->lastFailedTransactionID, "5");

    // The next thread reports the failure and then gets the next transaction.
    ASSERT_TRUE(StartCardTransactionThread("", false, "S1"));
    WaitIdle();
    const auto requests = Requests("/sc/cardtransaction");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(FormValue(requests[1], "FailedTransactionID"), "5");
    EXPECT_EQ(FormValue(requests[1], "TransactionID"), "<absent>");
    EXPECT_EQ(FormValue(requests[1], "NewTrans"), "<absent>");
    EXPECT_EQ(FormValue(requests[2], "CompletedTransactionID"), "6");
    EXPECT_EQ(FormValue(requests[2], "FailedTransactionID"), "5");
}

TEST_F(TransactionLoop, RawCommandSendsExactBytesAndReportsStatusWordFirst) {
    server.replies("/sc/cardtransaction",
                   {Transaction("4", Rec({"RC", "4", "00B6000010", "", "r1"}) + RS +
                                         Rec({"RC", "4", "00B8000000", "", "r2"}) + RS +
                                         Rec({"RC", "4", "00B00010", "AABB", "r3"})),
                    "OK"});
    server.reply("/sc/rawcommand", "OK");
    AuthenticatedZone = 3;
    CurrentUserZone = 3;
    AuthenticatedAccessMode = amRead;
    ASSERT_TRUE(StartCardTransactionThread("", false, "S1"));
    WaitIdle();
    std::vector<std::string> sent;
    for (const auto& a : card->Sent()) sent.push_back(BytesToHex(a));
    EXPECT_EQ(sent, (std::vector<std::string>{"00B6000010", "00B80000", "00B0001002AABB"}));
    const auto results = Requests("/sc/rawcommand");
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) {
        EXPECT_EQ(FormValue(r, "APDUResult"), "90001122");
        EXPECT_EQ(FormValue(r, "TransactionID"), "4");
    }
    // The card's selection, authentication and encryption are no longer known.
    EXPECT_EQ(CurrentUserZone.load(), -1);
    EXPECT_EQ(AuthenticatedZone.load(), -1);
    EXPECT_EQ(AuthenticatedAccessMode.load(), amNull);
    EXPECT_FALSE(HeldCardState().encryptionKnown());
    EXPECT_EQ(card->lastCompletedTransactionID, "4");
}

TEST_F(TransactionLoop, BadHexEndsTheThreadThroughItsHandler) {
    server.replies("/sc/cardtransaction",
                   {Transaction("4", Rec({"RC", "4", "00XY", "", "r1"})), "OK"});
    ASSERT_TRUE(StartCardTransactionThread("", false, "S1"));
    WaitIdle();
    EXPECT_TRUE(card->Sent().empty());
    const auto posted = TakePostedMessages();
    ASSERT_FALSE(Errors(posted).empty());
    EXPECT_EQ(Errors(posted).back().text.rfind("Failed to process card transaction. ", 0), 0u)
        << Errors(posted).back().text;
    ASSERT_FALSE(ShortStatusTexts(posted).empty());
    EXPECT_EQ(ShortStatusTexts(posted).back(), "Error");
}

TEST_F(TransactionLoop, ARunningThreadIsNotJoinedByASecond) {
    // The delay keeps the first thread inside its request while the second start and the idle
    // check are made; with an instant reply it could already have ended.
    server.on("/sc/cardtransaction", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        res.set_content("OK", "text/plain");
    });
    ASSERT_TRUE(StartCardTransactionThread("", false, "S1"));
    EXPECT_FALSE(StartCardTransactionThread("", false, "S1"));
    EXPECT_FALSE(CardTransactionThreadIdle());
    WaitIdle();
    EXPECT_TRUE(CardTransactionThreadIdle());
    // The refused start made no request of its own, neither at once nor later.
    EXPECT_EQ(Requests("/sc/cardtransaction").size(), 1u);
    // Once finished, the next creator replaces it.
    EXPECT_TRUE(StartCardTransactionThread("", false, "S1"));
}

// Calls the request function directly, without a thread, so each refusal can be matched with its
// own message.
TEST_F(TransactionLoop, RefusedBeforeAnyRequest) {
    SetCurrentCardSession(nullptr);
    // No session is current and the identifier passed is empty too.
    EXPECT_EQ(getCardTransaction(*card, "", false, ""), nullptr);
    EXPECT_EQ(TakePostedErrors(), std::vector<std::string>{
                                      "Missing session ID sent to get card transaction function."});
    WebClient().connected = false;
    EXPECT_EQ(getCardTransaction(*card, "12", false, "S1"), nullptr);
    EXPECT_EQ(
        TakePostedErrors(),
        std::vector<std::string>{"Failed to get card transaction: 12. No connection to server."});
    // No file system for this card: no directory to send.
    EXPECT_EQ(getCardTransaction(*card, "", true, "S1"), nullptr);
    EXPECT_EQ(
        TakePostedErrors(),
        std::vector<std::string>{"Failed to get card transaction. Missing card file directory."});
    EXPECT_TRUE(Requests("/sc/cardtransaction").empty());
}

// Each call gets past the check that stopped the one before it, and the messages are compared
// together at the end, in call order.
TEST_F(TransactionLoop, CommitRefusals) {
    TCardTransaction t;
    EXPECT_FALSE(commitCardTransaction(*card, nullptr, "S1"));
    WebClient().connected = false;
    EXPECT_FALSE(commitCardTransaction(*card, &t, "S1"));
    // Connected again, so that the next call is stopped by its card and not by the server check.
    WebClient().connected = true;
    // A second card object that was never made the current one; SetUp gave that place to card.
    ScriptedCard other;
    EXPECT_FALSE(commitCardTransaction(other, &t, "S1"));
    EXPECT_EQ(TakePostedErrors(),
              (std::vector<std::string>{
                  "Missing card transaction for commit card transaction function.",
                  "Failed to commit card transaction. Lost connection with server.",
                  "Failed to commit card transaction. Lost connection with Keyvio."}));
}

}  // namespace
