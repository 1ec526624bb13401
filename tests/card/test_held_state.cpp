// The card launch on the simulated card through the real PC/SC stack, where what the program
// holds about the card decides the outcome: a card whose directory header is damaged still
// reaches its page, so that the server can clear it; a termination that the card did not take
// is reported as an error, not as done.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/SessionLaunch.h"
#include "messages/MessageQueue.h"
#include "renewal/AutoRenewal.h"
#include "server/Bytes.h"
#include "settings/Settings.h"
#include "support/PostedMessages.h"
#include "support/SimCardStack.h"
#include "support/SimCardStackTest.h"
#include "transactions/CardTransaction.h"

namespace {

using namespace keyvio;
using testsupport::ErrorTexts;
using testsupport::TakePostedMessages;
using transtest::json;
using transtest::SimCardStack;

constexpr uint16_t kReaderPort = 21780;

class CardLaunch : public transtest::SimCardStackTest {
protected:
    void TearDown() override {
        SimCardStackTest::TearDown();
        Settings().setValue("TerminatePassword", "");
    }
    void Start(const json& scenario) {
        ASSERT_NO_FATAL_FAILURE(StartStack(
            json::array({{{"type", 65}, {"data", BytesToHex("abc")}}}), scenario, kReaderPort));
        // Nothing is held yet, as at an insertion.
        stack.fs->discardFAT();
    }
    bool Launch() {
        GlobalMessageQueue().clear();
        SessionLaunch launch([this](const std::string& url) { opened.push_back(url); });
        return launch.Launch();
    }
    // The card's termination byte (configuration address B4).
    int TerminationByte() {
        const std::string r = stack.keyvio->transmit(std::string("\x00\xB6\x00\xB4\x01", 5));
        return r.size() == 3 ? static_cast<uint8_t>(r[0]) : -1;
    }
    std::vector<std::string> opened;
};

#define START_STACK(...) \
    Start(__VA_ARGS__);  \
    if (HasFatalFailure()) return

// Header 7F 20 E3 00 (fourteen file zones): the directory fails its checks. Its header is all
// the card holds, and that is what the server is sent; the page opens, and the clear-card
// transaction the server answers with makes the card readable again.
TEST_F(CardLaunch, DamagedDirectoryIsUploadedAsItsHeaderAndTheCardCanBeCleared) {
    START_STACK({{"transactions",
                  json::array({{{"id", "31"},
                                {"records", json::array({json::array({"BT", "Start"}),
                                                         json::array({"CC", "Clear"}),
                                                         json::array({"ET", "Done"})})}}})}});
    ASSERT_TRUE(stack.fs->readFAT(false, stack.sid));
    ASSERT_TRUE(stack.keyvio->writeUserZoneBytes(0, 0, std::string("\x7F\x20\xE3\x00", 4),
                                                 stack.sid, false));
    // The damaged card inserted.
    std::string why;
    ASSERT_TRUE(stack.Reinsert(why)) << why;
    stack.server.ClearRequests();

    EXPECT_TRUE(Launch());
    const auto posted = TakePostedMessages();
    EXPECT_EQ(ErrorTexts(posted),
              std::vector<std::string>{
                  "Failed to read card file directory. Invalid zone count entry: 14"});
    ASSERT_EQ(opened.size(), 1u);
    const auto uploads = stack.server.Requests("/sc/uploadfat");
    ASSERT_EQ(uploads.size(), 1u);
    bool sent = false;
    for (const auto& [name, value] : testsupport::SimServerProcess::FieldsOf(uploads[0]["form"]))
        if (name == "FAT") {
            EXPECT_EQ(value, "7F20E300");
            sent = true;
        }
    EXPECT_TRUE(sent);

    // The repair the page's transaction brings.
    GlobalMessageQueue().clear();
    ASSERT_TRUE(StartCardTransactionThread("", true, CurrentCardSession()->sessionID));
    SimCardStack::WaitIdle();
    EXPECT_EQ(ErrorTexts(TakePostedMessages()), std::vector<std::string>{});
    stack.fs->discardFAT();
    EXPECT_TRUE(stack.fs->readFAT(true, CurrentCardSession()->sessionID));
    EXPECT_EQ(BytesToHex(stack.Zones()[0].substr(0, 4)), "FE40FF00");
}

// A directory whose header is fine but whose body cannot be read is not the card's directory:
// nothing is uploaded and the launch stops.
TEST_F(CardLaunch, DirectoryWhoseBodyCannotBeReadIsNotUploaded) {
    START_STACK(json::object());
    // The header read (4 bytes) passes; the body read of zone 0 (its first 128-byte block) is
    // refused.
    ASSERT_EQ(stack.Control("fault status 00B2000080 6A80"), "ok");
    stack.server.ClearRequests();
    EXPECT_FALSE(Launch());
    TakePostedMessages();
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(stack.server.Requests("/sc/uploadfat").empty());
}

struct TerminationCase {
    const char* name;
    const char* terminatePassword;  // the setting; empty: the built-in one
    bool terminated;                // the card takes the termination
};

void PrintTo(const TerminationCase& c, std::ostream* os) {
    *os << c.name;
}

class Termination : public CardLaunch, public ::testing::WithParamInterface<TerminationCase> {};

TEST_P(Termination, IsReportedAsTheCardTookIt) {
    const TerminationCase& c = GetParam();
    START_STACK({{"cardInfo", {{"status", "Terminated"}}}});
    Settings().setValue("TerminatePassword", c.terminatePassword);
    const bool launched = Launch();
    const auto errors = ErrorTexts(TakePostedMessages());
    const std::string done = "Keyvio K000000007 is terminated.";
    const std::string notDone =
        "Failed to terminate Keyvio K000000007. The Keyvio is not terminated.";
    if (c.terminated) {
        EXPECT_NE(TerminationByte(), 0xFF);
        EXPECT_EQ(errors, std::vector<std::string>{done});
        EXPECT_TRUE(launched);
        EXPECT_EQ(opened.size(), 1u);
    } else {
        EXPECT_EQ(TerminationByte(), 0xFF);
        EXPECT_EQ(errors, std::vector<std::string>{notDone});
        EXPECT_FALSE(launched);
        EXPECT_TRUE(opened.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Passwords, Termination,
                         ::testing::Values(TerminationCase{"TheCardRejectsThePassword", "", true},
                                           // The setting holds the card's own password: the card
                                           // accepts it and stays as it was.
                                           TerminationCase{"TheCardAcceptsThePassword", "A55A01",
                                                           false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
