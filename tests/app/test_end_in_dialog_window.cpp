// The main window asked to end while a try-again countdown of a request made on the
// user-interface thread is up (the renewal tick's /sc/autorenew, the menu's log upload), with a
// card transaction of the page needing the server at the same time: by the page's shut-down,
// SIGTERM, SIGINT and the window's close (its question answered Close). Real window, real timers,
// real countdown (short tick), real PC/SC stack, simulated card and server. The window closes
// within 5 s, no dialog stays open and the transaction thread is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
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
#include "support/PcscdFixture.h"
#include "support/ProgramRun.h"
#include "support/RecordingLauncher.h"
#include "support/RenewNowCard.h"
#include "support/SimServerProcess.h"
#include "support/WindowStack.h"
#include "transactions/TransactionThread.h"

using namespace keyvio;
using namespace std::chrono_literals;
using json = nlohmann::json;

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
    return testsupport::LocalRequest(kLocalPort, query);
}

using testsupport::Logged;
using testsupport::RunEventsUntil;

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
    testsupport::KeepProgramFilesIn(folder);
    std::ofstream(pcscd.Profile()) << testsupport::RenewNowProfile().dump();
    const std::string forced = c.flow == Flow::Renewal ? "/sc/autorenew" : "/sc/diag/";
    testsupport::SimServerProcess server;
    ASSERT_TRUE(testsupport::StartServerWithScenario(server, folder, pcscd.Profile(),
                                                     testsupport::RenewalScenario(forced)))
        << server.LogText();
    testsupport::WriteProgramSettings(folder, server.Base(), kLocalPort, pcscd.ReaderName(0, 0));

    testsupport::WindowSurroundings around;
    testsupport::RecordingLauncher& launcher = around.launcher;
    QtUserPrompts& prompts = around.prompts;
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
        ASSERT_TRUE(RunEventsUntil([] { return Logged("Connected to: "); }, 20s));
        ASSERT_TRUE(pcscd.InsertCard(card)) << card.Error();
        std::string sid;
        ASSERT_TRUE(RunEventsUntil(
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
        RunEventsUntil([&] { return step == Step::Done; }, 40s);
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
    around.Detach();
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
