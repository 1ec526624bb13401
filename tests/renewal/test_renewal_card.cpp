// Auto-renewal on the simulated card through the real PC/SC stack: the settings read from the
// card's renewal file, and the timer's tick asking the server for the renewal transaction with
// the digest the server checks, then running it.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <variant>

#include "support/RenewalFile.h"
#include "messages/DateTime.h"
#include "platform/Platform.h"
#include "support/FixedClock.h"
#include "renewal/AutoRenewal.h"
#include "renewal/HardwareKey.h"
#include "support/PostedMessages.h"
#include "support/ScriptedPrompts.h"
#include "transactions/CardTransaction.h"
#include "support/SimCardStack.h"

namespace {

using namespace keyvio;
using renewaltest::RenewalSettings;
using testsupport::ErrorTexts;
using testsupport::HasError;
using testsupport::HasStatus;
using testsupport::MessagesOf;
using testsupport::PostedMessage;
using testsupport::StatusTexts;
using testsupport::TakePostedMessages;
using testsupport::Texts;
using transtest::json;
using transtest::SimCardStack;

constexpr uint16_t kReaderPort = 21750;
const std::string kSecret = "renewal-secret16";  // 16 bytes

// 2026-12-21 is a Monday.
const TDateTime kMonday0859 = MakeDateTime(2026, 12, 21, 8, 59, 0);

// The renewal labels and timers posted.
std::vector<std::string> Labels(const std::vector<PostedMessage>& posted) {
    return Texts(posted, PostedMessage::Kind::AutoRenew);
}
std::vector<TAutoRenewTimerInfo> Timers(const std::vector<PostedMessage>& posted) {
    return MessagesOf<TAutoRenewTimerInfo>(posted);
}

std::string Sha1Hex(const std::string& bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A renewal file for this machine (or another), weekly on Monday 09:00.
RenewalSettings Settings(bool thisMachine, bool immediately, bool weekly) {
    RenewalSettings s;
    s.secret = kSecret;
    s.hardwareKey = thisMachine ? *HexToBytes(HardwareKey()) : std::string(20, '\x42');
    s.immediately = immediately;
    s.daily = weekly;
    s.weekday[1] = 540;
    return s;
}

json RenewalFiles(const std::optional<RenewalSettings>& s) {
    json files = json::array({{{"type", 3}, {"data", "0102"}}});
    if (s) files.push_back({{"type", 73}, {"data", BytesToHex(renewaltest::RenewalFileBytes(*s))}});
    return files;
}

class RenewalOnCard {
protected:
    void Begin(const json& files, const json& scenario) {
        platform::SetClock(&clock);
        InstallAutoRenewal();
        std::string why;
        ASSERT_TRUE(stack.Start(files, scenario, kReaderPort, why)) << why;
        GlobalMessageQueue().clear();
    }
    void End() {
        stack.Stop();
        SetAutoRenewalScheduler(nullptr);
        platform::SetClock(nullptr);
    }
    testsupport::FixedClock clock{kMonday0859};
    SimCardStack stack;
};

struct ScheduleRow {
    const char* name;
    std::optional<RenewalSettings> file;
    std::string status;
    std::string label;
    bool timerOn;
};
void PrintTo(const ScheduleRow& r, std::ostream* os) {
    *os << r.name;
}

class ScheduleOnCard : public RenewalOnCard, public ::testing::TestWithParam<ScheduleRow> {
protected:
    void SetUp() override {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override { End(); }
};

// The stack is started by a helper, whose ASSERT ends only the helper: the test stops here too.
#define START_STACK(...) \
    Begin(__VA_ARGS__);  \
    if (HasFatalFailure()) return

TEST_P(ScheduleOnCard, StatusLabelAndTimer) {
    const ScheduleRow& row = GetParam();
    START_STACK(RenewalFiles(row.file), json::object());
    EXPECT_TRUE(scheduleAutoRenewal(*stack.keyvio));
    const auto seen = TakePostedMessages();
    EXPECT_TRUE(HasStatus(seen, row.status)) << ::testing::PrintToString(StatusTexts(seen));
    EXPECT_EQ(ErrorTexts(seen), std::vector<std::string>{});
    ASSERT_FALSE(Labels(seen).empty());
    EXPECT_EQ(Labels(seen).back(), row.label);
    ASSERT_FALSE(Timers(seen).empty());
    EXPECT_EQ(Timers(seen).back().enabled, row.timerOn);
    EXPECT_EQ(Timers(seen).back().interval, 1000);
    EXPECT_EQ(stack.keyvio->renewal().nextRenewalDate != TDateTime{}, row.timerOn);
    // The secret is taken from settings of this machine only.
    const bool ours = row.file && row.file->hardwareKey == *HexToBytes(HardwareKey());
    EXPECT_EQ(stack.keyvio->renewal().sharedSecret, ours ? kSecret : "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScheduleOnCard,
    ::testing::Values(
        ScheduleRow{"NoRenewalFile", std::nullopt,
                    "Didn't schedule auto renewal. No auto renewal settings to schedule.", "None",
                    false},
        ScheduleRow{"AnotherMachinesKey", Settings(false, true, true),
                    "No auto renewal settings for this machine.", "None", false},
        ScheduleRow{"NothingSet", Settings(true, false, false), "No auto renewal scheduled.",
                    "None", false},
        ScheduleRow{"WeeklyMonday", Settings(true, false, true),
                    "Scheduled to auto renew: 2026-12-21 09:00:00", "2026-12-21 09:00:00", true},
        ScheduleRow{"Immediately", Settings(true, true, true),
                    "Scheduled to auto renew: immediately", "Now", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The session check made before scheduling (the page's AutoRenewBit, a committed renewal
// transaction, the tick): an "Invalid" answer drops the card session, a server that does not
// answer leaves it, so the page's later commands still have it.
struct SessionCheckRow {
    const char* name;
    json force;  // what /sc/checksession answers, and /sc/startsession after it
    bool sessionKept;
};
void PrintTo(const SessionCheckRow& r, std::ostream* os) {
    *os << r.name;
}

class SessionCheck : public RenewalOnCard, public ::testing::TestWithParam<SessionCheckRow> {
protected:
    void SetUp() override {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override { End(); }
};

TEST_P(SessionCheck, OnlyAnInvalidAnswerDropsTheSession) {
    const SessionCheckRow& row = GetParam();
    START_STACK(RenewalFiles(Settings(true, false, true)), json::object());
    const std::shared_ptr<TCardSession> before = CurrentCardSession();
    ASSERT_TRUE(before);
    ASSERT_TRUE(stack.server.SetScenario({{"force", row.force}}));
    // Nobody at the desk: every try-again dialog is closed.
    testsupport::ScriptedPrompts prompts({}, testsupport::ScriptedPrompts::kCancel);
    EXPECT_FALSE(scheduleAutoRenewal(*stack.keyvio));
    TakePostedMessages();
    EXPECT_EQ(CurrentCardSession() == before, row.sessionKept);
    if (!row.sessionKept) {
        EXPECT_EQ(CurrentCardSession(), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionCheck,
    ::testing::Values(
        SessionCheckRow{"InvalidAnswer",
                        json::array({{{"path", "/sc/checksession"}, {"kind", "text"},
                                      {"text", "Invalid"}},
                                     {{"path", "/sc/startsession"}, {"kind", "close"}}}),
                        false},
        SessionCheckRow{"ConnectionClosed",
                        json::array({{{"path", "/sc/checksession"}, {"kind", "close"}},
                                     {{"path", "/sc/startsession"}, {"kind", "close"}}}),
                        true},
        SessionCheckRow{"ServerError",
                        json::array({{{"path", "/sc/checksession"}, {"kind", "status"},
                                      {"status", 503}},
                                     {{"path", "/sc/startsession"}, {"kind", "status"},
                                      {"status", 503}}}),
                        true}),
    [](const auto& info) { return std::string(info.param.name); });

// The timer's tick when the renewal is due: the server checks the ARKey digest against the
// secret it holds, and only a matching one gives the renewal transaction.
class RenewalTimer : public RenewalOnCard, public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override { End(); }
};

TEST_P(RenewalTimer, TickStartsTheRenewalTransactionWithTheCheckedDigest) {
    const bool serverKnowsSecret = GetParam();
    // The server checks the digest against the secret it holds for the card: the card's own
    // one, or another one.
    START_STACK(
        RenewalFiles(Settings(true, true, true)),
        {{"autoRenew",
          {{"secretHex", BytesToHex(serverKnowsSecret ? kSecret : std::string(16, 'z'))},
           {"transactionID", "AR7"}}},
         {"transactions", json::array({{{"id", "AR7"},
                                        {"onRequestOnly", true},
                                        {"records", json::array({json::array({"BT", "a"}),
                                                                 json::array({"ST", "Renewing"}),
                                                                 json::array({"ET", "c"})})}}})}});
    ASSERT_TRUE(scheduleAutoRenewal(*stack.keyvio));
    EXPECT_EQ(Labels(TakePostedMessages()).back(), "Now");
    const bool again = AutoRenewalTimerTick();
    SimCardStack::WaitIdle();
    const auto seen = TakePostedMessages();
    const json state = stack.State();
    ASSERT_EQ(state["autoRenewRequests"].size(), 1u);
    const std::string sid = state["autoRenewRequests"][0]["sid"];
    EXPECT_EQ(state["autoRenewRequests"][0]["ARKey"], Sha1Hex(kSecret + sid));
    if (!serverKnowsSecret) {
        EXPECT_TRUE(again);  // tried again in 5 s
        EXPECT_TRUE(HasError(seen,
                             "Failed to auto renew. Failed to get card transaction. Will try "
                             "again later."));
        EXPECT_TRUE(state["transactions"]["requests"].empty());
        EXPECT_NE(stack.keyvio->renewal().nextRenewalDate, TDateTime{});  // still due
        return;
    }
    EXPECT_FALSE(again);
    EXPECT_EQ(ErrorTexts(seen), std::vector<std::string>{});
    ASSERT_GE(state["transactions"]["requests"].size(), 1u);
    EXPECT_EQ(state["transactions"]["requests"][0]["requested"], "AR7");
    EXPECT_EQ(stack.keyvio->lastCompletedTransactionID, "AR7");
    // The immediate renewal happened once; the next time comes from the weekly times.
    ASSERT_FALSE(Labels(seen).empty());
    EXPECT_EQ(Labels(seen).back(), "2026-12-21 09:00:00");
    EXPECT_TRUE(stack.keyvio->renewal().renewedImmediately);

    // A new insertion of the card renews immediately again.
    std::string why;
    ASSERT_TRUE(stack.Reinsert(why)) << why;
    TakePostedMessages();
    ASSERT_TRUE(scheduleAutoRenewal(*stack.keyvio));
    EXPECT_EQ(Labels(TakePostedMessages()).back(), "Now");
}

INSTANTIATE_TEST_SUITE_P(Secret, RenewalTimer, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "ServerKnowsTheSecret"
                                                           : "ServerHoldsAnotherSecret");
                         });

}  // namespace
