// The card life cycle on the real PC/SC stack: a private pcscd with a vpcd reader, the simulated
// card inserted and removed through its control socket, and the simulated server, with the
// program wired as the main window wires it (ProgramWiring). The test thread plays the
// user-interface thread's loop: the 100 ms card-event timer and the queued calls (the insertion
// flow runs as one, as in the window).
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card/CardState.h"
#include "card/Keyvio.h"
#include "controller/CardLifecycle.h"
#include "controller/ProgramWiring.h"
#include "messages/UserPrompts.h"
#include "pcsc/PCSCConnector.h"
#include "server/Bytes.h"
#include "server/ServerTypes.h"
#include "server/WebClient.h"
#include "settings/Settings.h"
#include "support/CardReset.h"
#include "support/PostedMessages.h"
#include "support/PcscdFixture.h"
#include "support/QueuedLoop.h"
#include "support/RecordingLauncher.h"
#include "support/RecordingView.h"
#include "support/ScriptedPrompts.h"
#include "support/SimServerProcess.h"
#include "support/SimStackParts.h"

using testsupport::InOrder;
using testsupport::TakePostedLines;
using Lines = std::vector<std::string>;
using nlohmann::json;
using testsupport::ScriptedPrompts;

namespace {

#define START(...)                                    \
    do {                                              \
        Start(__VA_ARGS__);                           \
        if (IsSkipped() || HasFatalFailure()) return; \
    } while (0)

class LifecycleStackTest : public ::testing::Test, protected testsupport::SimStackParts {
protected:
    // Starts the daemon, the server (with `scenario`) and the connector's watcher; the card
    // process starts with `profile` but stays out of the reader until Insert.
    void Start(json profile = json::object(), json scenario = json::object()) {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_NO_FATAL_FAILURE(StartService("Keyvio Lifecycle Test", 21840));
        std::ofstream(profilePath) << profile.dump(2);

        ASSERT_NO_FATAL_FAILURE(StartServer(scenario));
        serverURL = server.Base();
        keyvio::Settings().setServerURL(serverURL);
        keyvio::Settings().setFailOverServers({});
        prompts.answerBoxes({}, keyvio::mrOk);

        // The posted messages are read from the queue itself; the processor is never drained.
        processor = std::make_unique<keyvio::MessageProcessor>(view, keyvio::GlobalMessageQueue(),
                                                               keyvio::GlobalStatusLog());
        keyvio::ProgramWiring::Hooks hooks;
        hooks.loadSettings = [] {};
        wiring = std::make_unique<keyvio::ProgramWiring>(loop, *processor, std::move(hooks));
        lifecycle = &wiring->Lifecycle();

        connector = &wiring->Connector();
        ASSERT_TRUE(connector->Init());
        connector->SetUseReaderNum(0);
        ASSERT_TRUE(connector->Open());
        keyvio::SetCurrentReaderName(pcscd->ReaderName(0, 0));

        // The card process starts out of the reader; Insert puts it in.
        ASSERT_TRUE(pcscd->InsertCard(cardProcess)) << cardProcess.Error();
        ASSERT_TRUE(HandleEvent(8)) << "no insertion seen\n" << pcscd->Log();
    }

    void TearDown() override {
        keyvio::SetPrompts(nullptr);
        wiring.reset();
        loop.Clear();
        testsupport::ResetCardState();
        cardProcess.Remove();
        StopServerAndService();
        keyvio::GlobalMessageQueue().clear();
    }

    // One pass of the window's loop: the card-event timer's tick, then the queued calls.
    void Step() {
        wiring->tmrCardEventsTimer();
        loop.RunQueued();
    }
    // Pages opened by the session launch that follows a successful card check.
    int Launches() const { return static_cast<int>(launcher.started().size()); }
    // Runs the loop until it has handled `event` (8 inserted, 0 removed), the insertion flow
    // included.
    bool HandleEvent(int32_t event, std::chrono::seconds timeout = std::chrono::seconds(15)) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            int32_t pending = lifecycle->PendingCardEvent.load();
            Step();
            if (pending == event) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Waits until the watcher has seen `event`, without handling it.
    bool EventPending(int32_t event) {
        return testsupport::WaitUntil([&] { return lifecycle->PendingCardEvent.load() == event; },
                                      std::chrono::seconds(15));
    }

    // Paths of the requests the server received, below the base path.
    Lines RequestPaths() {
        Lines out;
        auto res = inspect->Get("/_sim/requests");
        if (!res || res->status != 200) {
            ADD_FAILURE() << "no request record";
            return out;
        }
        for (const json& r : json::parse(res->body)) {
            std::string path = r.value("path", "");
            if (path.rfind("/lbs", 0) == 0) out.push_back(path.substr(4));
        }
        return out;
    }

    // What the insertion flow posts up to the end of the card's identification.
    static Lines Identified(const std::string& sn) {
        return {"S[dl] Card inserted.",        "short: Card inserted...",   "S[l] Keyvio inserted.",
                "S[l] Keyvio SN: " + sn + ".", "S[l] Card page size: 1024", "S[l] Card size: 16K"};
    }

    testsupport::RecordingView view;
    std::unique_ptr<keyvio::MessageProcessor> processor;
    testsupport::QueuedLoop loop;
    std::unique_ptr<keyvio::ProgramWiring> wiring;
    keyvio::CardLifecycle* lifecycle = nullptr;
    keyvio::TPCSCConnector* connector = nullptr;
    testsupport::RecordingLauncher launcher;
    ScriptedPrompts prompts;
    std::string serverURL;
};

const char* const kDefaultATR = "3BB2110010800001";

// ---------------------------------------------------------------- identification

TEST_F(LifecycleStackTest, GoodCardIsIdentifiedAndConnected) {
    START();
    Lines posted = TakePostedLines();
    Lines want = Identified("K000000007");
    for (const char* line : {"short: Connecting...", "S[l] Connecting..."}) want.push_back(line);
    want.push_back("S[dl] Successfully connected to: " + serverURL);
    // The identification and the connection come first; the session launch follows.
    ASSERT_GT(posted.size(), want.size());
    EXPECT_EQ(Lines(posted.begin(), posted.begin() + static_cast<long>(want.size())), want);
    EXPECT_EQ(posted[want.size()], "short: Starting session...");

    EXPECT_EQ(keyvio::BytesToHex(connector->AttrCardATR()), kDefaultATR);
    auto card = keyvio::CurrentCard();
    ASSERT_TRUE(card);
    EXPECT_EQ(keyvio::BytesToHex(card->getCardATR()), kDefaultATR);
    keyvio::CardIdentity id = keyvio::CurrentCardIdentity();
    EXPECT_EQ(id.sn, "K000000007");
    EXPECT_EQ(keyvio::BytesToHex(id.issuerCode), "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(keyvio::BytesToHex(id.cmcCode), "4B56");
    EXPECT_EQ(keyvio::CardPageSize.load(), 1024);
    EXPECT_EQ(card->cardStatus(), "Connected.");
    EXPECT_TRUE(keyvio::CardPresent.load());
    EXPECT_FALSE(keyvio::AllowLowCounterAuth.load());  // counter FF
    EXPECT_TRUE(keyvio::WebClient().connected.load());
    EXPECT_EQ(keyvio::CurrentServerURL(), serverURL);
    // The server was found before anything else was asked of it; then the session launch.
    EXPECT_EQ(RequestPaths(), (Lines{"/sc/failoverlist", "/sc/startsession", "/sc/cardinfo",
                                     "/sc/setuserzone", "/sc/uploadfat"}));
    EXPECT_EQ(Launches(), 1);
    EXPECT_EQ(prompts.tryAgainCount(), 0);
}

TEST_F(LifecycleStackTest, LowAttemptCounterAllowsOneLowCounterAuthentication) {
    // Key 1's counter is the attempt counter the check reads: three attempts left.
    START(json{{"counters", {"FF", "E0", "FF", "FF"}}});
    EXPECT_TRUE(testsupport::ErrorLines(TakePostedLines()).empty());
    EXPECT_TRUE(keyvio::AllowLowCounterAuth.load());
    EXPECT_EQ(Launches(), 1);
}

TEST_F(LifecycleStackTest, ZeroAttemptCounterWarnsAndGoesOn) {
    START(json{{"counters", {"FF", "00", "FF", "FF"}}});
    EXPECT_EQ(testsupport::ErrorLines(TakePostedLines()),
              Lines{"E[pdl] Card access attempt counter beyond limit. The inserted Keyvio must be "
                    "replaced."});
    EXPECT_EQ(Launches(), 1);
}

TEST_F(LifecycleStackTest, OtherATRIsRefusedBeforeAnyServerRequest) {
    START(json{{"atr", "3BB2120010800001"}});
    Lines posted = TakePostedLines();
    if (connector->AttrCardATR().empty())
        GTEST_SKIP() << "the connector read no ATR from this reader driver, so the ATR check "
                        "cannot run";
    EXPECT_EQ(posted, (Lines{"S[dl] Card inserted.", "short: Card inserted...",
                             "S[l] Card ATR: 3BB2120010800001", "E[dl] Non-valid Keyvio inserted.",
                             "short: Error", "E[dl] Failed to read Keyvio SN.", "short: Error"}));
    EXPECT_TRUE(RequestPaths().empty());
    EXPECT_EQ(Launches(), 0);
    EXPECT_TRUE(keyvio::CurrentCard()) << "a refused card stays until it is removed";
}

struct SerialCase {
    const char* serial;
    bool invalidStatus;
};

void PrintTo(const SerialCase& c, std::ostream* os) {
    *os << c.serial;
}

class SerialStackTest : public LifecycleStackTest,
                        public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialStackTest, RefusedSerialStopsTheFlow) {
    const SerialCase& c = GetParam();
    START(json{{"serial", c.serial}});
    Lines want{"S[dl] Card inserted.", "short: Card inserted...", "S[l] Keyvio inserted.",
               std::string("S[l] Keyvio SN: ") + c.serial + "."};
    if (c.invalidStatus) want.push_back("S[l] Invalid Keyvio.");
    for (const std::string& line :
         {std::string("E[pdl] Invalid Keyvio SN: ") + c.serial + ".", std::string("short: Error"),
          std::string("E[dl] Failed to read Keyvio SN."), std::string("short: Error")})
        want.push_back(line);
    EXPECT_EQ(TakePostedLines(), want);
    EXPECT_TRUE(RequestPaths().empty());
    EXPECT_EQ(Launches(), 0);
}

INSTANTIATE_TEST_SUITE_P(Serials, SerialStackTest,
                         ::testing::Values(SerialCase{"K000000008", true},     // not a multiple
                                           SerialCase{"K1000000000", false}),  // eleven characters
                         [](const ::testing::TestParamInfo<SerialCase>& info) {
                             return std::string(info.param.serial);
                         });

TEST_F(LifecycleStackTest, ServerThatNeverAnswersStopsTheFlowAtConnect) {
    // Every fail-over list request fails; the user cancels the first try-again dialog.
    START(json::object(),
          json{{"force", {{{"path", "/sc/failoverlist"}, {"kind", "status"}, {"status", 503}}}}});
    EXPECT_EQ(prompts.tryAgainCount(), 1);
    Lines posted = TakePostedLines();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back(), "short: Error");
    Lines errors = testsupport::ErrorLines(posted);
    ASSERT_GE(errors.size(), 4u);
    EXPECT_EQ(Lines(errors.end() - 3, errors.end()),
              (Lines{"E[dl] Failed to connect to: " + serverURL,
                     "E[pdl] Failed to connect to web server. Check your Internet connection and "
                     "reinsert Keyvio to try again.",
                     "E[dl] Failed to connect to web server."}));
    EXPECT_FALSE(keyvio::WebClient().connected.load());
    EXPECT_EQ(Launches(), 0);
    EXPECT_TRUE(keyvio::CardPresent.load()) << "a failed card stays until it is removed";
    EXPECT_TRUE(keyvio::CurrentCard());
}

// ---------------------------------------------------------------- removal

TEST_F(LifecycleStackTest, RemovalClearsTheCardState) {
    START();
    std::weak_ptr<keyvio::TKeyvio> card = keyvio::CurrentCard();
    TakePostedLines();
    ASSERT_EQ(Control({"remove"}).substr(0, 2), "ok");
    ASSERT_TRUE(HandleEvent(0));
    EXPECT_EQ(TakePostedLines(), (Lines{"S[dl] Card removed.", "S[d] Insert Keyvio.",
                                   "short: Insert Keyvio", "renew: ..."}));
    EXPECT_TRUE(card.expired());
    EXPECT_FALSE(keyvio::CardPresent.load());
    EXPECT_TRUE(keyvio::CurrentCardIdentity().sn.empty());
    EXPECT_FALSE(keyvio::WebClient().connected.load());

    // The next insertion is a fresh start.
    ASSERT_EQ(Control({"insert"}).substr(0, 2), "ok");
    ASSERT_TRUE(HandleEvent(8));
    EXPECT_TRUE(InOrder(TakePostedLines(), Identified("K000000007")));
    EXPECT_EQ(Launches(), 2);
}

// The first server request fails; while its try-again dialog is up the card is pulled and the
// removal is handled (the dialog's event loop keeps the card-event timer running).
}  // namespace

namespace keyvio {
void PrintTo(const TryAgainResult& r, std::ostream* os) {
    *os << (r.bClickedTryAgain ? "Try Again" : r.bTimerRanOut ? "timer ran out" : "Cancel");
}
}  // namespace keyvio

namespace {

class RemovalDuringTryAgainTest : public LifecycleStackTest,
                                  public ::testing::WithParamInterface<keyvio::TryAgainResult> {};

const json kFirstRequestFails = {
    {"force", {{{"path", "/sc/failoverlist"}, {"kind", "status"}, {"status", 503}, {"times", 1}}}}};

TEST_P(RemovalDuringTryAgainTest, FlowEndsWithCardRemoved) {
    prompts.answerTryAgain({}, GetParam());
    prompts.whileTryAgainOpen = [this](const std::string&) {
        EXPECT_EQ(Control({"remove"}).substr(0, 2), "ok");
        EXPECT_TRUE(EventPending(0));
        // What the countdown's own event loop runs while it is up: the card-event timer and
        // the queued calls (the flow that shows it is not inside the timer's handler).
        Step();
        EXPECT_FALSE(keyvio::CurrentCard()) << "the removal was not handled in the dialog";
    };
    START(json::object(), kFirstRequestFails);
    EXPECT_EQ(prompts.tryAgainCount(), 1);
    Lines posted = TakePostedLines();
    EXPECT_TRUE(InOrder(posted, Identified("K000000007")));
    EXPECT_TRUE(InOrder(posted, {"short: Connecting...", "short: Error", "S[dl] Card removed.",
                                 "S[d] Insert Keyvio.", "short: Insert Keyvio", "renew: ...",
                                 "S[dl] Successfully connected to: " + serverURL,
                                 "E[dl] Card removed.", "E[dl] Failed card config test."}))
        << testing::PrintToString(posted);
    // The short status stays as the removal set it.
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back(), "E[dl] Failed card config test.");
    Lines shorts;
    for (const auto& line : posted)
        if (line.rfind("short: ", 0) == 0) shorts.push_back(line);
    ASSERT_FALSE(shorts.empty());
    EXPECT_EQ(shorts.back(), "short: Insert Keyvio");
    EXPECT_FALSE(keyvio::CurrentCard());
    EXPECT_FALSE(keyvio::CardPresent.load());
    EXPECT_EQ(Launches(), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, RemovalDuringTryAgainTest,
                         ::testing::Values(keyvio::TryAgainResult{true, false, false},
                                           keyvio::TryAgainResult{false, false, true}),
                         [](const ::testing::TestParamInfo<keyvio::TryAgainResult>& info) {
                             return std::string(info.param.bClickedTryAgain ? "TryAgain"
                                                                            : "TimerRanOut");
                         });

TEST_F(LifecycleStackTest, CardReplacedDuringTryAgainIsLaunchedOnce) {
    // While the dialog is up the card is pulled and put in again; the scripted answer only
    // waits for the watcher to see it (the dialog runs nothing of the program itself).
    prompts.answerTryAgain({}, ScriptedPrompts::kTryAgain);
    prompts.whileTryAgainOpen = [&](const std::string&) {
        EXPECT_EQ(Control({"remove"}).substr(0, 2), "ok");
        EXPECT_TRUE(EventPending(0));
        EXPECT_EQ(Control({"insert"}).substr(0, 2), "ok");
        EXPECT_TRUE(EventPending(8));
        EXPECT_EQ(Launches(), 0);
    };
    START(json::object(), kFirstRequestFails);
    // The first flow has ended at its next step; the new insertion, which the watcher woke the
    // card-event handler for, is handled after it, once.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        Step();
        return Launches() > 0;
    }));
    Lines posted = TakePostedLines();
    EXPECT_TRUE(InOrder(posted, {"S[dl] Successfully connected to: " + serverURL,
                                 "E[dl] Card removed.", "E[dl] Failed card config test.",
                                 "S[dl] Card inserted.",
                                 "S[dl] Successfully connected to: " + serverURL}))
        << testing::PrintToString(posted);
    ASSERT_FALSE(posted.empty());
    EXPECT_NE(posted.back(), "short: Error");
    EXPECT_EQ(Launches(), 1);
    ASSERT_TRUE(keyvio::CurrentCard());
    EXPECT_TRUE(keyvio::CurrentCard()->stillInserted());
    EXPECT_TRUE(keyvio::CardPresent.load());
    EXPECT_EQ(keyvio::CurrentCardIdentity().sn, "K000000007");
}

}  // namespace
