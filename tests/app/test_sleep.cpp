// Recovery after sleep: the resume steps in order, the renewal schedule carried over to the same
// card (once), and the logind signal taken from a private message bus, from its owner only.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <fstream>
#include <string>
#include <vector>

#include "app/SleepWatcher.h"
#include "card/Keyvio.h"
#include "controller/SleepRecovery.h"
#include "messages/MessageQueue.h"
#include "renewal/AutoRenewal.h"
#include "support/CardReset.h"
#include "support/PcscdFixture.h"
#include "support/PostedMessages.h"
#include "support/TestHome.h"

using namespace keyvio;
using testsupport::MessagesOf;
using testsupport::TakePostedMessages;

namespace {

struct Recorder {
    std::vector<std::string> calls;
    bool present = false;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    SleepRecovery::Hooks Hooks() {
        SleepRecovery::Hooks h;
        h.cardPresent = [this] { return present; };
        h.closeConnector = [this] { calls.push_back("close"); };
        h.dropCard = [this] {
            calls.push_back("drop");
            SetCurrentCard(nullptr);
            SetCurrentCardIdentity({});
        };
        h.renewContext = [this] {
            calls.push_back("renew context");
            return true;
        };
        h.reconnectReader = [this] { calls.push_back("reconnect"); };
        h.now = [this] { return now; };
        return h;
    }
};

// The card in the reader, with a renewal due at `due`.
std::shared_ptr<TKeyvio> InsertCard(const std::string& sn, TDateTime due) {
    auto card = std::make_shared<TKeyvio>();
    card->setRenewal({due == TDateTime{} ? "" : "secret-of-" + sn, due, false});
    SetCurrentCard(card);
    SetCurrentCardIdentity({sn, "I", "C"});
    return card;
}

// Renewal timer starts queued so far.
int RenewalTimerStarts() {
    int n = 0;
    for (const auto& t : MessagesOf<TAutoRenewTimerInfo>(TakePostedMessages()))
        if (t.enabled) {
            EXPECT_EQ(t.interval, kAutoRenewalFirstInterval);
            ++n;
        }
    return n;
}

class Sleep : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::ResetCardState();
        GlobalMessageQueue().takeAll();
    }
    void TearDown() override { SetUp(); }
};

TEST_F(Sleep, ResumeWithTheCardStillInDropsItRenewsTheContextAndKeepsTheMissedRenewalOnce) {
    Recorder r;
    SleepRecovery recovery(r.Hooks());
    const TDateTime passed = std::chrono::system_clock::now() - std::chrono::hours(3);
    InsertCard("K000000007", passed);
    r.present = true;
    recovery.PrepareForSleep();
    recovery.Resumed();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"close", "drop", "renew context", "reconnect"}));
    EXPECT_TRUE(recovery.CarryOverPending());

    // The insertion flow of the same card ends ready: the schedule that passed in the sleep is
    // put back, and the timer started once, for one tick.
    auto fresh = InsertCard("K000000007", TDateTime{});
    recovery.CardReady();
    EXPECT_EQ(fresh->renewal().nextRenewalDate, passed);
    EXPECT_EQ(fresh->renewal().sharedSecret, "secret-of-K000000007");
    EXPECT_EQ(RenewalTimerStarts(), 1);
    // A later launch of the card (the page's own) does not start it again.
    recovery.CardReady();
    EXPECT_EQ(RenewalTimerStarts(), 0);
}

TEST_F(Sleep, CarryOverOnlyForTheSameCardInTimeAndNeverOverAFreshSchedule) {
    const TDateTime passed = std::chrono::system_clock::now() - std::chrono::hours(1);
    struct Case {
        const char* name;
        std::string readySN;           // the card whose flow ends ready ("" = none)
        std::chrono::minutes later;    // time from resume to ready
        bool freshSchedule;            // the flow scheduled the card itself
        bool keptOld;
    };
    const std::vector<Case> cases = {
        {"removed in sleep, other card later", "K000000014", std::chrono::minutes(0), false, false},
        {"same card, too late", "K000000007", std::chrono::minutes(6), false, false},
        {"same card, fresh schedule wins", "K000000007", std::chrono::minutes(0), true, false},
        {"same card in time", "K000000007", std::chrono::minutes(1), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        SleepRecovery recovery(r.Hooks());
        InsertCard("K000000007", passed);
        r.present = true;
        recovery.PrepareForSleep();
        recovery.Resumed();
        r.now += c.later;
        const TDateTime freshDate = std::chrono::system_clock::now() + std::chrono::hours(24);
        auto card = InsertCard(c.readySN, c.freshSchedule ? freshDate : TDateTime{});
        recovery.CardReady();
        EXPECT_EQ(card->renewal().nextRenewalDate == passed, c.keptOld);
        EXPECT_EQ(RenewalTimerStarts(), c.keptOld ? 1 : 0);
        if (c.freshSchedule) {
            EXPECT_EQ(card->renewal().nextRenewalDate, freshDate);
        }
        EXPECT_FALSE(recovery.CarryOverPending());
    }
}

TEST_F(Sleep, ResumeWithoutACardOrWithoutASleepNotice) {
    Recorder r;
    SleepRecovery recovery(r.Hooks());
    recovery.Resumed();  // no card: nothing to drop, the reader is reopened all the same
    EXPECT_EQ(r.calls, (std::vector<std::string>{"close", "renew context", "reconnect"}));
    EXPECT_FALSE(recovery.CarryOverPending());

    // A resume whose sleep notice was missed takes the schedule as it stands.
    r.calls.clear();
    InsertCard("K000000007", std::chrono::system_clock::now());
    r.present = true;
    recovery.Resumed();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"close", "drop", "renew context", "reconnect"}));
    EXPECT_TRUE(recovery.CarryOverPending());
}

// A private session bus: dbus-daemon prints its address and runs until stopped by its PID.
class PrivateBus {
public:
    bool Start() {
        log_ = testsupport::PrivateHomeFolder() + "/dbus.log";
        if (!process_.Start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, log_))
            return false;
        return testsupport::WaitUntil([&] {
            std::ifstream in(log_);
            return static_cast<bool>(std::getline(in, address_)) && !address_.empty();
        });
    }
    ~PrivateBus() { process_.Stop(); }
    QString Address() const { return QString::fromStdString(address_); }

private:
    testsupport::ChildProcess process_;
    std::string log_;
    std::string address_;
};

bool Emit(QDBusConnection& bus, bool start) {
    QDBusMessage signal = QDBusMessage::createSignal(SleepWatcher::kPath, SleepWatcher::kInterface,
                                                     SleepWatcher::kSignal);
    signal << start;
    return bus.send(signal);
}

void Spin(const std::function<bool()>& done, int ms = 3000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

TEST(SleepWatcherBus, PrepareForSleepFromTheLoginManagerOnlyReachesTheRecovery) {
    PrivateBus bus;
    if (!bus.Start()) GTEST_SKIP() << "dbus-daemon not available";
    QDBusConnection watcherBus = QDBusConnection::connectToBus(bus.Address(), "watcher");
    QDBusConnection manager = QDBusConnection::connectToBus(bus.Address(), "manager");
    QDBusConnection stranger = QDBusConnection::connectToBus(bus.Address(), "stranger");
    ASSERT_TRUE(watcherBus.isConnected() && manager.isConnected() && stranger.isConnected());
    ASSERT_TRUE(manager.registerService("org.freedesktop.login1"));

    std::vector<std::string> seen;
    SleepWatcher watcher({[&] { seen.push_back("sleep"); }, [&] { seen.push_back("resume"); }},
                         watcherBus, "org.freedesktop.login1");
    ASSERT_TRUE(watcher.Listening());

    // Someone else's signal of the same shape is not a resume.
    ASSERT_TRUE(Emit(stranger, false));
    Spin([&] { return !seen.empty(); }, 500);
    EXPECT_TRUE(seen.empty());

    ASSERT_TRUE(Emit(manager, true));
    ASSERT_TRUE(Emit(manager, false));
    Spin([&] { return seen.size() >= 2; });
    EXPECT_EQ(seen, (std::vector<std::string>{"sleep", "resume"}));

    QDBusConnection::disconnectFromBus("watcher");
    QDBusConnection::disconnectFromBus("manager");
    QDBusConnection::disconnectFromBus("stranger");
}

}  // namespace
