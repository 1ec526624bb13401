// Every window, dialog and message box of the program as a user sees it, filled with the longest
// texts it can be given (server texts of 100 KB, the longest notice, reader names of 60
// characters), on an offscreen screen of the size the run is given (KEYVIO_SCREEN, "1280x800").
// Each is checked to fit the screen, to keep its size where that is fixed, and to show its
// buttons whole; each is saved as a PNG in KEYVIO_SCREENSHOTS for a person to look at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "app/CommandLine.h"
#include "app/UnitFormMain.h"
#include "controller/BrowserPolicy.h"
#include "controller/Diagnostics.h"
#include "controller/PageWatch.h"
#include "dialogs/ElidedLabel.h"
#include "dialogs/FormHelper.h"
#include "dialogs/QtPrompts.h"
#include "dialogs/UnitAbout.h"
#include "dialogs/UnitDiagnostics.h"
#include "dialogs/UnitDownloadProgress.h"
#include "dialogs/UnitSelectReader.h"
#include "dialogs/UnitSelectWebBrowser.h"
#include "dialogs/UnitServerURL.h"
#include "dialogs/UnitTryAgain.h"
#include "dialogs/UnitUpdatePrompt.h"
#include "dialogs/UnitViewLog.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "messages/UserPrompts.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"
#include "support/FakePCSC.h"
#include "support/TestHome.h"

using namespace keyvio;

namespace {

// An empty KEYVIO_SCREENSHOTS counts as unset; both fall back to a folder under the system's
// temporary one.
QString OutputFolder() {
    const char* dir = std::getenv("KEYVIO_SCREENSHOTS");
    return dir && *dir ? QString(dir) : QDir::tempPath() + "/keyvio-screenshots";
}

// The size leads each picture's file name, so runs at several screen sizes can share one folder
// without overwriting each other's pictures.
QString ScreenName() {
    const QSize s = QGuiApplication::primaryScreen()->size();
    return QString("%1x%2").arg(s.width()).arg(s.height());
}

// The longest texts the windows are given.
const std::string kServerText =
    "Server returned: Error: " + std::string(100 * 1024, 'X') + " for start session.";
std::string LongestHint() {
    return PageNeverReachedText(kDefaultPageWait, PagePolicy::none);
}
// 60 characters. Its users append one more digit, so the names given to the program are 61 long
// and differ only at the very end, where a cut text would lose the difference.
const std::string kReaderName = "Keyvio Reader Company Contact Smart Card Reader 3310 v2 00 0";

// Handling one event can post others (a show leads to a layout, a layout to a repaint), so a
// single pass may leave the window half arranged. The count is fixed, so this never waits for a
// timer that is not due yet.
void Settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

QString Plain(QString text) {
    // A mnemonic's "&" is not drawn; "&&" draws one.
    text.replace("&&", "\x01");
    text.remove('&');
    text.replace('\x01', '&');
    return text;
}

// Saves `w` as NAME.png and checks it as the user sees it.
void Shoot(QWidget* w, const QString& name, std::optional<QSize> fixed = std::nullopt) {
    SCOPED_TRACE(name.toStdString());
    // A null widget ends only this function: the failure is recorded and the caller goes on to its
    // next window.
    ASSERT_TRUE(w);
    if (!w->isVisible()) w->show();
    Settle();
    const QRect screen = w->screen()->availableGeometry();
    const QRect frame = w->frameGeometry();
    EXPECT_LE(frame.width(), screen.width()) << "wider than the screen";
    EXPECT_LE(frame.height(), screen.height()) << "taller than the screen";
    // Catches a window that is small enough for the screen but placed partly outside it, which the
    // two size checks let through.
    EXPECT_TRUE(screen.contains(frame)) << "off the screen: " << frame.x() << "," << frame.y()
                                        << " " << frame.width() << "x" << frame.height();
    // The fixed size is that of the window without its frame, unlike the checks above. Callers
    // leave it out for windows whose size may follow their content; those are only checked for
    // fit.
    if (fixed) {
        EXPECT_EQ(w->size(), *fixed) << w->width() << "x" << w->height();
    }
    for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
        // Hidden buttons may have stale geometry, and a button without text has nothing to
        // measure.
        if (!b->isVisibleTo(w) || b->text().isEmpty()) continue;
        SCOPED_TRACE(b->text().toStdString());
        // A button's own position is relative to its direct parent, which may be a nested panel,
        // so it is mapped to window coordinates before the comparison.
        const QRect inWindow(b->mapTo(w, QPoint(0, 0)), b->size());
        EXPECT_TRUE(w->rect().contains(inWindow)) << "a button cut by the window's edge";
        // The text is measured against the full width of the button, without the style's padding,
        // so this fails only when letters are really cut off.
        EXPECT_LE(b->fontMetrics().horizontalAdvance(Plain(b->text())), b->width())
            << "a button's text wider than the button";
    }
    for (QLabel* l : w->findChildren<QLabel*>()) {
        if (!l->isVisibleTo(w) || l->text().isEmpty()) continue;
        SCOPED_TRACE(l->objectName().toStdString());
        const QRect inWindow(l->mapTo(w, QPoint(0, 0)), l->size());
        EXPECT_TRUE(w->rect().contains(inWindow)) << "a label cut by the window's edge";
        // A label that elides by itself paints what fits; any other shows its whole text.
        if (dynamic_cast<ElidedLabel*>(l)) continue;
        const QRect room = l->contentsRect();
        if (l->wordWrap()) {
            // heightForWidth() gives the height the text needs once wrapped at the label's inner
            // width; the one pixel allows for rounding.
            EXPECT_LE(l->heightForWidth(room.width()), std::max(room.height(), l->height()) + 1)
                << "a wrapped text taller than its label";
            // Wrapping can break only between words, so a single word wider than the label is cut
            // even when the height is right. Words end at a space or at U+200B, the invisible
            // break point: the 102400 X's of kServerText pass here only if they have been
            // shortened or given such break points.
            for (const QString& line : l->text().split('\n'))
                for (const QString& word : line.split(QRegularExpression("[ \\x{200B}]")))
                    EXPECT_LE(l->fontMetrics().horizontalAdvance(word), room.width())
                        << "a word wider than its label";
        } else {
            // Without wrapping each line stands alone, so each is measured by itself. The failure
            // message quotes 80 characters at most, as the text may be 100 KB.
            for (const QString& line : l->text().split('\n'))
                EXPECT_LE(l->fontMetrics().horizontalAdvance(Plain(line)), room.width() + 1)
                    << "a text wider than its label: " << line.left(80).toStdString();
        }
    }
    const QString folder = OutputFolder();
    QDir().mkpath(folder);
    // Gives names such as "1280x800-about.png". grab() paints the widget itself, so the picture
    // has no window frame.
    EXPECT_TRUE(w->grab().save(folder + "/" + ScreenName() + "-" + name + ".png"));
}

// Shoots the modal box that `open` shows, then presses its first button (or rejects it).
void ShootModal(const QString& name, const std::function<void()>& open) {
    // `open` does not return while its box is up, so the box has to be shot from inside its own
    // event loop. The timer is therefore armed before `open` is called, and the poll arms itself
    // again every 10 ms until a modal widget is active.
    bool shot = false;
    std::function<void()> poll = [&] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w) {
            QTimer::singleShot(10, poll);
            return;
        }
        Shoot(w, name);
        shot = true;
        // The box must be closed here whatever the checks found, or `open` would never return. A
        // box that is not a QMessageBox, or has no buttons, is rejected instead.
        if (auto* box = qobject_cast<QMessageBox*>(w); box && !box->buttons().isEmpty())
            box->buttons().front()->click();
        else if (auto* dialog = qobject_cast<QDialog*>(w))
            dialog->reject();
    };
    QTimer::singleShot(10, poll);
    open();
    // Fails when `open` came back without its box having been seen.
    EXPECT_TRUE(shot) << name.toStdString();
}

class Screens : public ::testing::Test {
protected:
    void SetUp() override {
        fakepcsc::Reset();
        fakepcsc::SetReaders({kReaderName + "0"});
        Settings().resetToDefaults();
        GlobalMessageQueue().clear();
        std::filesystem::create_directories(SettingsFolder());
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the test creates the main window. The server address is on this machine, which
        // keeps the run off the network.
        std::ofstream(SettingsFileName(), std::ios::trunc)
            << "[Settings]\nServerURL=http://127.0.0.1:9/lbs\nServerPort=20480\n";
        SetUiThread(&ui_);
        SetPrompts(&prompts_);
        SetApplicationNames();
    }
    void TearDown() override {
        // The program holds plain pointers to the two members below, so they are taken back before
        // the fixture is destroyed.
        SetPrompts(nullptr);
        SetUiThread(nullptr);
    }
    QtUiThread ui_;
    QtUserPrompts prompts_;
};

TEST_F(Screens, EveryWindowWithItsLongestTexts) {
    TfrmMain frm;
    ASSERT_TRUE(frm.FormCreate());
    frm.CreateForms();
    prompts_.SetTryAgainForm(frm.frmTryAgain());
    frm.show();
    // The timer's handler is called directly, here and after each group of posts below, so that
    // the messages are shown without waiting for the timer to fire.
    frm.tmrMessageHandlerTimer();
    // The later pictures are compared with this size: no text, however long, may make the main
    // window grow.
    const QSize mainSize = frm.size();
    Shoot(&frm, "main-start", mainSize);

    PostStatus(kServerText, true, true);
    PostShortStatus("Server returned: " + kServerText);
    PostAutoRenewStatus(kServerText);
    frm.tmrMessageHandlerTimer();
    Shoot(&frm, "main-server-text", mainSize);
    PostError(LongestHint(), false, false, true, true);
    PostShortStatus("Connecting...");
    PostAutoRenewStatus("None");
    frm.tmrMessageHandlerTimer();
    Shoot(&frm, "main-longest-hint", mainSize);
    // The client area of 512 x 254, the status bar along its bottom.
    EXPECT_EQ(frm.centralWidget()->width(), 512);
    EXPECT_EQ(frm.centralWidget()->height() + frm.statusBar()->height(), 254);
    // Activating the menu's entry in the bar pops the menu up as a window of its own. It is hidden
    // and deactivated again so that it is not left open for the next picture.
    for (QMenu* menu : {frm.mnuApplication, frm.mnuHelp}) {
        frm.menuBar()->setActiveAction(menu->menuAction());
        Settle();
        Shoot(menu, "menu-" + menu->objectName());
        menu->hide();
        frm.menuBar()->setActiveAction(nullptr);
    }

    frm.DoShowAbout();
    Shoot(frm.frmAbout(), "about", QSize(450, 215));
    frm.frmAbout()->hide();

    Settings().setServerURL("https://" + std::string(2000, 'a') + ".example/lbs");
    frm.DoServerAddress();
    Shoot(frm.frmServerURL(), "server-address", QSize(383, 101));
    frm.frmServerURL()->hide();
    // Puts the short local address back for the steps that follow, the diagnostics run among them.
    Settings().setServerURL("http://127.0.0.1:9/lbs");

    frm.frmSelectWebBrowser()->Fill("/usr/bin/" + std::string(60, 'b'));
    // This dialog is filled directly and not opened through the main form, so the test places it
    // itself before the off-screen check.
    TFormHelper::SetPosition(frm.frmSelectWebBrowser(), TFormPosition::poMainFormCenter);
    TFormHelper::UpdateFormPosition(frm.frmSelectWebBrowser());
    Shoot(frm.frmSelectWebBrowser(), "select-web-browser", QSize(590, 304));
    frm.frmSelectWebBrowser()->hide();

    {
        TfrmSelectReader readers(&frm);
        std::vector<std::string> names;
        // Twelve entries with ten different endings: the last two repeat the names of the first
        // two, so the list also holds duplicates.
        for (int i = 0; i < 12; ++i) names.push_back(kReaderName + std::to_string(i % 10));
        readers.Fill(names, 3);
        TFormHelper::SetPosition(&readers, TFormPosition::poMainFormCenter);
        TFormHelper::UpdateFormPosition(&readers);
        Shoot(&readers, "select-reader", QSize(590, 304));
    }

    {
        TfrmTryAgain* tryAgain = frm.frmTryAgain();
        tryAgain->SetErrorMessage(QString::fromStdString(kServerText));
        tryAgain->Init();
        TFormHelper::SetPosition(tryAgain, TFormPosition::poMainFormCenter);
        TFormHelper::UpdateFormPosition(tryAgain);
        Shoot(tryAgain, "try-again-server-text", QSize(311, 146));
        tryAgain->hide();
    }

    GlobalStatusLog().append(StatusLog::StatusLine(kServerText, std::chrono::system_clock::now()));
    frm.DoShowStatusLog();
    Shoot(frm.frmViewLog(), "view-status-log");
    frm.frmViewLog()->hide();

    {
        // The running program's report with the longest notice in it.
        const uint64_t opened = ThePageWatch().Launched();
        // A fixed answer in place of a look at this machine's browser policies, and the same one
        // LongestHint() uses. Expired() then reports the launch as timed out without the real
        // wait.
        ThePageWatch().setPolicyCheck([] { return PagePolicy::none; });
        ThePageWatch().Expired(opened);
        TfrmDiagnostics diagnostics(
            [] {
                DiagnosticsOptions o;
                o.insideProgram = true;
                // Short timeouts and an empty list of browser places keep the report quick and
                // independent of the browsers installed here.
                o.connectTimeout = o.readTimeout = std::chrono::milliseconds(200);
                o.browserPlaces = std::make_shared<const std::vector<BrowserPolicyPlace>>();
                return o;
            },
            &frm);
        diagnostics.show();
        diagnostics.Run();
        QElapsedTimer waited;
        waited.start();
        // No event loop is running in the test, so events are pumped by hand. The sleep keeps the
        // loop from spinning, and after 60 s a stuck run fails the check below instead of hanging.
        while (diagnostics.Running() && waited.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        EXPECT_FALSE(diagnostics.Running());
        TFormHelper::SetPosition(&diagnostics, TFormPosition::poMainFormCenter);
        TFormHelper::UpdateFormPosition(&diagnostics);
        Shoot(&diagnostics, "diagnostics");
        ThePageWatch().Cancel();
    }

    {
        TfrmDownloadProgress progress(&frm);
        TransferInfo info;
        info.contentLength = 100 * 1024 * 1024;
        // 42 MiB of 100 MiB, so the picture shows a transfer at 42 percent.
        progress.Work(info, 42 * 1024 * 1024);
        Shoot(&progress, "download-progress", QSize(501, 47));
        progress.WorkEnd();
    }

    {
        TfrmUpdatePrompt prompt(&frm);
        UpdatePromptTexts texts;
        texts.title = "Keyvio Utility Update";
        texts.headline = "A new version is available: " + kServerText;
        texts.question = kServerText;
        texts.okCaption = "Install and Relaunch";
        texts.cancelCaption = "Remind me later";
        prompt.SetTexts(texts);
        prompt.Init();
        TFormHelper::SetPosition(&prompt, TFormPosition::poMainFormCenter);
        prompt.UpdateFormPosition();
        Shoot(&prompt, "update-prompt-server-text", QSize(600, 111));
    }

    // The message boxes: each kind, the longest texts, the notice, the input box.
    ShootModal("box-error-server-text", [&] {
        prompts_.CustomMessageDlg(kServerText, TMsgDlgType::mtError, mbOK, mbOK, "Error");
    });
    ShootModal("box-warning-longest-hint", [&] {
        prompts_.CustomMessageDlg(LongestHint(), TMsgDlgType::mtWarning, mbOK, mbOK, "Warning");
    });
    ShootModal("box-information", [&] {
        prompts_.CustomMessageDlg("Status log uploaded successfully.", TMsgDlgType::mtInformation,
                                  mbOK, mbOK, "Information");
    });
    // The answer is discarded, so it does not matter which of the two buttons ShootModal finds
    // first.
    ShootModal("box-close-question", [&] {
        prompts_.CustomMessageDlg("Are you sure that you wish to close Keyvio Utility?",
                                  TMsgDlgType::mtConfirmation, mbCancel | mbClose, mbClose,
                                  "Confirm");
    });
    ShootModal("box-input-card-sn", [&] {
        std::string value(60, '9');
        prompts_.InputBox("Upload Status Log", "Enter card SN:", value);
    });
    // The notice does not hold up its caller, so it needs no ShootModal: it is looked up by object
    // name among the top-level windows. If it is not there, the null pointer fails the check in
    // Shoot.
    prompts_.Notice(kServerText, TMsgDlgType::mtWarning, "Notice");
    Settle();
    QWidget* notice = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "NoticeDlg" && w->isVisible()) notice = w;
    Shoot(notice, "notice-server-text");
    if (notice) notice->close();

    frm.DoExit();
}

}  // namespace

int main(int argc, char** argv) {
    if (!testsupport::EnterPrivateHome()) return 2;
    GlobalStatusLog().setEchoToStderr(false);
    // The screen: KEYVIO_SCREEN ("1280x800") on Qt's offscreen platform.
    const char* size = std::getenv("KEYVIO_SCREEN");
    int width = 1280, height = 800;
    // An unset variable keeps 1280x800. One that is set but does not give two numbers, such as
    // "1280" or an empty value, ends the run with code 2.
    if (size && std::sscanf(size, "%dx%d", &width, &height) != 2) return 2;
    const std::string config = testsupport::PrivateHomeFolder() + "/screen.json";
    // The fixed DPI and a pixel ratio of 1 make the pixel sizes expected above independent of the
    // machine's real display.
    std::ofstream(config) << "{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, "
                             "\"width\": "
                          << width << ", \"height\": " << height
                          << ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}";
    const std::string platform = "offscreen:configfile=" + config;
    // Qt gets its own copy of the arguments with the platform added, while argv stays as it was
    // for GoogleTest. QApplication keeps referring to the count and the array, so these and the
    // strings they point to are declared outside its block and outlive it.
    std::vector<char*> args(argv, argv + argc);
    std::string platformFlag = "-platform";
    args.push_back(platformFlag.data());
    args.push_back(const_cast<char*>(platform.c_str()));
    int qtArgc = static_cast<int>(args.size());
    int rc = 0;
    {
        QApplication app(qtArgc, args.data());
        ::testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
    }
    // The application is destroyed at the end of the block above, before the private home is left.
    testsupport::LeavePrivateHome();
    return rc;
}
