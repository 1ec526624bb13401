// The reader-connection policy on a private pcscd with vpcd readers, in the program as the
// window wires it (ProgramWiring): no reader at start, the automatic choice, a selected reader
// that appears later, the selection dialog, and the return of the smart-card service after it
// stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "ReaderTestSupport.h"
#include "controller/CardLifecycle.h"
#include "controller/ProgramWiring.h"
#include "messages/MessageProcessor.h"
#include "messages/StatusLog.h"
#include "support/PcscdFixture.h"
#include "support/QueuedLoop.h"
#include "support/RecordingView.h"

namespace {

using namespace readertest;
using testsupport::VpcdReader;

// Away from vpcd's default ports and from the other integration tests.
constexpr uint16_t kPort = 21710;
// Written as hex text because the card process takes it in that form on its command line. The
// connector reports raw bytes, so a comparison with AttrCardATR has to go through Bytes first.
const char* const kCardATR = "3B021450";

// Turns hex text into raw characters, two digits at a time, so "3B021450" gives a string of 4
// characters. Testing i + 1 against the size keeps empty input from reading anything and drops an
// odd last digit. A pair that does not start with a hex digit makes std::stoi throw.
std::string Bytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Each test gets a complete wiring of its own, but the daemon is started by the test body, so the
// program exists before there is any service to talk to. TearDown takes things apart in a fixed
// order instead of leaving it to member destruction.
class ReaderIntegration : public ::testing::Test {
protected:
    // The program as the window wires it; the reader attempt's wait runs the (idle) test loop,
    // and a saved reader choice goes to the settings file.
    ReaderIntegration() {
        // The constructor body runs after every member is initialised, so the loop and the
        // processor declared further down can already be handed to the wiring. The load hook is
        // empty so that the settings stay as ProgramState and the test set them.
        ProgramWiring::Hooks hooks;
        hooks.loadSettings = [] {};
        hooks.saveSettings = [this] {
            ++saves;
            SaveSettingsFile(Settings());
        };
        wiring = std::make_unique<ProgramWiring>(loop, processor, std::move(hooks));
        // A plain pointer into the wiring, valid until TearDown resets it.
        connector = &wiring->Connector();
    }
    void TearDown() override {
        wiring.reset();  // joins the watcher before the daemon and the handlers go
        loop.Clear();
        card.Remove();
        // The pointer is still null when the test was skipped before a daemon was created.
        if (pcscd) pcscd->Stop();
    }

    // Starts the daemon; skips when this machine cannot run it.
    void StartDaemon(std::vector<VpcdReader> readers) {
        // An empty reason means the daemon can run here. GTEST_SKIP returns from this helper
        // alone, not from the test that called it, which is why tests go through START_DAEMON.
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        // A second call within one test replaces the daemon. The old one is stopped before its
        // successor is built, while the wiring and the policy's notification flags carry on
        // unchanged.
        if (pcscd) pcscd->Stop();
        pcscd = std::make_unique<testsupport::PcscdFixture>(std::move(readers));
        ASSERT_TRUE(pcscd->Start()) << pcscd->Error();
    }

    // Needs a started daemon, because the card's log goes into the daemon's folder. The port
    // decides which slot receives the card, so callers ask pcscd->Port for the slot they opened.
    bool InsertCard(uint16_t port) {
        return card.Insert(testsupport::MiniCardCommand(port, kCardATR), port,
                           pcscd->Folder() + "/card.log");
    }

    // The insertion handler saw the card and connected to it.
    bool CardSeen() {
        // The event arrives asynchronously and is therefore polled. The connection is looked at
        // once, after the event was seen, and a time-out gives false without asking the connector.
        return testsupport::WaitUntil([&] { return Lifecycle().PendingCardEvent == 8; }) &&
               connector->Connected();
    }

    // What a failed expectation on the card should show.
    std::string Diagnostics() {
        // Building this text empties the message queue. That does no harm behind <<, because gtest
        // evaluates the streamed part just when the expectation has failed.
        return "pending event " + std::to_string(Lifecycle().PendingCardEvent.load()) +
               ", connected " + std::to_string(connector->Connected()) + ", posted " +
               testing::PrintToString(TakePostedLines()) + "\npcscd log:\n" + pcscd->Log();
    }

    // Drains the queue until `line` was posted (or the time-out passed); everything drained
    // is added to `into`.
    bool WaitPosted(std::vector<std::string>& into, const std::string& line) {
        // Taking the lines removes them from the queue, so they are collected across polls and the
        // caller can still compare the full sequence. Lines posted right after the awaited one may
        // land in the same take, and after a time-out `into` shows what did arrive.
        return testsupport::WaitUntil([&] {
            for (auto& l : TakePostedLines()) into.push_back(l);
            return Count(into, line) > 0;
        });
    }

    CardLifecycle& Lifecycle() { return wiring->Lifecycle(); }
    ReaderPolicy& Policy() { return wiring->Readers(); }

    // Declared first, so the settings are reset and the prompts installed before the wiring is
    // built, and both outlast it on destruction.
    ProgramState state;
    // The posted lines are read from the queue itself; the processor is never drained.
    testsupport::RecordingView view;
    MessageProcessor processor{view, GlobalMessageQueue(), GlobalStatusLog()};
    testsupport::QueuedLoop loop;
    std::unique_ptr<ProgramWiring> wiring;
    TPCSCConnector* connector = nullptr;
    int saves = 0;
    std::unique_ptr<testsupport::PcscdFixture> pcscd;
    testsupport::CardProcess card;
};

// A skip or fatal failure inside StartDaemon leaves just that function, so the macro checks for
// both and returns from the test body. It is variadic because the commas in a braced reader list
// would otherwise split the argument. It expands to two statements and must not follow an unbraced
// if.
#define START_DAEMON(...)     \
    StartDaemon(__VA_ARGS__); \
    if (IsSkipped() || HasFatalFailure()) return

TEST_F(ReaderIntegration, NoReaderAtStartIsNotifiedOnceThenOnlyDisplayed) {
    // The daemon runs with an empty reader list, so the attempts fail for want of a reader and not
    // for want of the service.
    START_DAEMON({});
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(Policy().ConnectToReader());
        // The flag letters change from "dl" on the first attempt to "d" on the two that follow,
        // giving "E[dl]" and then "E[d]".
        const std::string log = attempt == 0 ? "l" : "";
        EXPECT_EQ(TakePostedLines(),
                  (std::vector<std::string>{
                      "E[d" + log + "] Unable to connect to card reader. No card readers detected.",
                      "short: No card reader", "S[d" + log + "] Waiting for card reader..."}));
    }
    // Checked after the loop, so one entry here means that three failed attempts showed a single
    // box.
    EXPECT_EQ(state.prompts.boxCaptionsAndTexts(),
              std::vector<std::string>{
                  "Error: No smartcard readers detected.\nEnsure that the card reader drivers are "
                  "installed and the card reader is attached.\nYou may need to unplug and "
                  "re-plugin the card reader or restart your computer."});
    EXPECT_TRUE(state.prompts.selections().empty());
    EXPECT_EQ(loop.waits(), (std::vector<int>{2000, 2000, 2000}));
    EXPECT_EQ(CurrentReaderName(), "");
    EXPECT_FALSE(connector->Opened());
}

TEST_F(ReaderIntegration, ReaderNamedScrScmUsbIsChosenAndWatched) {
    // Each vpcd reader brings two slots, which is why the ports are 2 apart and three readers give
    // six list entries. The first slot of the middle reader is entry 1 * 2 + 0 = 2.
    START_DAEMON({{"Alpha Reader", kPort},
                  {"SCM Microsystems SCR3310 USB", kPort + 2},
                  {"Gamma Reader", kPort + 4}});
    const std::string chosen = pcscd->ReaderName(1, 0);
    EXPECT_TRUE(Policy().ConnectToReader());
    ASSERT_EQ(state.prompts.selections().size(), 1u);
    EXPECT_EQ(state.prompts.selections()[0].readers.size(), 6u);
    EXPECT_EQ(state.prompts.selections()[0].preselected, 2);
    const auto p = TakePostedLines();
    // Looks for the opening as a consecutive run, so lines posted before or after it do not
    // matter. The prefix count below rules out a second reported connection.
    EXPECT_TRUE(HasRun(p, OpenedLines(chosen))) << testing::PrintToString(p);
    EXPECT_EQ(CountPrefix(p, "S[dl] Connected to: "), 1);
    EXPECT_EQ(CurrentReaderName(), chosen);
    EXPECT_EQ(connector->ActiveReaderName(), chosen) << "the reader the watcher watches";
    EXPECT_TRUE(connector->Opened());
}

TEST_F(ReaderIntegration, SelectedReaderThatAppearsLaterIsOpenedOnTheNextAttempt) {
    START_DAEMON({{"Other Reader", kPort}});
    // Lower case on purpose: the daemon will list the reader as "Later Reader 00 01", and the
    // match must ignore case.
    Settings().setSelectedReader("later reader 00 01");
    const std::string missing =
        "Selected card reader not available: later reader 00 01\nEnsure the selected card reader "
        "is connected or select a different card reader.";
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(Policy().ConnectToReader());
        // The error line keeps "dl" on both attempts here, unlike the case without any reader. The
        // waiting line alone drops to "d" on the second.
        EXPECT_EQ(TakePostedLines(), (std::vector<std::string>{
                                         "E[dl] " + missing, "short: No card reader",
                                         std::string(attempt == 0 ? "S[dl]" : "S[d]") +
                                             " Waiting for selected card reader availability..."}));
    }
    EXPECT_EQ(state.prompts.boxCaptionsAndTexts(), std::vector<std::string>{"Error: " + missing});

    // The reader is attached: the daemon comes back with it.
    START_DAEMON({{"Other Reader", kPort}, {"Later Reader", kPort + 2}});
    // The same policy object goes on after the daemon was replaced, so this attempt also has to
    // cope with a context from the previous daemon.
    EXPECT_TRUE(Policy().ConnectToReader());
    // What is posted and remembered is the daemon's spelling of the name, not the lower-case one
    // from the settings.
    EXPECT_EQ(TakePostedLines(), OpenedLines("Later Reader 00 01"));
    EXPECT_EQ(CurrentReaderName(), "Later Reader 00 01");
    EXPECT_FALSE(Policy().ReaderMissingNotified);
    EXPECT_TRUE(state.prompts.selections().empty());
    EXPECT_TRUE(connector->Opened());
}

TEST_F(ReaderIntegration, ReaderChosenInTheDialogIsSavedAndReopened) {
    // One vpcd reader is enough to bring up the dialog, since its two slots are listed as two
    // readers. Entry 1 is the second slot.
    START_DAEMON({{"Keyvio Test", kPort}});
    const std::string chosen = pcscd->ReaderName(0, 1);
    state.prompts.onSelect = Choose(1);

    // The dialog already opens and saves the choice within this attempt, yet the attempt itself
    // returns false.
    EXPECT_FALSE(Policy().ConnectToReader()) << "the next attempt opens the chosen reader";
    ASSERT_EQ(state.prompts.selections().size(), 1u);
    EXPECT_EQ(state.prompts.selections()[0].readers,
              (std::vector<std::string>{pcscd->ReaderName(0, 0), chosen}));
    EXPECT_EQ(TakePostedLines(), OpenedLines(chosen));
    EXPECT_EQ(Settings().selectedReader(), chosen);
    EXPECT_EQ(saves, 1);
    // Read back from the file into a fresh object, so a choice kept just in memory would not pass.
    EXPECT_EQ(StoredSelectedReader(), chosen);
    EXPECT_TRUE(state.prompts.boxes().empty());

    EXPECT_TRUE(Policy().ConnectToReader());
    EXPECT_EQ(state.prompts.selections().size(), 1u) << "no second dialog";
    EXPECT_EQ(TakePostedLines(), OpenedLines(chosen));
    EXPECT_EQ(connector->ActiveReaderName(), chosen);

    // The card goes into the second slot, the one chosen above. In the first slot it would not be
    // seen by the watcher.
    ASSERT_TRUE(InsertCard(pcscd->Port(0, 1))) << card.Error();
    EXPECT_TRUE(CardSeen()) << Diagnostics();
    EXPECT_EQ(connector->AttrCardATR(), Bytes(kCardATR));
}

TEST_F(ReaderIntegration, ServiceStoppedAndRestartedWhileWaitingForACard) {
    START_DAEMON({{"Keyvio Test", kPort}});
    const std::string reader = pcscd->ReaderName(0, 0);
    // With two slots listed, leaving the selection empty would bring up the dialog. A selected
    // reader is opened directly.
    Settings().setSelectedReader(reader);
    // Atomic because the callback counts on the watcher's side while the test thread polls the
    // value.
    std::atomic<int> waiting{0};
    connector->OnReaderWaiting = [&](TPCSCConnector*) { ++waiting; };
    ASSERT_TRUE(Policy().ConnectToReader());
    EXPECT_EQ(TakePostedLines(), OpenedLines(reader));
    // The daemon must not stop before the watcher is really waiting, or the test would exercise a
    // failed opening instead of a lost connection.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return waiting > 0; })) << "the watcher waits";

    pcscd->Stop();
    std::vector<std::string> lost;
    // The timer line is the last of the three, so once it is seen the two before it have been
    // collected as well.
    ASSERT_TRUE(WaitPosted(lost, "pcsc timer: on")) << testing::PrintToString(lost);
    EXPECT_EQ(lost, (std::vector<std::string>{
                        "E[dl] Lost connection with smart card subsystem. Services disabled?",
                        "short: No smart card services", "pcsc timer: on"}));

    // The timer's attempts while the service is away.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(Policy().ConnectToReader());
        // The loss has already been logged once by the watcher, but the first attempt afterwards
        // still logs its own failure.
        const std::string log = attempt == 0 ? "l" : "";
        EXPECT_EQ(
            TakePostedLines(),
            (std::vector<std::string>{"E[d" + log + "] Unable to connect to smart card subsystem.",
                                      "short: No smart card services",
                                      "S[d" + log + "] Waiting for smart card subsystem..."}));
    }
    EXPECT_EQ(state.prompts.boxes().size(), 1u);

    // The same fixture object is started again, so the reader name and the ports from before still
    // apply.
    ASSERT_TRUE(pcscd->Start()) << pcscd->Error();
    EXPECT_TRUE(Policy().ConnectToReader());
    EXPECT_EQ(TakePostedLines(), OpenedLines(reader));
    EXPECT_EQ(CurrentReaderName(), reader);
    EXPECT_FALSE(Policy().SubsystemNotified);

    // Inserting a card shows that the reopened reader is really being watched, which the posted
    // lines alone would not prove.
    ASSERT_TRUE(InsertCard(pcscd->Port(0, 0))) << card.Error();
    EXPECT_TRUE(CardSeen()) << Diagnostics();
}

}  // namespace
