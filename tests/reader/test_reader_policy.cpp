// The reader-connection policy on the scripted PC/SC fake: the failure paths a real daemon
// cannot be made to produce on demand (a reader that cannot be opened, an unreachable service),
// the dialog's preselection and its OK and Cancel paths, and the dialog's Refresh.
#include <gtest/gtest.h>

#include "ReaderTestSupport.h"
#include "support/FakePCSC.h"

namespace {

using namespace readertest;

// Message text only: the service test puts "Error: " in front, because boxCaptionsAndTexts() gives
// each box as its caption, a colon and a space, then its text.
const char* const kSubsystemBox =
    "Unable to connect to smart card subsystem.\nEnsure that your computer's Smart Card service "
    "is running and \nrestart Keyvio Utility.";
// Caption and text already joined, so it compares directly with an entry of boxCaptionsAndTexts().
// It is expected when the dialog is cancelled while no reader is being watched.
const char* const kCancelBox =
    "Card Reader Error: You didn't select a card reader, so a card reader will automatically be "
    "selected.";

// Shared ground for the policy tests: program state, a connector on the scripted PC/SC, and the
// harness around the policy. Where a test sets no onSelect, the selection dialog is answered with
// Cancel, which is why many tests expect kCancelBox without scripting any answer.
class ReaderPolicyTest : public ::testing::Test {
protected:
    // GoogleTest builds the fixture's members before SetUp, so the connector already exists when
    // the scripted PC/SC is reset. Readers and failures therefore have to be set inside the test
    // body.
    void SetUp() override { fakepcsc::Reset(); }
    // Implicit destruction would take h down before connector; here the connector goes first. As h
    // was built on *connector, nothing may call h.policy after this.
    void TearDown() override { connector.reset(); }

    // The listing context exists already, so the next context established is the watcher's.
    void ReadersListed(const std::vector<std::string>& readers) {
        // The readers are set before Init(), and the lines posted so far are dropped at the end,
        // so a test's first TakePostedLines() holds just what its own calls posted. The ASSERT
        // ends only this helper, not the calling test.
        fakepcsc::SetReaders(readers);
        ASSERT_TRUE(connector->Init());
        TakePostedLines();
    }

    ProgramState state;
    std::unique_ptr<TPCSCConnector> connector = std::make_unique<TPCSCConnector>();
    // Must stay declared after connector: members are initialised in declaration order, and this
    // one dereferences the pointer.
    PolicyHarness h{*connector};
};

// ---------------------------------------------------------------------------------------------
// Automatic choice among several readers, the dialog cancelled.

struct AutoCase {
    // One row of the automatic choice. The rows show two pairs: a reader taken for its name gives
    // insertLogged false and "Insert Keyvio", while one taken merely as the first that opens gives
    // true and "Insert Keyvio." with a full stop.
    const char* name;
    std::vector<std::string> readers;
    // Zero-based index into readers, or -1 when the dialog opens with no entry selected.
    int preselected;      // what the dialog was shown with
    bool firstOpenFails;  // the first reader tried cannot be watched
    std::string opened;
    bool insertLogged;
    const char* shortStatus;
};
// Its name, in test names and failure messages (never its bytes).
inline void PrintTo(const AutoCase& c, std::ostream* os) { *os << c.name; }

// Runs the fixture once per AutoCase, so each row starts with a new connector and policy and no
// memory of an earlier Cancel.
class AutomaticChoice : public ReaderPolicyTest, public ::testing::WithParamInterface<AutoCase> {};

TEST_P(AutomaticChoice, OpensTheExpectedReader) {
    const AutoCase& c = GetParam();
    ReadersListed(c.readers);
    // Has to come after ReadersListed(), which establishes the listing context; set earlier, the
    // failure would hit Init() instead of the watcher. Just one failure is queued, so the second
    // reader tried can open.
    if (c.firstOpenFails) fakepcsc::FailNext("SCardEstablishContext", SCARD_E_NO_MEMORY);

    EXPECT_TRUE(h.policy.ConnectToReader());
    const auto p = TakePostedLines();

    ASSERT_EQ(state.prompts.selections().size(), 1u);
    EXPECT_EQ(state.prompts.selections()[0].readers, c.readers);
    EXPECT_EQ(state.prompts.selections()[0].preselected, c.preselected);
    // The warning about the automatic choice is the sole box: a first reader that fails is logged
    // but not shown to the user as long as another one opens.
    EXPECT_EQ(state.prompts.boxCaptionsAndTexts(), std::vector<std::string>{kCancelBox});
    // Looked for inside p instead of compared with the whole of it, because the row with a failing
    // first reader also posts an error line.
    EXPECT_TRUE(HasRun(p, OpenedLines(c.opened, c.insertLogged, c.shortStatus)))
        << testing::PrintToString(p);
    // Exactly one such line, also when two readers were tried: a reader whose watch could not
    // start must not be announced as connected.
    EXPECT_EQ(CountPrefix(p, "S[dl] Connected to: "), 1) << testing::PrintToString(p);
    EXPECT_EQ(CountPrefix(p, "E[dl] Failed to connect to "), c.firstOpenFails ? 1 : 0);
    EXPECT_EQ(CurrentReaderName(), c.opened);
    EXPECT_EQ(connector->ActiveReaderName(), c.opened);
    EXPECT_TRUE(connector->Opened());
    // One wait per attempt, not one per reader: the row that tries two readers still records a
    // single 2000.
    EXPECT_EQ(h.waits, std::vector<int>{2000});
}

// A name is preferred when it contains SCR, SCM and USB, in any order and letter case. "SCM SCR
// Reader 00 00" lacks USB, so nothing is preselected and the first listed reader is taken. In the
// last row index 1 is preferred and tried first, its watch fails, and the choice falls back to
// "Alpha 00 00".
INSTANTIATE_TEST_SUITE_P(
    ReaderPolicy, AutomaticChoice,
    ::testing::Values(AutoCase{"NameWithScrScmUsbWinsOverListOrder",
                               {"Alpha 00 00", "SCM Microsystems SCR3310 USB 00 00", "Gamma 00 00"},
                               1,
                               false,
                               "SCM Microsystems SCR3310 USB 00 00",
                               false,
                               "Insert Keyvio"},
                      AutoCase{"LetterCaseOfTheNameDoesNotMatter",
                               {"Alpha 00 00", "usb ScM sCr 00 00"},
                               1,
                               false,
                               "usb ScM sCr 00 00",
                               false,
                               "Insert Keyvio"},
                      AutoCase{"WithoutUsbTheFirstReaderIsTakenAndInsertIsLogged",
                               {"SCM SCR Reader 00 00", "Alpha 00 00"},
                               -1,
                               false,
                               "SCM SCR Reader 00 00",
                               true,
                               "Insert Keyvio."},
                      AutoCase{"PreferredReaderThatCannotBeWatchedIsNotReportedConnected",
                               {"Alpha 00 00", "SCM SCR USB 00 00"},
                               1,
                               true,
                               "Alpha 00 00",
                               true,
                               "Insert Keyvio."}),
    [](const auto& info) { return std::string(info.param.name); });

// Two failing attempts followed by a good one. The first attempt reports loudly, with boxes and
// "dl" tags on its summary lines; the second repeats the summary with "d" only and shows no box.
TEST_F(ReaderPolicyTest, NoReaderCanBeWatchedFailsOnceWithABoxThenQuietly) {
    ReadersListed({"Alpha 00 00", "Beta 00 00"});
    const std::string box =
        "Error: No smartcard readers available.\nClose any other programs that may be using the "
        "smart card reader.";
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // Two readers use up exactly two failures. With one fewer, Beta would open; with one more,
        // the surplus would spoil the next attempt.
        fakepcsc::FailNext("SCardEstablishContext", SCARD_E_NO_MEMORY, 2);  // each reader once
        // Without this the second attempt's check would still see the boxes of the first.
        state.prompts.forgetBoxes();
        EXPECT_FALSE(h.policy.ConnectToReader());
        const auto p = TakePostedLines();
        const bool first = attempt == 0;
        // The per-reader lines keep the "dl" tag in both attempts; just the summary lines below
        // drop to "d".
        EXPECT_EQ(Count(p, "E[dl] Failed to connect to Alpha 00 00"), 1);
        EXPECT_EQ(Count(p, "E[dl] Failed to connect to Beta 00 00"), 1);
        EXPECT_TRUE(HasRun(p, {first ? "E[dl] Failed to connect to a card reader."
                                     : "E[d] Failed to connect to a card reader.",
                               "short: No card reader",
                               first ? "S[dl] Waiting for card reader availability..."
                                     : "S[d] Waiting for card reader availability..."}))
            << testing::PrintToString(p);
        EXPECT_EQ(CountPrefix(p, "S[dl] Connected to: "), 0);
        // Cancel is asked once: the next attempts choose automatically without the dialog.
        std::vector<std::string> boxes;
        // Order matters: the Cancel warning comes before the readers are tried, the failure box
        // after all of them have failed. On the second attempt the list stays empty.
        if (first) boxes = {kCancelBox, box};
        EXPECT_EQ(state.prompts.boxCaptionsAndTexts(), boxes);
        EXPECT_EQ(CurrentReaderName(), "");
    }
    // The flag that quiets repeated failures outlasts the loop. The injected failures are used up
    // by now, so the next attempt opens a reader, and that success clears the flag.
    EXPECT_TRUE(h.policy.ReaderConnectNotified);
    EXPECT_TRUE(h.policy.ConnectToReader());
    EXPECT_FALSE(h.policy.ReaderConnectNotified);
}

// ---------------------------------------------------------------------------------------------
// One reader to open (the selected one, or the only one) that cannot be opened.

struct OpenFailureCase {
    // The error and waiting texts carry no tag and the box no caption, since the test adds those.
    // openedLater is the name as the system lists it, which may differ from selected in letter
    // case.
    const char* name;
    std::vector<std::string> readers;
    std::string selected;
    std::string error;
    std::string waiting;
    std::string box;
    std::string openedLater;
};
// Its name, in test names and failure messages (never its bytes).
inline void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

class OpenFailure : public ReaderPolicyTest,
                    public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailure, ReportedOnceUntilTheReaderOpens) {
    const OpenFailureCase& c = GetParam();
    ReadersListed(c.readers);
    // An empty string means no reader is selected; with a single reader listed, the policy then
    // opens that one without asking.
    Settings().setSelectedReader(c.selected);
    // One failure per attempt, as just one reader may be tried each time. If a failed selected
    // reader fell back to another, the three failures would run out during the second attempt and
    // it would succeed.
    fakepcsc::FailNext("SCardEstablishContext", SCARD_E_NO_MEMORY, 3);
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(h.policy.ConnectToReader());
        const auto p = TakePostedLines();
        // Gives "E[dl]" and "S[dl]" on the first attempt, then "E[d]" and "S[d]" on the repeats.
        const std::string log = attempt == 0 ? "l" : "";
        EXPECT_EQ(p,
                  (std::vector<std::string>{"E[d" + log + "] " + c.error, "short: No card reader",
                                            "S[d" + log + "] " + c.waiting}));
    }
    // The boxes are not forgotten between attempts, so this proves one box for all three failures
    // together.
    EXPECT_EQ(state.prompts.boxCaptionsAndTexts(), std::vector<std::string>{"Error: " + c.box});
    EXPECT_TRUE(state.prompts.selections().empty());

    EXPECT_TRUE(h.policy.ConnectToReader());
    const auto p = TakePostedLines();
    EXPECT_EQ(p, OpenedLines(c.openedLater));
    EXPECT_EQ(CurrentReaderName(), c.openedLater);
    EXPECT_FALSE(h.policy.ReaderConnectNotified);
    // Opening "Beta 00 00" for the stored "beta 00 00" does not write the system's spelling back
    // to the settings.
    EXPECT_EQ(h.saves, 0);
}

INSTANTIATE_TEST_SUITE_P(
    ReaderPolicy, OpenFailure,
    ::testing::Values(
        OpenFailureCase{"SelectedReaderFoundWithoutRegardToCase",
                        {"Alpha 00 00", "Beta 00 00"},
                        "beta 00 00",
                        "Failed to connect to selected card reader: beta 00 00",
                        "Waiting for selected card reader availability...",
                        "Failed to connect to the selected card reader.\nClose any other programs "
                        "that may be using the smart card reader \nor select a different card "
                        "reader.",
                        "Beta 00 00"},
        OpenFailureCase{"OnlyReader",
                        {"Alpha 00 00"},
                        "",
                        "Failed to connect to card reader: Alpha 00 00",
                        "Waiting for card reader availability...",
                        "No smartcard readers available.\nClose any other programs that may be "
                        "using the smart card reader\nand restart Keyvio Utility.",
                        "Alpha 00 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The smart-card service cannot be reached.

TEST_F(ReaderPolicyTest, UnreachableServiceIsNotifiedOncePerEpisode) {
    // Init() is not called here, so the first episode meets a connector that has not listed
    // readers yet. The second starts with a reader open from the end of the first.
    fakepcsc::SetReaders({"Alpha 00 00"});
    for (int episode = 0; episode < 2; ++episode) {
        SCOPED_TRACE(episode);
        // Made unavailable before the contexts are lost, so that the policy cannot get through by
        // establishing a new one, as it does after a mere restart.
        fakepcsc::SetServiceAvailable(false);
        if (episode == 1) fakepcsc::LoseService();  // the daemon goes away under a watcher
        // Each episode must show its own box, so those of the previous one are dropped, but not
        // between the three attempts inside it.
        state.prompts.forgetBoxes();
        for (int attempt = 0; attempt < 3; ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_FALSE(h.policy.ConnectToReader());
            const auto p = TakePostedLines();
            const std::string log = attempt == 0 ? "l" : "";
            EXPECT_EQ(p, (std::vector<std::string>{
                             "E[d" + log + "] Unable to connect to smart card subsystem.",
                             "short: No smart card services",
                             "S[d" + log + "] Waiting for smart card subsystem..."}));
            EXPECT_EQ(CurrentReaderName(), "");
        }
        EXPECT_EQ(state.prompts.boxCaptionsAndTexts(),
                  std::vector<std::string>{std::string("Error: ") + kSubsystemBox});
        // A successful attempt ends the episode and clears SubsystemNotified. That is what lets
        // the second episode log with "dl" and show the box again.
        fakepcsc::SetServiceAvailable(true);
        EXPECT_TRUE(h.policy.ConnectToReader());
        EXPECT_EQ(TakePostedLines(), OpenedLines("Alpha 00 00"));
        EXPECT_FALSE(h.policy.SubsystemNotified);
    }
}

TEST_F(ReaderPolicyTest, ContextLeftOverFromBeforeAServiceRestartIsRenewedAtOnce) {
    // The service stays available throughout, so only the context made by Init() is stale. The
    // same attempt has to replace it: the posted lines are exactly those of a normal opening, with
    // no error before them.
    ReadersListed({"Alpha 00 00"});
    fakepcsc::LoseService();  // the daemon restarted while no reader was watched
    EXPECT_TRUE(h.policy.ConnectToReader());
    EXPECT_EQ(TakePostedLines(), OpenedLines("Alpha 00 00"));
    EXPECT_TRUE(state.prompts.boxes().empty());
}

// ---------------------------------------------------------------------------------------------
// The selection dialog.

struct PreselectCase {
    // sDefault is the name handed to SelectCardReader(); preselected is the index expected in the
    // dialog, -1 for none.
    const char* name;
    std::vector<std::string> readers;
    std::string sDefault;
    int preselected;
};
// Its name, in test names and failure messages (never its bytes).
inline void PrintTo(const PreselectCase& c, std::ostream* os) { *os << c.name; }

class Preselection : public ReaderPolicyTest,
                     public ::testing::WithParamInterface<PreselectCase> {};

TEST_P(Preselection, DialogOpensWithTheExpectedEntry) {
    const PreselectCase& c = GetParam();
    fakepcsc::SetReaders(c.readers);
    // False because the dialog is cancelled. SelectCardReader() reads the list itself, so no
    // Init() is needed first.
    EXPECT_FALSE(h.policy.SelectCardReader(c.sDefault));
    ASSERT_EQ(state.prompts.selections().size(), 1u);
    EXPECT_EQ(state.prompts.selections()[0].readers, c.readers);
    EXPECT_EQ(state.prompts.selections()[0].preselected, c.preselected);
}

// The preferred name counts only when no default is given and there is more than one reader. "Gone
// 00 00" is not listed, so nothing is selected although "SCM SCR USB 00 00" is there, and a single
// reader is not preselected even with a matching name.
INSTANTIATE_TEST_SUITE_P(
    ReaderPolicy, Preselection,
    ::testing::Values(
        PreselectCase{
            "DefaultFoundWithoutRegardToCase", {"Alpha 00 00", "Beta 00 00"}, "BETA 00 00", 1},
        PreselectCase{
            "AbsentDefaultSelectsNothing", {"SCM SCR USB 00 00", "Beta 00 00"}, "Gone 00 00", -1},
        PreselectCase{"NoDefaultPrefersScrScmUsb", {"Alpha 00 00", "SCR scm USB 00 00"}, "", 1},
        PreselectCase{"NoDefaultAndNoPreferredName", {"Alpha 00 00", "SCM SCR 00 00"}, "", -1},
        PreselectCase{"NoDefaultAndASingleReader", {"SCM SCR USB 00 00"}, "", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The same Cancel is given twice: first with no reader open, which warns, then over a watched
// reader, which must change nothing, post nothing and save nothing.
TEST_F(ReaderPolicyTest, CancelWarnsOnlyWhenNoReaderIsWatched) {
    ReadersListed({"Alpha 00 00", "Beta 00 00"});
    EXPECT_FALSE(h.policy.SelectCardReader(""));
    EXPECT_EQ(state.prompts.boxCaptionsAndTexts(), std::vector<std::string>{kCancelBox});

    // With a stored selection ConnectToReader() opens that reader without a dialog, so the second
    // recorded selection below can only come from the menu command.
    Settings().setSelectedReader("Alpha 00 00");
    ASSERT_TRUE(h.policy.ConnectToReader());
    TakePostedLines();
    state.prompts.forgetBoxes();
    h.policy.DoSelectSmartCardReader();
    ASSERT_EQ(state.prompts.selections().size(), 2u);
    EXPECT_EQ(state.prompts.selections()[1].preselected, 0) << "the selected reader";
    EXPECT_TRUE(state.prompts.boxes().empty());
    EXPECT_TRUE(connector->Opened()) << "Cancel leaves the watched reader alone";
    EXPECT_EQ(Settings().selectedReader(), "Alpha 00 00");
    EXPECT_EQ(h.saves, 0);
    EXPECT_TRUE(TakePostedLines().empty());
}

// OK with no entry is a real answer, unlike Cancel: it erases the stored name, saves, and applies
// the automatic choice at once, even though another reader is being watched.
TEST_F(ReaderPolicyTest, OkWithoutASelectionClearsTheChoiceAndPrefersScrScmUsb) {
    ReadersListed({"Alpha USB 00 00", "SCM SCR USB Reader 00 00"});
    Settings().setSelectedReader("Alpha USB 00 00");
    ASSERT_TRUE(h.policy.ConnectToReader());
    ASSERT_EQ(connector->ActiveReaderName(), "Alpha USB 00 00");
    TakePostedLines();

    // Choose(-1) answers OK with no entry selected. Of the two readers only the second has SCM,
    // SCR and USB in its name, so the watcher has to move from "Alpha USB 00 00" to that one.
    state.prompts.onSelect = Choose(-1);
    EXPECT_TRUE(h.policy.SelectCardReader(Settings().selectedReader()));
    ASSERT_FALSE(state.prompts.selections().empty());
    EXPECT_EQ(state.prompts.selections().back().preselected, 0);
    EXPECT_EQ(Settings().selectedReader(), "");
    EXPECT_EQ(h.saves, 1);
    EXPECT_EQ(StoredSelectedReader(), "");
    EXPECT_EQ(TakePostedLines(), OpenedLines("SCM SCR USB Reader 00 00"));
    EXPECT_EQ(CurrentReaderName(), "SCM SCR USB Reader 00 00");
    EXPECT_EQ(connector->ActiveReaderName(), "SCM SCR USB Reader 00 00");
    EXPECT_TRUE(connector->Opened());
}

// OK without a reader, and Cancel, both mean the automatic choice for this run: the attempt
// opens a reader and the dialog is not shown again (after OK until the readers change); the
// dialog from the menu answered OK without a reader keeps the reader already watched when the
// automatic choice would take it again, and with it the card.
TEST_F(ReaderPolicyTest, OkWithoutAReaderIsNotAskedAgainUntilTheReadersChange) {
    ReadersListed({"Alpha 00 00", "Beta 00 00"});
    state.prompts.onSelect = Choose(-1);
    EXPECT_TRUE(h.policy.ConnectToReader());
    // Neither name is a preferred one, so the first reader is taken and the variant with the
    // logged insert line and the full stop applies.
    EXPECT_EQ(TakePostedLines(), OpenedLines("Alpha 00 00", true, "Insert Keyvio."));
    EXPECT_EQ(state.prompts.selections().size(), 1u);
    EXPECT_TRUE(state.prompts.boxes().empty());

    // Closing forces the next attempt to open a reader again, which is when a forgotten answer
    // would bring the dialog back.
    connector->Close();
    EXPECT_TRUE(h.policy.ConnectToReader());
    EXPECT_EQ(state.prompts.selections().size(), 1u) << "asked again with the same readers";
    TakePostedLines();

    // The menu command shows the dialog regardless of the remembered answer. The automatic choice
    // is Alpha again, already watched, so no second "Connected to" line may appear.
    h.policy.DoSelectSmartCardReader();
    EXPECT_EQ(state.prompts.selections().size(), 2u);
    EXPECT_TRUE(connector->Opened());
    EXPECT_EQ(connector->ActiveReaderName(), "Alpha 00 00");
    EXPECT_EQ(CountPrefix(TakePostedLines(), "S[dl] Connected to: "), 0) << "reopened";

    connector->Close();
    // A third reader makes the list differ from the one the answer was given for, which is what
    // brings the dialog back.
    fakepcsc::SetReaders({"Alpha 00 00", "Beta 00 00", "Gamma 00 00"});
    state.prompts.onSelect = Choose(-1);
    EXPECT_TRUE(h.policy.ConnectToReader());
    EXPECT_EQ(state.prompts.selections().size(), 3u) << "the readers changed: asked again";
}

// Counterpart of the OK case: after a Cancel even a changed reader list does not bring the dialog
// back, so the selection count stays at 1 and Alpha is chosen automatically.
TEST_F(ReaderPolicyTest, CancelIsNotAskedAgainInThisRun) {
    ReadersListed({"Alpha 00 00", "Beta 00 00"});
    EXPECT_TRUE(h.policy.ConnectToReader());
    EXPECT_EQ(state.prompts.boxCaptionsAndTexts(), std::vector<std::string>{kCancelBox});
    ASSERT_EQ(state.prompts.boxes().size(), 1u);
    EXPECT_EQ(state.prompts.boxes()[0].type, TMsgDlgType::mtInformation);
    connector->Close();
    fakepcsc::SetReaders({"Alpha 00 00", "Beta 00 00", "Gamma 00 00"});
    EXPECT_TRUE(h.policy.ConnectToReader());
    EXPECT_EQ(state.prompts.selections().size(), 1u);
    EXPECT_EQ(connector->ActiveReaderName(), "Alpha 00 00");
}

// An explicit choice does not fall back to another reader: Beta fails and Alpha is left alone. The
// choice is saved only once its reader has opened, hence no save here.
TEST_F(ReaderPolicyTest, OkWithAReaderThatCannotBeOpenedIsReportedAndNotSaved) {
    ReadersListed({"Alpha 00 00", "Beta 00 00"});
    state.prompts.onSelect = Choose(1);
    fakepcsc::FailNext("SCardEstablishContext", SCARD_E_NO_MEMORY);
    EXPECT_FALSE(h.policy.SelectCardReader(""));
    const auto p = TakePostedLines();
    // Nothing watches a reader now: the reader timer is started to look for one again.
    EXPECT_EQ(
        p, (std::vector<std::string>{"E[dl] Failed to connect to selected card reader: Beta 00 00",
                                     "pcsc timer: on"}));
    EXPECT_EQ(state.prompts.boxCaptionsAndTexts(),
              std::vector<std::string>{
                  "Card Reader Error: Unable to connect to the selected card reader.\nClose any "
                  "other programs that may be using the smart card reader\nand restart Keyvio "
                  "Utility."});
    EXPECT_EQ(h.saves, 0);
    EXPECT_EQ(CurrentReaderName(), "");
    EXPECT_FALSE(connector->Opened());
}

// The reader list changes while the dialog is open, and the index returned by the dialog must be
// taken against the refreshed list.
TEST_F(ReaderPolicyTest, RefreshRereadsTheListAndTheNewReaderCanBeChosen) {
    fakepcsc::SetReaders({"Alpha 00 00", "Beta 00 00"});
    std::vector<std::string> refreshed;
    state.prompts.onSelect = [&](const std::vector<std::string>&, int,
                                 const std::function<std::vector<std::string>()>& refresh) {
        fakepcsc::SetReaders({"Alpha 00 00", "Beta 00 00", "Late 00 00"});
        refreshed = refresh();
        // Index 2 is "Late 00 00" in the refreshed list but lies past the end of the two readers
        // the dialog was opened with.
        return ReaderChoice{mrOk, 2};
    };
    EXPECT_TRUE(h.policy.SelectCardReader(""));
    EXPECT_EQ(refreshed, (std::vector<std::string>{"Alpha 00 00", "Beta 00 00", "Late 00 00"}));
    const auto p = TakePostedLines();
    // The reset lines come from the refresh inside the dialog, so they precede the opening lines
    // of the chosen reader.
    std::vector<std::string> expected{"S[dl] Resetting card reader...", "S[dl] Reset card reader."};
    for (const auto& line : OpenedLines("Late 00 00")) expected.push_back(line);
    EXPECT_EQ(p, expected);
    EXPECT_EQ(StoredSelectedReader(), "Late 00 00");
    EXPECT_TRUE(state.prompts.boxes().empty());
}

// Refresh closes the watcher; a dialog then cancelled must not leave the program blind to cards.
TEST_F(ReaderPolicyTest, RefreshThenCancelStartsTheReaderTimer) {
    ReadersListed({"Alpha 00 00", "Beta 00 00"});
    Settings().setSelectedReader("Alpha 00 00");
    ASSERT_TRUE(h.policy.ConnectToReader());
    ASSERT_TRUE(connector->Opened());
    TakePostedLines();
    state.prompts.onSelect = [](const std::vector<std::string>&, int,
                                const std::function<std::vector<std::string>()>& refresh) {
        // The returned list is not needed; the call is made for its side effect of closing the
        // watcher before the dialog is cancelled.
        refresh();
        return ReaderChoice{mrCancel, -1};
    };
    h.policy.DoSelectSmartCardReader();
    EXPECT_FALSE(connector->Opened());
    const auto lines = TakePostedLines();
    // Guards the back() below, which is undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "pcsc timer: on");
    // The next attempt of that timer opens the selected reader again.
    EXPECT_TRUE(h.policy.ConnectToReader());
    EXPECT_TRUE(connector->Opened());
}

// The wait inside an attempt lets the menu and the window's close run; neither a second attempt
// nor a reader choice starts inside it, and a close during it ends the attempt.
TEST_F(ReaderPolicyTest, NothingStartsInsideTheWaitAndACloseEndsTheAttempt) {
    ReadersListed({"Alpha 00 00"});
    Settings().setSelectedReader("Alpha 00 00");
    bool closing = false;
    int nestedAttempts = 0;
    // Runs inside ConnectToReader()'s own wait. closing is set last, so the nested attempt and the
    // menu command are turned away because an attempt is running, not because the window is
    // closing.
    h.duringWait = [&](int) {
        if (h.policy.ConnectToReader()) ++nestedAttempts;
        h.policy.DoSelectSmartCardReader();
        closing = true;
    };
    // The policy has to ask this again after its wait: it is still false when the attempt starts
    // and turns true only during the wait.
    h.policy.setClosingCheck([&] { return closing; });
    EXPECT_FALSE(h.policy.ConnectToReader());
    EXPECT_EQ(nestedAttempts, 0);
    EXPECT_TRUE(state.prompts.selections().empty());
    EXPECT_FALSE(connector->Opened()) << "the attempt ended at the close";
    // Ending early must also release the running state, or later attempts would be refused as
    // nested ones.
    EXPECT_FALSE(h.policy.Running());
}

TEST_F(ReaderPolicyTest, RefreshWithoutTheServiceShowsItsBox) {
    ReadersListed({"Alpha 00 00"});
    fakepcsc::LoseService();
    fakepcsc::SetServiceAvailable(false);
    // An empty list is the failure result. Both reset lines are posted all the same, so the box
    // alone tells the user that the list could not be read.
    EXPECT_TRUE(h.policy.RefreshReaders().empty());
    EXPECT_EQ(TakePostedLines(), (std::vector<std::string>{"S[dl] Resetting card reader...",
                                                           "S[dl] Reset card reader."}));
    // This box has its own caption, \r\n line ends and different advice at the end, so
    // kSubsystemBox cannot be reused for it.
    EXPECT_EQ(state.prompts.boxCaptionsAndTexts(),
              std::vector<std::string>{
                  "Error. Unable to get reader list.: Unable to connect to smart card "
                  "subsystem.\r\nEnsure that your computer's Smart Card service is running "
                  "and\r\nrestart your computer."});
}

}  // namespace
