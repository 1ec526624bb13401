// The main window asked to end while a try-again countdown of a request made on the
// user-interface thread is up (the renewal tick's /sc/autorenew, the menu's log upload), with a
// card transaction of the page needing the server at the same time: by the page's shut-down,
// SIGTERM, SIGINT and the window's close (its question answered Close). Real window, real timers,
// real countdown (short tick), real PC/SC stack, simulated card and server. The window closes
// within 5 s, no dialog stays open and the transaction thread is gone.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/EndOnSignals.h"
#include "app/UnitFormMain.h"
#include "dialogs/QtPrompts.h"
#include "messages/StatusLog.h"
#include "messages/UiThread.h"
#include "messages/UserPrompts.h"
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

constexpr uint16_t kReaderPort = 21870;  // a port of its own, away from the other card tests
constexpr int kLocalPort = 18510;

enum class Flow { Renewal, LogUpload };
enum class End { PageShutDown, Sigterm, Sigint, WindowClose };

struct Case {
    const char* name;
    Flow flow;
    End end;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

int Local(const std::string& query) {
    httplib::Client c("127.0.0.1", kLocalPort);
    c.set_read_timeout(5, 0);
    auto r = c.Get(("/?" + query).c_str());
    return r ? r->status : -1;
}

// Runs the event loop until `done` or the time-out; true when done.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QEventLoop loop;
    QTimer check;
    const auto end = std::chrono::steady_clock::now() + timeout;
    bool result = false;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if ((result = done()) || std::chrono::steady_clock::now() > end) loop.quit();
    });
    check.start(20);
    loop.exec();
    return result;
}

bool Logged(const std::string& text) {
    for (const auto& line : GlobalStatusLog().lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::string RenewNowFile() {
    renewaltest::RenewalSettings s;
    s.secret = "end-test-secret!";
    s.hardwareKey = *HexToBytes(HardwareKey());
    s.immediately = true;
    return BytesToHex(renewaltest::RenewalFileBytes(s));
}

// Page requests sent from threads of their own: the user-interface thread goes on serving.
class PageRequests {
public:
    ~PageRequests() {
        for (std::thread& t : threads_) t.join();
    }
    void Send(const std::string& query) {
        threads_.emplace_back([query] { Local(query); });
    }

private:
    std::vector<std::thread> threads_;
};

class EndInDialogWindow : public ::testing::TestWithParam<Case> {};

TEST_P(EndInDialogWindow, ClosesWithinFiveSecondsAndLeavesNothingOpen) {
    if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty()) GTEST_SKIP() << why;
    const Case& c = GetParam();
    testsupport::SimCardService pcscd("Keyvio EndWin", kReaderPort);
    ASSERT_TRUE(pcscd.Start()) << pcscd.Error();
    const std::string folder = pcscd.Folder();
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    std::ofstream(pcscd.Profile())
        << json{{"serial", "K000000014"},
                {"pageSize", 1024},
                {"files", json::array({{{"type", 3}, {"data", "0102030405"}},
                                       {{"type", 73}, {"data", RenewNowFile()}}})}}
               .dump();
    const std::string forced = c.flow == Flow::Renewal ? "/sc/autorenew" : "/sc/diag/";
    const json scenario{
        {"autoRenew", {{"transactionID", "AR1"}}},
        {"transactions",
         json::array({{{"id", "7"},
                       {"records",
                        json::array({json::array({"BT", "Start"}), json::array({"ET", "Done"})})}},
                      {{"id", "AR1"},
                       {"onRequestOnly", true},
                       {"records", json::array({json::array({"BT", "Renew"}),
                                                json::array({"ET", "Renewed"})})}}})},
        {"force", json::array({{{"path", forced}, {"kind", "status"}, {"status", 503}}})}};
    std::ofstream(folder + "/scenario.json") << scenario.dump();
    testsupport::SimServerProcess server;
    ASSERT_TRUE(server.Start(
        folder, {"--profile", pcscd.Profile(), "--scenario", folder + "/scenario.json"}))
        << server.LogText();
    fs::create_directories(folder + "/CardUtility");
    std::ofstream(folder + "/CardUtility/CardUtility.ini")
        << "[Settings]\nServerURL=" << server.Base() << "\nServerPort=" << kLocalPort
        << "\nSelectedReader=" << pcscd.ReaderName(0, 0) << "\n";

    Settings().resetToDefaults();
    testsupport::RecordingLauncher launcher;
    QtUserPrompts prompts;
    SetPrompts(&prompts);
    QtUiThread ui;
    SetUiThread(&ui);
    testsupport::CardProcess card;
    PageRequests page;
    bool closedInTime = false;
    bool dialogUp = false;
    bool transactionSent = false;
    {
        TfrmMain frm;
        ASSERT_TRUE(frm.FormCreate());
        frm.CreateForms();
        prompts.SetTryAgainForm(frm.frmTryAgain());
        frm.frmTryAgain()->setTickInterval(500);  // a 2.5 s countdown
        EndOnSignals onSignals(frm);
        ASSERT_TRUE(RunUntil([] { return Logged("Connected to: "); }, 20s));
        ASSERT_TRUE(pcscd.InsertCard(card)) << card.Error();
        std::string sid;
        ASSERT_TRUE(RunUntil(
            [&] {
                const auto sids = server.SessionIDs();
                if (sids.empty() || launcher.started().empty()) return false;
                sid = sids.back();
                return true;
            },
            30s));

        // The whole sequence runs from a timer, inside whatever loop is running: once the
        // countdown is up, the frames below it wait for it, this test's included.
        enum class Step { Start, DialogUp, TransactionAsked, EndAsked, Done };
        Step step = Step::Start;
        auto stepStarted = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point endAsked{};
        auto next = [&](Step s) {
            step = s;
            stepStarted = std::chrono::steady_clock::now();
        };
        QTimer script;
        QObject::connect(&script, &QTimer::timeout, [&] {
            const auto now = std::chrono::steady_clock::now();
            switch (step) {
                case Step::Start:
                    if (prompts.TryAgainForm()->isVisible()) {
                        dialogUp = true;
                        page.Send("Action=CardTransactionBit&Type=Submit&SID=" + sid);
                        next(Step::DialogUp);
                    }
                    break;
                case Step::DialogUp:
                    transactionSent = !server.Requests("/sc/cardtransaction").empty();
                    if (transactionSent || now - stepStarted > 1500ms) next(Step::TransactionAsked);
                    break;
                case Step::TransactionAsked:
                    endAsked = now;
                    next(Step::EndAsked);
                    switch (c.end) {
                        case End::PageShutDown:
                            page.Send("Action=ShutDown&Type=Submit&SID=" + sid);
                            break;
                        case End::Sigterm:
                            ::kill(::getpid(), SIGTERM);
                            break;
                        case End::Sigint:
                            ::kill(::getpid(), SIGINT);
                            break;
                        case End::WindowClose:
                            // Asks first (answered below), from a slot of its own: this
                            // timer's slot must return to be called again.
                            QTimer::singleShot(0, &frm, [&frm] { frm.close(); });
                            break;
                    }
                    break;
                case Step::EndAsked:
                    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                        box && box->objectName() == "CustomMessageDlg" &&
                        box->button(QMessageBox::Close))
                        box->button(QMessageBox::Close)->click();
                    if (frm.Closed()) next(Step::Done);
                    // A program end stuck under a dialog never gets back to this test: report
                    // it and end here rather than hang the run.
                    if (now - endAsked > 10s) {
                        std::cerr << "still running 10 s after the end was asked for\n";
                        for (const auto& line : GlobalStatusLog().lines())
                            std::cerr << line << "\n";
                        std::_Exit(1);
                    }
                    break;
                case Step::Done:
                    break;
            }
        });
        script.start(20);
        if (c.flow == Flow::Renewal)
            page.Send("Action=AutoRenewBit&Type=Submit&SID=" + sid);
        else
            QTimer::singleShot(0, &frm, [&frm] { frm.mmiSendStatusLog->trigger(); });
        // The end is asked for at most ~25 s from now; the window then has 5 s.
        RunUntil([&] { return step == Step::Done; }, 40s);
        script.stop();
        ASSERT_TRUE(dialogUp) << "the countdown never came up";
        ASSERT_EQ(step, Step::Done) << "the window did not close";
        closedInTime = std::chrono::steady_clock::now() - endAsked < 5s;
        EXPECT_TRUE(closedInTime);
        EXPECT_TRUE(transactionSent)
            << "the page's transaction did not reach the server while the countdown was up";
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_FALSE(prompts.TryAgainForm()->isVisible());
        EXPECT_TRUE(CardTransactionThreadIdle());
        EXPECT_EQ(server.Requests(forced).size(), 1u) << "the cancelled countdown retried";
    }
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "NoticeDlg" || w->objectName() == "CustomMessageDlg") w->close();
    card.Remove();
    SetUiThread(nullptr);
    SetPrompts(nullptr);
    ResumeCardTransactions();
    server.Stop();
    pcscd.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndInDialogWindow,
    ::testing::Values(Case{"RenewalPageShutDown", Flow::Renewal, End::PageShutDown},
                      Case{"RenewalSigterm", Flow::Renewal, End::Sigterm},
                      Case{"RenewalSigint", Flow::Renewal, End::Sigint},
                      Case{"RenewalWindowClose", Flow::Renewal, End::WindowClose},
                      Case{"LogUploadPageShutDown", Flow::LogUpload, End::PageShutDown},
                      Case{"LogUploadSigterm", Flow::LogUpload, End::Sigterm},
                      Case{"LogUploadSigint", Flow::LogUpload, End::Sigint},
                      Case{"LogUploadWindowClose", Flow::LogUpload, End::WindowClose}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
