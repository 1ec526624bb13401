// The connector against the scripted PC/SC fake.
#include <gtest/gtest.h>

#include <cctype>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <variant>

#include "ConnectorRecorder.h"
#include "messages/MessageQueue.h"
#include "pcsc/PCSCConnector.h"
#include "support/FakePCSC.h"
#include "support/PostedMessages.h"

using keyvio::TPCSCConnector;
using pcsctest::ConnectorRecorder;

namespace {

// Drives a connector through its life against a fake PC/SC service: Init lists the readers,
// SetUseReaderNum picks one, and then Open starts a watcher thread or Connect reaches the card
// directly. Each test scripts the fake, acts on the connector, and compares the recorded events
// and the fake's call log with what it expects. Events of a running watcher arrive on another
// thread, so those tests first wait for an event or for the watcher to block again. The fake and
// the message queue are global, so the fixture resets both before each test.
const char* const kATR = "3B0214";

// Builds the string the recorder stores for an error, so expected and recorded text match exactly.
// The cast keeps the low 32 bits, as the PC/SC codes have their top bit set: SCARD_E_NO_SERVICE,
// for example, has to print as 0x8010001D with no sign extension.
std::string Err(keyvio::TErrSource source, LONG code) {
    return ConnectorRecorder::Error(source, static_cast<uint32_t>(code));
}

// Polls up to 250 times with 20 ms between, about 5 seconds in all, and checks once more after the
// last sleep so that a condition met during it still counts.
bool WaitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 250; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Gives each test a fresh connector with two readers in the fake and a recorder bound to it. No
// Init has run yet, so a test that needs a reader list or a selection calls Init or one of the
// helpers first.
class ConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake is reset before the connector exists, so call counts start at zero for this
        // test. Clearing the queue keeps errors posted by an earlier test out of TakePostedErrors.
        fakepcsc::Reset();
        keyvio::GlobalMessageQueue().clear();
        fakepcsc::SetReaders({"Reader A 00 00", "Reader B 00 00"});
        connector = std::make_unique<TPCSCConnector>();
        recorder = std::make_unique<ConnectorRecorder>(*connector);
    }
    void TearDown() override {
        // The connector must go before the recorder, because its handlers point into the recorder.
        // Left to the members' own destruction the order would be the reverse, since recorder is
        // declared last. Once the connector is gone no wait may remain blocked in the fake.
        connector.reset();
        EXPECT_EQ(fakepcsc::BlockedWaits(), 0) << "a watcher is still waiting";
    }

    // Init, select reader A and forget the events so far.
    void SelectReaderA() {
        // The ReaderListChange raised by Init is what Take drops here, so a test using this helper
        // sees only events of its own steps.
        ASSERT_TRUE(connector->Init());
        connector->SetUseReaderNum(0);
        recorder->Take();
    }
    // Connect to a card in reader A with protocol `protocol`.
    void ConnectCard(DWORD protocol = SCARD_PROTOCOL_T1) {
        // Works without Open, so no watcher runs and everything the connector raises comes on the
        // test's thread. The CardActive of this Connect is dropped at the end.
        SelectReaderA();
        fakepcsc::SetCard(kATR, protocol);
        ASSERT_TRUE(connector->Connect(SCARD_SHARE_SHARED));
        recorder->Take();
    }

    std::unique_ptr<TPCSCConnector> connector;
    std::unique_ptr<ConnectorRecorder> recorder;
};

// ---------------------------------------------------------------- Init

TEST_F(ConnectorTest, InitListsReadersInServiceOrder) {
    EXPECT_TRUE(connector->Init());
    EXPECT_EQ(connector->ReaderList(),
              (std::vector<std::string>{"Reader A 00 00", "Reader B 00 00"}));
    EXPECT_EQ(connector->NumReaders(), 2);
    EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"ReaderListChange"}));
}

TEST_F(ConnectorTest, InitWithoutReadersSucceedsWithEmptyList) {
    // A first Init with readers fills the list, so the second one has to empty it and not merely
    // leave it empty.
    ASSERT_TRUE(connector->Init());
    fakepcsc::SetReaders({});
    recorder->Take();

    EXPECT_TRUE(connector->Init());
    EXPECT_TRUE(connector->ReaderList().empty());
    EXPECT_EQ(connector->NumReaders(), 0);
    auto events = recorder->Events();
    // The error must come first and the list change second. Further events are allowed, since both
    // the size query and the list call can meet the missing readers, but any other error among
    // them must carry the same code.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], Err(keyvio::esInit, SCARD_E_NO_READERS_AVAILABLE));
    EXPECT_EQ(events[1], "ReaderListChange");
    for (const auto& e : events) {
        if (e.rfind("Error", 0) == 0) {
            EXPECT_EQ(e, Err(keyvio::esInit, SCARD_E_NO_READERS_AVAILABLE));
        }
    }
}

struct InitFailure {
    const char* function;
    int call;
    LONG code;
    bool result;
};
// The failing call and its code, in test names and failure messages (never its bytes).
inline void PrintTo(const InitFailure& c, std::ostream* os) {
    *os << c.function << "Call" << c.call << "Code" << std::hex << static_cast<unsigned long>(c.code)
        << std::dec << (c.result ? "Opens" : "Fails");
}

class InitFailureTest : public ConnectorTest, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(InitFailureTest, ReportsTheFailingCall) {
    const InitFailure& row = GetParam();
    fakepcsc::FailCall(row.function, row.call, row.code);
    EXPECT_EQ(connector->Init(), row.result);
    auto events = recorder->Events();
    // Searches the whole list, since other events may stand before or after the error.
    EXPECT_NE(std::find(events.begin(), events.end(), Err(keyvio::esInit, row.code)), events.end())
        << testing::PrintToString(events);
}

// Only the outcome of the second SCardListReaders call decides on the list. In the second row the
// fake still has its two readers, so Init succeeds although the size query's error was reported;
// in the third the list itself could not be fetched, so Init fails.
INSTANTIATE_TEST_SUITE_P(
    Failures, InitFailureTest,
    ::testing::Values(InitFailure{"SCardEstablishContext", 1, SCARD_E_NO_SERVICE, false},
                      // the size query fails: the list call still runs and decides
                      InitFailure{"SCardListReaders", 1, SCARD_E_NO_READERS_AVAILABLE, true},
                      // the reader list grew between the two calls
                      InitFailure{"SCardListReaders", 2, SCARD_E_INSUFFICIENT_BUFFER, false}));

TEST_F(ConnectorTest, InitReplacesAnInvalidContext) {
    ASSERT_TRUE(connector->Init());
    // Makes the existing context look invalid to the second Init. That gives two contexts
    // established and one released, which leaves exactly one open: the old one must be released,
    // not just forgotten.
    fakepcsc::FailNext("SCardIsValidContext", SCARD_E_INVALID_HANDLE);
    ASSERT_TRUE(connector->Init());
    EXPECT_EQ(fakepcsc::CallCount("SCardEstablishContext"), 2);
    EXPECT_EQ(fakepcsc::CallCount("SCardReleaseContext"), 1);
    EXPECT_EQ(fakepcsc::OpenContexts(), 1);
    EXPECT_EQ(connector->NumReaders(), 2);
}

TEST_F(ConnectorTest, InitAfterTheServiceRestartedUsesAFreshContext) {
    ASSERT_TRUE(connector->Init());
    fakepcsc::LoseService();  // the old context now answers "no service" but still looks valid
    EXPECT_FALSE(connector->Init());
    ASSERT_FALSE(recorder->Events().empty());
    EXPECT_EQ(recorder->Events().back(), Err(keyvio::esInit, SCARD_E_NO_SERVICE));

    recorder->Take();
    EXPECT_TRUE(connector->Init());
    EXPECT_EQ(connector->NumReaders(), 2);
    EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"ReaderListChange"}));
}

TEST_F(ConnectorTest, RenewContextReplacesTheContext) {
    ASSERT_TRUE(connector->Init());
    ASSERT_TRUE(connector->RenewContext());
    EXPECT_EQ(fakepcsc::CallCount("SCardEstablishContext"), 2);
    EXPECT_EQ(fakepcsc::OpenContexts(), 1);

    fakepcsc::SetServiceAvailable(false);
    EXPECT_FALSE(connector->RenewContext());
    ASSERT_FALSE(recorder->Events().empty());
    EXPECT_EQ(recorder->Events().back(), Err(keyvio::esInit, SCARD_E_NO_SERVICE));
}

// ---------------------------------------------------------------- reader selection

struct SelectionCase {
    // With the fixture's two readers the valid indexes are 0 and 1, so -1 and 2 are the nearest
    // values outside on either side.
    int32_t before;  // the reader selected first; -1 none
    int32_t index;
    int32_t expectedNum;
    const char* expectedName;
};
// Its numbers, in test names and failure messages (never its bytes).
inline void PrintTo(const SelectionCase& c, std::ostream* os) {
    auto n = [](int32_t v) { return v < 0 ? std::string("None") : std::to_string(v); };
    *os << "Selected" << n(c.before) << "Index" << n(c.index) << "Gives" << n(c.expectedNum);
}

class SelectionTest : public ConnectorTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTest, OnlyAnIndexInsideTheListSelects) {
    ASSERT_TRUE(connector->Init());
    // A negative value skips the call altogether, so these rows start from a connector where
    // nothing was ever selected, not from one that was handed -1.
    if (GetParam().before >= 0) connector->SetUseReaderNum(GetParam().before);
    connector->SetUseReaderNum(GetParam().index);
    EXPECT_EQ(connector->UseReaderNum(), GetParam().expectedNum);
    EXPECT_EQ(connector->ActiveReaderName(), GetParam().expectedName);
}

// An index outside the list leaves the selection as it was (none, or the earlier reader).
INSTANTIATE_TEST_SUITE_P(Indexes, SelectionTest,
                         ::testing::Values(SelectionCase{-1, -1, -1, ""},
                                           SelectionCase{-1, 2, -1, ""},
                                           SelectionCase{1, -1, 1, "Reader B 00 00"},
                                           SelectionCase{1, 2, 1, "Reader B 00 00"},
                                           SelectionCase{-1, 0, 0, "Reader A 00 00"},
                                           SelectionCase{-1, 1, 1, "Reader B 00 00"}));

// The selection is the connector's own: another connector has none, and selecting there leaves
// this one's alone.
TEST_F(ConnectorTest, EachConnectorKeepsItsOwnSelection) {
    SelectReaderA();
    TPCSCConnector other;
    EXPECT_EQ(other.ActiveReaderName(), "");
    ASSERT_TRUE(other.Init());
    other.SetUseReaderNum(1);
    EXPECT_EQ(other.ActiveReaderName(), "Reader B 00 00");
    EXPECT_EQ(connector->ActiveReaderName(), "Reader A 00 00");
}

TEST_F(ConnectorTest, ReselectingTheSameReaderKeepsTheWatcher) {
    SelectReaderA();
    ASSERT_TRUE(connector->Open());
    // The watcher has to be blocked in its wait first; otherwise a missing SCardCancel would prove
    // nothing about the selection.
    ASSERT_TRUE(fakepcsc::WaitForBlockedWaits());

    connector->SetUseReaderNum(0);
    EXPECT_TRUE(connector->Opened());
    EXPECT_EQ(fakepcsc::CallCount("SCardCancel"), 0);
}

TEST_F(ConnectorTest, SameIndexWithAnotherReaderThereStopsTheWatcher) {
    SelectReaderA();
    ASSERT_TRUE(connector->Open());
    ASSERT_TRUE(fakepcsc::WaitForBlockedWaits());

    fakepcsc::SetReaders({"Reader C 00 00"});
    // Init itself stops the watcher; open again so the selection is what stops it.
    ASSERT_TRUE(connector->Init());
    // Init replaces the list but keeps the selected name, so the connector still stands for Reader
    // A while index 0 now holds Reader C.
    ASSERT_EQ(connector->ActiveReaderName(), "Reader A 00 00");
    ASSERT_TRUE(connector->Open());
    ASSERT_TRUE(connector->Opened());

    // The comparison has to be by name. Index 0 is the same as before, but the name there changed
    // from Reader A to Reader C, so the watcher on the old reader is stopped and the selection
    // moves over.
    connector->SetUseReaderNum(0);
    EXPECT_FALSE(connector->Opened());
    EXPECT_EQ(connector->ActiveReaderName(), "Reader C 00 00");
}

// ---------------------------------------------------------------- Open, watcher, Close

TEST_F(ConnectorTest, OpenWithoutSelectedReaderFailsSilently) {
    ASSERT_TRUE(connector->Init());
    recorder->Take();
    EXPECT_FALSE(connector->Open());
    EXPECT_FALSE(connector->Opened());
    EXPECT_TRUE(recorder->Events().empty());
    // The one context is Init's: Open gives up before it asks for another, and raises no error.
    EXPECT_EQ(fakepcsc::CallCount("SCardEstablishContext"), 1);
}

TEST_F(ConnectorTest, OpenFailureKeepsTheSelection) {
    SelectReaderA();
    // Init already has its context, so this failure hits the one Open establishes for itself,
    // which is why it is reported as esOpen and not esInit.
    fakepcsc::FailNext("SCardEstablishContext", SCARD_E_NO_MEMORY);
    EXPECT_FALSE(connector->Open());
    EXPECT_EQ(recorder->Events(),
              (std::vector<std::string>{Err(keyvio::esOpen, SCARD_E_NO_MEMORY)}));
    EXPECT_EQ(connector->UseReaderNum(), 0);
    // The failure was good for one call only, so the same Open now works without selecting the
    // reader again.
    EXPECT_TRUE(connector->Open());
}

TEST_F(ConnectorTest, CardPresentAtOpenIsReportedAndConnected) {
    SelectReaderA();
    fakepcsc::InsertCard(kATR, SCARD_PROTOCOL_T0);
    // Set before Open, because the watcher thread may raise CardInserted at once. The connect
    // therefore runs on the watcher thread, inside the event.
    recorder->onEvent = [](const std::string& event, TPCSCConnector* sender) {
        if (event == "CardInserted") sender->Connect(SCARD_SHARE_SHARED);
    };
    ASSERT_TRUE(connector->Open());
    // A watcher that is back in its wait has finished the first report, handler included, so the
    // connection and the attributes can be read from here without a race.
    ASSERT_TRUE(fakepcsc::WaitForBlockedWaits());

    auto events = recorder->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], "CardInserted");
    EXPECT_TRUE(connector->Connected());
    EXPECT_EQ(connector->AttrCardATR(), fakepcsc::FromHex(kATR));
    EXPECT_EQ(connector->AttrProtocol(), static_cast<uint32_t>(SCARD_PROTOCOL_T0));
    auto calls = fakepcsc::Calls();
    auto connect = std::find_if(calls.begin(), calls.end(),
                                [](const auto& c) { return c.function == "SCardConnect"; });
    ASSERT_NE(connect, calls.end());
    // Reader name, share mode and accepted protocols: SCARD_SHARE_SHARED is 2, and T=0 (1) or T=1
    // (2) together give 3. The connector offers both and takes what the card answers with, here
    // T=0.
    EXPECT_EQ(connect->detail, "Reader A 00 00|2|3");
    auto wait = std::find_if(calls.begin(), calls.end(),
                             [](const auto& c) { return c.function == "SCardGetStatusChange"; });
    EXPECT_EQ(wait->detail, "Reader A 00 00");
}

TEST_F(ConnectorTest, RemovalClearsAttributesThenReportsThenDisconnects) {
    SelectReaderA();
    fakepcsc::InsertCard(kATR);
    std::string atrAtRemoval = "not called", typeAtRemoval;
    bool connectedAtRemoval = false;
    // Takes its samples inside the event, as the state during CardRemoved differs from the state
    // after it: the ATR and type are already cleared while the connection is still marked as open.
    recorder->onEvent = [&](const std::string& event, TPCSCConnector* sender) {
        if (event == "CardInserted") sender->Connect(SCARD_SHARE_SHARED);
        if (event == "CardRemoved") {
            atrAtRemoval = sender->AttrCardATR();
            typeAtRemoval = sender->AttrICCType();
            connectedAtRemoval = sender->Connected();
        }
    };
    ASSERT_TRUE(connector->Open());
    ASSERT_TRUE(recorder->WaitFor("CardInserted"));
    ASSERT_TRUE(fakepcsc::WaitForBlockedWaits());
    ASSERT_EQ(connector->AttrCardATR(), fakepcsc::FromHex(kATR));

    fakepcsc::RemoveCard();
    // Waiting for CardRemoved would be too early, since the recorder notes an event before it runs
    // onEvent. ReaderWaiting follows it on the same thread, so by then the samples are written and
    // the disconnect is done.
    ASSERT_TRUE(recorder->WaitFor("ReaderWaiting"));
    EXPECT_EQ(atrAtRemoval, "");
    EXPECT_EQ(typeAtRemoval, "UNKNOWN");
    EXPECT_TRUE(connectedAtRemoval) << "the connection is reset only after the event";
    EXPECT_FALSE(connector->Connected());
    auto calls = fakepcsc::Calls();
    auto disconnect = std::find_if(calls.begin(), calls.end(),
                                   [](const auto& c) { return c.function == "SCardDisconnect"; });
    ASSERT_NE(disconnect, calls.end());
    EXPECT_EQ(disconnect->detail, "0");  // SCARD_LEAVE_CARD: the card is gone
    auto events = recorder->Events();
    auto removed = std::find(events.begin(), events.end(), "CardRemoved");
    ASSERT_NE(removed, events.end());
    EXPECT_EQ(*(removed + 1), "ReaderWaiting");
}

TEST_F(ConnectorTest, QuickPullAndReinsertSeenOnlyInTheEventCounterConnectsTheNewCard) {
    SelectReaderA();
    fakepcsc::InsertCard(kATR);
    std::vector<std::string> atrAtInsertion;
    recorder->onEvent = [&](const std::string& event, TPCSCConnector* sender) {
        if (event == "CardInserted") {
            sender->Connect(SCARD_SHARE_SHARED);
            // Reads the ATR right after the connect and inside the handler, so each entry belongs
            // to the card of that insertion: the first for the card present at Open, the second
            // for the swapped one.
            atrAtInsertion.push_back(fakepcsc::ToHex(sender->AttrCardATR()));
        }
    };
    ASSERT_TRUE(connector->Open());
    ASSERT_TRUE(fakepcsc::WaitForBlockedWaits());
    ASSERT_TRUE(connector->Connected());
    recorder->Take();
    // Taken after the first card was connected, so exactly one more connect is expected for the
    // new card. Zero more would mean the old handle was kept.
    const int connects = fakepcsc::CallCount("SCardConnect");

    // Another card is in the reader by the next report, which says PRESENT as before.
    fakepcsc::SwapCard("3B021451");
    ASSERT_TRUE(fakepcsc::WaitForBlockedWaits());
    // (The attributes are read by the handler's connect and once more after the event.)
    EXPECT_EQ(recorder->Events(),
              (std::vector<std::string>{"CardRemoved", "ReaderWaiting", "CardInserted",
                                        "CardActive", "CardActive"}));
    // The old card's connection was reset, and the new card connected and read.
    EXPECT_EQ(fakepcsc::CallCount("SCardConnect"), connects + 1);
    auto calls = fakepcsc::Calls();
    auto disconnect = std::find_if(calls.begin(), calls.end(),
                                   [](const auto& c) { return c.function == "SCardDisconnect"; });
    ASSERT_NE(disconnect, calls.end());
    EXPECT_EQ(disconnect->detail, "0");  // the old card is gone: nothing to reset
    ASSERT_EQ(atrAtInsertion.size(), 2u);
    EXPECT_EQ(atrAtInsertion[1], "3B021451");
    EXPECT_TRUE(connector->Connected());
    // An exchange shows that the handle in use belongs to the new card; Connected alone would also
    // be true with a stale one.
    fakepcsc::ExpectTransmit("00A4040000", "9000");
    EXPECT_EQ(fakepcsc::ToHex(connector->GetResponseFromCard(fakepcsc::FromHex("00A4040000"))),
              "9000");

    // Reports that leave the counter alone change nothing.
    recorder->Take();
    // INUSE differs from the last report but PRESENT does not, so no event may follow and the card
    // is not connected again.
    fakepcsc::PushStatusChange(SCARD_STATE_PRESENT | SCARD_STATE_INUSE);
    ASSERT_TRUE(fakepcsc::WaitForBlockedWaits());
    EXPECT_EQ(recorder->Events(), std::vector<std::string>{});
    EXPECT_EQ(fakepcsc::CallCount("SCardConnect"), connects + 1);
}

TEST_F(ConnectorTest, WatcherErrorIsReportedAndOpenedStaysUntilClose) {
    SelectReaderA();
    ASSERT_TRUE(connector->Open());
    ASSERT_TRUE(fakepcsc::WaitForBlockedWaits());
    fakepcsc::LoseService();
    ASSERT_TRUE(recorder->WaitFor(Err(keyvio::esGetStatus, SCARD_F_COMM_ERROR)));
    // Opened tells that Open was called without a Close since, not that the service still answers.
    // After a watcher error the owner has to call Close itself.
    EXPECT_TRUE(connector->Opened());
    connector->Close();
    EXPECT_FALSE(connector->Opened());

    // A fresh Init and Open work on new contexts.
    recorder->Take();
    // One Init is enough here. Without a watcher, the first Init after the service was lost still
    // fails on the old context.
    ASSERT_TRUE(connector->Init());
    connector->SetUseReaderNum(0);
    // With an empty reader the new watcher's first report gives ReaderWaiting, a sign of life that
    // needs no card.
    fakepcsc::ReaderEmpty();
    ASSERT_TRUE(connector->Open());
    EXPECT_TRUE(recorder->WaitFor("ReaderWaiting"));
    for (const auto& e : recorder->Events()) EXPECT_EQ(e.rfind("Error", 0), std::string::npos) << e;
}

TEST_F(ConnectorTest, CloseEndsTheWatcherEvenRightAfterOpen) {
    SelectReaderA();
    // There is deliberately no wait between Open and Close: the watcher may not have entered its
    // wait yet, so there may be nothing to cancel. Thread timing varies, hence the 50 rounds.
    // Close must return only when no wait is left, which is checked at once.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(connector->Open());
        connector->Close();
        ASSERT_FALSE(connector->Opened());
        ASSERT_EQ(fakepcsc::BlockedWaits(), 0) << "round " << i;
    }
}

TEST_F(ConnectorTest, SecondOpenLeavesOneWatcher) {
    SelectReaderA();
    ASSERT_TRUE(connector->Open());
    ASSERT_TRUE(connector->Open());
    ASSERT_TRUE(fakepcsc::WaitForBlockedWaits());
    // The first watcher alone satisfies the wait above, so a second one is given 50 ms to show up
    // before the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fakepcsc::BlockedWaits(), 1);
}

TEST_F(ConnectorTest, DestroyingAWatchingConnectorJoinsTheWatcher) {
    SelectReaderA();
    ASSERT_TRUE(connector->Open());
    ASSERT_TRUE(fakepcsc::WaitForBlockedWaits());
    // Destroying the connector without Close must have the same effect, and must give back both
    // Init's context and the watcher's.
    connector.reset();
    EXPECT_EQ(fakepcsc::BlockedWaits(), 0);
    EXPECT_FALSE(keyvio::WatcherActive());
    EXPECT_EQ(fakepcsc::OpenContexts(), 0);
}

TEST_F(ConnectorTest, ThrowingHandlerIsPostedAndTheWatcherGoesOn) {
    SelectReaderA();
    fakepcsc::InsertCard(kATR);
    recorder->onEvent = [](const std::string& event, TPCSCConnector*) {
        // The recorder adds the event before it calls onEvent, so CardInserted is still recorded
        // although the handler throws.
        if (event == "CardInserted") throw std::runtime_error("handler broke");
    };
    ASSERT_TRUE(connector->Open());
    ASSERT_TRUE(recorder->WaitFor("CardInserted"));
    fakepcsc::RemoveCard();
    // A second event from the same watcher shows that the exception did not end it. It also orders
    // the check below: the insertion was dealt with before the removal was reported.
    ASSERT_TRUE(recorder->WaitFor("CardRemoved"));
    auto errors = testsupport::TakePostedErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("handler broke"), std::string::npos) << errors[0];
}

TEST_F(ConnectorTest, HandlerMayCloseAndReopenFromTheWatcherThread) {
    SelectReaderA();
    fakepcsc::InsertCard(kATR);
    std::atomic<int> reopened{0};
    recorder->onEvent = [&](const std::string& event, TPCSCConnector* sender) {
        // Only the first insertion closes and reopens; later ones just count, since each new
        // watcher reports the card again and would otherwise restart for ever. The handler runs on
        // the watcher thread, so this Close cannot wait for that thread to end as a Close from
        // outside can.
        if (event == "CardInserted" && reopened++ == 0) {
            sender->Close();
            sender->Open();
        }
    };
    ASSERT_TRUE(connector->Open());
    ASSERT_TRUE(recorder->WaitFor("CardInserted"));
    // The new watcher starts from the unaware state again and sees the card once more.
    fakepcsc::PushStatusChange(SCARD_STATE_PRESENT);
    // The count reaches 2 only when the reopened watcher has reported the card as well.
    ASSERT_TRUE(WaitUntil([&] { return reopened.load() >= 2; }));
    // Ends the watcher while the counter its handler refers to still exists.
    connector->Close();
    EXPECT_FALSE(connector->Opened());
}

// ---------------------------------------------------------------- reader-state changes

struct StateChange {
    // Two reader-state words, as seen in the previous and the current report, and the events that
    // must come from the step between them, in order. An empty list means that the step raises
    // nothing.
    DWORD oldState;
    DWORD newState;
    std::vector<std::string> events;
};
// The two states and the events, in test names and failure messages (never its bytes).
inline void PrintTo(const StateChange& c, std::ostream* os) {
    *os << "From" << std::hex << c.oldState << "To" << c.newState << std::dec;
    for (const auto& e : c.events) {
        *os << '_';
        for (char ch : e)
            if (std::isalnum(static_cast<unsigned char>(ch))) *os << ch;
    }
}

class ReaderStateTest : public ConnectorTest, public ::testing::WithParamInterface<StateChange> {};

TEST_P(ReaderStateTest, RaisesTheEventsOfTheChange) {
    // Called directly, without Init, a reader or a watcher, so the events are raised on this
    // thread and are complete when the call returns.
    connector->ProcessReaderState(GetParam().oldState, GetParam().newState);
    EXPECT_EQ(recorder->Events(), GetParam().events);
}

// The event counter as the upper half of a state word.
constexpr DWORD Events(DWORD count) {
    return count << 16;
}

// kUnaware is zero: a watcher's first comparison starts from a state with no flag set and no
// count.
constexpr DWORD kUnaware = SCARD_STATE_UNAWARE, kEmpty = SCARD_STATE_EMPTY,
                kPresent = SCARD_STATE_PRESENT, kMute = SCARD_STATE_MUTE,
                kUnknown = SCARD_STATE_UNKNOWN, kIgnore = SCARD_STATE_IGNORE,
                kChanged = SCARD_STATE_CHANGED, kInUse = SCARD_STATE_INUSE;

// Three rules meet in these rows. A change of flags decides first, with MUTE turning an insertion
// into CardInvalid and IGNORE silencing it. If both words say PRESENT, a different counter means
// that the card was out in between, so removal and insertion are both raised. The counters are
// compared for difference, not for growth: the step from 0xFFFF to 1 is a swap just like the one
// from 1 to 3.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderStateTest,
    ::testing::Values(
        // first report after the watcher starts
        StateChange{kUnaware, kEmpty | kChanged, {"ReaderWaiting"}},
        StateChange{kUnaware, kPresent | kChanged, {"CardInserted"}},
        StateChange{kUnaware, kPresent | kMute | kChanged, {"CardInvalid"}},
        // insertion and removal
        StateChange{kEmpty, kPresent | kChanged, {"CardInserted"}},
        StateChange{kPresent | kInUse, kEmpty | kChanged, {"CardRemoved", "ReaderWaiting"}},
        StateChange{kPresent | kMute, kEmpty, {"CardRemoved", "ReaderWaiting"}},
        // a mute card is never reported inserted
        StateChange{kEmpty, kPresent | kMute, {"CardInvalid"}},
        StateChange{kPresent, kPresent | kMute, {"CardInvalid"}},
        StateChange{kEmpty, kPresent | kIgnore, {}},
        // the reader goes away
        StateChange{kPresent, kUnknown | kChanged, {"CardRemoved", "ReaderRemoved"}},
        StateChange{kEmpty, kUnknown | kChanged, {"ReaderRemoved"}},
        StateChange{kEmpty, kUnknown | kIgnore, {}},
        // no change of the tested bits
        StateChange{kPresent, kPresent | kInUse | kChanged, {}},
        StateChange{kEmpty, kEmpty | kChanged, {}}, StateChange{kPresent | kMute, kPresent, {}},
        StateChange{kPresent | Events(3), kPresent | kInUse | kChanged | Events(3), {}},
        // pulled and put back between two reports: only the event counter moved
        StateChange{kPresent | kInUse | Events(1),
                    kPresent | kChanged | Events(3),
                    {"CardRemoved", "ReaderWaiting", "CardInserted"}},
        StateChange{kPresent | Events(0xFFFF), kPresent | kChanged | Events(1),
                    {"CardRemoved", "ReaderWaiting", "CardInserted"}},
        StateChange{kPresent | Events(1), kPresent | kMute | kChanged | Events(3),
                    {"CardRemoved", "ReaderWaiting", "CardInvalid"}},
        StateChange{kPresent | kMute | Events(1), kPresent | kChanged | Events(3),
                    {"CardRemoved", "ReaderWaiting", "CardInserted"}},
        // put in and pulled again between two reports: nothing is left to connect to
        StateChange{kEmpty | Events(2), kEmpty | kChanged | Events(4), {}},
        // the first report after the watcher starts has nothing to compare its counter with
        StateChange{kUnaware, kPresent | kChanged | Events(7), {"CardInserted"}}));

// ---------------------------------------------------------------- Connect and Disconnect

TEST_F(ConnectorTest, ConnectReadsTheCardAttributes) {
    SelectReaderA();
    fakepcsc::SetCard("3B021450");
    // Connect needs neither Open nor a watcher. It reads the attributes before it returns and
    // raises CardActive, not CardInserted, which comes from reader-state changes.
    EXPECT_TRUE(connector->Connect(SCARD_SHARE_SHARED));
    EXPECT_TRUE(connector->Connected());
    EXPECT_EQ(connector->AttrCardATR(), fakepcsc::FromHex("3B021450"));
    EXPECT_EQ(connector->AttrICCType(), "UNKNOWN");
    EXPECT_EQ(connector->AttrProtocol(), static_cast<uint32_t>(SCARD_PROTOCOL_T1));
    EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"CardActive"}));
}

TEST_F(ConnectorTest, CardRemovedDuringConnectCountsAsConnected) {
    SelectReaderA();
    fakepcsc::FailNext("SCardConnect", SCARD_W_REMOVED_CARD);
    // True is therefore no proof that a card can be read: no attribute was asked for, the ATR is
    // empty and no event was raised. A caller needs the ATR or CardActive to know that a card was
    // reached.
    EXPECT_TRUE(connector->Connect(SCARD_SHARE_SHARED));
    EXPECT_TRUE(recorder->Events().empty());
    EXPECT_EQ(fakepcsc::CallCount("SCardGetAttrib"), 0);
    EXPECT_EQ(connector->AttrCardATR(), "");
}

TEST_F(ConnectorTest, ConnectFailureIsReportedAndKeepsTheSelection) {
    SelectReaderA();
    fakepcsc::SetCard(kATR);
    fakepcsc::FailNext("SCardConnect", SCARD_E_SHARING_VIOLATION);
    EXPECT_FALSE(connector->Connect(SCARD_SHARE_SHARED));
    EXPECT_FALSE(connector->Connected());
    EXPECT_EQ(recorder->Events(),
              (std::vector<std::string>{Err(keyvio::esConnect, SCARD_E_SHARING_VIOLATION)}));
    EXPECT_EQ(connector->UseReaderNum(), 0);
    // The failure applied to one call, so a retry works on the kept selection without another
    // SetUseReaderNum.
    EXPECT_TRUE(connector->Connect(SCARD_SHARE_SHARED));
}

TEST_F(ConnectorTest, ConnectWithoutSelectedReaderDoesNothing) {
    ASSERT_TRUE(connector->Init());
    EXPECT_FALSE(connector->Connect(SCARD_SHARE_SHARED));
    EXPECT_EQ(fakepcsc::CallCount("SCardConnect"), 0);
}

TEST_F(ConnectorTest, ATRComesFromTheStatusWhenTheDriverHasNoATRAttribute) {
    SelectReaderA();
    fakepcsc::SetCard(kATR);
    // The 2 covers both connects of this test, one attribute read each, so the ATR can come only
    // from SCardStatus.
    fakepcsc::FailNext("SCardGetAttrib", SCARD_E_UNSUPPORTED_FEATURE, 2);
    EXPECT_TRUE(connector->Connect(SCARD_SHARE_SHARED));
    EXPECT_EQ(connector->AttrCardATR(), fakepcsc::FromHex(kATR));

    // Now both sources fail. The connect still succeeds and CardActive is still raised, but with
    // an empty ATR and the type UNKNOWN, so handlers of that event must cope with an empty ATR.
    fakepcsc::FailNext("SCardStatus", SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(connector->Connect(SCARD_SHARE_SHARED));
    EXPECT_EQ(connector->AttrCardATR(), "");
    EXPECT_EQ(connector->AttrICCType(), "UNKNOWN");
    EXPECT_EQ(recorder->Events(), (std::vector<std::string>{"CardActive", "CardActive"}));
}

TEST_F(ConnectorTest, FailedDisconnectStillForgetsTheCard) {
    ConnectCard();
    fakepcsc::FailNext("SCardDisconnect", SCARD_E_INVALID_HANDLE);
    // The error is reported and the handle dropped all the same, so a failing disconnect cannot
    // leave the connector marked as connected.
    connector->Disconnect();
    EXPECT_FALSE(connector->Connected());
    EXPECT_EQ(recorder->Events(),
              (std::vector<std::string>{Err(keyvio::esDisconnect, SCARD_E_INVALID_HANDLE)}));
    // The forgotten handle is not used again: the next exchange fails on handle 0.
    fakepcsc::ExpectTransmit("00C0000000", "9000");
    EXPECT_EQ(connector->GetResponseFromCard(fakepcsc::FromHex("00C0000000")), "");
}

TEST_F(ConnectorTest, ConnectAgainDropsTheOldConnectionFirst) {
    ConnectCard();
    ASSERT_TRUE(connector->Connect(SCARD_SHARE_SHARED));
    auto names = fakepcsc::CallNames();
    std::vector<std::string> cardCalls;
    // Keeps only the connects and disconnects, as the attribute reads in between do not matter for
    // this order.
    for (const auto& n : names)
        if (n == "SCardConnect" || n == "SCardDisconnect") cardCalls.push_back(n);
    EXPECT_EQ(cardCalls,
              (std::vector<std::string>{"SCardConnect", "SCardDisconnect", "SCardConnect"}));
}

// ---------------------------------------------------------------- card exchanges

struct TransmitCase {
    // The row's name becomes part of the test's name, so it has to be unique and made of letters
    // and digits. The response is used only if the result is SCARD_S_SUCCESS.
    const char* name;
    const char* command;
    LONG result;           // what the service returns
    const char* response;  // hex, for a success
    const char* expected;  // hex result of GetResponseFromCard
    bool error;            // OnError(esTransmit, result) expected
};
// Its name, in test names and failure messages (never its bytes).
inline void PrintTo(const TransmitCase& c, std::ostream* os) { *os << c.name; }

class TransmitTest : public ConnectorTest, public ::testing::WithParamInterface<TransmitCase> {};

TEST_P(TransmitTest, ReturnsTheResponseOrReportsTheFailure) {
    const TransmitCase& row = GetParam();
    ConnectCard();
    if (row.result == SCARD_S_SUCCESS)
        fakepcsc::ExpectTransmit(row.command, row.response);
    else
        fakepcsc::ExpectTransmitError(row.command, row.result);
    // Commands and responses are raw bytes here, while the fake's script and the rows use hex,
    // hence the conversions in both directions.
    std::string response = connector->GetResponseFromCard(fakepcsc::FromHex(row.command));
    EXPECT_EQ(fakepcsc::ToHex(response), row.expected);
    std::vector<std::string> expectedEvents;
    if (row.error) expectedEvents.push_back(Err(keyvio::esTransmit, row.result));
    EXPECT_EQ(recorder->Events(), expectedEvents);
    // A failed exchange leaves its result for the caller to tell a pull from other failures.
    if (row.error) {
        EXPECT_EQ(connector->LastError(), static_cast<uint32_t>(row.result));
    }
    // The card must have received the scripted command and nothing else, such as a retry.
    EXPECT_TRUE(fakepcsc::Unexpected().empty());
}

// Lost data counts as success only for a command of exactly four bytes: 00A40000 then yields a
// made-up 9000 and no error. With a fifth byte, as in 00A4000000, the same code is a failure, and
// so is another code on the four-byte command. Failures return an empty string, raise esTransmit
// and leave their code in LastError.
INSTANTIATE_TEST_SUITE_P(Cases, TransmitTest,
                         ::testing::Values(TransmitCase{"DataAndStatus", "00B600000F",
                                                        SCARD_S_SUCCESS, "0102039000", "0102039000",
                                                        false},
                                           TransmitCase{"StatusOnly", "00B4000000", SCARD_S_SUCCESS,
                                                        "6A82", "6A82", false},
                                           TransmitCase{"LostDataOnFourByteCommand", "00A40000",
                                                        SCARD_E_COMM_DATA_LOST, "", "9000", false},
                                           TransmitCase{"LostDataOnFiveByteCommand", "00A4000000",
                                                        SCARD_E_COMM_DATA_LOST, "", "", true},
                                           TransmitCase{"OtherFailureOnFourByteCommand", "00A40000",
                                                        SCARD_W_REMOVED_CARD, "", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectorTest, OverlongCommandIsNeverSent) {
    ConnectCard();
    fakepcsc::SetTransmitHandler([](const std::string&) { return "9000"; });
    // 260 bytes is the longest command accepted. At 261 the connector returns an empty string
    // before it reaches the service and raises no error, so a caller cannot learn of the refusal
    // through OnError.
    EXPECT_EQ(connector->GetResponseFromCard(std::string(261, '\x01')), "");
    EXPECT_EQ(fakepcsc::CallCount("SCardTransmit"), 0);
    EXPECT_TRUE(recorder->Events().empty());

    EXPECT_EQ(fakepcsc::ToHex(connector->GetResponseFromCard(std::string(260, '\x01'))), "9000");
    EXPECT_EQ(fakepcsc::CallCount("SCardTransmit"), 1);
}

TEST_F(ConnectorTest, LongestResponseIsReturnedWhole) {
    ConnectCard();
    std::string response = std::string(256, '\x5A') + "\x90\x00";
    fakepcsc::ExpectTransmit("00B0000000", fakepcsc::ToHex(response));
    EXPECT_EQ(connector->GetResponseFromCard(fakepcsc::FromHex("00B0000000")), response);
}

TEST_F(ConnectorTest, ProtocolControlInformationFollowsTheConnectedProtocol) {
    struct Row {
        DWORD protocol;
        int pci;
    };
    // The two protocols run in turn on one connector, so the second row also shows that the value
    // is taken from the current connection and not kept from the first.
    for (Row row : {Row{SCARD_PROTOCOL_T1, 1}, Row{SCARD_PROTOCOL_T0, 0}}) {
        ConnectCard(row.protocol);
        fakepcsc::SetTransmitHandler([](const std::string&) { return "9000"; });
        connector->GetResponseFromCard(fakepcsc::FromHex("00B2000000"));
        EXPECT_EQ(fakepcsc::LastSendPciProtocol(), row.pci) << "protocol " << row.protocol;
    }
}

TEST_F(ConnectorTest, SplitExchangeSeparatesDataAndStatus) {
    ConnectCard();
    fakepcsc::ExpectTransmit("00D6000002AABB", "01029000");
    std::string data = fakepcsc::FromHex("AABB");
    uint8_t sw1 = 0xFF, sw2 = 0xFF;
    // The command head and the data go out as one command, 00D6000002 and AABB. Of the answer
    // 01029000 the last two bytes become sw1 and sw2, and the 0102 before them replaces the data
    // sent.
    EXPECT_TRUE(connector->GetResponseFromCard(fakepcsc::FromHex("00D6000002"), data, sw1, sw2));
    EXPECT_EQ(fakepcsc::ToHex(data), "0102");
    EXPECT_EQ(sw1, 0x90);
    EXPECT_EQ(sw2, 0x00);

    struct Row {
        const char* response;
        LONG result;
    };
    // Two ways to fail: an answer of one byte, too short to hold both status bytes, and an
    // exchange the service refuses.
    for (Row row : {Row{"90", SCARD_S_SUCCESS}, Row{"", SCARD_E_NOT_TRANSACTED}}) {
        if (row.result == SCARD_S_SUCCESS)
            fakepcsc::ExpectTransmit("00C0000000", row.response);
        else
            fakepcsc::ExpectTransmitError("00C0000000", row.result);
        data = "left over";
        // Preset to values a failure must overwrite; otherwise outputs left untouched would look
        // the same as cleared ones.
        sw1 = sw2 = 0xFF;
        EXPECT_FALSE(
            connector->GetResponseFromCard(fakepcsc::FromHex("00C0000000"), data, sw1, sw2))
            << row.response;
        EXPECT_EQ(data, "");
        EXPECT_EQ(sw1, 0);
        EXPECT_EQ(sw2, 0);
    }
}

TEST_F(ConnectorTest, HeldExchangeLockKeepsOtherCommandsOut) {
    ConnectCard();
    std::atomic<bool> unitStarted{false};
    fakepcsc::SetTransmitHandler([&](const std::string& command) {
        if (command == "0001") {
            unitStarted = true;
            // Holds the first command long enough for the other thread to arrive with its own.
            // Without the lock around the pair, 0003 could slip in before 0002.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::string("9000");
    });
    std::thread unit([&] {
        // The mutex has to be recursive: GetResponseFromCard takes it too, and here the same
        // thread already holds it.
        std::lock_guard<std::recursive_mutex> lock(connector->CardExchangeLock());
        connector->GetResponseFromCard(fakepcsc::FromHex("0001"));
        connector->GetResponseFromCard(fakepcsc::FromHex("0002"));
    });
    while (!unitStarted) std::this_thread::yield();
    connector->GetResponseFromCard(fakepcsc::FromHex("0003"));
    unit.join();
    EXPECT_EQ(fakepcsc::TransmittedAPDUs(), (std::vector<std::string>{"0001", "0002", "0003"}));
}

}  // namespace
