// Unattended renewal over time, on the simulated card through the real PC/SC stack, with the
// program's clock stepped by the test and the timer's ticks driven as the window's timer calls
// them (nobody at the desk: every try-again countdown runs out):
//  - a one-time date in the past renews once for the card object, not at every tick;
//  - a reschedule whose session check gets no answer keeps the schedule and is tried again with
//    a growing delay, so the next weekly renewal still happens at its time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "messages/DateTime.h"
#include "platform/Platform.h"
#include "renewal/AutoRenewal.h"
#include "renewal/HardwareKey.h"
#include "support/PostedMessages.h"
#include "support/RenewalFile.h"
#include "support/ScriptedPrompts.h"
#include "support/SimCardStack.h"
#include "transactions/CardTransaction.h"

namespace {

using namespace keyvio;
using namespace std::chrono_literals;
using renewaltest::RenewalSettings;
using testsupport::TakePostedMessages;
using transtest::json;
using transtest::SimCardStack;

constexpr uint16_t kReaderPort = 21880;
const std::string kSecret = "unattended-sec16";  // 16 bytes

// The program's clock, moved on by the test.
class SteppedClock : public platform::IClock {
public:
    explicit SteppedClock(TDateTime t) : t_(t.time_since_epoch()) {}
    TDateTime now() const override { return TDateTime(t_.load()); }
    void Set(TDateTime t) { t_ = t.time_since_epoch(); }
    void Advance(std::chrono::seconds s) { t_ = t_.load() + s; }

private:
    std::atomic<TDateTime::duration> t_;
};

// A renewal transaction that leaves the card's files as they are; `copies` of it, one per
// renewal the test expects to be handed out.
json RenewalTransactions(int copies) {
    json list = json::array();
    for (int i = 0; i < copies; ++i)
        list.push_back(
            {{"id", "AR7"},
             {"onRequestOnly", true},
             {"records", json::array({json::array({"BT", "a"}), json::array({"ST", "Renewing"}),
                                      json::array({"ET", "c"})})}});
    return list;
}

json Scenario(const json& force = json::array()) {
    return {{"autoRenew", {{"transactionID", "AR7"}}},
            {"transactions", RenewalTransactions(3)},
            {"force", force}};
}

json Files(const RenewalSettings& s) {
    return json::array({{{"type", 3}, {"data", "0102"}},
                        {{"type", 73}, {"data", BytesToHex(renewaltest::RenewalFileBytes(s))}}});
}

RenewalSettings ForThisMachine() {
    RenewalSettings s;
    s.secret = kSecret;
    s.hardwareKey = *HexToBytes(HardwareKey());
    return s;
}

class Unattended : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override {
        stack.Stop();
        SetAutoRenewalScheduler(nullptr);
        platform::SetClock(nullptr);
    }
    bool Begin(const json& files, const json& scenario) {
        platform::SetClock(&clock);
        InstallAutoRenewal();
        std::string why;
        if (!stack.Start(files, scenario, kReaderPort, why)) {
            ADD_FAILURE() << why;
            return false;
        }
        GlobalMessageQueue().clear();
        return true;
    }
    // One tick of the renewal timer, as the window runs it; the renewal it starts runs to its
    // end before the next.
    bool Tick() {
        const bool again = AutoRenewalTimerTick();
        SimCardStack::WaitIdle();
        TakePostedMessages();
        return again;
    }
    std::size_t Renewals() { return stack.State()["autoRenewRequests"].size(); }

    SteppedClock clock{MakeDateTime(2026, 12, 21, 8, 59, 0)};  // a Monday
    SimCardStack stack;
};

TEST_F(Unattended, PastOneTimeDateRenewsOnceInAMinuteOfTicks) {
    RenewalSettings s = ForThisMachine();
    s.schedule = true;
    s.year = 2026;
    s.month = 12;
    s.day = 1;
    s.minutes = 600;  // 2026-12-01 10:00, three weeks ago
    ASSERT_TRUE(Begin(Files(s), Scenario()));
    testsupport::ScriptedPrompts prompts({}, testsupport::ScriptedPrompts::kTimerRanOut);
    ASSERT_TRUE(scheduleAutoRenewal(*stack.keyvio));
    TakePostedMessages();
    for (int second = 0; second < 60; ++second) {
        Tick();
        clock.Advance(1s);
    }
    EXPECT_EQ(Renewals(), 1u);
    // Afterwards the date counts as not set: nothing is scheduled for this card object.
    EXPECT_EQ(stack.keyvio->renewal().nextRenewalDate, TDateTime{});

    // A new card object (the card put in again) renews once more.
    std::string why;
    ASSERT_TRUE(stack.Reinsert(why)) << why;
    ASSERT_TRUE(scheduleAutoRenewal(*stack.keyvio));
    for (int second = 0; second < 10; ++second) {
        Tick();
        clock.Advance(1s);
    }
    EXPECT_EQ(Renewals(), 2u);
}

TEST_F(Unattended, DroppedCheckAfterARenewalStillGivesTheNextOneAtItsTime) {
    RenewalSettings s = ForThisMachine();
    s.daily = true;
    s.weekday[1] = 540;  // Monday 09:00
    ASSERT_TRUE(Begin(Files(s), Scenario()));
    testsupport::ScriptedPrompts prompts({}, testsupport::ScriptedPrompts::kTimerRanOut);
    ASSERT_TRUE(scheduleAutoRenewal(*stack.keyvio));
    TakePostedMessages();
    EXPECT_EQ(stack.keyvio->renewal().nextRenewalDate, MakeDateTime(2026, 12, 21, 9, 0, 0));

    // At 09:00 the renewal's own session check is answered; every later one is dropped: the
    // reschedules after the renewal get no answer.
    ASSERT_TRUE(stack.server.SetScenario(Scenario(json::array(
        {{{"path", "/sc/checksession"}, {"kind", "delay"}, {"delayMs", 0}, {"times", 1}},
         {{"path", "/sc/checksession"}, {"kind", "close"}}}))));
    clock.Set(MakeDateTime(2026, 12, 21, 9, 0, 1));
    Tick();
    ASSERT_EQ(Renewals(), 1u);
    // The server comes back 40 s later; the ticks go on every 5 s meanwhile.
    for (int s5 = 0; s5 < 8; ++s5) {
        clock.Advance(5s);
        Tick();
    }
    ASSERT_TRUE(stack.server.SetScenario(Scenario()));
    // Within the longest retry delay the schedule is made again.
    const TDateTime nextMonday = MakeDateTime(2026, 12, 28, 9, 0, 0);
    for (int s5 = 0; s5 < 70 && stack.keyvio->renewal().nextRenewalDate != nextMonday; ++s5) {
        clock.Advance(5s);
        Tick();
    }
    EXPECT_EQ(stack.keyvio->renewal().nextRenewalDate, nextMonday);
    EXPECT_EQ(Renewals(), 1u) << "renewed again while the schedule was being made";

    // A week on, just before and at the time.
    clock.Set(MakeDateTime(2026, 12, 28, 8, 59, 55));
    Tick();
    EXPECT_EQ(Renewals(), 1u);
    clock.Set(MakeDateTime(2026, 12, 28, 9, 0, 1));
    Tick();
    EXPECT_EQ(Renewals(), 2u);
}

}  // namespace
