// The main window as a user meets it: it keeps its size whatever the texts it shows, its labels
// tell a screen reader the program's state, and its menus and dialogs are reached and closed
// from the keyboard.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QMenuBar>
#include <QScreen>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "app/UnitFormMain.h"
#include "controller/PageWatch.h"
#include "dialogs/UnitAbout.h"
#include "dialogs/UnitServerURL.h"
#include "dialogs/UnitViewLog.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"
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
        const std::string dir = testsupport::PrivateHomeFolder() + "/" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        Settings().resetToDefaults();
        GlobalMessageQueue().clear();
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

}  // namespace
