/*
 * Drives the dialogs as a user would and checks what they show and what they hand back. Most
 * prompts block their caller, so a test first arms a timer with WhenModal, then makes the blocking
 * call; the armed action runs inside the dialog's event loop, looks at it and presses a button.
 * Worker-thread tests instead keep the event loop turning with WaitFor until the worker is done.
 * The main form, the user interface thread, the settings and PATH are shared by the whole process,
 * so the fixtures and tests that set the first two and PATH put them back at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "dialogs/FormHelper.h"
#include "dialogs/PlainText.h"
#include "dialogs/QtPrompts.h"
#include "dialogs/UnitSelectReader.h"
#include "dialogs/UnitSelectWebBrowser.h"
#include "dialogs/UnitServerURL.h"
#include "dialogs/UnitTryAgain.h"
#include "dialogs/WebBrowsers.h"
#include "settings/Settings.h"
#include "support/TestHome.h"

using namespace keyvio;
namespace fs = std::filesystem;

namespace {

// Runs the Qt event loop until cond holds or the time is up.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000) {
    // Handles events on the calling thread between checks, which lets work queued by other threads
    // run here. The condition is tested before the clock, so one that already holds gives true
    // whatever the timeout.
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeoutMs) return false;
        // Returns at once when no event is pending; 10 ms is an upper limit for a busy queue, so
        // the condition and the timeout are still looked at regularly.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Arms a check that runs once a modal dialog is showing.
void PollModal(const std::function<void(QWidget*)>& action) {
    // Looks again every 10 ms until a modal widget exists, then runs the action once. The copy
    // captured by the timer keeps the action alive between the tries.
    if (QWidget* w = QApplication::activeModalWidget())
        action(w);
    else
        QTimer::singleShot(10, [action] { PollModal(action); });
}
// Call it before the blocking call that opens the dialog. The action never runs inside this
// function, only later from an event loop, so whatever it captures by reference must still exist
// then.
void WhenModal(std::function<void(QWidget*)> action) {
    QTimer::singleShot(10, [action] { PollModal(action); });
}

// ---------------------------------------------------------------------------------------------
// Placing a form over its reference.

TEST(FormHelper, HalvesRoundToEven) {
    // Exact halves go to the even neighbour: 3 / 2 = 1.5 gives 2 and 5 / 2 = 2.5 also gives 2,
    // while -3 / 2 = -1.5 gives -2. Plain integer division would give 1, 2 and -1.
    struct Case {
        int n, half;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 2}, {7, 4}, {-1, 0}, {-3, -2}, {-5, -2}};
    for (const auto& c : cases) EXPECT_EQ(TFormHelper::HalfToEven(c.n), c.half) << c.n;
}

TEST(FormHelper, CentresOnMainFormOrOwnerOnly) {
    QWidget main;
    main.setGeometry(100, 50, 512, 254);
    TFormHelper::SetMainForm(&main);
    QWidget owner;
    owner.setGeometry(300, 300, 201, 101);

    // Qt::Window makes this a window of its own although it has a parent, so its geometry is in
    // screen coordinates and not relative to the owner.
    QWidget onMain(&owner, Qt::Window);
    onMain.resize(383, 101);  // (512 - 383) / 2 = 64.5 -> 64; (254 - 101) / 2 = 76.5 -> 76
    TFormHelper::SetPosition(&onMain, TFormPosition::poMainFormCenter);
    TFormHelper::UpdateFormPosition(&onMain);
    // The offsets are added to the main form's corner, not the owner's: 100 + 64 = 164 and 50 + 76
    // = 126.
    EXPECT_EQ(onMain.geometry(), QRect(164, 126, 383, 101));

    QWidget onOwner(&owner, Qt::Window);
    onOwner.resize(100, 40);  // (201 - 100) / 2 = 50.5 -> 50; (101 - 40) / 2 = 30.5 -> 30
    TFormHelper::SetPosition(&onOwner, TFormPosition::poOwnerFormCenter);
    TFormHelper::UpdateFormPosition(&onOwner);
    // Here the owner's corner counts: 300 + 50 = 350 and 300 + 30 = 330, even though a main form
    // is set.
    EXPECT_EQ(onOwner.geometry(), QRect(350, 330, 100, 40));

    // No position was chosen for this form, so the update leaves it where it was placed, main form
    // or not.
    QWidget designed(nullptr, Qt::Window);
    designed.setGeometry(7, 9, 50, 50);
    TFormHelper::UpdateFormPosition(&designed);
    EXPECT_EQ(designed.geometry(), QRect(7, 9, 50, 50));

    QWidget orphan(nullptr, Qt::Window);  // centre on owner without one: nothing happens
    orphan.setGeometry(7, 9, 50, 50);
    TFormHelper::SetPosition(&orphan, TFormPosition::poOwnerFormCenter);
    TFormHelper::UpdateFormPosition(&orphan);
    EXPECT_EQ(orphan.geometry(), QRect(7, 9, 50, 50));
    // The helper was given the address of a local widget; it has to be cleared before that widget
    // goes out of scope.
    TFormHelper::SetMainForm(nullptr);
}

// ---------------------------------------------------------------------------------------------
// The try-again countdown.

TEST(TryAgain, LeftAloneItRunsOutAfterFiveSeconds) {
    TfrmTryAgain form;
    EXPECT_EQ(form.tmrTryAgain->interval(), 1000);
    EXPECT_FALSE(form.tmrTryAgain->isActive());
    form.Init();
    EXPECT_EQ(form.lblRetryingCountdown->text(), "Retrying in: 5 seconds ...");
    QElapsedTimer t;
    t.start();
    form.Wait();
    const qint64 elapsed = t.elapsed();
    // Five ticks of 1000 ms make 5000 ms. The lower bound allows for ticks that come slightly
    // early, the upper one for a busy machine.
    EXPECT_GE(elapsed, 4800);
    EXPECT_LT(elapsed, 8000);
    EXPECT_TRUE(form.bTimerRanOut);
    EXPECT_FALSE(form.bClickedTryAgain);
    EXPECT_FALSE(form.bClickedCancel);
    EXPECT_EQ(form.iSeconds, 0);
    EXPECT_EQ(form.lblRetryingCountdown->text(), "Retrying in: 0 seconds ...");
    EXPECT_FALSE(form.tmrTryAgain->isActive());
    EXPECT_FALSE(form.isVisible());
}

TEST(TryAgain, CountsDownFromFiveEachTimeAndButtonsStopIt) {
    // One form serves all the rounds on purpose: flags or seconds left over from one round would
    // show up in the next.
    TfrmTryAgain form;
    form.setTickInterval(20);
    struct Case {
        const char* name;
        std::function<void(TfrmTryAgain&)> press;
        bool tryAgain, cancel;
    } cases[] = {
        {"Try Again", [](TfrmTryAgain& f) { f.btnTryAgain->click(); }, true, false},
        {"Cancel", [](TfrmTryAgain& f) { f.btnCancel->click(); }, false, true},
        {"window closed", [](TfrmTryAgain& f) { f.close(); }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QString> shown;
        // Connected after the form's own handler, so iSeconds and the label are already up to date
        // here. The connection is kept in order to cut it after the round; otherwise this round's
        // press would also happen in the later ones.
        auto conn = QObject::connect(form.tmrTryAgain, &QTimer::timeout, [&] {
            shown.push_back(form.lblRetryingCountdown->text());
            if (form.iSeconds == 3) c.press(form);
        });
        form.Init();
        form.Wait();
        QObject::disconnect(conn);
        // The labels are read after the dialog's own handler ran: 4, then 3 and the press.
        EXPECT_EQ(shown, (std::vector<QString>{"Retrying in: 4 seconds ...",
                                               "Retrying in: 3 seconds ..."}));
        EXPECT_EQ(form.bClickedTryAgain, c.tryAgain);
        EXPECT_EQ(form.bClickedCancel, c.cancel);
        EXPECT_FALSE(form.bTimerRanOut);
        EXPECT_FALSE(form.tmrTryAgain->isActive());
        // The press stops the count where it stands; closing the window counts as Cancel and
        // leaves 3 as well.
        EXPECT_EQ(form.iSeconds, 3);
    }
    // After a press the next round starts again from five and can run out.
    form.Init();
    // Init alone resets the seconds and clears the three result flags, before Wait is called.
    EXPECT_EQ(form.iSeconds, 5);
    EXPECT_FALSE(form.bClickedTryAgain || form.bClickedCancel || form.bTimerRanOut);
    form.Wait();
    EXPECT_TRUE(form.bTimerRanOut);
    EXPECT_FALSE(form.bClickedTryAgain || form.bClickedCancel);
}

// ---------------------------------------------------------------------------------------------
// The Qt prompts.

class QtPromptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The thread object is registered before any prompt is used, and the main window is shown
        // so that a test can minimise it and see it restored.
        SetUiThread(&ui_);
        main_.resize(512, 254);
        main_.show();
        TFormHelper::SetMainForm(&main_);
    }
    void TearDown() override {
        // Both registrations point at members of this fixture, so they are withdrawn before the
        // fixture is destroyed.
        TFormHelper::SetMainForm(nullptr);
        SetUiThread(nullptr);
    }
    QtUiThread ui_;
    QtUserPrompts prompts_;
    QWidget main_;
};

TEST_F(QtPromptsTest, MessageBoxRestoresTheWindowAndReturnsThePressedButton) {
    struct Case {
        TMsgDlgType type;
        TMsgDlgButtons buttons;
        TMsgDlgBtn def;
        QMessageBox::StandardButton press;  // NoButton: press the default
        QMessageBox::Icon icon;
        int want;
    } cases[] = {
        {TMsgDlgType::mtConfirmation, mbCancel | mbClose, mbClose, QMessageBox::NoButton,
         QMessageBox::Question, mrClose},
        {TMsgDlgType::mtConfirmation, mbCancel | mbClose, mbClose, QMessageBox::Cancel,
         QMessageBox::Question, mrCancel},
        {TMsgDlgType::mtError, mbOK, mbOK, QMessageBox::NoButton, QMessageBox::Critical, mrOk},
        {TMsgDlgType::mtWarning, mbYes | mbNo, mbNo, QMessageBox::Yes, QMessageBox::Warning, mrYes},
    };
    for (const auto& c : cases) {
        // Minimised anew for each case, since the previous prompt has already restored the window.
        main_.showMinimized();
        bool wasRestored = false;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        int buttonCount = 0;
        // The box is examined while it is open and the findings are copied to locals for the
        // checks after the call. A failed ASSERT in here leaves only this lambda, not the test.
        WhenModal([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            wasRestored = !main_.isMinimized();
            icon = box->icon();
            buttonCount = box->buttons().size();
            QAbstractButton* b =
                c.press == QMessageBox::NoButton ? box->defaultButton() : box->button(c.press);
            ASSERT_NE(b, nullptr);
            b->click();
        });
        int got = prompts_.CustomMessageDlg("Question?", c.type, c.buttons, c.def, "unused");
        EXPECT_EQ(got, c.want);
        EXPECT_TRUE(wasRestored);
        EXPECT_EQ(icon, c.icon);
        // Each button is one bit of the mask, so the number of set bits is the number of buttons
        // expected: mbCancel | mbClose gives 2, mbOK gives 1.
        EXPECT_EQ(buttonCount, __builtin_popcount(c.buttons));
    }
}

TEST_F(QtPromptsTest, TryAgainFromAWorkerRunsOnTheUserInterfaceThread) {
    TfrmTryAgain form(&main_);
    form.setTickInterval(20);
    prompts_.SetTryAgainForm(&form);
    std::atomic<bool> done{false};
    TryAgainResult result;
    QString message;
    QObject::connect(form.tmrTryAgain, &QTimer::timeout,
                     [&] { message = form.lblErrorMessage->text(); });
    std::thread worker([&] {
        result = prompts_.TryAgain("Server unreachable");
        done = true;
    });
    // The worker waits for the dialog, which runs on this thread, so events must be handled here
    // first. Going straight to join would leave the two threads waiting for each other.
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    worker.join();
    // The worker writes the result before it sets done, and it is read only after join, so the
    // plain struct needs no lock.
    EXPECT_TRUE(result.bTimerRanOut);
    EXPECT_FALSE(result.bClickedCancel || result.bClickedTryAgain);
    EXPECT_EQ(message, "Server unreachable");
    EXPECT_FALSE(form.isVisible());
}

TEST_F(QtPromptsTest, ReleaseClosesAnOpenCountdownAsCancelled) {
    TfrmTryAgain form(&main_);  // one-second ticks: it must not run out first
    prompts_.SetTryAgainForm(&form);
    // Called from inside the countdown's own event loop, while TryAgain below is still waiting.
    WhenModal([&](QWidget*) { prompts_.ReleaseTryAgain(); });
    QElapsedTimer t;
    t.start();
    TryAgainResult r = prompts_.TryAgain("x");
    // Well under the five seconds of a full countdown: the dialog was closed and did not run out.
    EXPECT_LT(t.elapsed(), 3000);
    EXPECT_TRUE(r.bClickedCancel);
    EXPECT_FALSE(r.bClickedTryAgain || r.bTimerRanOut);
}

TEST_F(QtPromptsTest, NestedCountdownGetsItsOwnDialog) {
    TfrmTryAgain form(&main_);
    form.setTickInterval(20);
    prompts_.SetTryAgainForm(&form);
    TryAgainResult inner;
    bool nested = false;
    QObject::connect(form.tmrTryAgain, &QTimer::timeout, [&] {
        if (nested) return;
        // Set before the nested call. The outer countdown still has ticks to come after the inner
        // one ends, and without the flag each of them would open another dialog.
        nested = true;
        inner = prompts_.TryAgain("inner");  // runs inside the outer countdown's loop
    });
    TryAgainResult outer = prompts_.TryAgain("outer");
    EXPECT_TRUE(inner.bTimerRanOut);
    EXPECT_TRUE(outer.bTimerRanOut);
    // The registered form still carries the outer message, so the inner countdown did not write
    // over it.
    EXPECT_EQ(form.lblErrorMessage->text(), "outer");
}

// Resident memory of this process in bytes.
long ResidentBytes() {
    // The first two fields of statm are the total and the resident size, both counted in pages;
    // hence the multiplication by the page size.
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// A server reply, a card's answer or an update document quoted in a dialog is shown as sent:
// markup in it is neither rendered nor followed (an image source there is never loaded).
TEST_F(QtPromptsTest, OutsideTextIsShownAsSent) {
    // First with markup that is harmless when rendered (an image that does not exist), so that
    // a dialog which renders it fails here at once; only then with an image source that never
    // ends, which a rendering dialog would read until the test is killed.
    for (const std::string& kReply :
         {std::string("Error: <img src=\"no-such-image.png\"><b>Refused</b>"),
          std::string("Error: <img src=\"/dev/zero\" width=\"4000\" height=\"4000\">"
                      "<h1>Refused</h1>")}) {
        SCOPED_TRACE(kReply);
        ASSERT_FALSE(HasFailure()) << "a dialog rendered markup: the endless image is not tried";
        const QString shown = QString::fromStdString(kReply);
        TfrmTryAgain tryAgain(&main_);
        tryAgain.setTickInterval(20);
        prompts_.SetTryAgainForm(&tryAgain);
        // Every label of `w` holding the reply shows it as plain text, and drawing the dialog
        // (which lays out its text) loads nothing.
        auto check = [&](QWidget* w) {
            // Counts the labels that hold the reply. Labels without the markup are skipped, so
            // without the count a dialog that does not show the reply in a label would pass
            // unchecked.
            int holding = 0;
            for (QLabel* label : w->findChildren<QLabel*>()) {
                if (!label->text().contains("<img")) continue;
                ++holding;
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
                // Where a fixed-size window has no room the label shows the text's start,
                // broken into its lines and ended with "…", and the whole text as its tool tip.
                // The breaks may fall inside a word: the texts are compared without their
                // white space.
                auto bare = [](QString t) {
                    // The zero-width space is a possible line break that \s does not match, so it
                    // is removed on its own.
                    t.remove(QChar(0x200B));
                    t.remove(QRegularExpression("\\s"));
                    return t;
                };
                QString start = bare(label->text());
                if (start.endsWith(QChar(0x2026))) start.chop(1);
                const QString whole = bare(shown);
                // Either the label holds the entire reply, perhaps with other text around it, or
                // it holds the beginning and the tool tip has the unbroken original.
                EXPECT_TRUE(start.contains(whole) ||
                            (whole.startsWith(start) && label->toolTip().contains(shown)))
                    << label->text().toStdString();
            }
            EXPECT_GE(holding, 1) << w->objectName().toStdString();
            // Drawing into a pixmap forces the layout at once, so an image that the text made the
            // dialog load would be read here and count in the memory check below.
            w->grab();
        };
        struct Case {
            const char* name;
            std::function<void()> show;
        };
        UpdatePromptTexts texts{kReply, kReply, kReply, "OK", "Cancel"};
        std::string value = kReply;
        const std::vector<Case> cases = {
            {"message box",
             [&] { prompts_.CustomMessageDlg(kReply, TMsgDlgType::mtError, mbOK, mbOK, ""); }},
            {"try again", [&] { prompts_.TryAgain(kReply); }},
            {"update prompt", [&] { prompts_.UpdatePrompt(texts); }},
            {"input box", [&] { prompts_.InputBox("Caption", kReply, value); }},
        };
        // Taken before the first dialog of the round, so the comparison at the end covers the
        // dialogs and the notice together.
        const long before = ResidentBytes();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            bool seen = false;
            WhenModal([&](QWidget* w) {
                seen = true;
                check(w);
                // A QMessageBox is a QDialog too, so the message box gets both steps: reject, then
                // the click on OK.
                if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
                if (auto* b = qobject_cast<QMessageBox*>(w)) b->button(QMessageBox::Ok)->click();
            });
            c.show();
            // Shows that a modal dialog really came up; a call that returned without one would
            // otherwise skip the checks unnoticed.
            EXPECT_TRUE(seen);
        }
        // The notice is not modal: it is found among the windows. One that waits for a click
        // fails here and is closed at once (its own event loop would hold the test).
        {
            // Lives only in this block, so the polling has stopped before the notice itself is
            // examined.
            QTimer modalCheck;
            QObject::connect(&modalCheck, &QTimer::timeout, [] {
                if (QWidget* modal = QApplication::activeModalWidget()) {
                    ADD_FAILURE() << "the notice waits for a click: "
                                  << modal->objectName().toStdString();
                    modal->close();
                }
            });
            modalCheck.start(20);
            prompts_.Notice(kReply, TMsgDlgType::mtWarning, "");
        }
        QWidget* notice = nullptr;
        // The visibility test matters in the second round, when a notice closed in the first may
        // still be among the widgets.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "NoticeDlg" && w->isVisible()) notice = w;
        ASSERT_NE(notice, nullptr);
        check(notice);
        notice->close();
        // 64L << 20 is 67108864 bytes, or 64 MiB, of growth allowed for a whole round.
        EXPECT_LT(ResidentBytes() - before, 64L << 20) << "memory stays flat";
    }
}

TEST(PlainText, LabelsShowTextAsSent) {
    QWidget root;
    auto* inner = new QLabel(&root);
    inner->setText("<b>x</b>");
    // AutoText is Qt's default and would take this text for rich text. Checking it first shows
    // that the change comes from ShowPlainTextOnly, which reaches labels below the widget it is
    // given.
    EXPECT_EQ(inner->textFormat(), Qt::AutoText);
    ShowPlainTextOnly(&root);
    EXPECT_EQ(inner->textFormat(), Qt::PlainText);
    QLabel own;
    SetPlainText(&own, std::string("<h1>title</h1>"));
    EXPECT_EQ(own.textFormat(), Qt::PlainText);
    EXPECT_EQ(own.text(), "<h1>title</h1>");
    EXPECT_LT(own.sizeHint().height(), 100) << "not laid out as a heading";
}

TEST_F(QtPromptsTest, ReaderSelectionReturnsTheChosenRowAndRefreshes) {
    const std::vector<std::string> readers{"Reader A 00 00", "SCM SCR USB 00 00"};
    // A row of -1 means that none is selected, and OK is accepted in that state. Cancel still
    // reports the row that was selected, so a caller has to look at the result before using it.
    struct Case {
        int preselected;
        std::function<void(TfrmSelectReader&)> act;
        int result, selected;
    } cases[] = {
        {1, [](TfrmSelectReader& f) { f.btnOK->click(); }, mrOk, 1},
        {-1, [](TfrmSelectReader& f) { f.btnOK->click(); }, mrOk, -1},
        {0, [](TfrmSelectReader& f) { f.btnCancel->click(); }, mrCancel, 0},
        {0,
         [](TfrmSelectReader& f) {
             f.btnReset->click();  // the list is read again and nothing stays selected
             EXPECT_EQ(f.lbReaders->count(), 3);
             f.btnOK->click();
         },
         mrOk, -1},
    };
    for (const auto& c : cases) {
        WhenModal([&](QWidget* w) {
            auto* form = dynamic_cast<TfrmSelectReader*>(w);
            ASSERT_NE(form, nullptr);
            EXPECT_EQ(form->windowTitle(), "Select SmartCard Reader");
            c.act(*form);
        });
        // Stands in for reading the readers again. It returns three names where the first list has
        // two, so the count of 3 after Reset proves that the list was replaced.
        auto choice = prompts_.SelectReader(readers, c.preselected, [] {
            return std::vector<std::string>{"a", "b", "c"};
        });
        EXPECT_EQ(choice.result, c.result) << c.preselected;
        EXPECT_EQ(choice.selected, c.selected) << c.preselected;
    }
}

TEST(QtUiThreadTest, RunsHandedOverWorkOnTheUserInterfaceThread) {
    QtUiThread ui;
    EXPECT_TRUE(ui.isUiThread());
    // Each flag starts at the opposite of what is expected, so one that was never written fails
    // its check. They are atomic because two threads use them.
    std::atomic<bool> ranOnUi{false}, workerIsUi{true}, done{false};
    std::thread worker([&] {
        workerIsUi = ui.isUiThread();
        // Blocks the worker until this thread handles the queued call, which happens inside
        // WaitFor below.
        ui.invokeBlocking([&] { ranOnUi = ui.isUiThread(); });
        done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    worker.join();
    EXPECT_FALSE(workerIsUi);
    EXPECT_TRUE(ranOnUi);
    bool direct = false;
    // On the user interface thread itself the work runs directly; queueing it and then waiting
    // would never end, as this thread is the one that empties the queue.
    ui.invokeBlocking([&] { direct = true; });
    EXPECT_TRUE(direct);
}

// ---------------------------------------------------------------------------------------------
// The server-address editor.

TEST(ServerURL, EditsTheServerAddressOfThisRun) {
    TfrmServerURL form;
    EXPECT_EQ(form.size(), QSize(383, 101));
    Settings().setServerURL("https://first.example/lbs");
    // The editor is not modal, so this call returns with the window open and the test can go on
    // without WhenModal.
    DoServerAddress(form);
    EXPECT_EQ(form.windowTitle(), "Keyvio Utility Server Address");
    EXPECT_EQ(form.lblNote->text(), "Note: Only change if instructed by Corvane support.");
    EXPECT_EQ(form.edtServerURL->text(), "https://first.example/lbs");
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isModal());

    form.edtServerURL->setText("https://typed.example/lbs");
    // A change of the text reaches the settings at once, with no OK button in between.
    EXPECT_EQ(Settings().serverURL(), "https://typed.example/lbs");
    form.close();
    // Opened again it shows the current address, not the built-in one.
    Settings().setServerURL("https://second.example/lbs");
    DoServerAddress(form);
    EXPECT_EQ(form.edtServerURL->text(), "https://second.example/lbs");

    form.edtServerURL->clear();
    // An empty address is stored as it is and not replaced by the default; only the Default button
    // brings that back, in the field and in the settings alike.
    EXPECT_EQ(Settings().serverURL(), "");
    form.btnDefault->click();
    EXPECT_EQ(form.edtServerURL->text(), kDefaultServerURL);
    EXPECT_EQ(Settings().serverURL(), kDefaultServerURL);
    form.close();
}

// ---------------------------------------------------------------------------------------------
// The browser list and its dialog.

class BrowsersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets an emptied folder under its own name, and PATH is set to that folder
        // alone. Browsers installed on the machine therefore cannot appear in the list.
        bin_ = testsupport::PrivateHomeFolder() + "/bin-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(bin_);
        fs::create_directories(bin_);
        // getenv gives null for an unset variable, and a std::string must not be made from null.
        oldPath_ = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", bin_.c_str(), 1);
    }
    void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
    std::string Fake(const std::string& name, bool executable = true) {
        std::string path = bin_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n";
        // Set explicitly, so the umask in force when the file was created does not decide whether
        // the browser counts as executable.
        chmod(path.c_str(), executable ? 0755 : 0644);
        return path;
    }
    std::string bin_, oldPath_;
};

TEST_F(BrowsersTest, ListOffersTheBrowsersFoundOnPath) {
    // With nothing on PATH the system default is still offered, and its path is empty.
    auto list = BuildWebBrowserList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "System Default");
    EXPECT_EQ(list[0].path, "");

    const std::string chromium = Fake("chromium");
    const std::string firefox = Fake("firefox");
    Fake("google-chrome", false);  // not executable: not offered
    list = BuildWebBrowserList();
    ASSERT_EQ(list.size(), 3u);
    // Chromium was created first but Firefox is listed first: the order is the list's own, neither
    // that of creation nor the alphabet.
    EXPECT_EQ(list[1].name, "Firefox");
    EXPECT_EQ(list[1].path, firefox);
    EXPECT_EQ(list[2].name, "Chromium");
    EXPECT_EQ(list[2].path, chromium);
}

TEST_F(BrowsersTest, PreselectsTheSavedBrowserElseTheSystemDefault) {
    // These paths need not exist, since the saved value is only compared with the entries' paths.
    // An empty or unknown one gives index 0, the system default.
    const std::vector<TWebBrowser> list{
        {"System Default", ""}, {"Firefox", "/b/firefox"}, {"Chromium", "/b/chromium"}};
    struct Case {
        std::string saved;
        int want;
    } cases[] = {{"", 0}, {"/b/chromium", 2}, {"/b/firefox", 1}, {"/elsewhere/browser", 0}};
    for (const auto& c : cases) EXPECT_EQ(InitialWebBrowserIndex(list, c.saved), c.want) << c.saved;
}

TEST_F(BrowsersTest, DialogFillsPreselectsAndRefreshes) {
    const std::string firefox = Fake("firefox");
    TfrmSelectWebBrowser form;
    EXPECT_EQ(form.windowTitle(), "Select Web Browser");
    EXPECT_EQ(form.size(), QSize(590, 304));
    form.Fill(firefox);
    ASSERT_EQ(form.lbWebBrowsers->count(), 2);
    EXPECT_EQ(form.lbWebBrowsers->item(0)->text(), "System Default");
    EXPECT_EQ(form.lbWebBrowsers->item(1)->text(), "Firefox");
    // Checked with ASSERT because the next line looks into the selection, which can be empty.
    ASSERT_TRUE(form.SelectedBrowser());
    EXPECT_EQ(form.SelectedBrowser()->path, firefox);

    // A browser installed meanwhile appears after Refresh; the selection is kept.
    Fake("google-chrome");
    // Refresh searches PATH again. Google Chrome comes after Firefox, so the selected row stays
    // valid and the selection is still Firefox.
    form.btnRefresh->click();
    ASSERT_EQ(form.lbWebBrowsers->count(), 3);
    EXPECT_EQ(form.lbWebBrowsers->item(2)->text(), "Google Chrome");
    EXPECT_EQ(form.SelectedBrowser()->name, "Firefox");

    fs::remove(firefox);  // the saved browser is gone: the system default is preselected
    form.Fill(firefox);
    EXPECT_EQ(form.SelectedBrowser()->name, "System Default");

    // The same form is run twice, each time with the click armed before exec, which returns the
    // code of the button pressed.
    WhenModal([&](QWidget*) { form.btnCancel->click(); });
    EXPECT_EQ(form.exec(), mrCancel);
    WhenModal([&](QWidget*) { form.btnOK->click(); });
    EXPECT_EQ(form.exec(), mrOk);
}

}  // namespace
