// The main window as a user meets it: it keeps its size whatever the texts it shows, its labels
// tell a screen reader the program's state, and its menus and dialogs are reached and closed
// from the keyboard.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "app/CommandLine.h"
#include "app/UnitFormMain.h"
#include "controller/PageWatch.h"
#include "dialogs/QtPrompts.h"
#include "dialogs/UnitAbout.h"
#include "dialogs/UnitDiagnostics.h"
#include "dialogs/UnitSelectWebBrowser.h"
#include "dialogs/UnitServerURL.h"
#include "dialogs/UnitTryAgain.h"
#include "dialogs/UnitViewLog.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "messages/UserPrompts.h"
#include "platform/BuildInfo.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"
#include "support/FreshSettings.h"
#include "support/ScriptedPrompts.h"
#include "support/TestHome.h"

using namespace keyvio;
namespace fs = std::filesystem;

namespace {

bool WaitFor(const std::function<bool()>& done, int ms = 3000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (done()) return true;
        QTest::qWait(10);
    }
    return done();
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::StartWithFreshSettings();
        prompts_.answerBoxes({}, mrCancel);
        // Port 0 is never free: the server binds the first free one above it.
        fs::create_directories(SettingsFolder());
        std::ofstream(SettingsFileName(), std::ios::trunc) << "[Settings]\nServerPort=20480\n";
    }
    testsupport::ScriptedPrompts prompts_;
};

// The texts the window may have to show: the longest hint, a server refusal of 100 KB, a text
// of many lines.
std::vector<std::string> LongTexts() {
    return {PageNeverReachedText(std::chrono::seconds(20)),
            "Server returned: " + std::string(100 * 1024, 'W') + " for start session.",
            "Failed to post to server: line one\nline two\nline three\nline four"};
}

TEST_F(WindowTest, LongTextsNeverChangeTheWindowsSize) {
    TfrmMain frm;
    ASSERT_TRUE(frm.FormCreate());
    frm.show();
    frm.tmrMessageHandlerTimer();
    QCoreApplication::processEvents();
    const QSize before = frm.size();
    const QRect screen = frm.screen()->availableGeometry();
    EXPECT_EQ(frm.centralWidget()->width(), 512);
    EXPECT_EQ(frm.centralWidget()->height() + frm.statusBar()->height(), 254);
    for (const std::string& text : LongTexts()) {
        SCOPED_TRACE(text.substr(0, 60));
        PostStatus(text, true, true);
        frm.tmrMessageHandlerTimer();
        QCoreApplication::processEvents();
        EXPECT_EQ(frm.size(), before);
        EXPECT_EQ(frm.lblStatusBar->toolTip().toStdString(), text);
        const auto lines = GlobalStatusLog().lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(text.substr(0, text.find('\n'))), std::string::npos)
            << "the whole text is in the status log";

        PostError(text, false, false, true, true);
        PostShortStatus(text);
        PostAutoRenewStatus(text);
        frm.tmrMessageHandlerTimer();
        QCoreApplication::processEvents();
        EXPECT_EQ(frm.size(), before);
        EXPECT_EQ(frm.lblShortStatus->toolTip().toStdString(), text);
        EXPECT_TRUE(screen.contains(frm.frameGeometry())) << "the window stays on the screen";
    }
    frm.DoExit();
}

TEST_F(WindowTest, LabelsTellAScreenReaderTheState) {
    TfrmMain frm;
    ASSERT_TRUE(frm.FormCreate());
    frm.show();
    PostShortStatus("Ready");
    PostStatus("Card session opened.", true, true);
    PostAutoRenewStatus("None");
    frm.tmrMessageHandlerTimer();
    auto name = [](QWidget* w) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        return a ? a->text(QAccessible::Name).toStdString() : w->accessibleName().toStdString();
    };
    EXPECT_EQ(name(frm.lblShortStatus), "Card status: Ready");
    EXPECT_EQ(name(frm.lblStatusBar), "Status: Card session opened.");
    EXPECT_EQ(name(frm.lblAutoRenewTime), "Next auto renew time: None");
    for (QLabel* l : frm.findChildren<QLabel*>())
        EXPECT_FALSE(name(l).empty()) << l->objectName().toStdString();
    // "None" and "..." say what they mean.
    for (const char* shown : {"...", "None"}) {
        PostAutoRenewStatus(shown);
        frm.tmrMessageHandlerTimer();
        EXPECT_GT(frm.lblAutoRenewTime->toolTip().size(), 40) << shown;
    }
    frm.DoExit();
}

TEST_F(WindowTest, EveryMenuAndItemHasItsOwnMnemonic) {
    TfrmMain frm;
    ASSERT_TRUE(frm.FormCreate());
    std::set<QChar> titles;
    for (QAction* menuAction : frm.menuBar()->actions()) {
        const QString title = menuAction->text();
        const int amp = title.indexOf('&');
        ASSERT_GE(amp, 0) << title.toStdString();
        EXPECT_TRUE(titles.insert(title[amp + 1].toLower()).second) << title.toStdString();
        std::set<QChar> letters;
        for (QAction* a : menuAction->menu()->actions()) {
            if (a->isSeparator()) continue;
            const int at = a->text().indexOf('&');
            ASSERT_GE(at, 0) << a->text().toStdString();
            EXPECT_TRUE(letters.insert(a->text()[at + 1].toLower()).second)
                << a->text().toStdString();
        }
    }
    frm.DoExit();
}

// F10 and Alt+letter open the menus; an item's letter opens its dialog; Escape closes it.
TEST_F(WindowTest, MenusAndDialogsFromTheKeyboard) {
    TfrmMain frm;
    ASSERT_TRUE(frm.FormCreate());
    frm.CreateForms();
    frm.show();
    frm.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&frm));

    QTest::keyClick(&frm, Qt::Key_F10);
    EXPECT_TRUE(WaitFor([&] { return frm.mnuApplication->isVisible(); })) << "F10";
    if (QWidget* popup = QApplication::activePopupWidget()) QTest::keyClick(popup, Qt::Key_Escape);
    WaitFor([&] { return !frm.mnuApplication->isVisible(); });
    frm.menuBar()->setActiveAction(nullptr);
    QApplication::setActiveWindow(&frm);

    struct Row {
        Qt::Key item;
        std::function<QWidget*()> dialog;
    };
    const Row rows[] = {
        {Qt::Key_K, [&]() -> QWidget* { return frm.frmAbout(); }},
        {Qt::Key_A, [&]() -> QWidget* { return frm.frmServerURL(); }},
        {Qt::Key_V, [&]() -> QWidget* { return frm.frmViewLog(); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(QKeySequence(r.item).toString().toStdString());
        frm.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&frm));
        QTest::keyClick(&frm, Qt::Key_H, Qt::AltModifier);
        ASSERT_TRUE(WaitFor([&] { return frm.mnuHelp->isVisible(); })) << "Alt+H";
        QTest::keyClick(frm.mnuHelp, r.item);
        QWidget* dialog = r.dialog();
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
        QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
        QTest::keyClick(target, Qt::Key_Escape);
        EXPECT_TRUE(WaitFor([&] { return !dialog->isVisible(); })) << "Escape closes it";
    }
    frm.DoExit();
}

// A page that sends nothing: the status line shows the notice's start, the log the whole, and a
// box shows it once per run, not at every opening.
TEST_F(WindowTest, APageThatSendsNothingIsExplainedOnceInABox) {
    QtUiThread ui;
    SetUiThread(&ui);
    QtUserPrompts prompts;
    SetPrompts(&prompts);
    ThePageWatch().setWait(std::chrono::milliseconds(50));
    auto notices = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "NoticeDlg" && w->isVisible()) ++n;
        return n;
    };
    {
        TfrmMain frm;
        ASSERT_TRUE(frm.FormCreate());
        frm.show();
        frm.PageOpened();
        ASSERT_TRUE(WaitFor([&] { return notices() == 1; }));
        frm.tmrMessageHandlerTimer();
        EXPECT_NE(frm.lblStatusBar->toolTip().indexOf("has not reached this program"), -1);
        auto* box = qobject_cast<QMessageBox*>([] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == "NoticeDlg" && w->isVisible()) return w;
            return static_cast<QWidget*>(nullptr);
        }());
        ASSERT_TRUE(box);
        EXPECT_NE(box->text().indexOf("answer Allow"), -1) << box->text().toStdString();
        frm.PageOpened();
        QTest::qWait(400);
        EXPECT_EQ(notices(), 1) << "once per run";
        box->close();
        frm.DoExit();
    }
    ThePageWatch().Cancel();
    ThePageWatch().setWait(kDefaultPageWait);
    SetPrompts(nullptr);
    SetUiThread(nullptr);
}

// A title as the window system shows it: Qt on X11 and Wayland adds " — " and the application's
// display name to every title that does not already end with it, when a display name was set.
QString ShownTitle(const QString& title) {
    // Whether a display name was set: one that was not follows the application name.
    const QString name = QGuiApplication::applicationName();
    QGuiApplication::setApplicationName("probe-name");
    const bool displayNameSet = QGuiApplication::applicationDisplayName() != "probe-name";
    QGuiApplication::setApplicationName(name);
    const QString display = QGuiApplication::applicationDisplayName();
    if (!displayNameSet || title.endsWith(display)) return title;
    return title.isEmpty() ? display : title + QString::fromUtf8(" \u2014 ") + display;
}

int Count(const QString& text, const QString& part) {
    return static_cast<int>(text.count(part));
}

TEST_F(WindowTest, EveryTitleNamesTheProductOnceAndMessageBoxTitlesFit) {
    SetApplicationNames();
    TfrmMain frm;
    ASSERT_TRUE(frm.FormCreate());
    frm.CreateForms();
    EXPECT_EQ(ShownTitle(frm.windowTitle()), QString("Keyvio Utility ") + ProgramVersion());
    for (QWidget* w : std::initializer_list<QWidget*>{&frm, frm.frmAbout(), frm.frmServerURL(),
                                                      frm.frmSelectWebBrowser(), frm.frmTryAgain(),
                                                      frm.frmViewLog(), frm.frmDiagnostics()}) {
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_LE(Count(ShownTitle(w->windowTitle()), ProductName()), 1)
            << ShownTitle(w->windowTitle()).toStdString();
    }

    // A message box's title, with the window's close button beside it, fits the box.
    QtUiThread ui;
    SetUiThread(&ui);
    QtUserPrompts prompts;
    for (TMsgDlgType type : {TMsgDlgType::mtInformation, TMsgDlgType::mtError,
                             TMsgDlgType::mtWarning, TMsgDlgType::mtConfirmation}) {
        int titleWidth = 0, boxWidth = 0;
        std::function<void()> poll = [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) {
                QTimer::singleShot(10, poll);
                return;
            }
            // Title bars commonly use a bold font a little larger than the windows' own.
            QFont bold = QApplication::font();
            bold.setBold(true);
            bold.setPointSizeF(bold.pointSizeF() * 1.2);
            titleWidth = QFontMetrics(bold).horizontalAdvance(ShownTitle(box->windowTitle()));
            boxWidth = box->width();
            box->buttons().front()->click();
        };
        QTimer::singleShot(10, poll);
        prompts.CustomMessageDlg("Status log uploaded successfully.", type, mbOK, mbOK, "x");
        // Room for the icon, the buttons and the margins of a title bar.
        EXPECT_LE(titleWidth + 120, boxWidth)
            << static_cast<int>(type) << ": " << titleWidth << " px in " << boxWidth;
    }
    SetUiThread(nullptr);
    frm.DoExit();
}

}  // namespace
