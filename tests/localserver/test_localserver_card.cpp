// The command server on the real PC/SC stack with the simulated card and server, and the pages
// in a real (headless) browser.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "localserver/Assets.h"
#include "localserver/CommandServer.h"
#include "localserver/HeadlessBrowser.h"
#include "localserver/LoopbackServer.h"
#include "messages/DateTime.h"
#include "messages/StatusLog.h"
#include "platform/Platform.h"
#include "support/CommandServing.h"
#include "support/FixedClock.h"
#include "renewal/AutoRenewal.h"
#include "renewal/HardwareKey.h"
#include "support/PostedMessages.h"
#include "support/RenewalFile.h"
#include "support/ScriptedPrompts.h"
#include "support/SimCardStack.h"
#include "support/SimCardStackTest.h"
#include "transactions/CardTransaction.h"

using namespace keyvio;
using namespace transtest;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kReaderPort = 21820;

std::string Hex(const std::string& s) { return BytesToHex(s); }

class LocalServerCard : public SimCardStackTest {
protected:
    void SetUp() override {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        GlobalStatusLog().setEchoToStderr(false);
        SimCardStackTest::SetUp();
    }
    void TearDown() override {
        local.stop();
        SimCardStackTest::TearDown();
    }

    // The card stack, the command server, and a card session that names the server's port (as
    // the insertion flow opens it), so the simulated card-manager page talks to this server.
    void Run(const json& files, const json& scenario) {
        ASSERT_NO_FATAL_FAILURE(StartStack(files, scenario, kReaderPort));
        port = testsupport::ServeCommands(local, 24000);
        ASSERT_GT(port, 0);
        const CardIdentity id = CurrentCardIdentity();
        std::shared_ptr<TCardSession> session =
            WebClient().getCardSession(id.sn, id.issuerCode, id.cmcCode, port);
        ASSERT_TRUE(session && !session->sessionID.empty());
        stack.sid = session->sessionID;
        SetCurrentCardSession(session);
        SetCurrentCardInfo(std::make_shared<TCardInfo>());
        stack.keyvio->setCardStatus("Connected.");
    }

    // Sends a command as the page does and waits up to 60 seconds for the answer. The result is
    // empty when no answer came, so callers check it before reading status or body. The extra text
    // is appended to the query as it is, so it must begin with an ampersand and be URL-encoded
    // already.
    httplib::Result Submit(const std::string& action, const std::string& extra = "") {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        return c.Get(("/?Action=" + action + "&Type=Submit&SID=" + stack.sid + extra).c_str());
    }
    // A View request carries no SID. The result is the HTTP status, or -1 when there was no
    // answer, which matches none of the expected codes.
    int View(const std::string& action) {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get(("/?Action=" + action + "&Type=View").c_str());
        return r ? r->status : -1;
    }

    LoopbackServer local;
    int port = -1;
};

// The contents differ in length and letter, so the two files can't be mistaken for each other. The
// tests put kA in the type 73 file, which the transaction deletes, and kB in the type 3 file,
// which must survive.
const std::string kA(70, 'A'), kB(20, 'B');

// Builds a scripted transaction whose DT record names file type 73. The id comes back as
// "completed" in the program's closing request. The asterisk ending a status text marks work in
// progress: the pages show the text without it.
json DeleteRenewalFiles(const std::string& id) {
    return {{"id", id},
            {"records", json::array({json::array({"BT", "Starting"}),
                                     json::array({"ST", "Working on the card*"}),
                                     json::array({"DT", 73, "Deleting renewal files*"}),
                                     json::array({"ET", "Done"})})}};
}

// The stack is started by a helper, whose ASSERT ends only the helper: the test stops here too.
#define START_STACK(...)  \
    Run(__VA_ARGS__);     \
    if (HasFatalFailure()) return

TEST_F(LocalServerCard, UploadsAndKeys) {
    START_STACK(json::array({{{"type", 73}, {"data", Hex(kA)}}, {{"type", 3}, {"data", Hex(kB)}}}), json::object());
    if (HasFatalFailure()) return;
    PostStatus("a line before the upload", false, true);
    GlobalStatusLog().append("2026-12-21 10:00:00: first line");
    GlobalStatusLog().append("2026-12-21 10:00:01: second line");

    auto fat = Submit("UploadFatBit");
    ASSERT_TRUE(fat);
    EXPECT_EQ(fat->status, 200);
    EXPECT_EQ(fat->body, TransparentGif());
    const json fats = stack.State()["fatUploads"];
    ASSERT_EQ(fats.size(), 1u);
    EXPECT_EQ(fats[0]["sid"], stack.sid);
    // Searching the dumped JSON accepts the page size both as a number and as a string.
    EXPECT_EQ(fats[0]["pageSize"].dump().find("1024") != std::string::npos, true);
    EXPECT_EQ(fats[0]["fat"], BytesToHex(stack.fs->fat()->toString()));

    auto logs = Submit("SendLogsBit");
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->status, 200);
    const json sent = stack.State()["statusLogs"];
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["sid"], "") << "the status log goes without a session";
    EXPECT_EQ(sent[0]["log"], GlobalStatusLog().text()) << "the whole log, each line ended by LF";

    auto key1 = Submit("SendARKeyBit");
    auto key2 = Submit("SendARKeyBit");
    ASSERT_TRUE(key1 && key2);
    EXPECT_EQ(key1->status, 200);
    const json keys = stack.State()["arKeys"];
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]["HKey"], HardwareKey());
    // The hardware key is hex text, so 40 characters stand for 20 bytes.
    EXPECT_EQ(keys[0]["HKey"].get<std::string>().size(), 40u);
    EXPECT_EQ(keys[0]["SKey"].get<std::string>().size(), 32u);
    EXPECT_NE(keys[0]["SKey"], keys[1]["SKey"]) << "a fresh secret every time";

    // Diagnostics on the directory the insertion already loaded: the check runs on that copy.
    stack.fs->readFAT(false, stack.sid);
    auto diag = Submit("CardDiagBit");
    ASSERT_TRUE(diag);
    EXPECT_EQ(diag->status, 200);
    EXPECT_EQ(diag->body, TransparentGif());
    ASSERT_TRUE(stack.fs->fat());
    EXPECT_TRUE(stack.fs->fat()->freeSpaceMap) << "free space mapped";
}

TEST_F(LocalServerCard, OneTransactionAtATime) {
    // The first transaction request is held for 1.5 seconds, which keeps the transaction running
    // while the test looks at CardReadyBit and submits again. With "times" at 1, later requests
    // are not held up.
    json slow = {{"transactions", json::array({DeleteRenewalFiles("7")})},
                 {"force", json::array({{{"path", "/sc/cardtransaction"}, {"kind", "delay"},
                                         {"delayMs", 1500}, {"times", 1}}})}};
    START_STACK(json::array({{{"type", 73}, {"data", Hex(kA)}}, {{"type", 3}, {"data", Hex(kB)}}}), slow);
    if (HasFatalFailure()) return;
    EXPECT_EQ(View("CardReadyBit"), 200);
    // The answer comes back while the transaction is still running on its own thread. That is why
    // the next check can see the card as busy.
    auto first = Submit("CardTransactionBit", "&SendFat=FALSE");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(View("CardReadyBit"), 403) << "a transaction is running";
    // The refused submit is also answered with 200, so the status can't tell whether it started
    // anything. The number of requests the server recorded can.
    auto second = Submit("CardTransactionBit");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    SimCardStack::WaitIdle();
    EXPECT_EQ(View("CardReadyBit"), 200);
    const json requests = stack.State()["transactions"]["requests"];
    ASSERT_GE(requests.size(), 1u);
    EXPECT_FALSE(requests[0]["fat"].get<bool>()) << "SendFat=FALSE sends no directory";
    // The second submit started nothing: one thread, its transaction and its closing request.
    EXPECT_EQ(requests.size(), 2u);
    const auto files = stack.FilesOnCard();
    // Two files went onto the card, and the DT record removed the one of type 73.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].type, 3);

    // SendFat present but empty: the directory goes with the request.
    stack.server.Put("/_sim/scenario", json{{"transactions", json::array({DeleteRenewalFiles("8")})}}.dump());
    ASSERT_EQ(Submit("CardTransactionBit", "&SendFat=")->status, 200);
    SimCardStack::WaitIdle();
    const json again = stack.State()["transactions"]["requests"];
    // The server keeps its earlier requests when the scenario is replaced. Entries 0 and 1 belong
    // to the first transaction, so entry 2 opens this one.
    ASSERT_GE(again.size(), 3u);
    EXPECT_TRUE(again[2]["fat"].get<bool>());
}

// ---------------------------------------------------------------------------------------------
// AutoRenewBit: the page's request schedules the renewal from the card's renewal file.

const std::string kRenewalSecret = "renewal-secret16";  // 16 bytes

// The card's files with a renewal file for this machine, weekly on Monday 09:00.
json FilesWithRenewal() {
    renewaltest::RenewalSettings s;
    s.secret = kRenewalSecret;
    // HardwareKey returns hex text while the renewal file takes the raw bytes.
    s.hardwareKey = *HexToBytes(HardwareKey());
    s.daily = true;
    // The time of day is in minutes after midnight: 9 * 60 = 540 is 09:00. Index 1 is Monday.
    s.weekday[1] = 540;
    return json::array({{{"type", 3}, {"data", Hex(kB)}},
                        {{"type", 73}, {"data", Hex(renewaltest::RenewalFileBytes(s))}}});
}

// Adds a fixed clock, so that the next renewal date is the same on every run. The clock is a
// member of the fixture and the platform holds only its address, so it must be taken out before
// the fixture is destroyed.
class LocalServerRenewal : public LocalServerCard {
protected:
    void SetUp() override {
        LocalServerCard::SetUp();
        platform::SetClock(&clock);
    }
    void TearDown() override {
        // The server and the stack stop while the fixed clock is still installed, so work that is
        // just ending doesn't see the time jump.
        LocalServerCard::TearDown();
        platform::SetClock(nullptr);
    }
    // 2026-12-21 is a Monday.
    testsupport::FixedClock clock{MakeDateTime(2026, 12, 21, 8, 59, 0)};
};

// The clock stands at Monday 08:59 and the file asks for Monday 09:00, so the next renewal is one
// minute away on the same day, not a week later.
TEST_F(LocalServerRenewal, TheRequestSchedulesFromTheRenewalFile) {
    START_STACK(FilesWithRenewal(), json::object());
    // Throws away what starting the stack has posted, so that the messages taken after the request
    // come from the request alone.
    testsupport::TakePostedMessages();
    auto r = Submit("AutoRenewBit");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, TransparentGif());
    const auto seen = testsupport::TakePostedMessages();
    EXPECT_EQ(testsupport::ErrorTexts(seen), std::vector<std::string>{});
    EXPECT_TRUE(testsupport::HasStatus(seen, "Scheduled to auto renew: 2026-12-21 09:00:00"))
        << testing::PrintToString(testsupport::StatusTexts(seen));
    const auto labels = testsupport::Texts(seen, testsupport::PostedMessage::Kind::AutoRenew);
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.back(), "2026-12-21 09:00:00");
    const auto timers = testsupport::MessagesOf<TAutoRenewTimerInfo>(seen);
    ASSERT_FALSE(timers.empty());
    EXPECT_TRUE(timers.back().enabled);
    EXPECT_EQ(stack.keyvio->renewal().sharedSecret, kRenewalSecret);
    EXPECT_EQ(stack.keyvio->renewal().nextRenewalDate, MakeDateTime(2026, 12, 21, 9, 0, 0));
    // The page's session was confirmed, not replaced: its later commands still work.
    ASSERT_TRUE(CurrentCardSession());
    EXPECT_EQ(CurrentCardSession()->sessionID, stack.sid);
    EXPECT_EQ(Submit("UploadFatBit")->status, 200);
}

// The session check during the request gets no answer from the server: nothing is scheduled,
// and the page's card session stays the current one, whether or not the server would hand out
// a new session afterwards (a new one would leave the page's SID behind).
struct NoAnswerRow {
    const char* name;
    json force;
};
// GoogleTest finds this by argument lookup and prints the row's name in failures, instead of a
// dump of the struct.
void PrintTo(const NoAnswerRow& r, std::ostream* os) {
    *os << r.name;
}

class RenewalCheckNoAnswer : public LocalServerRenewal,
                             public ::testing::WithParamInterface<NoAnswerRow> {};

TEST_P(RenewalCheckNoAnswer, ThePagesSessionIsKept) {
    START_STACK(FilesWithRenewal(), json::object());
    // Holding the pointer lets the test check later that the current session is the very same
    // object, not a new one with equal contents.
    const std::shared_ptr<TCardSession> before = CurrentCardSession();
    ASSERT_TRUE(before);
    // The failures are set only now, because Run needs a working server to obtain its session.
    // They carry no "times" and stay in force until the scenario is replaced below.
    ASSERT_TRUE(stack.server.SetScenario({{"force", GetParam().force}}));
    // Nobody at the desk: every try-again dialog is closed.
    testsupport::ScriptedPrompts prompts({}, testsupport::ScriptedPrompts::kCancel);
    testsupport::TakePostedMessages();
    auto r = Submit("AutoRenewBit");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    const auto seen = testsupport::TakePostedMessages();
    EXPECT_TRUE(testsupport::HasError(seen, "Failed to schedule auto renew."))
        << testing::PrintToString(testsupport::ErrorTexts(seen));
    EXPECT_EQ(stack.keyvio->renewal().sharedSecret, "");
    EXPECT_EQ(stack.keyvio->renewal().nextRenewalDate, TDateTime{});
    EXPECT_EQ(CurrentCardSession(), before);

    // The server answers again: the page goes on with its session.
    ASSERT_TRUE(stack.server.SetScenario(json::object()));
    auto fat = Submit("UploadFatBit");
    ASSERT_TRUE(fat);
    EXPECT_EQ(fat->status, 200);
    auto again = Submit("AutoRenewBit");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(stack.keyvio->renewal().sharedSecret, kRenewalSecret);
    ASSERT_TRUE(CurrentCardSession());
    EXPECT_EQ(CurrentCardSession()->sessionID, stack.sid);
}

// ServerGone cuts off both the check and the start of a session. The other two rows fail only the
// check, so a program that reacted by asking for a new session would get one and fail the test.
// The row names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RenewalCheckNoAnswer,
    ::testing::Values(
        NoAnswerRow{"ServerGone", json::array({{{"path", "/sc/checksession"}, {"kind", "close"}},
                                               {{"path", "/sc/startsession"}, {"kind", "close"}}})},
        NoAnswerRow{
            "ServerErrorThenNewSessionOffered",
            json::array({{{"path", "/sc/checksession"}, {"kind", "status"}, {"status", 503}}})},
        NoAnswerRow{"CheckCutThenNewSessionOffered",
                    json::array({{{"path", "/sc/checksession"}, {"kind", "close"}}})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A real browser.

class LocalServerBrowser : public LocalServerCard {
protected:
    void SetUp() override {
        if (auto why = localtest::HeadlessBrowser::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        LocalServerCard::SetUp();
    }
    // Call this after the stack has started, since the browser is given the stack's folder.
    void OpenBrowser() {
        std::string why;
        ASSERT_TRUE(browser.Start(stack.folder, 25000 + static_cast<int>(getpid() % 1000), why))
            << why;
    }
    // A missing element gives an empty string, so a polling test simply goes on waiting while the
    // page loads. The id is pasted into the script and must not contain quotes.
    std::string Text(const std::string& id) {
        auto v = browser.Eval("var e = document.getElementById('" + id +
                              "'); return e ? e.textContent : null;");
        return v.is_string() ? v.get<std::string>() : "";
    }
    localtest::HeadlessBrowser browser;
};

TEST_F(LocalServerBrowser, TheCardManagerPageRunsATransactionOnTheCard) {
    START_STACK(json::array({{{"type", 73}, {"data", Hex(kA)}}, {{"type", 3}, {"data", Hex(kB)}}}),
        {{"transactions", json::array({DeleteRenewalFiles("7")})},
         {"force", json::array({{{"path", "/sc/encryptstring"}, {"kind", "delay"},
                                 {"delayMs", 1200}}})}});
    if (HasFatalFailure()) return;
    OpenBrowser();
    ASSERT_TRUE(browser.Navigate(stack.server.Base() + "/index/?SID=" + stack.sid));
    std::vector<std::string> shown;
    // Each poll records the message when it differs from the last one, so shown becomes the
    // sequence of texts the page went through. The wait ends only when the image has loaded, the
    // transaction thread is idle and the page has caught up with the card status. Stopping at the
    // image alone could leave an old progress text as the last entry.
    const bool done = testsupport::WaitUntil(
        [&] {
            const std::string m = Text("message");
            if (!m.empty() && (shown.empty() || shown.back() != m)) shown.push_back(m);
            // The page shows each command's last answer; a loaded image is a yes.
            return Text("answerCardTransactionBit") == "yes (image loaded)" &&
                   CardTransactionThreadIdle() &&
                   m == stack.keyvio->cardStatus();
        },
        60s);
    ASSERT_TRUE(done) << "page: transaction=" << Text("answerCardTransactionBit")
                      << " message=" << Text("message");
    EXPECT_EQ(Text("answerCardInsertedBit"), "yes (image loaded)");
    // The page showed the transaction's progress, then what the card says now.
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Deleting renewal files"), shown.end())
        << testing::PrintToString(shown);
    EXPECT_EQ(shown.back(), stack.keyvio->cardStatus());
    const auto files = stack.FilesOnCard();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].type, 3);
    // Request 0 fetched the transaction and request 1 closed it, naming the id from the script.
    EXPECT_EQ(stack.State()["transactions"]["requests"][1]["completed"], "7");
}

TEST_F(LocalServerBrowser, TheProgramsOwnPagePollsTheStatus) {
    START_STACK(json::array({{{"type", 3}, {"data", Hex(kB)}}}), json::object());
    if (HasFatalFailure()) return;
    stack.keyvio->setCardStatus("Writing files*");
    OpenBrowser();
    ASSERT_TRUE(browser.Navigate("http://127.0.0.1:" + std::to_string(port) +
                                 "/cardmanager.html?SID=" + stack.sid));
    // Reads all three values in one script call, so they describe the page at one moment.
    auto state = [&] {
        return browser.Eval(
            "return [document.getElementById('message').textContent,"
            " document.getElementById('loader').style.display,"
            " document.getElementById('statusline').className];");
    };
    // With the asterisk the page drops the mark from the text, shows the loader (an empty display
    // value) and keeps the plain status line.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return state() == json::array({"Writing files", "", "statusline"}); }, 10s))
        << state();
    stack.keyvio->setCardStatus("Connected.");
    // Without the asterisk the loader is hidden and the status line turns green.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return state() == json::array({"Connected.", "none", "statuslinegreen"}); }, 10s))
        << state();
    // The server goes away: the page says so and stops polling.
    local.stop();
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return state() == json::array({"Not Connected.", "none", "statusline"}); }, 10s))
        << state();
}

}  // namespace
