// What users' machines do to the program, on the real stack: a private pcscd with the simulated
// card on a vpcd reader, the simulated card servers over real sockets (and TLS), and the
// program's own card life cycle, reader policy, session launch, transactions and renewal. The
// test thread plays the user-interface thread: it runs the main window's timers with their
// periods, started and stopped where the window starts and stops them (see Faults::Step).
//
// Every case ends with the program back at "Insert Keyvio" (or the page opened again), the card
// holding only what the server sent, and the fault reported in the status log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "card/CardState.h"
#include "card/Keyvio.h"
#include "cardfs/CardWiring.h"
#include "controller/CardLifecycle.h"
#include "controller/ProgramWiring.h"
#include "controller/ReaderPolicy.h"
#include "controller/SessionLaunch.h"
#include "controller/WebBrowserLaunch.h"
#include "messages/MessageProcessor.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "messages/UserPrompts.h"
#include "pcsc/PCSCConnector.h"
#include "platform/Platform.h"
#include "renewal/AutoRenewal.h"
#include "renewal/HardwareKey.h"
#include "support/OpenAddress.h"
#include "support/RenewalFile.h"
#include "server/Bytes.h"
#include "support/TestHttpServer.h"
#include "server/WebClient.h"
#include "settings/Settings.h"
#include "support/PcscdFixture.h"
#include "support/QueuedLoop.h"
#include "support/RecordingLauncher.h"
#include "support/RecordingView.h"
#include "support/ScriptedPrompts.h"
#include "support/SimServerProcess.h"
#include "support/StatusLogTexts.h"
#include "transactions/CardTransaction.h"
#include "transactions/TransactionThread.h"

namespace {

using json = nlohmann::json;
using namespace keyvio;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr uint16_t kReaderPort = 21760;  // away from the other card tests' readers
constexpr const char* kReaderFriendlyName = "Keyvio Faults";
const std::string kSerial = "K000000007";
const std::string kSecret = "0123456789abcdef";

// A window timer as QTimer keeps it: start() (re)arms it for one interval from now.
struct WindowTimer {
    explicit WindowTimer(int interval) : intervalMs(interval) {}
    void start() {
        active = true;
        due = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs);
    }
    void stop() { active = false; }
    bool fires(std::chrono::steady_clock::time_point now) const { return active && now >= due; }
    bool active = false;
    int intervalMs;
    std::chrono::steady_clock::time_point due{};
};

// The window as the queued messages see it: the short status, and the reader and renewal
// timers that messages start and stop (as TfrmMain::setPCSCTimerEnabled and
// setAutoRenewTimer do).
class TimerView : public testsupport::RecordingView {
public:
    void setAutoRenewTimer(bool enabled, int32_t interval) override {
        RecordingView::setAutoRenewTimer(enabled, interval);
        if (!enabled) renewalTimer.stop();
        renewalTimer.intervalMs = interval < 0 ? 0 : interval;
        if (enabled) renewalTimer.start();
    }
    void setPCSCTimerEnabled(bool on) override {
        RecordingView::setPCSCTimerEnabled(on);
        on ? readerTimer.start() : readerTimer.stop();
    }

    WindowTimer readerTimer{2000};  // tmrPCSCDelay: 2 s first, 5 s after its first tick
    WindowTimer renewalTimer{0};    // tmrAutoRenewal
};

// The test card's files: a file of type 3, one of type 12, and an auto-renewal file for this
// machine, which asks for an immediate renewal when `renewNow` (otherwise it names no time).
json CardFiles(bool renewNow) {
    renewaltest::RenewalSettings renewal;
    renewal.secret = kSecret;
    renewal.hardwareKey = *HexToBytes(HardwareKey());
    renewal.immediately = renewNow;
    return json::array({{{"type", 3}, {"data", BytesToHex(std::string(70, 'A'))}},
                        {{"type", 12}, {"data", BytesToHex(std::string(20, 'B'))}},
                        {{"type", 73}, {"data", BytesToHex(RenewalFileBytes(renewal))}}});
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        pcscd = std::make_unique<testsupport::SimCardService>(kReaderFriendlyName, readerPort);
        ASSERT_TRUE(pcscd->StartRetrying()) << pcscd->Error();
        folder = pcscd->Folder();
        profile = pcscd->Profile();
        control = pcscd->Control();
        std::ofstream(profile) << json{{"serial", serial}, {"pageSize", 1024},
                                       {"files", CardFiles(renewNow)}}.dump();
        reader = pcscd->ReaderName(0, 0);

        Settings().setServerURL("");
        Settings().setFailOverServers({});
        Settings().setServerPort(8080);
        Settings().setManualBrowserOverride("");
        Settings().setManualBrowserOverrideName("");
        Settings().setSelectedReader(reader);

        log.setEchoToStderr(false);
        processor = std::make_unique<MessageProcessor>(view, GlobalMessageQueue(), log);
        // The person at the desk: boxes are read and closed; the try-again countdown is given
        // up at once ("Cancel"), so a failing server costs one attempt.
        prompts.answerBoxes({}, mrOk);
        // The program as the window wires it, on the loop this test thread plays (Step); the
        // reader attempt's wait keeps that loop running, as the window's does.
        loop.step = [this] { Step(); };
        ProgramWiring::Hooks hooks;
        hooks.loadSettings = [] {};
        hooks.reconnectReader = [this] {
            view.readerTimer.intervalMs = 2000;
            view.readerTimer.start();
        };
        wiring = std::make_unique<ProgramWiring>(loop, *processor, std::move(hooks));
        // The reader timer's first tick, 2 s after start-up: it opens the reader.
        ReaderTimerTick();
        ASSERT_FALSE(view.readerTimer.active) << pcscd->Log() << Diagnostics();
        GlobalMessageQueue().clear();
    }

    void TearDown() override {
        testsupport::WaitUntil([] { return CardTransactionThreadIdle(); }, 60s);
        card.Remove();
        wiring.reset();
        loop.Clear();
        SetCurrentAuthInfo(nullptr);
        SetCurrentCardInfo(nullptr);
        SetCurrentCardSession(nullptr);
        SetCurrentCardIdentity({});
        DropCardFileSystem();
        SetCurrentCard(nullptr);
        WebClient().connected = false;
        SetCurrentServerURL("");
        ::unsetenv("SSL_CERT_FILE");
        backup.Stop();
        primary.Stop();
        if (pcscd) pcscd->Stop();
        GlobalMessageQueue().clear();
    }

    // One pass of the window's event loop: queued calls, then each timer that is due, with the
    // periods and the start/stop rules of TfrmMain (BuildTimers, the timer handlers,
    // setPCSCTimerEnabled, setAutoRenewTimer): card events every 100 ms, never inside their own
    // handler; the message drain 50 ms after the previous one ended; the reader timer while a
    // message or a failed attempt has it on (its attempt waits 2 s serving this loop, and a
    // message applied in that wait can start it again, as in the window); the renewal timer as
    // the renewal code sets it. Not played, because the flows here never reach them: the update
    // check timer, the local command server and the sleep watcher. The user-interface seam is the
    // inline one, so a worker's try-again prompt is answered (scripted) on the worker itself.
    void Step() {
        loop.RunQueued();
        auto now = std::chrono::steady_clock::now();
        if (!inCardEvents && now >= cardEventsDue) {
            inCardEvents = true;
            cardEventsDue = now + 100ms;
            wiring->tmrCardEventsTimer();
            inCardEvents = false;
        }
        if (!inDrain && std::chrono::steady_clock::now() >= drainDue) {
            inDrain = true;
            processor->drain();
            drainDue = std::chrono::steady_clock::now() + 50ms;
            inDrain = false;
        }
        now = std::chrono::steady_clock::now();
        if (view.readerTimer.fires(now)) ReaderTimerTick();
        if (view.renewalTimer.fires(now)) {
            // TfrmMain::tmrAutoRenewalTimer
            view.renewalTimer.stop();
            view.renewalTimer.intervalMs = kAutoRenewalInterval;
            if (AutoRenewalTimerTick()) view.renewalTimer.start();
        }
    }
    // TfrmMain::tmrPCSCDelayTimer: stopped, 5 s from now on; stopped after a success (a message
    // applied during the attempt may have started it), started again after a failure.
    void ReaderTimerTick() {
        view.readerTimer.stop();
        view.readerTimer.intervalMs = 5000;
        if (wiring->Readers().ConnectToReader())
            view.readerTimer.stop();
        else
            view.readerTimer.start();
    }
    // Runs the window's event loop until `done` holds with every message posted so far applied,
    // or the time-out.
    bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            Step();
            if (GlobalMessageQueue().size() == 0 && done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
    }
    bool FlowDone() { return loop.Idle() && !wiring->Lifecycle().FlowRunning(); }

    Lines LogTexts(bool errorsOnly = false) const {
        return testsupport::StatusLogTexts(log, errorsOnly);
    }
    Lines Errors() const { return LogTexts(true); }
    static bool Has(const Lines& lines, const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    long FlowsRun() const {
        const Lines texts = LogTexts();
        return std::count(texts.begin(), texts.end(), "Card inserted.");
    }
    std::string ShortStatus() const {
        return view.shortStatus.empty() ? "" : view.shortStatus.back();
    }

    // Starts a simulated server with `scenario` and its own extra arguments.
    bool StartServer(testsupport::SimServerProcess& server, const std::string& name, const json& scenario,
                     std::vector<std::string> args = {}) {
        const std::string dir = folder + "/" + name;
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/scenario.json") << scenario.dump();
        for (const char* a : {"--profile", "--scenario", "--threads"}) args.push_back(a);
        args.insert(args.end() - 2, profile);
        args.insert(args.end() - 1, dir + "/scenario.json");
        args.push_back("4");
        return server.Start(dir, args);
    }

    // Puts the card in the reader and runs the timers until the insertion flow has ended.
    bool InsertAndRun() {
        const long before = FlowsRun();
        if (!pcscd->InsertCard(card)) return false;
        return Pump([&] { return FlowsRun() > before && FlowDone(); });
    }
    // Pulls the card; true once the program is back at "Insert Keyvio".
    bool PullAndWait() {
        testsupport::CardControl(control, "remove");
        return Pump([&] { return !CurrentCard() && ShortStatus() == "Insert Keyvio"; });
    }

    // The card's files as the simulated card stored them: type and bytes (padded to whole
    // sectors of 63 payload bytes), in directory order, whichever form the profile is in (its
    // list of files until the first write, its zones after).
    json CardContent() {
        const json p = json::parse(testsupport::ReadFile(profile), nullptr, false);
        if (!p.is_object()) return nullptr;
        json out = json::array();
        const auto padded = [](std::string d) {
            d.resize((d.size() + 62) / 63 * 63, '\xFF');
            return BytesToHex(d);
        };
        if (!p.contains("zones")) {
            for (const auto& f : p.value("files", json::array()))
                out.push_back({f.value("type", -1), padded(*HexToBytes(f.value("data", "")))});
            return out;
        }
        std::vector<std::string> zones;
        for (const auto& z : p["zones"]) zones.push_back(*HexToBytes(z.get<std::string>()));
        if (zones.size() < 16) return nullptr;
        const std::string& dir = zones[0];
        const auto at = [&dir](int i) { return static_cast<unsigned char>(dir[std::size_t(i)]); };
        const int bytesPerSector = at(1), last = at(3);
        for (int i = 0; 5 + 2 * i < last; ++i) {
            if (at(5 + 2 * i) == 0xFF) continue;
            std::string data;
            int link = at(4 + 2 * i);
            for (int hops = 0; link != 0xFF && hops < 256; ++hops) {
                const std::size_t zone = std::size_t((link >> 4) + 1);
                if (zone >= zones.size()) return "broken chain";
                const std::string sector = zones[zone].substr(
                    std::size_t((link & 0x0F) * bytesPerSector), std::size_t(bytesPerSector));
                data += sector.substr(1);
                link = static_cast<unsigned char>(sector[0]);
            }
            out.push_back({at(5 + 2 * i), BytesToHex(data)});
        }
        return out;
    }

    std::string Diagnostics() const {
        Lines texts = LogTexts(), shorts = view.shortStatus;
        if (texts.size() > 30) texts.erase(texts.begin(), texts.end() - 30);
        if (shorts.size() > 8) shorts.erase(shorts.begin(), shorts.end() - 8);
        return "log (last lines): " + testing::PrintToString(texts) +
               "\nshort status (last): " + testing::PrintToString(shorts);
    }

    // The smart-card service goes away; the machine-wide lock of the one PC/SC socket stays
    // held, so no other run's daemon serves the program meanwhile.
    void StopService() { pcscd->StopKeepingLock(); }
    // The service back, without any reader.
    bool StartServiceWithoutReader() {
        pcscd->SetReaders({});
        return pcscd->Start();
    }
    // The service back with the reader (same name) holding the card. A daemon that died under a
    // connected card leaves its reader's port in TIME_WAIT for a minute, so the reader now
    // listens on the next port pair, and the simulated card, whose connection died with the
    // daemon, is put into it: to the program, the same reader with the same card still in it.
    bool BringServiceBack() {
        card.Remove();
        readerPort = static_cast<uint16_t>(readerPort + 2);
        pcscd->SetReaders({{kReaderFriendlyName, readerPort}});
        if (!pcscd->Start()) {
            ADD_FAILURE() << pcscd->Error();
            return false;
        }
        if (pcscd->ReaderName(0, 0) != reader) return false;
        return pcscd->InsertCard(card, {}, "card-again.log");
    }

    // What the local command server does when the page asks for the renewal to be scheduled
    // ("AutoRenewBit"): the schedule, whose timer message starts the renewal timer.
    bool PageAsksForTheRenewal() {
        const auto cardInUse = CurrentCard();
        return cardInUse && scheduleAutoRenewal(*cardInUse) && cardInUse->renewal().nextRenewalDate != TDateTime{};
    }

    uint16_t readerPort = kReaderPort;
    // The card's serial number. The program keeps a card's unreported transaction outcome by
    // serial number across insertions (within this process), so each service case has a card
    // of its own.
    std::string serial = kSerial;
    bool renewNow = false;  // the card's renewal file asks for an immediate renewal
    std::unique_ptr<testsupport::SimCardService> pcscd;
    std::string folder, profile, control, reader;
    testsupport::SimServerProcess primary, backup;
    testsupport::CardProcess card;
    TimerView view;
    StatusLog log;
    std::unique_ptr<MessageProcessor> processor;
    testsupport::RecordingLauncher launcher;
    testsupport::ScriptedPrompts prompts;
    testsupport::QueuedLoop loop;
    std::unique_ptr<ProgramWiring> wiring;
    bool inCardEvents = false, inDrain = false;
    std::chrono::steady_clock::time_point cardEventsDue{}, drainDue{};
};

// ------------------------------------------------------------------ server faults

// The configured server fails in one way; the fail-over list names a working one. Where the
// program fails over (finding a server at insertion) the page opens on the working server; a
// fault later in the flow stops the flow with its error. Either way the card keeps what it held.
struct ServerFault {
    const char* name;
    json force;                    // forced replies of the configured server
    bool down = false;             // no server at the configured address at all
    bool wrongCertificate = false;  // HTTPS with a certificate for another name
    bool failsOver = true;         // the page opens on the fail-over server
    const char* error = "";        // an error the log must hold ("" = the failed connect)
    friend void PrintTo(const ServerFault& c, std::ostream* os) { *os << c.name; }
};

json Force(const char* path, json rule) {
    rule["path"] = path;
    return json::array({rule});
}

class ServerFaults : public Faults, public ::testing::WithParamInterface<ServerFault> {};

TEST_P(ServerFaults, InsertionFailsOverOrReportsTheFaultAndTheCardIsUntouched) {
    const ServerFault& c = GetParam();
    ASSERT_TRUE(StartServer(backup, "backup", json::object()));
    std::string primaryURL;
    if (c.down) {
        primaryURL = "http://127.0.0.1:" + std::to_string(keyvio::test::DeadPort()) + "/lbs";
    } else {
        std::vector<std::string> args;
        if (c.wrongCertificate)
            args = {"--tls", "--tls-dir", folder + "/tls", "--cert-cn", "cards.elsewhere.example"};
        ASSERT_TRUE(StartServer(primary, "primary", {{"force", c.force}}, args))
            << primary.LogText();
        if (c.wrongCertificate) {
            ASSERT_TRUE(testsupport::WaitUntil(
                [&] { return std::filesystem::exists(folder + "/tls/ca.pem"); }));
            ::setenv("SSL_CERT_FILE", (folder + "/tls/ca.pem").c_str(), 1);
        }
        primaryURL = std::string(c.wrongCertificate ? "https" : "http") + "://127.0.0.1:" +
                     std::to_string(primary.Port()) + "/lbs";
    }
    Settings().setServerURL(primaryURL);
    Settings().setFailOverServers({backup.Base()});

    ASSERT_TRUE(InsertAndRun()) << card.Error() << Diagnostics();
    const json contentAfterInsertion = CardContent();
    const Lines errors = Errors();
    const Lines urls = launcher.urls();
    if (c.failsOver) {
        EXPECT_TRUE(Has(errors, "Failed to connect to: " + primaryURL)) << Diagnostics();
        EXPECT_EQ(CurrentServerURL(), backup.Base());
        const auto sids = backup.SessionIDs();
        ASSERT_EQ(sids.size(), 1u) << Diagnostics();
        EXPECT_EQ(testsupport::PagesBehind(urls), Lines{backup.Base() + "/index/?SID=" + sids[0]});
        EXPECT_EQ(ShortStatus(), "Launching...");
        if (!c.down && !c.wrongCertificate) {  // the record is read over plain HTTP
            EXPECT_TRUE(primary.SessionIDs().empty()) << "a session on the faulty server";
        }
    } else {
        EXPECT_TRUE(urls.empty()) << testing::PrintToString(urls);
        EXPECT_TRUE(backup.Requests("/sc/startsession").empty());
        EXPECT_EQ(ShortStatus(), "Error") << Diagnostics();
    }
    if (*c.error) {
        EXPECT_TRUE(Has(errors, c.error)) << Diagnostics();
    }
    // The flow wrote nothing to the card (the termination mark stays as it was).
    EXPECT_EQ(CardContent(), contentAfterInsertion);

    ASSERT_TRUE(PullAndWait()) << Diagnostics();
    EXPECT_EQ(CardContent(), contentAfterInsertion);
}

INSTANTIATE_TEST_SUITE_P(
    Server, ServerFaults,
    ::testing::Values(
        ServerFault{"Down", json::array(), true},
        ServerFault{"SlowBeyondTheReadTimeOut",
                    Force("/sc/failoverlist", {{"kind", "delay"}, {"delayMs", 33000}})},
        ServerFault{"ClosesTheConnectionMidReply", Force("/sc/failoverlist", {{"kind", "close"}})},
        ServerFault{"AnswersHttp500",
                    Force("/sc/failoverlist", {{"kind", "status"}, {"status", 500}})},
        ServerFault{"CertificateForAnotherName", json::array(), false, true},
        // Past the fail-over: the session server's faults end the flow with their error.
        ServerFault{"SessionAnswersGarbage",
                    Force("/sc/startsession", {{"kind", "garbage"}, {"garbageBytes", 300}}),
                    false, false, false},
        ServerFault{"CardInfoAnswersHttp500",
                    Force("/sc/cardinfo", {{"kind", "status"}, {"status", 500}}), false, false,
                    false},
        ServerFault{"DirectoryUploadClosesMidReply", Force("/sc/uploadfat", {{"kind", "close"}}),
                    false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the service and the reader

// Card work is under way (a card transaction started by the page, or the unattended renewal
// that the insertion scheduled and the renewal timer started) and waits for the server's
// encryption of its first card write, when the smart-card service goes away: restarted, or
// restarted without the reader and only later with it again. The work stops with its error, the
// program drops the card (the short status tells what is missing), the card gets no write, the
// server never hears the transaction as completed, and once the service and the reader are back
// the card is found again and its page opens again; a renewal is then run again for the card
// found again, to its end. Pulling the card leaves the program at "Insert Keyvio".
struct ServiceLoss {
    const char* name;
    bool renewal;        // the work is the unattended renewal
    bool readerRemoved;  // the service comes back without the reader first
    uint16_t port;       // the reader's port (each case its own: a lost daemon's port lingers)
    const char* serial;  // the card's (each case its own)
    friend void PrintTo(const ServiceLoss& c, std::ostream* os) { *os << c.name; }
};

class ServiceFaults : public Faults, public ::testing::WithParamInterface<ServiceLoss> {
protected:
    void SetUp() override {
        readerPort = GetParam().port;
        renewNow = GetParam().renewal;
        serial = GetParam().serial;
        Faults::SetUp();
    }
};

TEST_P(ServiceFaults, CardWorkStopsWithoutAWriteAndTheCardIsFoundAgain) {
    const ServiceLoss& c = GetParam();
    const json records = json::array(
        {json::array({"BT", "Start"}), json::array({"DT", 12, "Deleting"}),
         json::array({"ET", "Done"})});
    json scenario = {
        {"force", Force("/sc/encryptstring", {{"kind", "delay"}, {"delayMs", 4000}, {"times", 1}})}};
    if (c.renewal) {
        scenario["autoRenew"] = {{"secretHex", BytesToHex(kSecret)}, {"transactionID", "AR1"}};
        scenario["transactions"] =
            json::array({{{"id", "AR1"}, {"onRequestOnly", true}, {"records", records}}});
    } else {
        scenario["transactions"] = json::array({{{"id", "30"}, {"records", records}}});
    }
    ASSERT_TRUE(StartServer(primary, "primary", scenario)) << primary.LogText();
    Settings().setServerURL(primary.Base());
    ASSERT_TRUE(InsertAndRun()) << card.Error() << Diagnostics();
    ASSERT_EQ(launcher.urls().size(), 1u) << Diagnostics();
    const json contentBefore = CardContent();
    const std::size_t errorsBefore = Errors().size();

    // The page starts the transaction, or asks for the renewal to be scheduled ("Now": the card
    // asks for an immediate renewal), which the renewal timer then starts.
    if (c.renewal) {
        ASSERT_TRUE(PageAsksForTheRenewal()) << Diagnostics();
    } else {
        ASSERT_TRUE(StartCardTransactionThread("", true, CurrentCardSession()->sessionID));
    }
    ASSERT_TRUE(Pump([&] { return !primary.Requests("/sc/encryptstring").empty(); }))
        << "the work never reached its first card write\n" << Diagnostics();

    // The service goes away while the server prepares the write.
    StopService();
    if (c.readerRemoved) {
        ASSERT_TRUE(StartServiceWithoutReader()) << pcscd->Error();
        // The reader timer finds the service without its reader: no card, no reader.
        EXPECT_TRUE(Pump([&] { return !CurrentCard() && CardTransactionThreadIdle() &&
                                      ShortStatus() == "No card reader"; },
                         20s))
            << Diagnostics();
        StopService();
    } else {
        EXPECT_TRUE(Pump([&] { return !CurrentCard() && CardTransactionThreadIdle(); }, 10s))
            << Diagnostics();
        EXPECT_EQ(ShortStatus(), "No smart card services");
    }
    EXPECT_FALSE(CardPresent.load());
    ASSERT_TRUE(BringServiceBack()) << card.Error() << Diagnostics();

    // The work has ended, and the card, still in its reader, is found again and launched.
    ASSERT_TRUE(Pump([&] { return CardTransactionThreadIdle() && launcher.urls().size() == 2 &&
                                  FlowDone(); },
                     30s))
        << Diagnostics();
    const Lines errors = Errors();
    EXPECT_GT(errors.size(), errorsBefore);
    EXPECT_TRUE(Has(errors, "Lost connection with smart card subsystem. Services disabled?"))
        << Diagnostics();
    EXPECT_EQ(ShortStatus(), "Launching...");
    EXPECT_EQ(CardContent(), contentBefore) << "the card got a write the server did not send";
    const json serverState = primary.State();  // kept: the loop walks into it
    for (const json& r : serverState["transactions"]["requests"])
        EXPECT_EQ(r.value("completed", ""), "") << "reported complete: " << r.dump();

    if (c.renewal) {
        // The page opened again asks again, and the card found again renews immediately again:
        // the server is asked once more; this scenario hands its renewal transaction out only
        // once, so the renewal ends without one, and the card keeps what it held.
        ASSERT_TRUE(PageAsksForTheRenewal()) << Diagnostics();
        ASSERT_TRUE(Pump([&] {
            return CardTransactionThreadIdle() && !view.renewalTimer.active &&
                   primary.State()["autoRenewRequests"].size() == 2u;
        }))
            << Diagnostics();
        EXPECT_EQ(CardContent(), contentBefore);
    }

    const json contentAtPull = CardContent();
    ASSERT_TRUE(PullAndWait()) << Diagnostics();
    EXPECT_EQ(CardContent(), contentAtPull);
}

INSTANTIATE_TEST_SUITE_P(
    Service, ServiceFaults,
    ::testing::Values(
        ServiceLoss{"RestartedDuringATransaction", false, false, 21762, "K000000014"},
        ServiceLoss{"RestartedDuringTheRenewal", true, false, 21766, "K000000021"},
        ServiceLoss{"ReaderRemovedAndAddedAgainDuringATransaction", false, true, 21770,
                    "K000000028"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
