// The unattended life of the program, compressed: the main window with its real timers and
// dialogs (the try-again countdown on a short tick), the real PC/SC stack, the simulated card and
// server, and the program's clock moved on by the test, so a week of renewals runs in a minute or
// two. The card renews daily at 09:00 and once more at a one-time date (the last Sunday, 15:00);
// across the week the server goes away around a renewal for a short and a long while, the
// smart-card service restarts, the reader is unplugged and plugged back, and the machine sleeps
// over a renewal time (the clock jumps). Nobody clicks anything: the test plays only the
// card-manager page, which asks for the schedule when a new page opens for a card that has none.
//
// At the end: renewals done == renewals due (none lost, none twice), the process's memory and
// descriptors are where they were after the first day, and no box waited for a click.
//
// KEYVIO_SOAK_WEEKS=N runs N weeks (default 1, the form CI runs).
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/UnitFormMain.h"
#include "card/Keyvio.h"
#include "controller/SleepRecovery.h"
#include "localserver/LoopbackServer.h"
#include "dialogs/QtPrompts.h"
#include "dialogs/UnitTryAgain.h"
#include "messages/DateTime.h"
#include "messages/StatusLog.h"
#include "messages/UiThread.h"
#include "messages/UserPrompts.h"
#include "platform/Platform.h"
#include "renewal/HardwareKey.h"
#include "server/Bytes.h"
#include "settings/Settings.h"
#include "support/PcscdFixture.h"
#include "support/RecordingLauncher.h"
#include "support/RenewalFile.h"
#include "support/SimServerProcess.h"
#include "transactions/TransactionThread.h"

using namespace keyvio;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t kReaderPort = 21930;  // and 21931: ports of their own
constexpr int kLocalPort = 18530;
constexpr int kServerPort = 18531;  // fixed, so that the server comes back at the same address

// The program's clock: a time set by the test that runs on in real time from there.
class SoakClock : public platform::IClock {
public:
    TDateTime now() const override {
        std::lock_guard<std::mutex> g(lock_);
        return set_ + std::chrono::duration_cast<TDateTime::duration>(
                          std::chrono::steady_clock::now() - setAt_);
    }
    void Set(TDateTime t) {
        std::lock_guard<std::mutex> g(lock_);
        set_ = t;
        setAt_ = std::chrono::steady_clock::now();
    }

private:
    mutable std::mutex lock_;
    TDateTime set_{};
    std::chrono::steady_clock::time_point setAt_{};
};

// Local time `days` after Monday 2026-12-21 at the given time of day.
TDateTime At(int days, int hour, int minute, int second = 0) {
    return MakeDateTime(2026, 12, 21 + days, hour, minute, second);
}

struct LocalDate {
    int year, month, day;
};
LocalDate DateOf(int days) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 21 + days;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    std::mktime(&tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

long ReadStatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}
// What each open descriptor refers to ("socket:[…]", a path, "pipe:[…]"), sorted.
std::vector<std::string> OpenDescriptors() {
    std::vector<std::string> open;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        const fs::path target = fs::read_symlink(e.path(), ec);
        open.push_back(ec ? std::string("?") : target.string());
    }
    std::sort(open.begin(), open.end());
    return open;
}
// The descriptors open in `after` that were not in `before`, one per line.
std::string NewDescriptors(const std::vector<std::string>& before,
                           const std::vector<std::string>& after) {
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    std::string out;
    for (const std::string& d : added) out += d + "\n";
    return out;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeMeasured = false;
#else
constexpr bool kResidentSizeMeasured = true;
#endif

int Local(const std::string& query) {
    httplib::Client c("127.0.0.1", kLocalPort);
    c.set_read_timeout(10, 0);
    auto r = c.Get(("/?" + query).c_str());
    return r ? r->status : -1;
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        if (const char* w = std::getenv("KEYVIO_SOAK_WEEKS"); w && std::atoi(w) > 0)
            weeks = std::atoi(w);
    }

    std::string RenewalFile() const {
        renewaltest::RenewalSettings s;
        s.secret = "soak-test-secret";
        s.hardwareKey = *HexToBytes(HardwareKey());
        s.daily = true;
        for (int& m : s.weekday) m = 540;  // every day at 09:00
        s.schedule = true;                 // and once on the last Sunday at 15:00
        const LocalDate last = DateOf(7 * weeks - 1);
        s.year = last.year;
        s.month = last.month;
        s.day = last.day;
        s.minutes = 900;
        return BytesToHex(renewaltest::RenewalFileBytes(s));
    }

    // A server that does not answer: every connection ends before its reply. The server's
    // state (its sessions, the transactions it handed out) stays, as a real one's would.
    bool Outage(bool on) {
        json force = json::array();
        if (on)
            for (const char* path :
                 {"/sc/failoverlist", "/sc/startsession", "/sc/checksession", "/sc/cardinfo",
                  "/sc/authinfo", "/sc/keyindex", "/sc/fullauth", "/sc/setuserzone",
                  "/sc/encryptstring", "/sc/decryptstring", "/sc/uploadfat", "/sc/autorenew",
                  "/sc/cardtransaction", "/sc/raiseerror"})
                force.push_back({{"path", path}, {"kind", "close"}});
        json scenario = json::parse(testsupport::ReadFile(pcscd->Folder() + "/scenario.json"));
        scenario["force"] = force;
        return server->SetScenario(scenario);
    }
    // The server started again with its clock at the program's (it checks a new session's time
    // against its own): done where a new card object begins, which reports no earlier outcome.
    bool RestartServer() {
        StopServer();
        return StartServer();
    }
    bool StartServer() {
        server = std::make_unique<testsupport::SimServerProcess>();
        const std::string dir = pcscd->Folder() + "/server" + std::to_string(serverRuns++);
        fs::create_directories(dir);
        return server->Start(dir,
                             {"--port", std::to_string(kServerPort), "--profile", pcscd->Profile(),
                              "--scenario", pcscd->Folder() + "/scenario.json"});
    }
    // Renewal transactions the server has handed out to the card, over all its runs. (It
    // hears of each one's completion only with the card's next transaction request.)
    int Renewals() {
        if (!server) return renewalsBefore;
        const json state = server->State();
        int n = 0;
        for (const auto& id :
             state.value("transactions", json::object()).value("handedOut", json::array()))
            if (id == "AR1") ++n;
        lastSeen = n;
        return renewalsBefore + n;
    }
    void StopServer() {
        Renewals();
        renewalsBefore += lastSeen;
        lastSeen = 0;
        server->Stop();
        server.reset();
    }

    // Runs the window's event loop for `ms`, or until `done`; true when done. Meanwhile the
    // page asks for the schedule of a newly opened page whose card has none, and a box that
    // would wait for a click is noted and closed.
    bool Pump(std::chrono::milliseconds ms, const std::function<bool()>& done = nullptr) {
        QEventLoop loop;
        QTimer tick;
        const auto end = std::chrono::steady_clock::now() + ms;
        bool result = false;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            Watch();
            if ((done && (result = done())) || std::chrono::steady_clock::now() > end) loop.quit();
        });
        tick.start(50);
        loop.exec();
        return result;
    }
    void Watch() {
        // A box that nothing closes by itself would wait for a person.
        if (QWidget* modal = QApplication::activeModalWidget();
            modal && modal->objectName() != "frmTryAgain") {
            std::string text = modal->objectName().toStdString();
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                text += ": " + box->text().toStdString();
            clicksNeeded.push_back(text);
            if (auto* d = qobject_cast<QDialog*>(modal))
                QTimer::singleShot(0, d, [d] { d->reject(); });
        }
        // The page: once per opened page, a moment after it opened.
        const std::size_t opened = launcher.started().size();
        if (opened > pagesSeen) {
            pagesSeen = opened;
            pageOpenedAt = std::chrono::steady_clock::now();
            pageAsked = false;
        }
        if (!pageAsked && pagesSeen > 0 && std::chrono::steady_clock::now() - pageOpenedAt > 1s) {
            pageAsked = true;
            // Like the real page, every opened page talks to the program through its script
            // (its status poll), so the program sees the page arrive.
            std::string ask;
            const auto card = CurrentCard();
            if (card && card->renewal().sharedSecret.empty() && server) {
                const auto sids = server->SessionIDs();
                if (!sids.empty()) ask = "Action=AutoRenewBit&Type=Submit&SID=" + sids.back();
            }
            page.emplace_back([ask] {
                Local("Action=Status&Type=View");
                if (!ask.empty()) Local(ask);
            });
        }
    }
    // The descriptors once the program is at rest. Each of the loopback server's event loops
    // opens its own descriptors when it is first given a connection, so every loop is given one
    // first (connections are dealt out in turn); then the list must stay the same for longer
    // than an idle connection is kept open. Measured at any other moment, the count says how
    // busy the program was.
    std::vector<std::string> DescriptorsAtRest() {
        std::atomic<bool> warmed{false};
        std::thread warm([&] {
            for (std::size_t i = 0; i < LoopbackServer::kIoThreads; ++i)
                Local("Action=Status&Type=View");
            warmed = true;
        });
        Pump(30s, [&] { return warmed.load(); });
        warm.join();
        std::vector<std::string> open = OpenDescriptors();
        auto same = std::chrono::steady_clock::now();
        Pump(30s, [&] {
            std::vector<std::string> now = OpenDescriptors();
            if (now != open) {
                open = std::move(now);
                same = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - same >=
                   std::chrono::seconds(LoopbackServer::kIdleSeconds + 1);
        });
        return open;
    }
    // Renewal attempts that failed (and will be tried again) logged since line `from`.
    static int FailedRenewals(std::size_t from) {
        const auto lines = GlobalStatusLog().lines();
        int n = 0;
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].find("Failed to auto renew.") != std::string::npos) ++n;
        return n;
    }
    static std::string LogTail(std::size_t n) {
        const auto lines = GlobalStatusLog().lines();
        std::string out;
        for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
            out += lines[i] + "\n";
        return out;
    }
    bool Scheduled() {
        const auto card = CurrentCard();
        return card && !card->renewal().sharedSecret.empty() &&
               card->renewal().nextRenewalDate != TDateTime{};
    }
    // The card reinserted after the service or the reader came back: a new session and page.
    bool CardBack(std::size_t pagesBefore) {
        return Pump(40s, [&] { return launcher.started().size() > pagesBefore && Scheduled(); });
    }
    void RenewalExpected(const char* what, std::chrono::milliseconds within = 30s) {
        ++expected;
        const bool done = Pump(within, [&] { return Renewals() >= expected; });
        std::cout << "soak: " << what << " renewed at "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
                  << " s" << std::endl;
        EXPECT_TRUE(done) << what << ": renewal " << expected << " not done\n" << LogTail(60);
        // Nothing more comes of it.
        Pump(500ms);
        EXPECT_EQ(Renewals(), expected) << what;
    }

    int weeks = 1;
    SoakClock clock;
    std::unique_ptr<testsupport::SimCardService> pcscd;
    std::unique_ptr<testsupport::SimServerProcess> server;
    testsupport::RecordingLauncher launcher;
    testsupport::CardProcess card;
    std::vector<std::thread> page;
    std::vector<std::string> clicksNeeded;
    std::size_t pagesSeen = 0;
    std::chrono::steady_clock::time_point pageOpenedAt{};
    bool pageAsked = true;
    int serverRuns = 0;
    int renewalsBefore = 0;
    int lastSeen = 0;
    int expected = 0;
    const std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};

TEST_F(Soak, AWeekOfUnattendedRenewal) {
    clock.Set(At(0, 0, 0));
    platform::SetClock(&clock);
    pcscd = std::make_unique<testsupport::SimCardService>("Keyvio Soak", kReaderPort);
    ASSERT_TRUE(pcscd->Start()) << pcscd->Error();
    const std::string folder = pcscd->Folder();
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    std::ofstream(pcscd->Profile())
        << json{{"serial", "K000000028"},
                {"pageSize", 1024},
                {"files", json::array({{{"type", 3}, {"data", "0102030405"}},
                                       {{"type", 73}, {"data", RenewalFile()}}})}}
               .dump();
    json renewals = json::array();
    for (int i = 0; i < 12 * weeks; ++i)
        renewals.push_back(
            {{"id", "AR1"},
             {"onRequestOnly", true},
             {"records", json::array({json::array({"BT", "Renew"}), json::array({"ST", "Renewing"}),
                                      json::array({"ET", "Renewed"})})}});
    std::ofstream(folder + "/scenario.json")
        << json{{"autoRenew", {{"transactionID", "AR1"}}}, {"transactions", renewals}}.dump();
    ASSERT_TRUE(StartServer());
    fs::create_directories(folder + "/CardUtility");
    std::ofstream(folder + "/CardUtility/CardUtility.ini")
        << "[Settings]\nServerURL=http://127.0.0.1:" << kServerPort
        << "/lbs\nServerPort=" << kLocalPort << "\nSelectedReader=" << pcscd->ReaderName(0, 0)
        << "\n";

    Settings().resetToDefaults();
    QtUserPrompts prompts;
    SetPrompts(&prompts);
    QtUiThread ui;
    SetUiThread(&ui);
    long rssStart = -1, rssEnd = -1;
    std::vector<std::string> fdsStart, fdsEnd;
    {
        TfrmMain frm;
        ASSERT_TRUE(frm.FormCreate());
        frm.CreateForms();
        prompts.SetTryAgainForm(frm.frmTryAgain());
        frm.frmTryAgain()->setTickInterval(100);  // a half-second countdown
        ASSERT_TRUE(pcscd->InsertCard(card)) << card.Error();
        ASSERT_TRUE(CardBack(0)) << "the first card never got its schedule";

        for (int week = 0; week < weeks; ++week) {
            const int d0 = 7 * week;
            // Monday: as planned.
            clock.Set(At(d0, 8, 59, 58));
            RenewalExpected("Monday");
            if (week == 0) {
                rssStart = ReadStatusKb("VmRSS:");
                fdsStart = DescriptorsAtRest();
            }

            // Tuesday: the server goes away just before the renewal and comes back once the
            // renewal has failed for want of it.
            clock.Set(At(d0 + 1, 8, 59, 59));
            ASSERT_TRUE(Outage(true));
            std::size_t mark = GlobalStatusLog().count();
            EXPECT_TRUE(Pump(20s, [&] { return FailedRenewals(mark) >= 1; }));
            ASSERT_TRUE(Outage(false));
            RenewalExpected("Tuesday, after a short outage");

            // Wednesday: the smart-card service restarts in the morning.
            clock.Set(At(d0 + 2, 8, 30, 0));
            std::size_t pages = launcher.started().size();
            card.Remove();
            ASSERT_TRUE(RestartServer());
            ASSERT_TRUE(pcscd->Restart()) << pcscd->Error();
            ASSERT_TRUE(pcscd->InsertCard(card)) << card.Error();
            ASSERT_TRUE(CardBack(pages)) << "Wednesday: card not back after the service restart";
            clock.Set(At(d0 + 2, 8, 59, 58));
            RenewalExpected("Wednesday, after a service restart");

            // Thursday: the machine sleeps from 08:50 to 11:00; the renewal it slept over runs
            // once after the resume.
            clock.Set(At(d0 + 3, 8, 50, 0));
            Pump(500ms);
            frm.Sleep()->PrepareForSleep();
            clock.Set(At(d0 + 3, 11, 0, 0));
            ASSERT_TRUE(RestartServer());
            frm.Sleep()->Resumed();
            RenewalExpected("Thursday, the renewal slept over", 45s);
            ASSERT_TRUE(Pump(30s, [&] { return Scheduled(); })) << "Thursday: no schedule";

            // Friday: the reader is unplugged in the morning and plugged back.
            clock.Set(At(d0 + 4, 8, 0, 0));
            pages = launcher.started().size();
            const std::vector<testsupport::VpcdReader> readers{{"Keyvio Soak", kReaderPort}};
            card.Remove();
            ASSERT_TRUE(RestartServer());
            pcscd->SetReaders({});
            ASSERT_TRUE(pcscd->Restart()) << pcscd->Error();
            Pump(5500ms);
            pcscd->SetReaders(readers);
            ASSERT_TRUE(pcscd->Restart()) << pcscd->Error();
            ASSERT_TRUE(pcscd->InsertCard(card)) << card.Error();
            ASSERT_TRUE(CardBack(pages)) << "Friday: card not back after the reader came back";
            clock.Set(At(d0 + 4, 8, 59, 58));
            RenewalExpected("Friday, after the reader came back");

            // Saturday: the server is away from 08:59 to 11:30.
            clock.Set(At(d0 + 5, 8, 59, 59));
            ASSERT_TRUE(Outage(true));
            mark = GlobalStatusLog().count();
            EXPECT_TRUE(Pump(20s, [&] { return FailedRenewals(mark) >= 1; }));
            clock.Set(At(d0 + 5, 11, 30, 0));
            ASSERT_TRUE(Outage(false));
            RenewalExpected("Saturday, after a long outage", 45s);

            // Sunday: as planned; in the last week the one-time date at 15:00 as well.
            clock.Set(At(d0 + 6, 8, 59, 58));
            RenewalExpected("Sunday");
            if (week == weeks - 1) {
                clock.Set(At(d0 + 6, 14, 59, 58));
                RenewalExpected("the one-time date");
            }
        }
        // The week is over: nothing else is due before the next Monday 09:00 (two minutes
        // before it, time enough for the measurements below).
        clock.Set(At(7 * weeks, 8, 58, 0));
        Pump(6s);
        EXPECT_EQ(Renewals(), expected) << "renewed outside the schedule";
        rssEnd = ReadStatusKb("VmRSS:");
        fdsEnd = DescriptorsAtRest();
        // The boxes about the faults closed themselves when they were over.
        int notices = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "NoticeDlg" && w->isVisible()) ++notices;
        EXPECT_EQ(notices, 0) << "notices left open";
        for (std::thread& t : page) t.join();
        page.clear();
        frm.DoExit();
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::ostringstream figures;
    figures << "soak: weeks " << weeks << ", renewals expected " << expected << ", done "
            << Renewals() << "; RSS " << rssStart << " kB -> " << rssEnd << " kB; descriptors "
            << fdsStart.size() << " -> " << fdsEnd.size() << "; " << took << " s";
    std::cout << figures.str() << "\n";
    RecordProperty("figures", figures.str());
    EXPECT_EQ(Renewals(), expected);
    EXPECT_TRUE(clicksNeeded.empty()) << ::testing::PrintToString(clicksNeeded);
    // Flat: the descriptors come back to where they were; memory within a few megabytes of it
    // (the status log grows by its lines).
    EXPECT_LE(fdsEnd.size(), fdsStart.size() + 2) << "opened since the first Monday:\n"
                                                  << NewDescriptors(fdsStart, fdsEnd) << "closed since:\n"
                                                  << NewDescriptors(fdsEnd, fdsStart);
    // Under AddressSanitizer freed memory stays in its quarantine, so the resident size grows
    // whatever the program does; leaks are that build's own check there.
    if (kResidentSizeMeasured) {
        EXPECT_LE(rssEnd, rssStart + 8 * 1024 * weeks);
    }

    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "NoticeDlg") w->close();
    card.Remove();
    SetUiThread(nullptr);
    SetPrompts(nullptr);
    ResumeCardTransactions();
    if (server) server->Stop();
    pcscd->Stop();
    platform::SetClock(nullptr);
}

}  // namespace
