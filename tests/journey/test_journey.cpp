// The whole way of a card from its insertion to the card-manager page, on the real PC/SC stack (a
// private pcscd with the simulated card on a vpcd reader) against the simulated server, with the
// program wired as the main window wires it (ProgramWiring) but without a window: the connector's
// watcher reports the card, the test thread plays the window's loop (the card-event timer, the
// queued calls, the message timer), and the queued messages are applied by the real message
// processor to a recording view, so the status log lines are the program's own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include "card/CardState.h"
#include "card/Keyvio.h"
#include "cardfs/CardWiring.h"
#include "controller/CardLifecycle.h"
#include "controller/ProgramWiring.h"
#include "controller/SessionLaunch.h"
#include "controller/WebBrowserLaunch.h"
#include "dialogs/QtProgramLoop.h"
#include "dialogs/QtPrompts.h"
#include "messages/MessageProcessor.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "messages/UserPrompts.h"
#include "pcsc/PCSCConnector.h"
#include "platform/Platform.h"
#include "server/WebClient.h"
#include "settings/Settings.h"
#include "support/OpenAddress.h"
#include "support/CardReset.h"
#include "support/PcscdFixture.h"
#include "support/QueuedLoop.h"
#include "support/RecordingLauncher.h"
#include "support/RecordingView.h"
#include "support/ScriptedPrompts.h"
#include "support/SimServerProcess.h"
#include "support/StatusLogTexts.h"

namespace {

using json = nlohmann::json;
using namespace keyvio;
using namespace std::chrono_literals;
using testsupport::ScriptedPrompts;

constexpr uint16_t kReaderPort = 21810;  // a port of its own, away from the other card tests
constexpr int32_t kLocalPort = 8080;      // the embedded server's port the session request carries
const std::string kSerial = "K000000007";
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kRemovedBeforeUpload =
    "Failed to upload card file directory. Card removed. Reinsert the Keyvio to try again.";

// Zone 0 of the test card (1024-byte pages): a directory ending at offset FE, 64 bytes per
// sector, 15 file zones of 16 sectors, the last entry in use ending at position 8; entry 0 is a
// file of type 03 at zone 0 sector 0, entry 1 a file of type 12 at zone 1 sector 0; FF after.
std::string Zone0Hex() {
    std::string hex =
        "FE40FF08"
        "0003"
        "1012";
    hex.resize(2 * 1024, 'F');
    return hex;
}
// The directory as the card holds it: bytes 0..E, the entries that fit whole (floor((E - 3) / 2)
// of them) after the 4 header bytes.
std::string DirectoryImageHex() {
    constexpr int kE = 0xFE;
    return Zone0Hex().substr(0, 2 * (4 + 2 * ((kE - 3) / 2)));
}

// Values of the field `name` in a recorded [[name, value], ...] list.
std::vector<std::string> FieldValues(const json& fields, const std::string& name) {
    std::vector<std::string> out;
    if (!fields.is_array()) return out;
    for (const auto& f : fields)
        if (f.at(0).get<std::string>() == name) out.push_back(f.at(1).get<std::string>());
    return out;
}

// The card commands of an undisturbed insertion of the test card, as the card receives them: the
// serial number, issuer code, CMC code, page size and attempt counter from the configuration
// zone; zone 0 selected and its directory read in blocks of at most 128 bytes (the header, then
// the rest up to its last-in-use offset); the termination mark read (already as the server says,
// so not written); encryption cleared.
const std::vector<std::string> kJourneyCommands = {
    "00B6001907", "00B6004010", "00B6000C02", "00B6000602", "00B6006001", "00B40300",
    "00B2000004", "00B2000080", "00B200807F", "00B600B401", "00B80000"};

// The shortened form never shows a whole identifier, however short the server made it.
TEST(ShortSessionID, ShowsAtMostSixCharactersAndNeverTheWhole) {
    const struct {
        std::string sid, shown;
    } cases[] = {
        {"3A706BB156ED9CEEE7F2CC8DBF47A78E", "3A706B" + kEllipsis},
        {"ABCDEFG", "ABC" + kEllipsis},
        {"ABCDEF", "ABC" + kEllipsis},
        {"A", kEllipsis},
    };
    for (const auto& c : cases) EXPECT_EQ(ShortSessionID(c.sid), c.shown) << c.sid;
}

class Journey : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        pcscd = std::make_unique<testsupport::SimCardService>("Keyvio Journey", kReaderPort);
        ASSERT_TRUE(pcscd->StartRetrying()) << pcscd->Error();
        folder = pcscd->Folder();
        profile = pcscd->Profile();
        control = pcscd->Control();
        WriteProfile("FF");
        ASSERT_TRUE(server.Start(folder, {"--profile", profile, "--threads", "4"}));

        Settings().setServerURL(server.Base());
        Settings().setFailOverServers({});
        Settings().setServerPort(kLocalPort);
        Settings().setManualBrowserOverride("");
        Settings().setManualBrowserOverrideName("");

        log.setEchoToStderr(false);
        processor = std::make_unique<MessageProcessor>(view, GlobalMessageQueue(), log);
        // Pop-ups are answered OK, the try-again dialog "Try again".
        prompts.answerBoxes({}, mrOk);
        prompts.answerTryAgain({}, ScriptedPrompts::kTryAgain);
        Wire(loop);
        GlobalMessageQueue().clear();
    }

    // The program wired on `programLoop` (replacing an earlier wiring), with the test reader
    // open. The settings are the test's own: the settings file is not read.
    void Wire(IProgramLoop& programLoop) {
        wiring.reset();
        ProgramWiring::Hooks hooks;
        hooks.loadSettings = [] {};
        wiring = std::make_unique<ProgramWiring>(programLoop, *processor, std::move(hooks));
        TPCSCConnector& connector = wiring->Connector();
        ASSERT_TRUE(connector.Init());
        const auto readers = connector.ReaderList();
        const auto it = std::find(readers.begin(), readers.end(), pcscd->ReaderName(0, 0));
        ASSERT_NE(it, readers.end());
        connector.SetUseReaderNum(static_cast<int32_t>(it - readers.begin()));
        ASSERT_TRUE(connector.Open());
    }
    CardLifecycle& Lifecycle() { return wiring->Lifecycle(); }

    void TearDown() override {
        card.Remove();
        wiring.reset();
        loop.Clear();
        testsupport::ResetCardState();
        SetPrompts(nullptr);
        server.Stop();
        if (pcscd) pcscd->Stop();
        GlobalMessageQueue().clear();
    }

    // The test card: serial kSerial, 1024-byte pages, the directory of Zone0Hex, the given
    // termination byte.
    void WriteProfile(const std::string& terminated, const std::string& serial = kSerial,
                      char fill = 'F') {
        json zones = json::array({Zone0Hex()});
        for (int z = 1; z < 16; ++z) zones.push_back(std::string(2 * 1024, fill));
        std::ofstream(profile) << json{
            {"serial", serial},
            {"pageSize", 1024},
            {"terminated", terminated},
            {"zones", zones}}.dump();
    }
    std::string TerminationByte() {
        std::ifstream in(profile);
        json p = json::parse(in, nullptr, false);
        return p.is_object() ? p.value("terminated", "") : "";
    }

    // What the window's loop does: card events every tick, the queued calls (the insertion flow
    // among them), then the queued messages.
    bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            wiring->tmrCardEventsTimer();
            loop.RunQueued();
            processor->drain();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    // The texts of the status log lines (without date), errors (marked "** ") only if asked.
    std::vector<std::string> LogTexts(bool errorsOnly = false) const {
        return testsupport::StatusLogTexts(log, errorsOnly);
    }
    std::vector<std::string> Errors() const { return LogTexts(true); }
    long Count(const std::vector<std::string>& texts, const std::string& text) const {
        return std::count(texts.begin(), texts.end(), text);
    }
    bool Logged(const std::string& text) const { return Count(LogTexts(), text) > 0; }
    long FlowsRun() const { return Count(LogTexts(), "Card inserted."); }

    // Puts the card in the reader and waits until the insertion flow has run.
    bool InsertAndRun() {
        const long before = FlowsRun();
        if (!pcscd->InsertCard(card)) return false;
        return Pump([&] { return FlowsRun() > before; });
    }
    // Pulls the card and waits until the removal has been handled.
    bool PullAndWait() {
        testsupport::CardControl(control, "remove");
        return WaitForRemoval();
    }
    bool WaitForRemoval() {
        return Pump([&] {
            return !CurrentCard() && !view.shortStatus.empty() &&
                   view.shortStatus.back() == "Insert Keyvio";
        });
    }
    // Neither the log nor the status line ever shows the whole session identifier.
    void ExpectSecretKept(const std::string& sid) const {
        ASSERT_GT(sid.size(), 6u);
        for (const auto& line : log.lines()) EXPECT_EQ(line.find(sid), std::string::npos) << line;
        for (const auto& text : view.statusBar)
            EXPECT_EQ(text.find(sid), std::string::npos) << text;
    }

    std::unique_ptr<testsupport::SimCardService> pcscd;
    std::string folder, profile, control;
    testsupport::SimServerProcess server;
    testsupport::CardProcess card;
    testsupport::RecordingView view;
    StatusLog log;
    std::unique_ptr<MessageProcessor> processor;
    testsupport::RecordingLauncher launcher;
    ScriptedPrompts prompts;
    testsupport::QueuedLoop loop;
    std::unique_ptr<ProgramWiring> wiring;
};

TEST_F(Journey, InsertionOpensTheCardManagerPageWithTheWholeSession) {
    ASSERT_TRUE(server.SetScenario(json::object()));
    ASSERT_TRUE(InsertAndRun()) << card.Error();

    EXPECT_EQ(Errors(), std::vector<std::string>{});
    const auto sids = server.SessionIDs();
    ASSERT_EQ(sids.size(), 1u);
    const std::string sid = sids[0];
    EXPECT_TRUE(Logged("Got card session: " + sid.substr(0, 6) + kEllipsis));
    ExpectSecretKept(sid);

    // The session was opened for this card and the local server's port.
    const json session = server.State()["sessions"][0];
    EXPECT_EQ(session.value("cardSN", ""), kSerial);
    EXPECT_EQ(session.value("port", ""), std::to_string(kLocalPort));

    // The directory went up exactly as the card holds it.
    const json uploads = server.State()["fatUploads"];
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].value("sid", ""), sid);
    EXPECT_EQ(uploads[0].value("pageSize", 0), 1024);
    EXPECT_EQ(uploads[0].value("fat", ""), DirectoryImageHex());

    // The default browser started with a one-time address that leads to the page with the whole
    // session identifier.
    const auto started = launcher.started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, kDefaultURLOpener);
    ASSERT_EQ(started[0].args.size(), 1u);
    EXPECT_EQ(started[0].args[0].find(sid), std::string::npos) << "the id on a command line";
    EXPECT_EQ(testsupport::PageBehind(started[0].args[0]), server.Base() + "/index/?SID=" + sid);
    EXPECT_TRUE(Logged("Launching " + server.Base() + " in web browser..."));
    ASSERT_FALSE(view.shortStatus.empty());
    EXPECT_EQ(view.shortStatus.back(), "Launching...");
    ASSERT_TRUE(CurrentCard());
    EXPECT_EQ(CurrentCard()->cardStatus(), "Connected.");
    ASSERT_TRUE(CurrentCardSession());
    EXPECT_EQ(CurrentCardSession()->sessionID, sid);
    EXPECT_EQ(TerminationByte(), "FF");

    // The card saw exactly the commands of the flow, in this order.
    json trace = json::parse(testsupport::CardControl(control, "trace"), nullptr, false);
    ASSERT_TRUE(trace.is_array());
    std::vector<std::string> commands;
    for (const auto& t : trace) commands.push_back(t.value("command", ""));
    EXPECT_EQ(commands, kJourneyCommands);

    ASSERT_TRUE(PullAndWait());
    EXPECT_TRUE(Logged("Card removed."));
    EXPECT_FALSE(CurrentCardSession());
    EXPECT_FALSE(CurrentCardInfo());
    EXPECT_EQ(launcher.started().size(), 1u);
}

struct Termination {
    const char* name;
    const char* status;  // the card info status the server answers
    const char* byteBefore;
    bool terminated;  // the terminated error and short status expected
    friend void PrintTo(const Termination& c, std::ostream* os) { *os << c.name; }
};

class JourneyTermination : public Journey, public ::testing::WithParamInterface<Termination> {};

TEST_P(JourneyTermination, CardInfoStatusSetsTheTerminationMark) {
    const Termination& c = GetParam();
    WriteProfile(c.byteBefore);
    ASSERT_TRUE(server.SetScenario({{"cardInfo", {{"status", c.status}}}}));
    ASSERT_TRUE(InsertAndRun()) << card.Error();

    const std::string error = "Keyvio " + kSerial + " is terminated.";
    EXPECT_EQ(Count(Errors(), error), c.terminated ? 1 : 0);
    EXPECT_EQ(Count(view.shortStatus, "Keyvio Terminated"), c.terminated ? 1 : 0);
    if (c.terminated)
        EXPECT_NE(TerminationByte(), "FF");
    else
        EXPECT_EQ(TerminationByte(), "FF");
    // Terminated or not, the page opens.
    EXPECT_EQ(launcher.started().size(), 1u);
    ASSERT_FALSE(view.shortStatus.empty());
    EXPECT_EQ(view.shortStatus.back(), "Launching...");
}

INSTANTIATE_TEST_SUITE_P(
    Status, JourneyTermination,
    ::testing::Values(Termination{"Terminated", "Terminated", "FF", true},
                      Termination{"LowerCaseIsNotTerminated", "terminated", "FF", false},
                      Termination{"ActiveCardIsUnterminated", "OK", "FE", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Journey, OutsideServersHearOfTheAuthenticationAndTheRemoval) {
    json scenario = {{"cardInfo", {{"auth", "1"}}},
                     {"authServers",
                      {{{"name", "refusing"},
                        {"url", "{{origin}}/ext/refusing"},
                        {"externalID", "E1"},
                        {"assocID", "A1"},
                        {"removalNotify", "1"},
                        {"acceptSession", false}},
                       {{"name", "accepting"},
                        {"url", "{{origin}}/ext/accepting"},
                        {"externalID", "E2"},
                        {"assocID", "A2"},
                        {"removalNotify", "1"}}}}};
    ASSERT_TRUE(server.SetScenario(scenario));
    ASSERT_TRUE(InsertAndRun()) << card.Error();

    EXPECT_EQ(Count(Errors(), "Failed to authenticate Keyvio."), 0);
    EXPECT_EQ(server.RequestsAt("/ext/refusing/scStartSession").size(), 1u);
    json outside = server.State()["outsideSessions"];
    ASSERT_EQ(outside.size(), 1u);
    EXPECT_EQ(outside[0].value("server", ""), "accepting");
    EXPECT_EQ(outside[0].value("cardSN", ""), kSerial);
    EXPECT_EQ(outside[0]["statuses"], json::array({"0"}));
    EXPECT_EQ(launcher.started().size(), 1u);

    ASSERT_TRUE(PullAndWait());
    EXPECT_EQ(Count(Errors(), "Failed to unauthenticate Keyvio."), 0);
    outside = server.State()["outsideSessions"];
    ASSERT_EQ(outside.size(), 1u);
    EXPECT_EQ(outside[0]["statuses"], json::array({"0", "2"}));
    EXPECT_TRUE(server.RequestsAt("/ext/refusing/cauCardAuth").empty());
}

TEST_F(Journey, RaisedErrorGoesToTheServerOnlyWithASession) {
    ASSERT_TRUE(server.SetScenario(json::object()));
    ASSERT_TRUE(InsertAndRun()) << card.Error();
    const auto sids = server.SessionIDs();
    ASSERT_EQ(sids.size(), 1u);
    const std::string sid = sids[0];

    // A text that would add a field, override the SID and lose its plus sign if sent as is.
    PostError("Lockbox write failed\n&SID=evil x+y", false, true, true, true);
    processor->drain();
    const std::string sent = "Lockbox write failed &SID=evil x+y";
    json raised = server.State()["raisedErrors"];
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].value("errorCode", ""), sent);
    EXPECT_EQ(raised[0].value("sid", ""), sid);
    const auto requests = server.Requests("/sc/raiseerror");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(FieldValues(requests[0]["queryFields"], "ErrorCode"), std::vector<std::string>{sent});
    EXPECT_EQ(FieldValues(requests[0]["queryFields"], "SID"), std::vector<std::string>{sid});
    EXPECT_EQ(RaisedError(), sent);
    EXPECT_TRUE(Logged("Lockbox write failed &SID=evil x+y"));
    ExpectSecretKept(sid);

    ASSERT_TRUE(PullAndWait());
    PostError("Lockbox write failed after removal", false, true, true, true);
    processor->drain();
    EXPECT_TRUE(Logged("Lockbox write failed after removal"));
    EXPECT_EQ(server.State()["raisedErrors"].size(), 1u);
}

// A server request of the flow fails once; while its try-again dialog is up the card is pulled
// (and perhaps another card inserted, whose own flow then runs from the dialog's event loop).
struct PullDuringDialog {
    const char* name;
    const char* failingPath;  // relative to the base path
    bool auth;                // the card has an outside authentication server
    bool newCard;             // a card is inserted again before the dialog closes
    std::string error;        // what the interrupted flow says when the dialog has closed
    friend void PrintTo(const PullDuringDialog& c, std::ostream* os) { *os << c.name; }
};

class JourneyPulled : public Journey, public ::testing::WithParamInterface<PullDuringDialog> {};

TEST_P(JourneyPulled, FlowStopsForACardThatHasGone) {
    const PullDuringDialog& c = GetParam();
    json scenario = {
        {"force", {{{"path", c.failingPath}, {"kind", "status"}, {"status", 503}, {"times", 1}}}}};
    if (c.auth) {
        scenario["cardInfo"] = {{"auth", "1"}};
        scenario["authServers"] = {{{"name", "a"},
                                    {"url", "{{origin}}/ext/a"},
                                    {"externalID", "E1"},
                                    {"assocID", "A1"},
                                    {"removalNotify", "1"}}};
    }
    ASSERT_TRUE(server.SetScenario(scenario));
    // What a person does while the dialog is up: pull the card, perhaps put one in again. The
    // scripted answer waits for the watcher to see it, but runs nothing of the program.
    prompts.whileTryAgainOpen = [&, once = true](const std::string&) mutable {
        if (!std::exchange(once, false)) return;
        testsupport::CardControl(control, "remove");
        ASSERT_TRUE(testsupport::WaitUntil([&] { return Lifecycle().PendingCardEvent == 0; }));
        if (c.newCard) {
            testsupport::CardControl(control, "insert");
            ASSERT_TRUE(testsupport::WaitUntil([&] { return Lifecycle().PendingCardEvent == 8; }));
        }
    };
    ASSERT_TRUE(InsertAndRun()) << card.Error();
    // The interrupted flow has ended; the next ticks handle what happened meanwhile.
    if (c.newCard)
        ASSERT_TRUE(Pump([&] { return FlowsRun() == 2 && !launcher.started().empty(); }));
    else
        ASSERT_TRUE(WaitForRemoval());

    EXPECT_EQ(prompts.tryAgainCount(), 1);
    const auto errors = Errors();
    EXPECT_EQ(Count(errors, c.error), 1) << "interrupted flow";
    EXPECT_EQ(Count(errors, "Failed to launch."), 1);
    const auto sids = server.SessionIDs();
    if (!c.newCard) {
        EXPECT_TRUE(launcher.started().empty());
        EXPECT_FALSE(CurrentCardSession());
        EXPECT_FALSE(CurrentCardInfo());
        EXPECT_FALSE(CurrentAuthInfo());
        ASSERT_FALSE(view.shortStatus.empty());
        EXPECT_EQ(view.shortStatus.back(), "Insert Keyvio");
        EXPECT_EQ(sids.size(), 1u);
        return;
    }
    // The new card's flow opened its page; the interrupted one left it alone.
    ASSERT_EQ(sids.size(), 2u);
    const auto firstInfo = server.Requests("/sc/cardinfo");
    ASSERT_FALSE(firstInfo.empty());
    const auto oldSid = FieldValues(firstInfo[0]["queryFields"], "SID");
    ASSERT_EQ(oldSid.size(), 1u);
    const std::string newSid = sids[0] == oldSid[0] ? sids[1] : sids[0];
    if (std::string(c.failingPath) == "/sc/cardinfo") {
        const json uploads = server.State()["fatUploads"];
        for (const auto& upload : uploads)
            EXPECT_EQ(upload.value("sid", ""), newSid) << "a directory went up for the old card";
    }
    const auto started = launcher.started();
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(started[0].args.size(), 1u);
    EXPECT_EQ(testsupport::PageBehind(started[0].args[0]), server.Base() + "/index/?SID=" + newSid);
    ASSERT_TRUE(CurrentCard());
    ASSERT_TRUE(CurrentCardSession());
    EXPECT_EQ(CurrentCardSession()->sessionID, newSid);
    EXPECT_TRUE(CurrentCardInfo());
    ASSERT_FALSE(view.shortStatus.empty());
    EXPECT_EQ(view.shortStatus.back(), "Launching...");
}

INSTANTIATE_TEST_SUITE_P(
    Dialog, JourneyPulled,
    ::testing::Values(
        PullDuringDialog{"CardInfo", "/sc/cardinfo", false, false, kRemovedBeforeUpload},
        PullDuringDialog{"DirectoryUpload", "/sc/uploadfat", false, false, "Card removed."},
        PullDuringDialog{"AuthInfo", "/sc/authinfo", true, false, "Card removed."},
        PullDuringDialog{"CardInfoThenNewCard", "/sc/cardinfo", false, true, kRemovedBeforeUpload},
        PullDuringDialog{"DirectoryUploadThenNewCard", "/sc/uploadfat", false, true,
                         "Card removed."}),
    [](const auto& info) { return std::string(info.param.name); });

// The card pulled after every possible number of card commands of the flow: each time the flow
// ends (with a failure, or with the page when only the last commands were lost), the removal
// clears the card state and the next insertion starts afresh.
TEST_F(Journey, CardPulledAfterAnyNumberOfCommands) {
    ASSERT_TRUE(server.SetScenario(json::object()));
    auto apdus = [&] {
        json s = json::parse(testsupport::CardControl(control, "state"), nullptr, false);
        return s.is_object() ? s.value("apdus", -1) : -1;
    };
    // The commands an undisturbed flow takes.
    ASSERT_TRUE(InsertAndRun()) << card.Error();
    ASSERT_EQ(launcher.started().size(), 1u);
    const int total = apdus();
    ASSERT_GT(total, 0);
    ASSERT_TRUE(PullAndWait());

    for (int n = 0; n < total; ++n) {
        SCOPED_TRACE("card pulled after " + std::to_string(n) + " commands");
        const std::size_t launchesBefore = launcher.started().size();
        const std::size_t errorsBefore = Errors().size();
        const long flowsBefore = FlowsRun();
        ASSERT_EQ(testsupport::CardControl(control, "fault remove-after " + std::to_string(n)),
                  "ok");
        ASSERT_EQ(testsupport::CardControl(control, "insert"), "ok");
        // Connecting takes no command, so the flow always starts; the card leaves during it.
        ASSERT_TRUE(Pump([&] { return FlowsRun() > flowsBefore; }));
        ASSERT_TRUE(testsupport::ConfirmCardPulled(pcscd->ReaderName(0, 0), pcscd->Port(0, 0),
                                                   control));
        ASSERT_TRUE(WaitForRemoval());
        EXPECT_TRUE(launcher.started().size() > launchesBefore || Errors().size() > errorsBefore);
        EXPECT_FALSE(CurrentCardSession());
        EXPECT_FALSE(CurrentCardInfo());
        EXPECT_FALSE(CurrentAuthInfo());
        EXPECT_FALSE(CurrentCardFileSystem());
    }
    // Whatever the moment the card left, the server never got a directory other than the card's.
    const json uploads = server.State()["fatUploads"];
    EXPECT_FALSE(uploads.empty());
    for (const auto& upload : uploads) EXPECT_EQ(upload.value("fat", ""), DirectoryImageHex());
    // A card that stays in after all this goes the whole way again.
    ASSERT_EQ(testsupport::CardControl(control, "fault clear"), "ok");
    const std::size_t launchesBefore = launcher.started().size();
    const long flowsBefore = FlowsRun();
    ASSERT_EQ(testsupport::CardControl(control, "insert"), "ok");
    ASSERT_TRUE(Pump([&] { return FlowsRun() > flowsBefore; }));
    EXPECT_EQ(launcher.started().size(), launchesBefore + 1);
}

// The same swap in the program's own event loop: the real try-again countdown (a short tick)
// and the real card-events and message timers. The server refuses the first card-info request;
// while its countdown runs the card is pulled and another card (another serial) put in. The old
// flow must not touch the new card nor upload a directory under its session, and only the new
// card's page opens.
TEST_F(Journey, CardSwappedDuringTheRealCountdownGetsOnlyItsOwnFlow) {
    static int argc = 1;
    static char name[] = "test_journey";
    static char* argv[] = {name, nullptr};
    static QApplication* app = QApplication::instance()
                                   ? static_cast<QApplication*>(QApplication::instance())
                                   : new QApplication(argc, argv);
    (void)app;
    QtUserPrompts qtPrompts;
    TfrmTryAgain countdown;
    countdown.setTickInterval(700);  // five ticks: 3.5 s to swap the card
    qtPrompts.SetTryAgainForm(&countdown);
    SetPrompts(&qtPrompts);
    QtUiThread uiThread;
    SetUiThread(&uiThread);

    // The program on the Qt event loop, as the main window wires it.
    QObject loopContext;
    QtProgramLoop qtLoop(&loopContext, [] { return false; });
    // However the test ends, the wiring goes before the loop it queues to.
    struct Unwire {
        std::unique_ptr<ProgramWiring>& wiring;
        ~Unwire() { wiring.reset(); }
    } unwire{wiring};
    Wire(qtLoop);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(server.SetScenario(
        {{"force",
          {{{"path", "/sc/cardinfo"}, {"kind", "status"}, {"status", 503}, {"times", 1}}}}}));
    const std::string secondSerial = "K000000014";

    QTimer cardEvents, messages;
    QObject::connect(&cardEvents, &QTimer::timeout, [&] { wiring->tmrCardEventsTimer(); });
    QObject::connect(&messages, &QTimer::timeout, [&] { processor->drain(); });
    cardEvents.start(100);
    messages.start(50);

    // The person at the desk: once the first card-info request has failed, swap the card.
    std::string secondZonesBefore;
    std::atomic<bool> swapped{false};
    std::thread hand([&] {
        if (!testsupport::WaitUntil([&] { return !server.Requests("/sc/cardinfo").empty(); },
                                    20s))
            return;
        card.Remove();
        std::this_thread::sleep_for(700ms);
        WriteProfile("FF", secondSerial, 'A');
        secondZonesBefore = testsupport::ReadFile(profile);
        swapped = pcscd->InsertCard(card, {}, "card2.log");
    });
    ASSERT_TRUE(pcscd->InsertCard(card)) << card.Error();

    QEventLoop loop;
    QTimer check;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    QObject::connect(&check, &QTimer::timeout, [&] {
        const bool done =
            swapped && FlowsRun() >= 2 && !Lifecycle().FlowRunning() && !launcher.started().empty();
        if (done || std::chrono::steady_clock::now() > deadline) loop.quit();
    });
    check.start(100);
    loop.exec();
    hand.join();
    // Let the last messages through.
    QEventLoop settle;
    QTimer::singleShot(300, &settle, &QEventLoop::quit);
    settle.exec();
    cardEvents.stop();
    messages.stop();
    SetUiThread(nullptr);
    SetPrompts(&prompts);

    ASSERT_TRUE(swapped) << card.Error();
    ASSERT_EQ(FlowsRun(), 2);
    const json sessions = server.State()["sessions"];
    ASSERT_EQ(sessions.size(), 2u);
    std::string oldSid, newSid;
    for (const auto& session : sessions)
        (session.value("cardSN", "") == secondSerial ? newSid : oldSid) = session.value("sid", "");
    ASSERT_FALSE(oldSid.empty());
    ASSERT_FALSE(newSid.empty());
    // The interrupted flow stopped for its card and uploaded nothing under its session.
    EXPECT_EQ(Count(Errors(), kRemovedBeforeUpload), 1);
    const json uploads = server.State()["fatUploads"];
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].value("sid", ""), newSid);
    // Only the new card's page opened.
    const auto started = launcher.started();
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(started[0].args.size(), 1u);
    EXPECT_EQ(testsupport::PageBehind(started[0].args[0]), server.Base() + "/index/?SID=" + newSid);
    ASSERT_TRUE(CurrentCardSession());
    EXPECT_EQ(CurrentCardSession()->sessionID, newSid);
    EXPECT_EQ(CurrentCardIdentity().sn, secondSerial);
    // The new card holds what it held before: its flow wrote only its own termination mark
    // (unchanged, the server says it is not terminated).
    json before = json::parse(secondZonesBefore, nullptr, false);
    json after = json::parse(testsupport::ReadFile(profile), nullptr, false);
    ASSERT_TRUE(before.is_object() && after.is_object());
    EXPECT_EQ(after["zones"], before["zones"]);
    EXPECT_EQ(after.value("terminated", ""), "FF");
    EXPECT_EQ(after.value("serial", ""), secondSerial);
}

}  // namespace
