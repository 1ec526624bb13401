// The card command layer against the scripted PC/SC fake and a small scripted HTTP server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "CardTestSupport.h"
#include "card/CardState.h"
#include "card/HeldState.h"
#include "card/Keyvio.h"
#include "messages/UiThread.h"
#include "pcsc/PCSCConnector.h"
#include "server/WebClient.h"
#include "settings/Settings.h"
#include "support/CardReset.h"
#include "support/FakePCSC.h"
#include "support/PostedMessages.h"
#include "support/ServingUiThread.h"

using cardtest::Bytes;
using cardtest::Hex;
using keyvio::TKeyvio;
using testsupport::Errors;
using testsupport::ErrorTexts;
using testsupport::HasError;
using testsupport::ShortStatusTexts;
using testsupport::Statuses;
using testsupport::TakePostedErrors;
using testsupport::TakePostedMessages;

namespace {

// The name holds "SCR", which the cases of ReaderHintOnlyForAnIncompatibleReader show is what
// suppresses the reader hint, in upper or lower case. Without it, a refused zone selection such as
// the one in SetUserZoneCardRefusalAsksNoServer would post a second error and break its exact
// comparison.
const char* const kReader = "Test SCR Reader 00 00";

// Answers each path with scripted bodies in turn (the last one repeated) and records what came.
class ScriptServer {
public:
    struct Seen {
        std::string path;
        std::string body;
        std::string sid;
    };

    // One handler serves GET and POST for each path, so a test needs to script only the reply
    // bodies. It runs on the server's own threads while the test thread scripts replies and reads
    // the record, hence the lock around its whole body.
    ScriptServer() {
        // Each connection ends after one request, so no idle kept-alive connection occupies a
        // server thread when the destructor stops the server.
        server_.set_keep_alive_max_count(1);
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> guard(lock_);
            // Recorded before the script is looked up, so a request that ends in a 404 still shows
            // in seen(). Tests that expect no server traffic at all depend on this.
            seen_.push_back({req.path, req.body, req.get_param_value("SID")});
            auto it = replies_.find(req.path);
            // A path that was never scripted and a path scripted with an empty list both end here
            // as a 404. An empty string in the list is different: it is sent as an empty body with
            // a success status.
            if (it == replies_.end() || it->second.empty()) {
                res.status = 404;
                res.set_content("Not Found", "text/plain");
                return;
            }
            std::string body = it->second.front();
            // The last body stays in the queue: a script of {"A", "B"} answers A, B, B and so on.
            // A test that repeats an operation therefore need not script the same reply again.
            if (it->second.size() > 1) it->second.pop_front();
            res.set_content(body, "text/plain");
        };
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        // Binding happens before the thread starts, so port_ is already set when url() is first
        // called. The loop at the end then waits until the server accepts, so that neither a first
        // request nor the destructor's stop() can come too early.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // stop() makes listen_after_bind() return, which lets the join finish. The join must come
    // before the members are destroyed: the handler uses lock_, replies_ and seen_, and destroying
    // a thread that is still joinable ends the process.
    ~ScriptServer() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Replaces what is left of the path's script instead of adding to it, so a loop over cases
    // starts each case with its own replies. The record of past requests is kept, so counts from
    // seen() grow over the whole test.
    void replies(const std::string& path, std::vector<std::string> bodies) {
        std::lock_guard<std::mutex> guard(lock_);
        replies_[path] = std::deque<std::string>(bodies.begin(), bodies.end());
    }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }
    // Filters the copy returned by the other overload, which takes the lock itself. Holding lock_
    // here too would deadlock, because the mutex is not recursive.
    std::vector<Seen> seen(const std::string& path) const {
        std::vector<Seen> out;
        for (const auto& s : seen())
            if (s.path == path) out.push_back(s);
        return out;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    // Guards replies_ and seen_, which the server threads and the test thread both use. It is
    // mutable so that the const readers can lock it.
    mutable std::mutex lock_;
    std::map<std::string, std::deque<std::string>> replies_;
    std::vector<Seen> seen_;
};

// Puts the process-wide card state (current connector, card, reader name, presence flag, message
// queue) into a known condition around each test. Derived fixtures add a server, scripted
// authentication and an authenticated zone, each calling the base SetUp first.
class CardTest : public ::testing::Test {
protected:
    // The order matters. The fake needs its reader and card before the connector initialises and
    // connects, and the globals are set after ResetCardState so that the reset cannot undo them.
    // An ASSERT that fails here ends the set-up and the test body is not run.
    void SetUp() override {
        fakepcsc::Reset();
        fakepcsc::SetReaders({kReader});
        fakepcsc::SetCard("3BB2110010800001");
        connector = std::make_unique<keyvio::TPCSCConnector>();
        ASSERT_TRUE(connector->Init());
        connector->SetUseReaderNum(0);
        ASSERT_TRUE(connector->Connect(SCARD_SHARE_SHARED));
        keyvio::SetCurrentPCSCConnector(connector.get());
        testsupport::ResetCardState();
        keyvio::CardPresent = true;
        keyvio::SetCurrentReaderName(kReader);
        card = std::make_shared<TKeyvio>();
        keyvio::SetCurrentCard(card);
        // With no loader there is no directory geometry. Sector-based reads and writes then stop
        // with a missing-directory error, so tests that need them install a loader of their own,
        // as UserZoneTest does.
        keyvio::SetDirectoryLoader(nullptr);
        // Drops whatever connecting posted. Many tests compare the complete list of posted errors,
        // so a leftover message would fail them.
        keyvio::GlobalMessageQueue().clear();
    }
    // Checks for unexpected commands here so that it covers tests which look only at results. A
    // command sent beyond the script fails the test even when the return value was right.
    void TearDown() override {
        EXPECT_TRUE(fakepcsc::Unexpected().empty())
            << testing::PrintToString(fakepcsc::Unexpected());
        keyvio::SetDirectoryLoader(nullptr);
        testsupport::ResetCardState();
        // The global pointer is cleared before the connector it points to is destroyed, so nothing
        // can reach a dead connector between tests.
        keyvio::SetCurrentPCSCConnector(nullptr);
        connector.reset();
        keyvio::GlobalMessageQueue().clear();
    }
    // Commands sent to the card since the fixture connected, as hex.
    static std::vector<std::string> Sent() { return fakepcsc::TransmittedAPDUs(); }

    std::unique_ptr<keyvio::TPCSCConnector> connector;
    std::shared_ptr<TKeyvio> card;
};

// A fixture with a scripted server as CurrentServerURL.
class CardServerTest : public CardTest {
protected:
    // The address is set after the base set-up, which resets the card state. The port differs from
    // run to run, so the address has to come from the running server.
    void SetUp() override {
        CardTest::SetUp();
        server = std::make_unique<ScriptServer>();
        keyvio::SetCurrentServerURL(server->url());
    }
    // The server goes last, so it is still there to answer while the base class checks and resets
    // the card state.
    void TearDown() override {
        CardTest::TearDown();
        server.reset();
    }
    std::unique_ptr<ScriptServer> server;
};

// ---------------------------------------------------------------- identity reads

struct SerialCase {
    const char* name;
    const char* response;  // empty = the exchange fails
    const char* expected;  // empty = failure
};
// Its name, in test names and failure messages (never its bytes).
inline void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

class SerialNumberTest : public CardTest, public ::testing::WithParamInterface<SerialCase> {};

// The command's last byte, 07, is the number of bytes asked for, so a usable answer has exactly
// nine bytes: seven of data and the status 9000. Each other answer must give an empty string and
// the error text.
TEST_P(SerialNumberTest, FormatsTheIdentificationBytes) {
    const SerialCase& c = GetParam();
    if (*c.response)
        fakepcsc::ExpectTransmit("00B6001907", c.response);
    else
        fakepcsc::ExpectTransmitError("00B6001907", SCARD_E_NOT_TRANSACTED);
    EXPECT_EQ(card->getCardSN(), c.expected);
    const auto posted = TakePostedMessages();
    if (*c.expected) {
        EXPECT_TRUE(Errors(posted).empty()) << testing::PrintToString(ErrorTexts(posted));
    } else {
        ASSERT_TRUE(HasError(posted, "Failed to read Keyvio serial number."))
            << testing::PrintToString(ErrorTexts(posted));
        // Other errors may be posted next to this one, for instance when the exchange itself
        // fails, so the flags are checked only on the entry with this text.
        for (const auto& e : Errors(posted)) {
            if (e.text != "Failed to read Keyvio serial number.") continue;
            EXPECT_TRUE(e.display);
            EXPECT_TRUE(e.log);
            EXPECT_FALSE(e.popup);
        }
    }
    // Exactly one command in each case, the failing ones included: a bad answer is not retried.
    EXPECT_EQ(Sent(), std::vector<std::string>{"00B6001907"});
}

// The first data byte gives the letter and the last four are a little-endian number padded to nine
// digits. In 53 000015CD5B07 the letter is S and the bytes 15 CD 5B 07 are 0x075BCD15, which is
// 123456789. A first byte of 20, 01 or 00 gives no letter, and FFFFFFFF gives ten digits, so the
// result is not of fixed length.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialNumberTest,
    ::testing::Values(SerialCase{"Example", "53000015CD5B07 9000", "S123456789"},
                      SerialCase{"SmallNumberPadded", "41000001000000 9000", "A000000001"},
                      SerialCase{"LowerCaseLetterUpCased", "73000015CD5B07 9000", "S123456789"},
                      SerialCase{"BlankFirstByte", "20000015CD5B07 9000", "123456789"},
                      SerialCase{"ControlFirstByte", "01000015CD5B07 9000", "123456789"},
                      SerialCase{"NulFirstByte", "00000015CD5B07 9000", "123456789"},
                      SerialCase{"TenDigitNumber", "4B0000FFFFFFFF 9000", "K4294967295"},
                      SerialCase{"EightBytes", "53000015CD5B 9000", ""},
                      SerialCase{"TenBytes", "53000015CD5B0700 9000", ""},
                      SerialCase{"StatusNotOK", "53000015CD5B07 6A82", ""},
                      SerialCase{"StatusOnly", "9000", ""}, SerialCase{"ExchangeFails", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The other fixed-length configuration reads: exact command, exact length, error text.
TEST_F(CardTest, IssuerAndManufacturerCodesNeedTheExactAnswer) {
    struct Case {
        std::function<std::string(TKeyvio&)> read;
        const char* command;
        const char* data;
        const char* error;
    };
    const std::vector<Case> cases = {
        {[](TKeyvio& k) { return k.getCardIssuerCode(); }, "00B6004010",
         "00112233445566778899AABBCCDDEEFF", "Failed to read card issuer code."},
        {[](TKeyvio& k) { return k.getCMCCode(); }, "00B6000C02", "4B56",
         "Failed to read CMC code."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Held as a string so that the bad answers can be built from it. Two hex digits are one
        // byte: for 4B56 they are 569000 (one byte short), 4B56009000 (one byte too many) and
        // 4B566A82 (right length, refused).
        std::string data = c.data;
        fakepcsc::ExpectTransmit(c.command, data + "9000");
        EXPECT_EQ(Hex(c.read(*card)), data);
        EXPECT_TRUE(Errors(TakePostedMessages()).empty());
        // One byte short, one byte too many, right length with a refusal.
        for (const std::string& bad :
             {data.substr(2) + "9000", data + "00" + "9000", data + "6A82"}) {
            fakepcsc::ExpectTransmit(c.command, bad);
            EXPECT_EQ(c.read(*card), "") << bad;
            EXPECT_EQ(TakePostedErrors(), std::vector<std::string>{c.error}) << bad;
        }
    }
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
}

// The count is the run of one bits from the top of the byte: FE is 11111110 and gives 7, F0 gives
// 4, 00 gives 0. A one bit after a zero, as in 7F or in EF (11101111), is no valid counter and
// gives -2. An answer of the wrong length, a refusal or a failed exchange gives -1, so callers can
// tell a damaged value from an unreadable one.
TEST_F(CardTest, AttemptCounterCountsTheLeadingOneBits) {
    struct Case {
        const char* response;  // empty = the exchange fails
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {"FF9000", 8}, {"FE9000", 7},  {"F09000", 4},    {"C09000", 2},  {"809000", 1},
        {"009000", 0}, {"7F9000", -2}, {"0F9000", -2},   {"019000", -2}, {"EF9000", -2},
        {"9000", -1},  {"FF6A82", -1}, {"FF009000", -1}, {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        if (*c.response)
            fakepcsc::ExpectTransmit("00B6006001", c.response);
        else
            fakepcsc::ExpectTransmitError("00B6006001", SCARD_E_NOT_TRANSACTED);
        EXPECT_EQ(card->getCardAccessAttemptCount(), c.expected);
    }
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
}

// The two negative results are the whole report, and what to tell the user is left to the caller.
// AttemptCounterGate shows fullAuth posting its own error when the byte is 7F.
TEST_F(CardTest, AttemptCounterFailurePostsNothingOfItsOwn) {
    fakepcsc::ExpectTransmit("00B6006001", "7F9000");
    fakepcsc::ExpectTransmit("00B6006001", "6A82");
    EXPECT_EQ(card->getCardAccessAttemptCount(), -2);
    EXPECT_EQ(card->getCardAccessAttemptCount(), -1);
    EXPECT_TRUE(Errors(TakePostedMessages()).empty());
}

// Each accepted indicator leads to a page size that is one sixteenth of the card size: 2K gives
// 128, 16K gives 1024 and 32K gives 2048. The result is also stored in CardPageSize, which later
// calls use instead of asking the card.
TEST_F(CardTest, PageSizeFromTheSizeIndicator) {
    struct Case {
        const char* indicator;
        int32_t size;
        const char* cardSize;
    };
    for (const Case& c : std::vector<Case>{{"0016", 128, "Card size: 2K"},
                                           {"0128", 1024, "Card size: 16K"},
                                           {"0256", 2048, "Card size: 32K"}}) {
        SCOPED_TRACE(c.indicator);
        // -1 means not known yet. Without this reset the second and third case would return the
        // size remembered from the case before and leave their scripted command unused.
        keyvio::CardPageSize = -1;
        fakepcsc::ExpectTransmit("00B6000602", std::string(c.indicator) + "9000");
        EXPECT_EQ(card->getCardPageSize(), c.size);
        EXPECT_EQ(keyvio::CardPageSize.load(), c.size);
        const auto posted = TakePostedMessages();
        EXPECT_TRUE(Errors(posted).empty());
        ASSERT_EQ(Statuses(posted).size(), 2u);
        EXPECT_EQ(Statuses(posted)[0].text, "Card page size: " + std::to_string(c.size));
        EXPECT_EQ(Statuses(posted)[1].text, c.cardSize);
        for (const auto& s : Statuses(posted)) {
            EXPECT_FALSE(s.display);
            EXPECT_TRUE(s.log);
        }
        // Known now: no second command.
        EXPECT_EQ(card->getCardPageSize(), c.size);
    }
    // Six calls but three commands, one for each case: the repeated call was answered from the
    // remembered size.
    EXPECT_EQ(fakepcsc::CallCount("SCardTransmit"), 3);
}

// The first indicator, 05 12, is 0x0512, or 1298 in decimal, the number the error text must show.
// Each failure has to leave CardPageSize at -1, because a remembered wrong size would be used
// without asking again.
TEST_F(CardTest, PageSizeFailures) {
    // Indicators are read big-endian and reported in decimal.
    fakepcsc::ExpectTransmit("00B6000602", "05129000");
    EXPECT_EQ(card->getCardPageSize(), -1);
    EXPECT_EQ(TakePostedErrors(),
              std::vector<std::string>{
                  "Failed to calculate card page size. Invalid size indicator: 1298"});
    EXPECT_EQ(keyvio::CardPageSize.load(), -1);
    fakepcsc::ExpectTransmit("00B6000602",
                             "1600"
                             "9000");  // little-endian 128 is not valid
    EXPECT_EQ(card->getCardPageSize(), -1);
    // Discards the error for the indicator 1600, so that the next check sees only what the
    // unreadable answer posts.
    TakePostedMessages();
    // An unreadable indicator posts nothing and leaves the size unknown, so the next call asks.
    fakepcsc::ExpectTransmit("00B6000602", "012890");
    // The answer is the three bytes 01 28 90, which breaks off before the second status byte. It
    // is therefore handled as a failed read and not as an invalid size.
    EXPECT_EQ(card->getCardPageSize(), -1);
    EXPECT_TRUE(Errors(TakePostedMessages()).empty());
    fakepcsc::ExpectTransmit("00B6000602", "01289000");
    EXPECT_EQ(card->getCardPageSize(), 1024);
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
}

// The address is 0x50 plus 16 times the key index, kept to one byte. Key 3 gives 0x80; key 11
// gives 80 + 176 = 256, which wraps to 00; key 12 gives 272, which wraps to 0x10. An answer with
// seven data bytes instead of eight is refused as a whole.
TEST_F(CardTest, CryptogramAddressWrapsModulo256) {
    struct Case {
        int32_t key;
        const char* command;
    };
    for (const Case& c : std::vector<Case>{{0, "00B6005008"},
                                           {1, "00B6006008"},
                                           {3, "00B6008008"},
                                           {11, "00B6000008"},
                                           {12, "00B6001008"}}) {
        SCOPED_TRACE(c.key);
        fakepcsc::ExpectTransmit(c.command,
                                 "FF10111213141516"
                                 "9000");
        EXPECT_EQ(Hex(card->getCi(c.key)), "FF10111213141516");
    }
    fakepcsc::ExpectTransmit("00B6005008",
                             "FF101112131415"
                             "9000");
    EXPECT_EQ(card->getCi(0), "");
    EXPECT_EQ(TakePostedErrors(), std::vector<std::string>{"Failed to read card Ci."});
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
}

// Only the byte FF with status 9000 counts as not terminated. Any doubt, such as a refusal, a
// missing byte or a reader that is gone, counts as terminated, so true from isTerminated() does
// not prove that the byte was read.
TEST_F(CardTest, TerminationByte) {
    struct Case {
        const char* response;  // empty = the reader is gone
        bool terminated;
    };
    for (const Case& c : std::vector<Case>{{"FF9000", false},
                                           {"FE9000", true},
                                           {"009000", true},
                                           {"FF6A82", true},
                                           {"9000", true},
                                           {"", true}}) {
        SCOPED_TRACE(c.response);
        if (*c.response)
            fakepcsc::ExpectTransmit("00B600B401", c.response);
        else
            fakepcsc::ExpectTransmitError("00B600B401", SCARD_E_READER_UNAVAILABLE);
        EXPECT_EQ(card->isTerminated(), c.terminated);
    }
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
}

// ---------------------------------------------------------------- termination

struct TerminateCase {
    const char* name;
    bool value;
    std::vector<std::pair<std::string, std::string>> script;  // command -> response, in order
    // False does not always mean an error. When the card already is in the wanted state,
    // setTerminated reads the byte, sends nothing more, posts nothing and returns false.
    bool result;
    std::vector<std::string> errors;
};
// Its name, in test names and failure messages (never its bytes).
inline void PrintTo(const TerminateCase& c, std::ostream* os) { *os << c.name; }

class SetTerminatedTest : public CardTest, public ::testing::WithParamInterface<TerminateCase> {};

const std::string kRead = "00B600B401";
// An incomplete command: the final 03 announces three password bytes, which each use appends. A
// test that sends it bare would not match any real exchange.
const std::string kVerify = "00BA100003";

// Comparing the full list of sent commands checks the order as well, and shows that nothing
// follows the step at which the sequence should end.
TEST_P(SetTerminatedTest, SendsTheExpectedSequence) {
    const TerminateCase& c = GetParam();
    std::vector<std::string> expected;
    for (const auto& [command, response] : c.script) {
        fakepcsc::ExpectTransmit(command, response);
        expected.push_back(command);
    }
    EXPECT_EQ(card->setTerminated(c.value), c.result);
    EXPECT_EQ(Sent(), expected);
    EXPECT_EQ(TakePostedErrors(), c.errors);
}

// When terminating, refusal of the password is the wanted answer: 6900 followed by FE on reading
// again is success, while 9000 ends the attempt at once. When undoing it, the second password is
// tried only after the first was refused, and an accepted password counts only once the byte reads
// FF. A card still terminated after the first password gives false without an error; after the
// second it posts one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetTerminatedTest,
    ::testing::Values(
        TerminateCase{"Terminates",
                      true,
                      {{kRead, "FF9000"}, {kVerify + "000000", "6900"}, {kRead, "FE9000"}},
                      true,
                      {}},
        TerminateCase{"AlreadyTerminatedSendsNothing", true, {{kRead, "FE9000"}}, false, {}},
        TerminateCase{"PasswordAcceptedIsNoTermination",
                      true,
                      {{kRead, "FF9000"}, {kVerify + "000000", "9000"}},
                      false,
                      {}},
        TerminateCase{"ByteStillFF",
                      true,
                      {{kRead, "FF9000"}, {kVerify + "000000", "6900"}, {kRead, "FF9000"}},
                      false,
                      {}},
        TerminateCase{"UnterminatesWithFirstPassword",
                      false,
                      {{kRead, "FE9000"}, {kVerify + "A55A01", "9000"}, {kRead, "FF9000"}},
                      true,
                      {}},
        TerminateCase{"NotTerminatedSendsNothing", false, {{kRead, "FF9000"}}, false, {}},
        TerminateCase{"FirstAcceptedButStillTerminated",
                      false,
                      {{kRead, "FE9000"}, {kVerify + "A55A01", "9000"}, {kRead, "FC9000"}},
                      false,
                      {}},
        TerminateCase{"SecondPassword",
                      false,
                      {{kRead, "FE9000"},
                       {kVerify + "A55A01", "6900"},
                       {kVerify + "A55A02", "9000"},
                       {kRead, "FF9000"}},
                      true,
                      {}},
        TerminateCase{
            "BothRefused",
            false,
            {{kRead, "FE9000"}, {kVerify + "A55A01", "6900"}, {kVerify + "A55A02", "6900"}},
            false,
            {"Failed to unterminate card. Card error."}},
        TerminateCase{"SecondAcceptedButStillTerminated",
                      false,
                      {{kRead, "FE9000"},
                       {kVerify + "A55A01", "6900"},
                       {kVerify + "A55A02", "9000"},
                       {kRead, "FC9000"}},
                      false,
                      {"Failed to unterminate card."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardTest, VerifyPasswordsComeFromTheSettings) {
    // The settings outlive the test, and SetTerminatedTest relies on the default passwords.
    // Restoring them in a destructor works on an early exit too. The empty string serves as a
    // reset because an empty value falls back to the default.
    struct Restore {
        ~Restore() {
            for (const char* key : {"TerminatePassword", "CardPassword1", "CardPassword2"})
                keyvio::Settings().setValue(key, "");
        }
    } restore;
    keyvio::Settings().setValue("TerminatePassword", "112233");
    // Written in lower case on purpose: the value is read as hexadecimal, so the command must
    // carry the bytes AA BB CC just as for upper case.
    keyvio::Settings().setValue("CardPassword1", "aabbcc");
    keyvio::Settings().setValue("CardPassword2", "DDEEF0");
    fakepcsc::ExpectTransmit(kRead, "FF9000");
    fakepcsc::ExpectTransmit(kVerify + "112233", "6900");
    fakepcsc::ExpectTransmit(kRead, "FE9000");
    EXPECT_TRUE(card->setTerminated(true));
    fakepcsc::ExpectTransmit(kRead, "FE9000");
    fakepcsc::ExpectTransmit(kVerify + "AABBCC", "6900");
    fakepcsc::ExpectTransmit(kVerify + "DDEEF0", "9000");
    fakepcsc::ExpectTransmit(kRead, "FF9000");
    EXPECT_TRUE(card->setTerminated(false));
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());

    // A value that is not three bytes of hexadecimal falls back to the built-in default.
    for (const char* bad : {"1122", "11223344", "XYZXYZ", ""}) {
        SCOPED_TRACE(bad);
        // The values are two bytes, four bytes, three bytes' worth of characters that are not
        // hexadecimal, and nothing. None may be cut or padded to fit, as the card would then get a
        // password nobody configured.
        keyvio::Settings().setValue("TerminatePassword", bad);
        EXPECT_EQ(Hex(keyvio::CurrentCardPasswords().terminating), "000000");
    }
    keyvio::Settings().setValue("CardPassword1", "");
    keyvio::Settings().setValue("CardPassword2", "");
    auto pw = keyvio::CurrentCardPasswords();
    EXPECT_EQ(Hex(pw.first), "A55A01");
    EXPECT_EQ(Hex(pw.second), "A55A02");
}

// ---------------------------------------------------------------- encryption reset

TEST_F(CardTest, ClearEncryption) {
    struct Case {
        const char* response;  // empty = the exchange fails
        bool result;
    };
    for (const Case& c : std::vector<Case>{
             {"9000", true}, {"6700", true}, {"6985", false}, {"900000", false}, {"", false}}) {
        SCOPED_TRACE(c.response);
        keyvio::AuthenticatedZone = 3;
        keyvio::AuthenticatedAccessMode = keyvio::amWrite;
        if (*c.response)
            fakepcsc::ExpectTransmit("00B80000", c.response);
        else
            fakepcsc::ExpectTransmitError("00B80000", SCARD_E_NOT_TRANSACTED);
        EXPECT_EQ(card->clearEncryption(), c.result);
        auto errors = TakePostedErrors();
        if (c.result) {
            EXPECT_TRUE(errors.empty());
            // The card reads in clear now: the authentication is gone.
            EXPECT_EQ(keyvio::AuthenticatedZone.load(), -1);
            EXPECT_EQ(keyvio::AuthenticatedAccessMode.load(), keyvio::amNull);
        } else {
            EXPECT_NE(std::find(errors.begin(), errors.end(), "Failed to reset card encryption."),
                      errors.end());
            // A refused reset tells nothing of what the card does now: nothing is held.
            EXPECT_EQ(keyvio::AuthenticatedZone.load(), -1);
            EXPECT_EQ(keyvio::AuthenticatedAccessMode.load(), keyvio::amNull);
            EXPECT_FALSE(keyvio::HeldCardState().encryptionKnown());
        }
    }
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
}

// ---------------------------------------------------------------- zone selection

TEST_F(CardServerTest, SetUserZoneSelectsOnceAndAgainAfterAServerRefusal) {
    // The three replies go to the three requests that reach the server: zone 3, zone 4 refused,
    // zone 4 again. The repeated call for zone 3 takes none. The last byte of each card command is
    // the zone number.
    server->replies("/sc/setuserzone", {"SetUserZoneOK", "ERROR: busy", "SetUserZoneOK"});
    fakepcsc::ExpectTransmit("00B40303", "9000");
    EXPECT_TRUE(card->setUserZone(3, "SID1"));
    EXPECT_EQ(keyvio::CurrentUserZone.load(), 3);
    EXPECT_TRUE(card->setUserZone(3, "SID1"));  // already selected: nothing sent
    auto seen = server->seen("/sc/setuserzone");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "UserZone=3");
    EXPECT_EQ(seen[0].sid, "SID1");

    fakepcsc::ExpectTransmit("00B40304", "9000");
    EXPECT_FALSE(card->setUserZone(4, "SID1"));
    EXPECT_EQ(TakePostedErrors(),
              std::vector<std::string>{"Server returned: ERROR: busy for set user zone."});
    // The card accepted zone 4 but the server did not, so the two sides disagree. Neither 3 nor 4
    // would be a true record, and -1 forces the next call to select on both.
    EXPECT_EQ(keyvio::CurrentUserZone.load(), -1);
    // Nothing is known after the refusal: both sides are told again.
    fakepcsc::ExpectTransmit("00B40304", "9000");
    EXPECT_TRUE(card->setUserZone(4, "SID1"));
    EXPECT_EQ(server->seen("/sc/setuserzone").size(), 3u);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"00B40303", "00B40304", "00B40304"}));
}

// The card is asked first, and its refusal ends the call before the server hears of the new zone.
// The old zone 2 must be forgotten as well: the result is -1, not the zone selected before.
TEST_F(CardServerTest, SetUserZoneCardRefusalAsksNoServer) {
    keyvio::CurrentUserZone = 2;
    fakepcsc::ExpectTransmit("00B40305", "6A82");
    EXPECT_FALSE(card->setUserZone(5, "SID1"));
    EXPECT_EQ(keyvio::CurrentUserZone.load(), -1);
    EXPECT_TRUE(server->seen().empty());
    EXPECT_EQ(TakePostedErrors(),
              std::vector<std::string>{"Failed to set user zone: 5. Card error."});
}

// The pop-up hint needs three things at once: a card in the reader, a zone from 0 to 15, and a
// reader name without "SCR" in any mix of case. Zone 16 is refused by the card just the same but
// gets no hint, since there the zone number is enough to explain the failure.
TEST_F(CardServerTest, ReaderHintOnlyForAnIncompatibleReader) {
    struct Case {
        const char* reader;
        bool present;
        int32_t zone;
        bool hint;
    };
    const std::string hint =
        "Failed to set user zone. The selected smartcard reader \"Generic Reader 00 00\" is not "
        "compatible.\nUse a Corvane supplied smartcard reader.";
    for (const Case& c : std::vector<Case>{{"Generic Reader 00 00", true, 3, true},
                                           {"Generic Reader 00 00", true, 0, true},
                                           {"Generic Reader 00 00", true, 15, true},
                                           {"Generic Reader 00 00", true, 16, false},
                                           {"Generic Reader 00 00", false, 3, false},
                                           {"Acme scr3310 00 00", true, 3, false},
                                           {"ACME SCR 00 00", true, 3, false},
                                           {"Acme ScR 00 00", true, 3, false}}) {
        SCOPED_TRACE(std::string(c.reader) + " zone " + std::to_string(c.zone));
        keyvio::SetCurrentReaderName(c.reader);
        keyvio::CardPresent = c.present;
        // The zone goes out as one byte in hexadecimal, so zone 15 ends the command with 0F and
        // zone 16 with 10.
        std::string command = "00B403" + Hex(std::string(1, static_cast<char>(c.zone)));
        fakepcsc::ExpectTransmit(command, "6A82");
        EXPECT_FALSE(card->setUserZone(c.zone, "SID1"));
        const auto posted = TakePostedMessages();
        // The plain card error comes first and is never a pop-up; the hint, where it is due, is a
        // second message after it. The index accesses below rely on this order and on the count
        // asserted here.
        ASSERT_EQ(Errors(posted).size(), c.hint ? 2u : 1u)
            << testing::PrintToString(ErrorTexts(posted));
        EXPECT_EQ(Errors(posted)[0].text,
                  "Failed to set user zone: " + std::to_string(c.zone) + ". Card error.");
        EXPECT_FALSE(Errors(posted)[0].popup);
        if (c.hint) {
            EXPECT_EQ(Errors(posted)[1].text, hint);
            EXPECT_TRUE(Errors(posted)[1].popup);
            EXPECT_TRUE(Errors(posted)[1].display);
            EXPECT_TRUE(Errors(posted)[1].log);
        }
    }
    EXPECT_TRUE(server->seen().empty());
}

// ---------------------------------------------------------------- authentication replies

// Scripts a card whose counter reads FF and key 1's cryptogram, and a server naming key index 1.
class FullAuthTest : public CardServerTest {
protected:
    // Scripts what fullAuth reads before it asks for the cryptograms: first the attempt counter,
    // where FF means eight attempts and passes the gate, then the cryptogram of the key the server
    // named. keyIndex must be a decimal number, because std::stoi throws on anything else.
    void ScriptUpToTheRelay(const std::string& keyIndex = "1") {
        server->replies("/sc/keyindex", {keyIndex});
        fakepcsc::ExpectTransmit("00B6006001", "FF9000");
        int k = std::stoi(keyIndex);
        // The same address rule as in CryptogramAddressWrapsModulo256: key 1 gives 0x60 and key 2
        // gives 0x70.
        std::string address = Hex(std::string(1, static_cast<char>(0x50 + 16 * k)));
        fakepcsc::ExpectTransmit("00B600" + address + "08",
                                 "FF20212223242526"
                                 "9000");
    }
    // The character 1F separates the two fields of a record. The tests join two such records with
    // 1E, one for each authentication stage.
    static std::string Rec(const std::string& a, const std::string& b) { return a + "\x1F" + b; }
};

TEST_F(FullAuthTest, RelaysBothStagesAndRemembersTheZone) {
    ScriptUpToTheRelay("2");
    server->replies("/sc/fullauth", {Rec("0102030405060708", "1112131415161718") + "\x1E" +
                                     Rec("2122232425262728", "3132333435363738")});
    // The third byte of a stage command combines stage and key index: 02 is the first stage with
    // key 2 and 12 the second stage with the same key. 10 hexadecimal announces 16 bytes, the two
    // eight-byte fields of that stage's record.
    fakepcsc::ExpectTransmit(
        "00B8020010"
        "0102030405060708"
        "1112131415161718",
        "9000");
    fakepcsc::ExpectTransmit(
        "00B8120010"
        "2122232425262728"
        "3132333435363738",
        "9000");
    EXPECT_TRUE(card->fullAuth(6, keyvio::amRead, "", "SID1", false));
    EXPECT_EQ(keyvio::AuthenticatedZone.load(), 6);
    // Remembered as amWrite although a read was asked for. That is why the later amWrite call for
    // the same zone returns true with no traffic.
    EXPECT_EQ(keyvio::AuthenticatedAccessMode.load(), keyvio::amWrite);
    auto keyIndex = server->seen("/sc/keyindex");
    ASSERT_EQ(keyIndex.size(), 1u);
    EXPECT_EQ(keyIndex[0].body, "Zone=6&AccessMode=1");
    auto auth = server->seen("/sc/fullauth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].body, "Zone=6&AccessMode=1&Index=2&Ci=FF20212223242526");
    EXPECT_EQ(auth[0].sid, "SID1");
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
    EXPECT_TRUE(Errors(TakePostedMessages()).empty());

    // Read and write of the same zone need nothing more.
    EXPECT_TRUE(card->fullAuth(6, keyvio::amRead, "", "SID1", false));
    EXPECT_TRUE(card->fullAuth(6, keyvio::amWrite, "", "SID1", false));
    EXPECT_EQ(server->seen().size(), 2u);
    // Zone 0 is read without authentication.
    keyvio::AuthenticatedZone = -1;
    keyvio::AuthenticatedAccessMode = keyvio::amNull;
    EXPECT_TRUE(card->fullAuth(0, keyvio::amRead, "", "SID1", false));
    EXPECT_EQ(server->seen().size(), 2u);
    // The four commands are the counter, the cryptogram and the two stages, all from the first
    // call. The later calls added none.
    EXPECT_EQ(Sent().size(), 4u);
}

// The first record is checked before anything is sent, the second only after the card accepted the
// first stage. A fault in the second record is therefore found when the card has already seen one
// command.
TEST_F(FullAuthTest, BadRepliesReachNoStageTheyCannotFill) {
    const std::string good = Rec("0102030405060708", "1112131415161718");
    const std::string stage1 =
        "00B8010010"
        "0102030405060708"
        "1112131415161718";
    struct Case {
        const char* name;
        std::string reply;
        std::string error;
        // Also decides whether a stage command is scripted. If the code sent the first stage in a
        // case marked false, the fake would report it as unexpected.
        bool firstStageSent;
    };
    const std::vector<Case> cases = {
        {"TwoCharacters", "OK",
         "Server returned empty or invalid response for card authentication action.", false},
        {"Error", "ERR: no such card",
         "Server returned: ERR: no such card for card authentication action.", false},
        {"OneRecord", good, "Server returned invalid record for card authentication action.",
         false},
        {"FirstRecordOneField", "0102030405060708\x1E" + good,
         "Server returned invalid field for card authentication action.", false},
        {"SecondRecordOneField",
         good + "\x1E"
                "2122232425262728",
         "Server returned invalid field for card authentication action.", true},
        {"FirstRecordNotHex", Rec("01020304050607ZZ", "1112131415161718") + "\x1E" + good,
         "Server returned invalid field for card authentication action.", false},
        {"SecondRecordNotHex", good + "\x1E" + Rec("2122232425262728", "31 32"),
         "Server returned invalid field for card authentication action.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent() covers the whole test, so the position before each case is needed to count that
        // case's commands alone.
        const std::size_t sentBefore = Sent().size();
        ScriptUpToTheRelay();
        server->replies("/sc/fullauth", {c.reply});
        if (c.firstStageSent) fakepcsc::ExpectTransmit(stage1, "9000");
        EXPECT_FALSE(card->fullAuth(3, keyvio::amRead, "", "SID1", false));
        EXPECT_EQ(TakePostedErrors(), std::vector<std::string>{c.error});
        EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
        EXPECT_TRUE(fakepcsc::Unexpected().empty())
            << testing::PrintToString(fakepcsc::Unexpected());
        // No verify-crypto command beyond the stages the reply could fill.
        int stages = 0;
        auto sent = Sent();
        // Each comparison adds 0 or 1, which counts the commands starting with 00B8, the ones that
        // carry a stage.
        for (std::size_t i = sentBefore; i < sent.size(); ++i)
            stages += sent[i].rfind("00B8", 0) == 0;
        EXPECT_EQ(stages, c.firstStageSent ? 1 : 0);
        EXPECT_EQ(keyvio::AuthenticatedZone.load(), -1);
    }
}

// A first stage answered with 6999 must end the exchange: no second stage is scripted, so sending
// one would be reported as unexpected. The two runs must also give different texts, so that a log
// shows how far the card went.
TEST_F(FullAuthTest, StageRefusals) {
    const std::string reply = Rec("0102030405060708", "1112131415161718") + "\x1E" +
                              Rec("2122232425262728", "3132333435363738");
    ScriptUpToTheRelay();
    server->replies("/sc/fullauth", {reply});
    fakepcsc::ExpectTransmit(
        "00B8010010"
        "0102030405060708"
        "1112131415161718",
        "6999");
    EXPECT_FALSE(card->fullAuth(3, keyvio::amWrite, "", "SID1", false));
    EXPECT_EQ(TakePostedErrors(),
              std::vector<std::string>{"Card authentication failed first stage."});

    // The failed run remembered nothing, so the counter and cryptogram are read again from the
    // start. The server's reply need not be scripted again, because its last body is repeated.
    ScriptUpToTheRelay();
    fakepcsc::ExpectTransmit(
        "00B8010010"
        "0102030405060708"
        "1112131415161718",
        "9000");
    fakepcsc::ExpectTransmit(
        "00B8110010"
        "2122232425262728"
        "3132333435363738",
        "6999");
    EXPECT_FALSE(card->fullAuth(3, keyvio::amWrite, "", "SID1", false));
    EXPECT_EQ(TakePostedErrors(),
              std::vector<std::string>{"Card authentication failed second stage."});
    EXPECT_EQ(keyvio::AuthenticatedZone.load(), -1);
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
}

// The card drops every authentication when a verify-crypto stage reaches it. A failure after
// that leaves the card unauthenticated, and the remembered zone and mode must say so: otherwise a
// zone-0 read would go to the server for decryption although the card answers in clear.
TEST_F(FullAuthTest, FailureAfterAStageWasSentForgetsTheAuthentication) {
    const std::string stage1 =
        "00B8010010"
        "0102030405060708"
        "1112131415161718";
    const std::string stage2 =
        "00B8110010"
        "2122232425262728"
        "3132333435363738";
    const std::string good = Rec("0102030405060708", "1112131415161718") + "\x1E" +
                             Rec("2122232425262728", "3132333435363738");
    struct Case {
        const char* name;
        std::string keyIndexReply;
        std::string authReply;
        std::vector<std::pair<std::string, std::string>> stages;  // command, answer
        bool forgotten;
    };
    const std::vector<Case> cases = {
        {"NoKeyIndex", "ERROR", "", {}, false},
        {"ReplyRefused", "1", "ERR: refused", {}, false},
        {"FirstStageRefused", "1", good, {{stage1, "6999"}}, true},
        {"SecondRecordUnusable",
         "1",
         Rec("0102030405060708", "1112131415161718") + "\x1E" + "2122232425262728",
         {{stage1, "9000"}},
         true},
        {"SecondStageRefused", "1", good, {{stage1, "9000"}, {stage2, "6999"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keyvio::AuthenticatedZone = 5;
        keyvio::AuthenticatedAccessMode = keyvio::amWrite;
        if (c.keyIndexReply == "1") {
            ScriptUpToTheRelay();
        } else {
            server->replies("/sc/keyindex", {c.keyIndexReply});
            fakepcsc::ExpectTransmit("00B6006001", "FF9000");
        }
        server->replies("/sc/fullauth", {c.authReply});
        for (const auto& [command, answer] : c.stages) fakepcsc::ExpectTransmit(command, answer);
        EXPECT_FALSE(card->fullAuth(3, keyvio::amWrite, "", "SID1", false));
        EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
        TakePostedMessages();
        EXPECT_EQ(keyvio::AuthenticatedZone.load(), c.forgotten ? -1 : 5);
        EXPECT_EQ(keyvio::AuthenticatedAccessMode.load(),
                  c.forgotten ? keyvio::amNull : keyvio::amWrite);
    }

    // After the last failure the card's encryption state is not known: it is reset before zone 0
    // is read, and the read is taken in clear, with no decrypt request.
    EXPECT_FALSE(keyvio::HeldCardState().encryptionKnown());
    keyvio::CardPageSize = 1024;
    keyvio::CurrentUserZone = 0;
    fakepcsc::ExpectTransmit("00B80000", "9000");
    fakepcsc::ExpectTransmit("00B2000004", "FE40FF009000");
    EXPECT_EQ(Hex(card->readUserZone(0, 4, "SID1")), "FE40FF00");
    EXPECT_TRUE(server->seen("/sc/decryptstring").empty());
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
}

// Five leading one bits (F8) pass without permission, four (F0) do not. AllowLowCounterAuth lets
// F0 through but not 00, where no attempt is left. The malformed 7F posts an error and still goes
// on, because the gate stops only on a valid count that is too low.
TEST_F(FullAuthTest, AttemptCounterGate) {
    struct Case {
        const char* counter;
        bool allowLow;
        bool proceeds;  // goes on to ask the key index
        std::vector<std::string> errors;
    };
    const std::string safety = "Card access attempt counter beyond safety limit.";
    const std::string beyond =
        "Card access attempt counter beyond limit.\nThe inserted Keyvio must be replaced.";
    const std::vector<Case> cases = {
        {"F8", false, true, {}},
        {"F0", false, false, {safety}},
        {"80", false, false, {safety}},
        {"F0", true, true, {}},
        {"00", true, false, {beyond}},
        {"7F", false, true, {"Invalid card access attempt counter value."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.counter) + (c.allowLow ? " allowed" : ""));
        keyvio::AllowLowCounterAuth = c.allowLow;
        // Cleared so that a status text left by an earlier case cannot satisfy the check of this
        // one.
        card->setCardStatus("");
        fakepcsc::ExpectTransmit("00B6006001", std::string(c.counter) + "9000");
        // The key index request is refused, which ends a run that got past the gate.
        server->replies("/sc/keyindex", {"ERROR"});
        // Scripting new replies does not clear the record of requests, so the count is taken
        // before the call and compared as a difference.
        std::size_t before = server->seen("/sc/keyindex").size();
        EXPECT_FALSE(card->fullAuth(3, keyvio::amRead, "", "SID1", false));
        const auto posted = TakePostedMessages();
        std::vector<std::string> errors = c.errors;
        if (c.proceeds)
            errors.push_back("Card authentication failed. Server failed to return key index.");
        auto texts = ErrorTexts(posted);
        // The transport may add its own words about the refused request; ours come in order.
        std::vector<std::string> ours;
        // Keeps the texts this case expects, in the order they were posted, and drops the rest. A
        // missing, repeated or reordered expected text still fails the comparison.
        for (const auto& t : texts)
            if (std::find(errors.begin(), errors.end(), t) != errors.end()) ours.push_back(t);
        EXPECT_EQ(ours, errors) << testing::PrintToString(texts);
        EXPECT_EQ(server->seen("/sc/keyindex").size() - before, c.proceeds ? 1u : 0u);
        if (!c.proceeds) {
            // A stop at the gate is reported in three places: the full text as card status,
            // "Error" as short status, and an error message marked to be raised on the server.
            EXPECT_EQ(card->cardStatus(), c.errors[0]);
            EXPECT_EQ(ShortStatusTexts(posted), std::vector<std::string>{"Error"});
            for (const auto& e : Errors(posted))
                if (e.text == c.errors[0]) {
                    EXPECT_TRUE(e.raiseOnServer);
                }
        }
        // The permission is used up by every run that passes the gate.
        EXPECT_FALSE(keyvio::AllowLowCounterAuth && c.proceeds);
    }
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
}

// ---------------------------------------------------------------- user-zone reads and writes

class UserZoneTest : public FullAuthTest {
protected:
    // Leaves zone 5 ready for use, so a test that works on it has to script just its read or write
    // commands and the matching server replies. A test that needs another state overwrites these
    // globals itself.
    void SetUp() override {
        FullAuthTest::SetUp();
        keyvio::CardPageSize = 1024;
        // The 64 is the sector size in bytes, so sector 1 starts at address 64. The other two
        // values are the highest valid zone and sector: WriteArgumentChecksComeBeforeAnyTraffic
        // has zone 16 and sector 17 refused and sector 16 accepted.
        keyvio::SetDirectoryLoader([](TKeyvio&, const std::string&) {
            return std::optional<keyvio::DirectoryGeometry>({64, 15, 16});
        });
        server->replies("/sc/setuserzone", {"SetUserZoneOK"});
        // Zone 5 is authenticated and selected already.
        keyvio::AuthenticatedZone = 5;
        keyvio::AuthenticatedAccessMode = keyvio::amWrite;
        keyvio::CurrentUserZone = 5;
    }
};

TEST_F(UserZoneTest, ReadNeverReturnsPartialData) {
    std::string block1(128, '\x11'), block2(128, '\x22');
    // The second block's decryption fails: nothing of the first comes back.
    fakepcsc::ExpectTransmit("00B2000080", Hex(block1) + "9000");
    fakepcsc::ExpectTransmit("00B2008080", Hex(block2) + "9000");
    // The 256 bytes are read as two blocks of 128. The first reply decrypts block one, and the
    // empty second reply is the failure.
    server->replies("/sc/decryptstring", {Hex(std::string(128, 'a')), ""});
    EXPECT_EQ(card->readUserZone(5, 256, "SID1"), "");
    EXPECT_TRUE(HasError(TakePostedMessages(), "Failed to read card user zone: 5. Server error."));

    // A decrypted block of another length would shift every byte after it.
    fakepcsc::ExpectTransmit("00B2004040", Hex(block1.substr(0, 64)) + "9000");
    // Sector 1 is read as 64 bytes from address 0x40, and the reply decrypts to 63. It is valid
    // hexadecimal, so only a comparison of lengths can reject it.
    server->replies("/sc/decryptstring", {Hex(std::string(63, 'a'))});
    EXPECT_EQ(card->readUserZone(5, 1, "SID1", false), "");
    EXPECT_TRUE(HasError(TakePostedMessages(), "Failed to read zone: 5:1. Server error."));

    // A short card answer on the last block.
    server->replies("/sc/decryptstring", {Hex(std::string(128, 'a'))});
    fakepcsc::ExpectTransmit("00B2000080", Hex(block1) + "9000");
    // The last block asks for 2C hexadecimal, or 44 bytes, and gets 43 with a good status. The
    // status alone does not prove the block complete, and the error must blame the card and not
    // the server.
    fakepcsc::ExpectTransmit("00B200802C", Hex(std::string(43, 'x')) + "9000");
    EXPECT_EQ(card->readUserZone(5, 128 + 44, "SID1"), "");
    EXPECT_TRUE(HasError(TakePostedMessages(), "Failed to read card user zone: 5. Card error."));
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
}

// 300 bytes split into 128, 128 and 44, at addresses 0, 0x80 and 0x100. The address fills the
// third and fourth byte of each command, and the last byte is the block length.
TEST_F(UserZoneTest, ReadInBlocksWithTheirAddresses) {
    std::vector<std::string> commands = {"00B2000080", "00B2008080", "00B201002C"};
    fakepcsc::ExpectTransmit(commands[0], Hex(std::string(128, '\x01')) + "9000");
    fakepcsc::ExpectTransmit(commands[1], Hex(std::string(128, '\x02')) + "9000");
    fakepcsc::ExpectTransmit(commands[2], Hex(std::string(44, '\x03')) + "9000");
    server->replies("/sc/decryptstring", {Hex(std::string(128, 'A')), Hex(std::string(128, 'B')),
                                          Hex(std::string(44, 'C'))});
    EXPECT_EQ(card->readUserZone(5, 300, "SID1"),
              std::string(128, 'A') + std::string(128, 'B') + std::string(44, 'C'));
    auto seen = server->seen("/sc/decryptstring");
    ASSERT_EQ(seen.size(), 3u);
    // The server gets the same address as two decimal bytes. Block two at 128 is lower 128 and
    // upper 0; block three at 256 is lower 0 and upper 1. A wrong split would first show at the
    // third block.
    EXPECT_EQ(seen[0].body,
              "LowerAddress=0&UpperAddress=0&BigPage=True&Data=" + Hex(std::string(128, '\x01')));
    EXPECT_EQ(seen[1].body,
              "LowerAddress=128&UpperAddress=0&BigPage=True&Data=" + Hex(std::string(128, '\x02')));
    EXPECT_EQ(seen[2].body,
              "LowerAddress=0&UpperAddress=1&BigPage=True&Data=" + Hex(std::string(44, '\x03')));
    // A sector map read is one byte from the sector's start.
    fakepcsc::ExpectTransmit("00B2014001", "7F9000");
    // Sector 5 starts at 5 * 64 = 320, which is 0x140. The final argument true reduces the read to
    // one byte, and that byte is decrypted like any other data of an authenticated zone.
    server->replies("/sc/decryptstring", {"12"});
    EXPECT_EQ(Hex(card->readUserZone(5, 5, "SID1", true)), "12");
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
    EXPECT_TRUE(Errors(TakePostedMessages()).empty());
}

// The whole reply is checked before the first write. Several cases put a perfectly good record
// first and the fault in the last one, and even then the good record must not reach the card,
// since that would leave the zone half written.
TEST_F(UserZoneTest, MalformedEncryptReplyWritesNothing) {
    // A record holds an address in hexadecimal, the encrypted data and a two-byte checksum. rec1
    // covers 64 bytes from 0 and rec2 covers 16 bytes from 0x40, together exactly the 80 bytes to
    // be written.
    const std::string rec1 = "0000\x1F" + Hex(std::string(64, 'e')) +
                             "\x1F"
                             "A1B2";
    const std::string rec2 = "0040\x1F" + Hex(std::string(16, 'f')) +
                             "\x1F"
                             "C3D4";
    const std::string empty =
        "Failed to write user zone: 5:0. Empty card encryption reponse from server.";
    // Used where the records are well formed but do not line up. In the gap case the second record
    // starts at 65 and in the overlap case at 63, yet both end at 80, so comparing the end alone
    // would not notice. The last case ends at 81, one byte too far.
    const std::string mismatch =
        "Failed to write user zone: 5:0. Card encryption reply does not match the data to write.";
    struct Case {
        const char* name;
        std::string reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"Empty", "", empty},
        {"LastRecordShort",
         rec1 +
             "\x1E"
             "0040\x1F" +
             Hex(std::string(16, 'f')),
         empty},
        {"EmptyLastRecord", rec1 + "\x1E" + rec2 + "\x1E", empty},
        {"FirstRecordOneField", "0000\x1E" + rec2, empty},
        {"AddressNotHex",
         "00G0\x1F"
         "AABB\x1F"
         "A1B2",
         empty},
        {"DataNotHex",
         rec1 + "\x1E"
                "0040\x1F"
                "AAXB\x1F"
                "C3D4",
         empty},
        {"ChecksumThreeBytes",
         rec1 + "\x1E"
                "0040\x1F"
                "AABB\x1F"
                "C3D4E5",
         "Failed to write user zone: 5:0. Invalid card check sum."},
        {"ChecksumOneByte",
         rec1 + "\x1E"
                "0040\x1F"
                "AABB\x1F"
                "C3",
         "Failed to write user zone: 5:0. Invalid card check sum."},
        // Well-formed records that do not cover the 80 bytes at address 0 exactly.
        {"OnlyPartOfTheData", rec1, mismatch},
        {"AnotherAddress",
         "0100\x1F" + Hex(std::string(64, 'e')) +
             "\x1F"
             "A1B2\x1E" +
             rec2,
         mismatch},
        {"RecordsOutOfOrder", rec2 + "\x1E" + rec1, mismatch},
        {"Gap",
         rec1 + "\x1E" + "0041\x1F" + Hex(std::string(15, 'f')) +
             "\x1F"
             "C3D4",
         mismatch},
        {"Overlap",
         rec1 + "\x1E" + "003F\x1F" + Hex(std::string(17, 'f')) +
             "\x1F"
             "C3D4",
         mismatch},
        {"MoreThanTheData",
         rec1 + "\x1E" + "0040\x1F" + Hex(std::string(17, 'f')) +
             "\x1F"
             "C3D4",
         mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->replies("/sc/encryptstring", {c.reply.empty() ? std::string() : c.reply});
        // Taken for each case, because the assertion after the call is that this number has not
        // changed.
        std::size_t sentBefore = Sent().size();
        EXPECT_FALSE(card->writeUserZone(5, std::string(80, 'd'), "SID1", false));
        auto texts = TakePostedErrors();
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.error), texts.end())
            << testing::PrintToString(texts);
        EXPECT_EQ(Sent().size(), sentBefore) << "no card write for a reply that cannot be used";
    }
    auto seen = server->seen("/sc/encryptstring");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].body, "AntiTearing=False&Data=" + Hex(std::string(80, 'd')) +
                                "&BigPage=True&NeedChkSum=True&PageAddress=0");
}

// The card's answer decides whether the checksum is sent. After 6200 the record's checksum follows
// in a command of its own and must be answered 9000; after a direct 9000 it is not sent at all.
TEST_F(UserZoneTest, WriteRecordsAndTheirChecksums) {
    const std::string rec1 =
        "0040\x1F"
        "AABB\x1F"
        "A1B2";
    const std::string rec2 =
        "0042\x1F"
        "CCDD\x1F"
        "C3D4";
    // Sector 1 starts at 64, or 0x40. The two records carry two bytes each, at 0x40 and 0x42, and
    // so cover the four bytes of "wxyz" without a gap, as the coverage check requires.
    server->replies("/sc/encryptstring", {rec1 + "\x1E" + rec2});
    // The first asks for its checksum, the second is done at once.
    fakepcsc::ExpectTransmit("00B0004002AABB", "6200");
    fakepcsc::ExpectTransmit("00B4020002A1B2", "9000");
    fakepcsc::ExpectTransmit("00B0004202CCDD", "9000");
    EXPECT_TRUE(card->writeUserZone(5, 1, "wxyz", "SID1", true));
    EXPECT_TRUE(Errors(TakePostedMessages()).empty());
    // The request carries the plain data in hexadecimal (7778797A is "wxyz") and the start as the
    // decimal byte address 64, not the sector number. AntiTearing follows the call's last
    // argument.
    EXPECT_EQ(server->seen("/sc/encryptstring").back().body,
              "AntiTearing=True&Data=7778797A&BigPage=True&NeedChkSum=True&PageAddress=64");

    struct Case {
        const char* writeAnswer;
        const char* checksumAnswer;  // empty = no checksum command expected
        const char* error;
    };
    // A refused checksum and a refused write give different texts. 9000FF begins like a success
    // but has three bytes, so it is handled as a card error and no checksum is sent.
    for (const Case& c : std::vector<Case>{{"6200", "6999", ". Failed checksum."},
                                           {"6581", "", ". Failed checksum. Card error."},
                                           {"9000FF", "", ". Failed checksum. Card error."}}) {
        SCOPED_TRACE(c.writeAnswer + std::string("/") + c.checksumAnswer);
        server->replies("/sc/encryptstring", {rec1});
        fakepcsc::ExpectTransmit("00B0004002AABB", c.writeAnswer);
        if (*c.checksumAnswer) fakepcsc::ExpectTransmit("00B4020002A1B2", c.checksumAnswer);
        // This function takes a byte address where writeUserZone takes a sector, so 64 here is the
        // place that sector 1 meant above. The two bytes of "wx" match the two data bytes of rec1.
        EXPECT_FALSE(card->writeUserZoneBytes(5, 64, "wx", "SID1", false));
        EXPECT_EQ(TakePostedErrors(),
                  std::vector<std::string>{"Failed to write user zone bytes: 5 Addr: 64" +
                                           std::string(c.error)});
    }
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
}

// The record address is a hexadecimal number: "100" is 256, not the byte 0x10. Anything that is
// not such a number of at most two bytes is refused before the card sees a write.
TEST_F(UserZoneTest, RecordAddressIsAHexadecimalNumber) {
    struct Case {
        const char* address;
        // Passed to the write call as well, so in the accepted cases the record's address has to
        // equal it. The refused cases use 256, the number their error text names.
        int32_t written;      // the address the byte is written to
        const char* command;  // empty = refused
    };
    // Leading zeros, an odd number of digits and lower case are all accepted. The refused ones
    // include values a lenient conversion would let through: std::stoi in base 16 reads "1 0" as 1
    // and "-1" as minus one. "10000" is a proper number but needs more than two bytes.
    const std::vector<Case> cases = {
        {"100", 256, "00B0010001AA"},
        {"0100", 256, "00B0010001AA"},
        {"40", 64, "00B0004001AA"},
        {"7", 7, "00B0000701AA"},
        {"00ff", 255, "00B000FF01AA"},
        {"3FF", 1023, "00B003FF01AA"},
        {"", 256, ""},
        {"10000", 256, ""},
        {"1 0", 256, ""},
        {"$100", 256, ""},
        {"-1", 256, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("address \"") + c.address + "\"");
        server->replies("/sc/encryptstring", {std::string(c.address) + "\x1F"
                                                                       "AA\x1F"
                                                                       "A1B2"});
        const std::size_t sentBefore = Sent().size();
        if (*c.command) fakepcsc::ExpectTransmit(c.command, "9000");
        EXPECT_EQ(card->writeUserZoneBytes(5, c.written, "x", "SID1", false), *c.command != 0);
        auto texts = TakePostedErrors();
        if (*c.command) {
            EXPECT_TRUE(texts.empty()) << testing::PrintToString(texts);
        } else {
            EXPECT_EQ(texts, std::vector<std::string>{"Failed to write user zone bytes: 5 Addr: "
                                                      "256. Empty card encryption reponse from "
                                                      "server."});
            EXPECT_EQ(Sent().size(), sentBefore);
        }
        EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
    }
}

// A write that cannot succeed must fail before the zone is selected, the server encrypts or the
// card is touched. The error names the zone and sector exactly as they were passed, negative
// values included.
TEST_F(UserZoneTest, WriteArgumentChecksComeBeforeAnyTraffic) {
    struct Case {
        int32_t zone, sector;
        std::string data;
        const char* error;  // empty = the checks pass
    };
    // The cases also fix the order of the checks. With empty data, sector 17 is reported as an
    // invalid sector, but sector -1 as missing data; sector -1 is called invalid only when there
    // is data. Rearranging the checks would change which message the user sees.
    const std::string p = "Failed to write user zone: ";
    for (const Case& c :
         std::vector<Case>{{16, 0, "x", ". Invalid zone sent to write user zone function."},
                           {5, 17, "x", ". Invalid sector sent to write user zone function."},
                           {5, 17, "", ". Invalid sector sent to write user zone function."},
                           {5, 0, "", ". Missing file data sent to write user zone function."},
                           {5, -1, "", ". Missing file data sent to write user zone function."},
                           {5, -1, "x", ". Invalid sector sent to write user zone function."},
                           {-1, 0, "x", ". Invalid zone sent to write user zone function."}}) {
        SCOPED_TRACE(std::to_string(c.zone) + ":" + std::to_string(c.sector));
        EXPECT_FALSE(card->writeUserZone(c.zone, c.sector, c.data, "SID1", false));
        EXPECT_EQ(TakePostedErrors(), std::vector<std::string>{p + std::to_string(c.zone) + ":" +
                                                               std::to_string(c.sector) + c.error});
    }
    EXPECT_TRUE(server->seen().empty());
    EXPECT_TRUE(Sent().empty());

    // The last sector of a zone is a valid start.
    server->replies("/sc/encryptstring", {"0400\x1F"
                                          "AA\x1F"
                                          "A1B2"});
    // Sector 16 starts at 16 * 64 = 1024, which is 0x0400, so both the record and the command must
    // carry that address.
    fakepcsc::ExpectTransmit("00B0040001AA", "9000");
    EXPECT_TRUE(card->writeUserZone(5, 16, "x", "SID1", false));

    // Without a directory nothing is attempted.
    keyvio::SetDirectoryLoader(nullptr);
    // The zone is still authenticated and selected, so the missing directory is the sole reason
    // for these three failures. Each function words it in its own way, and the single comparison
    // below covers all three.
    EXPECT_FALSE(card->writeUserZone(5, 0, "x", "SID1", false));
    EXPECT_FALSE(card->writeUserZoneBytes(5, 3, "x", "SID1", false));
    EXPECT_EQ(card->readUserZone(5, 0, "SID1", false), "");
    EXPECT_EQ(TakePostedErrors(),
              (std::vector<std::string>{
                  "Failed to write user zone: 5:0. Missing card file directory.",
                  "Failed to write user zone: 5 Addr: 3. Missing card file directory.",
                  "Failed to read zone: 5:0. Missing FAT."}));
}

// A worker holds the card I/O lock and waits for a dialog on the user-interface thread (as a
// request in its try-again countdown does) while that thread starts a user-zone operation. The
// user-interface thread must show the dialog while it waits for the lock, and then go on.
TEST_F(UserZoneTest, UserInterfaceThreadServesADialogWhileWaitingForTheCardLock) {
    // Three operations are tried because each has its own way to the card lock, and one that
    // simply blocked on it would deadlock with the worker.
    struct Case {
        const char* name;
        std::function<void()> script;
        std::function<bool(TKeyvio&)> operation;
    };
    const std::vector<Case> cases = {
        {"zone 0 read", [] { fakepcsc::ExpectTransmit("00B2000004", "FE40FF009000"); },
         [](TKeyvio& c) { return c.readUserZone(0, 4, "SID1") == Bytes("FE40FF00"); }},
        {"sector read", [] { fakepcsc::ExpectTransmit("00B2004001", "7F9000"); },
         [](TKeyvio& c) { return c.readUserZone(0, 1, "SID1", true) == Bytes("7F"); }},
        {"write",
         [this] {
             server->replies("/sc/encryptstring", {"0010\x1F"
                                                   "AA\x1F"
                                                   "A1B2"});
             fakepcsc::ExpectTransmit("00B0001001AA", "9000");
         },
         [](TKeyvio& c) { return c.writeUserZoneBytes(5, 16, "x", "SID1", false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The write needs zone 5 authenticated and selected. The reads use zone 0 with no
        // authentication and zone 0 already selected, so they are answered in clear and need no
        // selection command.
        keyvio::AuthenticatedZone = c.name == std::string("write") ? 5 : -1;
        keyvio::AuthenticatedAccessMode =
            c.name == std::string("write") ? keyvio::amWrite : keyvio::amNull;
        keyvio::CurrentUserZone = c.name == std::string("write") ? 5 : 0;
        c.script();
        // A hand-over not served within 5 s is withdrawn: a deadlock fails instead of hanging.
        testsupport::ServingUiThread ui(std::chrono::seconds(5));
        std::atomic<bool> holding{false};
        std::atomic<bool> dialogShown{false};
        // The worker takes the lock before it sets the flag, and the test thread waits for the
        // flag before starting the operation. Otherwise the operation could get the lock first and
        // finish, and the test would pass without the two ever having met.
        std::thread worker([&] {
            std::lock_guard<std::recursive_mutex> io(keyvio::CardIOLock());
            holding = true;
            // The hand-over is made with the lock still held. The worker cannot release the lock
            // until the test thread has run the lambda, and the test thread cannot get the lock
            // until the worker releases it, so the lambda must run during the wait.
            keyvio::InvokeOnUiThread([&] { dialogShown = true; });
        });
        while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Runs on the test thread, which plays the user-interface thread here. The result is
        // compared as well, so serving the dialog must not cost the operation its data.
        EXPECT_TRUE(c.operation(*card));
        // Joined before the checks, so that the worker has finished with the flags and the lock
        // before they are read and go out of scope.
        worker.join();
        EXPECT_TRUE(dialogShown);
        EXPECT_EQ(ui.withdrawn.load(), 0) << "the dialog never came up: both threads waited";
        EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
        EXPECT_TRUE(Errors(TakePostedMessages()).empty());
    }
}

// With no zone known to be selected, the zone is first selected on the card and on the server, and
// then read directly. No counter or cryptogram read is scripted, so an attempt to authenticate for
// zone 0 would be reported as unexpected.
TEST_F(UserZoneTest, ZoneZeroBeforeAuthenticationReadsInClear) {
    keyvio::AuthenticatedZone = -1;
    keyvio::AuthenticatedAccessMode = keyvio::amNull;
    keyvio::CurrentUserZone = -1;
    fakepcsc::ExpectTransmit("00B40300", "9000");
    fakepcsc::ExpectTransmit("00B2000004",
                             "FE40FF00"
                             "9000");
    EXPECT_EQ(Hex(card->readUserZone(0, 4, "SID1")), "FE40FF00");
    EXPECT_TRUE(server->seen("/sc/decryptstring").empty());
    // The server is told of the selection although it has nothing to decrypt, so that its idea of
    // the current zone agrees with the card's for later requests.
    EXPECT_EQ(server->seen("/sc/setuserzone").size(), 1u);
    EXPECT_TRUE(fakepcsc::PendingTransmits().empty());
}

}  // namespace
