// The card life cycle against the scripted PC/SC fake: the watcher-thread handlers, the event
// timer, card identification, the attempt-counter check, and the removal.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "controller/CardLifecycle.h"
#include "card/CardState.h"
#include "card/Keyvio.h"
#include "cardfs/CardWiring.h"
#include "pcsc/PCSCConnector.h"
#include "server/ServerTypes.h"
#include "server/WebClient.h"
#include "support/CardReset.h"
#include "support/PostedMessages.h"
#include "support/FakePCSC.h"

using keyvio::CardLifecycle;
using testsupport::TakePostedLines;
using Lines = std::vector<std::string>;

namespace {

// The ATR that identification accepts. The refused one used further down, 3BB2120010800001, has
// the same length and differs in its third byte alone (12 instead of 11), so the tests show that
// neither the length nor the first two bytes are enough to pass.
const char* const kGoodATR = "3BB2110010800001";
// The one reader the fake lists, so reader number 0 is the valid choice in the tests that connect.
const char* const kReader = "Keyvio Reader 00 00";

// Commands of the identification, in the order the card is asked.
const char* const kReadSN = "00B6001907";
// The last byte of these read commands is the number of data bytes wanted: 10 hex asks for the 16
// bytes of kIssuer. A full scripted answer is that data followed by two status bytes, 9000 for
// success.
const char* const kReadIssuer = "00B6004010";
const char* const kReadCMC = "00B6000C02";
const char* const kReadPageSize = "00B6000602";
const char* const kReadCounter = "00B6006001";

// Expected issuer code as ToHex prints it. kIssuerOK is the same data with the status 9000
// appended, so the two have to be changed together.
const char* const kIssuer = "00112233445566778899AABBCCDDEEFF";

// Runs a CardLifecycle with a TPCSCConnector on top of the fake. The card state, the current
// connector and the message queue are program-wide, so they are reset around each test; a leftover
// message or card would upset the exact comparisons of the next one.
class LifecycleTest : public ::testing::Test {
protected:
    // The fake is reset and given its reader before the connector exists, so the connector starts
    // from a known PC/SC state. Hooks are filled in last and moved into the lifecycle, which means
    // a test can't change them afterwards; one that needs other hooks builds its own
    // CardLifecycle.
    void SetUp() override {
        fakepcsc::Reset();
        fakepcsc::SetReaders({kReader});
        keyvio::GlobalMessageQueue().clear();
        testsupport::ResetCardState();
        connector = std::make_unique<keyvio::TPCSCConnector>();
        keyvio::SetCurrentPCSCConnector(connector.get());
        CardLifecycle::Hooks hooks;
        // Records the wait and returns at once, so the retry tests check the delays without
        // spending them.
        hooks.sleep = [this](int ms) { sleeps.push_back(ms); };
        // The event pending when the user-interface thread is woken for it.
        hooks.wake = [this] { wakes.push_back(lifecycle->PendingCardEvent.load()); };
        hooks.loadSettings = [this] { calls.push_back("loadSettings"); };
        hooks.removalNotice = [this] {
            // The notice still sees the card it is about, but the card no longer counts as
            // present.
            calls.push_back(std::string("removalNotice card=") +
                            (keyvio::CurrentCard() ? "yes" : "no") +
                            " sn=" + keyvio::CurrentCardIdentity().sn +
                            " present=" + (keyvio::CardPresent ? "yes" : "no"));
        };
        // The wake hook reads this pointer, so it may run only once the assignment is done.
        // Creating the lifecycle must therefore not wake the user-interface thread.
        lifecycle = std::make_unique<CardLifecycle>(std::move(hooks));
    }
    void TearDown() override {
        // Card state is dropped while the connector is still registered. The global pointer is
        // then cleared before the connector is destroyed, so it is not left pointing at a dead
        // object.
        testsupport::ResetCardState();
        keyvio::SetCurrentPCSCConnector(nullptr);
        connector.reset();
        keyvio::GlobalMessageQueue().clear();
    }
    // A card with `atrHex` in the reader, connected, and a card object for it.
    void InsertConnected(const std::string& atrHex = kGoodATR) {
        // The ASSERT macros here return from this helper only, not from the test that called it. A
        // failed connection is still recorded as a failure, but the calling test runs on.
        fakepcsc::SetCard(atrHex);
        ASSERT_TRUE(connector->Init());
        connector->SetUseReaderNum(0);
        ASSERT_TRUE(connector->Connect(SCARD_SHARE_SHARED));
        // Sets up by hand a card object and the presence flag, without a pending event or
        // identification. CardConnectState is left alone, so a test that depends on it sets it
        // itself.
        keyvio::SetCurrentCard(std::make_shared<keyvio::TKeyvio>());
        keyvio::CardPresent = true;
        // Discards whatever Init and Connect posted, so that the tests can compare their own
        // messages as whole sequences.
        TakePostedLines();
    }

    std::unique_ptr<keyvio::TPCSCConnector> connector;
    std::unique_ptr<CardLifecycle> lifecycle;
    // Requested waits in milliseconds, in call order.
    std::vector<int> sleeps;
    // One entry per wake-up, holding the event that was pending at that moment. This lets a test
    // see that the event was stored before the other thread was woken; a wake-up that came first
    // would record the old value.
    std::vector<int32_t> wakes;
    // Calls of the settings and removal hooks in order, the latter with the card state it saw.
    Lines calls;
};

// ---------------------------------------------------------------- serial-number format

struct SerialCase {
    const char* sn;
    bool matches;
    // Set only for serials of good shape whose number fails the modulus; a wrong shape returns
    // false silently.
    bool invalidStatus;  // "Invalid Keyvio." posted
};

// GoogleTest finds PrintTo through the namespace of its argument, so it has to stay next to the
// type. Without it a failing case would be shown as raw bytes.
void PrintTo(const SerialCase& c, std::ostream* os) {
    *os << '"' << c.sn << '"';
}

// Needs no reader or card, because the check is a static function of the string. Only the queue
// has to be empty, as the message is part of the result.
class SerialFormatTest : public ::testing::TestWithParam<SerialCase> {
protected:
    void SetUp() override { keyvio::GlobalMessageQueue().clear(); }
};

// The modulus is applied to the nine digits without the letter: 999999994 is 7 times 142857142 and
// passes, while 123456789 leaves 1 and fails with a status. Zero passes as well, and the letter
// may be of either case.
TEST_P(SerialFormatTest, ShapeAndCheckModulus) {
    const SerialCase& c = GetParam();
    EXPECT_EQ(CardLifecycle::FormatMatchesCardSN(c.sn), c.matches);
    Lines want;
    if (c.invalidStatus) want.push_back("S[l] Invalid Keyvio.");
    EXPECT_EQ(TakePostedLines(), want);
}

// The wrong shapes cover one digit too few and one too many, a digit or a second letter out of
// place, a space, the empty string, and '@', the character just before 'A', which catches a letter
// range that starts too low.
INSTANTIATE_TEST_SUITE_P(
    Serials, SerialFormatTest,
    ::testing::Values(
        // A letter and nine digits whose number is a multiple of 7.
        SerialCase{"K000000007", true, false}, SerialCase{"a000000014", true, false},
        SerialCase{"Z999999994", true, false}, SerialCase{"K000000000", true, false},
        // Wrong shape: no check of the number, no status.
        SerialCase{"K00000007", false, false}, SerialCase{"K0000000007", false, false},
        SerialCase{"1000000007", false, false}, SerialCase{"KA00000007", false, false},
        SerialCase{"K0000A0007", false, false}, SerialCase{"K00000000A", false, false},
        SerialCase{"K0000 0007", false, false}, SerialCase{"@000000007", false, false},
        SerialCase{"", false, false},
        // Good shape, number not a multiple of 7.
        SerialCase{"K000000008", false, true}, SerialCase{"S123456789", false, true},
        SerialCase{"k999999999", false, true}));

// ---------------------------------------------------------------- attempt-counter check

struct CounterCase {
    // Becomes part of the test's name through the generator lambda, so it must be unique within
    // the suite and made of letters, digits and underscores.
    const char* name;
    const char* response;  // answer to the counter read; "" = the exchange fails
    bool result;
    bool allowLow;
    // Error lines only. Status lines that the check may post are filtered out before the
    // comparison and don't have to be listed.
    Lines posted;
};

void PrintTo(const CounterCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckCardConfigTest : public LifecycleTest,
                            public ::testing::WithParamInterface<CounterCase> {};

// A single counter read is scripted. The result tells whether the counter could be read, not
// whether its value is good: a used-up counter returns true and posts an error.
// AllowLowCounterAuth is checked separately, since it is set for some of the values alone.
TEST_P(CheckCardConfigTest, CounterValues) {
    const CounterCase& c = GetParam();
    InsertConnected();
    // An empty response makes the exchange itself fail, while a response such as 6A82 is an answer
    // in which the card refuses. Both have to end in the same message and a false result.
    if (*c.response)
        fakepcsc::ExpectTransmit(kReadCounter, c.response);
    else
        fakepcsc::ExpectTransmitError(kReadCounter, SCARD_E_NOT_TRANSACTED);
    EXPECT_EQ(lifecycle->CheckCardConfig(), c.result);
    EXPECT_EQ(keyvio::AllowLowCounterAuth.load(), c.allowLow);
    Lines posted = TakePostedLines();
    EXPECT_EQ(testsupport::ErrorLines(posted), c.posted);
    // An empty list here shows that the counter read was really sent; the next check shows that
    // nothing else was.
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
    EXPECT_TRUE(fakepcsc::Unexpected().empty());
}

const char* const kBeyondSafety =
    "E[pdl] Card access attempt counter beyond safety limit. Please contact support.";

// The remaining attempts are the leading one bits: F8 is 11111000, five left, and E0 is 11100000,
// three left. Four and three allow the low-counter authentication, five or eight don't need it,
// and two or fewer report an error. 7F is 01111111: its ones don't start at the top bit, so it is
// invalid rather than seven.
INSTANTIATE_TEST_SUITE_P(
    Counters, CheckCardConfigTest,
    ::testing::Values(
        CounterCase{"Eight", "FF9000", true, false, {}},
        CounterCase{"Five", "F89000", true, false, {}},
        CounterCase{"Four", "F09000", true, true, {}},
        CounterCase{"Three", "E09000", true, true, {}},
        CounterCase{"Two", "C09000", true, false, {kBeyondSafety}},
        CounterCase{"One", "809000", true, false, {kBeyondSafety}},
        CounterCase{"Zero",
                    "009000",
                    true,
                    false,
                    {"E[pdl] Card access attempt counter beyond limit. The inserted Keyvio must "
                     "be replaced."}},
        CounterCase{"Invalid",
                    "7F9000",
                    true,
                    false,
                    {"E[pdl] Card access attempt counter invalid. If the Keyvio fails to renew, "
                     "it may need to be replaced."}},
        CounterCase{"CardRefused",
                    "6A82",
                    false,
                    false,
                    {"E[pdl] Failed to read card access attempt counter. Reinsert the Keyvio to "
                     "try again."}},
        CounterCase{"ExchangeFailed",
                    "",
                    false,
                    false,
                    {"E[pdl] Failed to read card access attempt counter. Reinsert the Keyvio to "
                     "try again."}}),
    [](const ::testing::TestParamInfo<CounterCase>& info) { return std::string(info.param.name); });

// InsertConnected is left out on purpose: with no card object the check must stop before any
// command goes to the reader.
TEST_F(LifecycleTest, CheckCardConfigWithoutCardReportsRemoval) {
    EXPECT_FALSE(lifecycle->CheckCardConfig());
    EXPECT_EQ(TakePostedLines(), Lines{"E[dl] Card removed."});
    EXPECT_TRUE(fakepcsc::TransmittedAPDUs().empty());
}

// ---------------------------------------------------------------- identification

struct ReadCase {
    const char* name;
    const char* atr;
    // The exchanges in the order expected. A failing step ends the script, which states that the
    // later commands must not be sent.
    std::vector<std::pair<const char*, const char*>> script;  // command, answer
    bool result;
    Lines posted;
    // The serial number is stored as soon as it is read, before it is validated, so a refused
    // serial still appears here. It is empty when the card was refused on its ATR or the read
    // failed.
    const char* sn;  // CurrentCardSN afterwards
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadCardTest : public LifecycleTest, public ::testing::WithParamInterface<ReadCase> {};

// Scripts the exchanges, runs the identification once and compares every posted line. The two
// checks of the fake's lists at the end pin the sequence from both sides: a skipped command stays
// pending, an extra one counts as unexpected.
TEST_P(ReadCardTest, Steps) {
    const ReadCase& c = GetParam();
    InsertConnected(c.atr);
    for (const auto& [command, answer] : c.script) fakepcsc::ExpectTransmit(command, answer);
    EXPECT_EQ(lifecycle->ReadCard(), c.result);
    EXPECT_EQ(TakePostedLines(), c.posted);
    EXPECT_EQ(keyvio::CurrentCardIdentity().sn, c.sn);
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty()) << "the card was not asked everything";
    EXPECT_TRUE(fakepcsc::Unexpected().empty()) << "the card was asked more";
}

// Seven data bytes: 4B is the letter K, and the last four are the number with the lowest byte
// first, 07 00 00 00, or 7. Padded to nine digits this gives K000000007, which passes the modulus
// check.
const std::pair<const char*, const char*> kSN{kReadSN, "4B0000070000009000"};
const std::pair<const char*, const char*> kIssuerOK{kReadIssuer,
                                                    "00112233445566778899AABBCCDDEEFF9000"};
const std::pair<const char*, const char*> kCMCOK{kReadCMC, "4B569000"};
// What is posted before the issuer code is asked for; the cases that get past the serial number
// extend it using With.
const Lines kUpToSN{"S[l] Keyvio inserted.", "S[l] Keyvio SN: K000000007."};
// Takes the first list by value, so appending leaves the shared kUpToSN unchanged.
Lines With(Lines lines, const Lines& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// The first failing step decides the messages. For the eleven-character serial, 00 CA 9A 3B read
// lowest byte first is 3B9ACA00 hex, 1000000000, one digit too many. IssuerUnreadable succeeds by
// status but brings no data, and CMCUnreadable brings data with a failing status; both count as
// failures. The page size indicator 0077 is reported in decimal, as 119.
INSTANTIATE_TEST_SUITE_P(
    Cards, ReadCardTest,
    ::testing::Values(
        ReadCase{"GoodCard",
                 kGoodATR,
                 {kSN, kIssuerOK, kCMCOK, {kReadPageSize, "01289000"}},
                 true,
                 With(kUpToSN, {"S[l] Card page size: 1024", "S[l] Card size: 16K"}),
                 "K000000007"},
        ReadCase{
            "OtherATR",
            "3BB2120010800001",
            {},
            false,
            {"S[l] Card ATR: 3BB2120010800001", "E[dl] Non-valid Keyvio inserted.", "short: Error"},
            ""},
        ReadCase{"ShortATR",
                 "3BB2",
                 {},
                 false,
                 {"S[l] Card ATR: 3BB2", "E[dl] Non-valid Keyvio inserted.", "short: Error"},
                 ""},
        ReadCase{
            "SerialUnreadable",
            kGoodATR,
            {{kReadSN, "6A82"}},
            false,
            {"S[l] Keyvio inserted.", "E[dl] Failed to read Keyvio serial number.",
             "E[pdl] Failed to read Keyvio SN. Reinsert the Keyvio to try again.", "short: Error"},
            ""},
        // A blank first byte leaves the nine digits alone.
        ReadCase{"SerialNineCharacters",
                 kGoodATR,
                 {{kReadSN, "200000070000009000"}},
                 false,
                 {"S[l] Keyvio inserted.", "S[l] Keyvio SN: 000000007.",
                  "E[pdl] Invalid Keyvio SN: 000000007.", "short: Error"},
                 "000000007"},
        ReadCase{"SerialElevenCharacters",
                 kGoodATR,
                 {{kReadSN, "4B000000CA9A3B9000"}},  // 1000000000
                 false,
                 {"S[l] Keyvio inserted.", "S[l] Keyvio SN: K1000000000.",
                  "E[pdl] Invalid Keyvio SN: K1000000000.", "short: Error"},
                 "K1000000000"},
        ReadCase{"SerialDigitFirst",
                 kGoodATR,
                 {{kReadSN, "310000070000009000"}},
                 false,
                 {"S[l] Keyvio inserted.", "S[l] Keyvio SN: 1000000007.",
                  "E[pdl] Invalid Keyvio SN: 1000000007.", "short: Error"},
                 "1000000007"},
        ReadCase{"SerialNotMultiple",
                 kGoodATR,
                 {{kReadSN, "4B0000080000009000"}},
                 false,
                 {"S[l] Keyvio inserted.", "S[l] Keyvio SN: K000000008.", "S[l] Invalid Keyvio.",
                  "E[pdl] Invalid Keyvio SN: K000000008.", "short: Error"},
                 "K000000008"},
        ReadCase{"IssuerUnreadable",
                 kGoodATR,
                 {kSN, {kReadIssuer, "9000"}},
                 false,
                 With(kUpToSN, {"E[dl] Failed to read card issuer code.",
                                "E[pdl] Failed to read card issuer code. Reinsert the Keyvio to "
                                "try again.",
                                "short: Error"}),
                 "K000000007"},
        ReadCase{"CMCUnreadable",
                 kGoodATR,
                 {kSN, kIssuerOK, {kReadCMC, "4B566A82"}},
                 false,
                 With(kUpToSN, {"E[dl] Failed to read CMC code.",
                                "E[pdl] Failed to read card CMC code. Reinsert the Keyvio to try "
                                "again.",
                                "short: Error"}),
                 "K000000007"},
        ReadCase{"PageSizeUnknown",
                 kGoodATR,
                 {kSN, kIssuerOK, kCMCOK, {kReadPageSize, "00779000"}},
                 false,
                 With(kUpToSN, {"E[dl] Failed to calculate card page size. Invalid size "
                                "indicator: 119",
                                "E[pdl] Failed to get card page size. Reinsert the Keyvio to try "
                                "again.",
                                "short: Error"}),
                 "K000000007"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The table checks only the serial number of the identity; here the other two codes are compared
// too, without their status bytes. The answer 0256 gives a page size of 2048, where 0128 gave 1024
// in the table.
TEST_F(LifecycleTest, ReadCardKeepsIssuerAndCMCCodes) {
    InsertConnected();
    for (auto [command, answer] : {kSN, kIssuerOK, kCMCOK})
        fakepcsc::ExpectTransmit(command, answer);
    fakepcsc::ExpectTransmit(kReadPageSize, "02569000");
    ASSERT_TRUE(lifecycle->ReadCard());
    keyvio::CardIdentity id = keyvio::CurrentCardIdentity();
    EXPECT_EQ(fakepcsc::ToHex(id.issuerCode), kIssuer);
    EXPECT_EQ(fakepcsc::ToHex(id.cmcCode), "4B56");
    EXPECT_EQ(keyvio::CardPageSize.load(), 2048);
}

TEST_F(LifecycleTest, ReadCardWithoutCardReportsRemoval) {
    EXPECT_FALSE(lifecycle->ReadCard());
    EXPECT_EQ(TakePostedLines(), Lines{"E[dl] Card removed."});
}

// ---------------------------------------------------------------- watcher-thread handlers

TEST_F(LifecycleTest, InsertedConnectsAfterFailedAttempts) {
    // InsertConnected is not used here, because its own Connect would add to the SCardConnect
    // count that the test compares.
    fakepcsc::SetCard(kGoodATR);
    ASSERT_TRUE(connector->Init());
    connector->SetUseReaderNum(0);
    TakePostedLines();
    // Three failures and then a success: four attempts, with a wait of 500 ms after each failed
    // one.
    fakepcsc::FailNext("SCardConnect", SCARD_E_SHARING_VIOLATION, 3);
    lifecycle->pcscCardInserted(connector.get());
    EXPECT_EQ(fakepcsc::CallCount("SCardConnect"), 4);
    EXPECT_EQ(sleeps, (std::vector<int>{500, 500, 500}));
    EXPECT_EQ(lifecycle->PendingCardEvent.load(), 8);
    EXPECT_EQ(lifecycle->CardConnectState.load(), 2);
    EXPECT_EQ(wakes, std::vector<int32_t>{8});  // woken once the insertion is pending
    EXPECT_TRUE(testsupport::ErrorLines(TakePostedLines()).empty());
}

TEST_F(LifecycleTest, InsertedGivesUpAfterEightAttempts) {
    fakepcsc::SetCard(kGoodATR);
    ASSERT_TRUE(connector->Init());
    connector->SetUseReaderNum(0);
    TakePostedLines();
    // Twenty failures are more than the handler will use up, so it is its own limit that ends the
    // loop. The count of eight waits shows that it also waits after the last failed attempt.
    fakepcsc::FailNext("SCardConnect", SCARD_E_SHARING_VIOLATION, 20);
    lifecycle->pcscCardInserted(connector.get());
    EXPECT_EQ(fakepcsc::CallCount("SCardConnect"), 8);
    EXPECT_EQ(sleeps.size(), 8u);
    // The event stays at -1, nothing pending, so the timer will not start on a card that could not
    // be connected.
    EXPECT_EQ(lifecycle->PendingCardEvent.load(), -1);
    EXPECT_EQ(lifecycle->CardConnectState.load(), 0);
    EXPECT_TRUE(wakes.empty());  // nothing to take up
    EXPECT_TRUE(testsupport::Contains(
        TakePostedLines(), "E[pdl] Unable to connect to card. Resinsert the Keyvio to try again."));
}

// The handler stores event 0 and wakes the other thread whether or not a card was connected. The
// connect state goes from 2 to 1 only if there was a connection; 0 stays 0. It posts nothing
// itself, since the removal messages come from the timer.
TEST_F(LifecycleTest, RemovedMarksTheConnectedCardGone) {
    lifecycle->CardConnectState = 2;
    lifecycle->pcscCardRemoved(connector.get());
    EXPECT_EQ(lifecycle->PendingCardEvent.load(), 0);
    EXPECT_EQ(lifecycle->CardConnectState.load(), 1);

    // Back to the idle values, so that the second call is seen to store the event anew.
    lifecycle->PendingCardEvent = -1;
    lifecycle->CardConnectState = 0;
    lifecycle->pcscCardRemoved(connector.get());
    EXPECT_EQ(lifecycle->PendingCardEvent.load(), 0);
    EXPECT_EQ(lifecycle->CardConnectState.load(), 0);
    EXPECT_EQ(wakes, (std::vector<int32_t>{0, 0}));
    EXPECT_TRUE(TakePostedLines().empty());
}

// One starting state for a report that the card does not respond, and what has to follow from it.
struct InvalidCase {
    const char* name;
    int32_t connectState;
    bool card;
    // State 1, left by a removal, falls back to 0 even when nothing is reported; states 0 and 2
    // are kept.
    int32_t stateAfter;
    bool reported;
};

void PrintTo(const InvalidCase& c, std::ostream* os) {
    *os << c.name;
}

class CardInvalidTest : public LifecycleTest, public ::testing::WithParamInterface<InvalidCase> {};

// The report is posted only if there is no card object and the state is not 1. A pulled card can
// thus cause one such report without showing the user an error about a defective card.
TEST_P(CardInvalidTest, MuteCard) {
    const InvalidCase& c = GetParam();
    lifecycle->CardConnectState = c.connectState;
    if (c.card) keyvio::SetCurrentCard(std::make_shared<keyvio::TKeyvio>());
    lifecycle->pcscCardInvalid(connector.get());
    EXPECT_EQ(lifecycle->CardConnectState.load(), c.stateAfter);
    Lines want;
    if (c.reported)
        want = {
            "E[pdl] The inserted card is not responding and may be defective. Ensure the card "
            "is inserted properly and try again.",
            "short: Error"};
    EXPECT_EQ(TakePostedLines(), want);
}

INSTANTIATE_TEST_SUITE_P(
    States, CardInvalidTest,
    ::testing::Values(InvalidCase{"AfterRemovalIgnoredOnce", 1, false, 0, false},
                      InvalidCase{"IdleWithoutCard", 0, false, 0, true},
                      InvalidCase{"ConnectedWithoutCard", 2, false, 2, true},
                      InvalidCase{"WithCard", 0, true, 0, false},
                      InvalidCase{"AfterRemovalWithCard", 1, true, 0, false}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

// The first report uses up state 1, so the second is treated as a real one and posts its two
// lines, the error and the short status.
TEST_F(LifecycleTest, MuteReportAfterRemovalIsIgnoredOnlyOnce) {
    lifecycle->CardConnectState = 1;
    lifecycle->pcscCardInvalid(connector.get());
    EXPECT_TRUE(TakePostedLines().empty());
    lifecycle->pcscCardInvalid(connector.get());
    EXPECT_EQ(TakePostedLines().size(), 2u);
}

// One PC/SC error as the watcher passes it on; an empty posted list means that the handler must
// ignore it.
struct ErrorCase {
    const char* name;
    keyvio::TErrSource source;
    uint32_t code;
    bool card;
    Lines posted;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class PcscErrorTest : public LifecycleTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(PcscErrorTest, ReaderAndServiceLoss) {
    const ErrorCase& c = GetParam();
    if (c.card) keyvio::SetCurrentCard(std::make_shared<keyvio::TKeyvio>());
    lifecycle->pcscError(connector.get(), c.source, c.code);
    // The expected event is derived from the case: 0, a removal, when the loss is handled and a
    // card object exists, otherwise -1. An ignored error must therefore leave a present card
    // alone, as TransmitServiceLoss checks.
    EXPECT_EQ(TakePostedLines(), c.posted);
    // A handled loss with a card object hands the card's removal to the timer.
    EXPECT_EQ(lifecycle->PendingCardEvent.load(), c.card && !c.posted.empty() ? 0 : -1);
}

const char* const kReaderLost = "Lost connection with card reader. Card reader removed?";
// Same text as kReaderLostError but posted as a status: without a card in use, losing the reader
// is not an error. The last line switches on the timer of the PC/SC side.
const Lines kReaderLostStatus{std::string("S[dl] ") + kReaderLost, "short: No card reader",
                              "pcsc timer: on"};
const Lines kReaderLostError{std::string("E[dl] ") + kReaderLost, "short: No card reader",
                             "pcsc timer: on"};
// Unlike the loss of the reader, this is an error with or without a card.
const Lines kServiceLost{"E[dl] Lost connection with smart card subsystem. Services disabled?",
                         "short: No smart card services", "pcsc timer: on"};

// The source matters as much as the code: 0x8010002E is handled when it comes from esGetStatus and
// ignored from esConnect, and 0x8010001D is ignored from esTransmit.
INSTANTIATE_TEST_SUITE_P(
    Errors, PcscErrorTest,
    ::testing::Values(
        ErrorCase{"NoReadersNoCard", keyvio::esGetStatus, 0x8010002E, false, kReaderLostStatus},
        ErrorCase{"NoReadersWithCard", keyvio::esGetStatus, 0x8010002E, true, kReaderLostError},
        ErrorCase{"ReaderUnavailableNoCard", keyvio::esGetStatus, 0x80100017, false,
                  kReaderLostStatus},
        ErrorCase{"ReaderUnavailableWithCard", keyvio::esGetStatus, 0x80100017, true,
                  kReaderLostError},
        ErrorCase{"NoService", keyvio::esGetStatus, 0x8010001D, false, kServiceLost},
        // The daemon going away shows first as a communication error of the wait.
        ErrorCase{"CommError", keyvio::esGetStatus, 0x80100013, true, kServiceLost},
        ErrorCase{"ServiceStopped", keyvio::esGetStatus, 0x8010001E, false, kServiceLost},
        ErrorCase{"OtherCode", keyvio::esGetStatus, 0x8010000A, false, {}},
        ErrorCase{"OtherSource", keyvio::esConnect, 0x8010002E, false, {}},
        ErrorCase{"TransmitServiceLoss", keyvio::esTransmit, 0x8010001D, true, {}}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The reader-removed event has to give the same lines as the matching error codes, here without a
// card.
TEST_F(LifecycleTest, ReaderRemovedIsReportedAsReaderLoss) {
    lifecycle->pcscCardReaderRemoved(connector.get());
    EXPECT_EQ(TakePostedLines(), kReaderLostStatus);
}

// The reader or the service lost while a card is in use: the watcher thread only hands the
// card's removal to the timer (the card object stays until then), and the removal the timer
// runs leaves the loss's short status showing, until a card is inserted again.
struct LossCase {
    const char* name;
    bool readerRemovedEvent;  // the watcher's reader-removed event instead of an error code
    uint32_t code;
    const char* shortStatus;
    const char* error;
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

class LossWithCardTest : public LifecycleTest, public ::testing::WithParamInterface<LossCase> {
protected:
    // Sends the loss in by whichever of the two watcher handlers the case names; code is unused
    // for the event.
    void Lose(const LossCase& c) {
        if (c.readerRemovedEvent)
            lifecycle->pcscCardReaderRemoved(connector.get());
        else
            lifecycle->pcscError(connector.get(), keyvio::esGetStatus, c.code);
    }
};

// Follows one loss through both threads' steps: the handler stores the removal, the timer carries
// it out, and a later insertion ends the effect of the loss.
TEST_P(LossWithCardTest, RemovalIsHandedToTheTimerAndLeavesTheLossShowing) {
    const LossCase& c = GetParam();
    InsertConnected();
    lifecycle->CardConnectState = 2;
    // Kept to compare with the current card after the loss. Holding it also keeps the object
    // alive, so this test can't check its destruction; RemovalClearsTheCardState does that.
    const std::shared_ptr<keyvio::TKeyvio> card = keyvio::CurrentCard();

    Lose(c);
    EXPECT_EQ(TakePostedLines(), (Lines{std::string("E[dl] ") + c.error,
                                   std::string("short: ") + c.shortStatus, "pcsc timer: on"}));
    EXPECT_EQ(keyvio::CurrentCard(), card) << "torn down on the watcher thread";
    EXPECT_TRUE(keyvio::CardPresent.load());
    EXPECT_EQ(lifecycle->PendingCardEvent.load(), 0);
    EXPECT_EQ(lifecycle->CardConnectState.load(), 1);

    lifecycle->tmrCardEventsTimer();
    // The ordinary removal posts "Insert Keyvio" as the short status, so the loss's own status has
    // to come after it to be the one left showing.
    EXPECT_EQ(TakePostedLines(), (Lines{"S[dl] Card removed.", "S[d] Insert Keyvio.",
                                   "short: Insert Keyvio", "renew: ...",
                                   std::string("short: ") + c.shortStatus}));
    EXPECT_FALSE(keyvio::CurrentCard());
    EXPECT_FALSE(keyvio::CardPresent.load());
    EXPECT_EQ(calls.size(), 2u) << "removal notice and settings reload";

    // Back again: a card inserted and pulled is an ordinary removal.
    fakepcsc::SetCard(kGoodATR);
    // The insertion is what ends the loss. The removal that follows overwrites event 8 before the
    // timer runs, so no identification starts, and the last line is the ordinary one again.
    lifecycle->pcscCardInserted(connector.get());
    ASSERT_EQ(lifecycle->PendingCardEvent.load(), 8);
    lifecycle->pcscCardRemoved(connector.get());
    lifecycle->tmrCardEventsTimer();
    const Lines posted = TakePostedLines();
    // Must stop the test on an empty list, because back() on an empty vector is undefined.
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back(), "renew: ...");
    EXPECT_TRUE(testsupport::Contains(posted, "short: Insert Keyvio"));
    EXPECT_FALSE(testsupport::Contains(posted, std::string("short: ") + c.shortStatus));
}

INSTANTIATE_TEST_SUITE_P(
    Losses, LossWithCardTest,
    ::testing::Values(
        LossCase{"NoReaders", false, 0x8010002E, "No card reader",
                 "Lost connection with card reader. Card reader removed?"},
        LossCase{"ReaderUnavailable", false, 0x80100017, "No card reader",
                 "Lost connection with card reader. Card reader removed?"},
        LossCase{"ReaderRemovedEvent", true, 0, "No card reader",
                 "Lost connection with card reader. Card reader removed?"},
        LossCase{"CommError", false, 0x80100013, "No smart card services",
                 "Lost connection with smart card subsystem. Services disabled?"},
        LossCase{"NoService", false, 0x8010001D, "No smart card services",
                 "Lost connection with smart card subsystem. Services disabled?"}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

// An insertion the watcher has connected but the timer has not taken yet: the loss turns it into
// a removal, so no flow starts on a card that is gone.
TEST_F(LifecycleTest, LossBeforeTheTimerTookTheInsertionEndsItAsARemoval) {
    // Connects through the real handler so that event 8 is pending while no card object exists
    // yet; that object is created when the timer takes up the insertion.
    fakepcsc::SetCard(kGoodATR);
    ASSERT_TRUE(connector->Init());
    connector->SetUseReaderNum(0);
    lifecycle->pcscCardInserted(connector.get());
    ASSERT_EQ(lifecycle->PendingCardEvent.load(), 8);
    TakePostedLines();

    // With no card object the loss would normally leave no event, as in NoReadersNoCard. Here it
    // has to replace the pending 8, or the timer would start identifying a card that can't be
    // reached.
    lifecycle->pcscError(connector.get(), keyvio::esGetStatus, 0x8010002E);
    EXPECT_EQ(TakePostedLines(), kReaderLostStatus) << "no card object yet: posted as a status";
    lifecycle->tmrCardEventsTimer();
    const Lines posted = TakePostedLines();
    EXPECT_FALSE(testsupport::Contains(posted, "S[dl] Card inserted."));
    EXPECT_FALSE(keyvio::CurrentCard());
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back(), "short: No card reader");
}

// ---------------------------------------------------------------- event timer, removal

TEST_F(LifecycleTest, TimerTakesOnlyTheLatestEvent) {
    // Nothing is pending on a new lifecycle, so the tick must do nothing.
    lifecycle->tmrCardEventsTimer();
    EXPECT_TRUE(TakePostedLines().empty());

    // Inserted and removed within one tick: the removal alone is seen.
    lifecycle->PendingCardEvent = 8;
    // The pending event is a single value, not a queue: this store replaces the 8, and the
    // insertion is lost on purpose.
    lifecycle->PendingCardEvent = 0;
    lifecycle->tmrCardEventsTimer();
    EXPECT_EQ(lifecycle->PendingCardEvent.load(), -1);
    Lines posted = TakePostedLines();
    EXPECT_FALSE(testsupport::Contains(posted, "S[dl] Card inserted."));
    EXPECT_TRUE(testsupport::Contains(posted, "S[dl] Card removed."));

    lifecycle->tmrCardEventsTimer();
    EXPECT_TRUE(TakePostedLines().empty()) << "an event is handled once";

    // A value other than the insertion 8 and the removal 0 is ignored without a message.
    lifecycle->CardStatusCallBack(5);
    EXPECT_TRUE(TakePostedLines().empty());
}

// Fills the card-related globals first, so that an empty value afterwards proves that the removal
// cleared it and not that it was empty from the start.
TEST_F(LifecycleTest, RemovalClearsTheCardState) {
    InsertConnected();
    keyvio::SetCurrentCardIdentity({"K000000007", "issuer", "cm"});
    keyvio::SetCurrentCardSession(std::make_shared<keyvio::TCardSession>());
    keyvio::SetCurrentCardInfo(std::make_shared<keyvio::TCardInfo>());
    keyvio::SetCurrentAuthInfo(std::make_shared<keyvio::TAuthInfo>());
    keyvio::SetRaisedError("E42");
    keyvio::WebClient().connected = true;
    // A weak pointer, so that the test itself doesn't keep the card alive; it expires only if the
    // removal lets go of every owner, including the file system created on the next line.
    std::weak_ptr<keyvio::TKeyvio> card = keyvio::CurrentCard();
    ASSERT_TRUE(keyvio::CreateCardFileSystem(keyvio::CurrentCard()));

    lifecycle->PendingCardEvent = 0;
    lifecycle->tmrCardEventsTimer();

    EXPECT_EQ(TakePostedLines(), (Lines{"S[dl] Card removed.", "S[d] Insert Keyvio.",
                                   "short: Insert Keyvio", "renew: ..."}));
    // Fixes the order inside the removal: the presence flag is cleared first, then the notice runs
    // while card and serial number are still there, and the settings are reloaded after it.
    EXPECT_EQ(calls, (Lines{"removalNotice card=yes sn=K000000007 present=no", "loadSettings"}));
    EXPECT_FALSE(keyvio::CurrentCardFileSystem()) << "the cached card directory is dropped";
    EXPECT_TRUE(card.expired());
    EXPECT_FALSE(keyvio::CardPresent.load());
    keyvio::CardIdentity id = keyvio::CurrentCardIdentity();
    EXPECT_TRUE(id.sn.empty() && id.issuerCode.empty() && id.cmcCode.empty());
    EXPECT_FALSE(keyvio::CurrentCardSession());
    EXPECT_FALSE(keyvio::CurrentCardInfo());
    EXPECT_FALSE(keyvio::CurrentAuthInfo());
    EXPECT_EQ(keyvio::RaisedError(), "");
    EXPECT_FALSE(keyvio::WebClient().connected.load());
}

// Gives the globals values left from an earlier card and then runs an insertion with no removal in
// between. The new card must not inherit a zone, access mode, server address or session from the
// old one.
TEST_F(LifecycleTest, InsertionStartsFromAFreshCardState) {
    InsertConnected("3BB2120010800001");  // refused at the ATR check: no server needed
    // Holding the old card keeps its address in use, so the later inequality can't fail by chance
    // through a new object created at the same address.
    auto oldCard = keyvio::CurrentCard();
    keyvio::SetCurrentCardIdentity({"K000000007", "issuer", "cm"});
    keyvio::SetCurrentCardSession(std::make_shared<keyvio::TCardSession>());
    keyvio::SetCurrentCardInfo(std::make_shared<keyvio::TCardInfo>());
    keyvio::SetCurrentAuthInfo(std::make_shared<keyvio::TAuthInfo>());
    keyvio::SetRaisedError("E42");
    keyvio::SetCurrentServerURL("http://old.example.org");
    keyvio::CardPageSize = 128;
    keyvio::CurrentUserZone = 3;
    keyvio::AuthenticatedZone = 3;
    keyvio::AuthenticatedAccessMode = keyvio::amWrite;
    keyvio::AllowLowCounterAuth = true;
    ASSERT_TRUE(keyvio::CreateCardFileSystem(oldCard));

    lifecycle->PendingCardEvent = 8;
    lifecycle->tmrCardEventsTimer();

    // The second "short: Error" belongs to the step that called the identification: ReadCard posts
    // its own error and short status first, then its caller adds the missing serial number.
    EXPECT_EQ(TakePostedLines(),
              (Lines{"S[dl] Card inserted.", "short: Card inserted...",
                     "S[l] Card ATR: 3BB2120010800001", "E[dl] Non-valid Keyvio inserted.",
                     "short: Error", "E[dl] Failed to read Keyvio SN.", "short: Error"}));
    // An insertion runs neither the removal notice nor the settings reload, even though an old
    // card object was replaced.
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(keyvio::CurrentCardFileSystem()) << "the old card's directory is dropped";
    auto card = keyvio::CurrentCard();
    ASSERT_TRUE(card);
    EXPECT_NE(card, oldCard);
    // A refused card is still in the reader, so it keeps its card object and counts as present.
    EXPECT_TRUE(keyvio::CardPresent.load());
    EXPECT_TRUE(keyvio::CurrentCardIdentity().sn.empty());
    EXPECT_FALSE(keyvio::CurrentCardSession());
    EXPECT_FALSE(keyvio::CurrentCardInfo());
    EXPECT_FALSE(keyvio::CurrentAuthInfo());
    EXPECT_EQ(keyvio::RaisedError(), "");
    EXPECT_EQ(keyvio::CurrentServerURL(), "");
    // -1 means that no value is known, for the page size as for the two zones below; 0 is not used
    // as the empty value.
    EXPECT_EQ(keyvio::CardPageSize.load(), -1);
    EXPECT_EQ(keyvio::CurrentUserZone.load(), -1);
    EXPECT_EQ(keyvio::AuthenticatedZone.load(), -1);
    EXPECT_EQ(keyvio::AuthenticatedAccessMode.load(), keyvio::amNull);
    EXPECT_FALSE(keyvio::AllowLowCounterAuth.load());
}

// Uses its own lifecycle, whose reload hook throws during a removal. The posted line has to end
// with the exception's text, which shows that the removal got as far as the reload and that the
// timer caught the exception there.
TEST_F(LifecycleTest, FailureInsideTheTimerIsPostedNotThrown) {
    CardLifecycle::Hooks hooks;
    hooks.loadSettings = [] { throw std::runtime_error("settings file unreadable"); };
    CardLifecycle throwing(std::move(hooks));
    throwing.PendingCardEvent = 0;
    EXPECT_NO_THROW(throwing.tmrCardEventsTimer());
    EXPECT_TRUE(testsupport::Contains(
        TakePostedLines(), "E[dl] Unexpected error while handling the card: settings file unreadable"));
}

}  // namespace
