// The main window on the real PC/SC stack, with its real timers and dialogs: what happens with
// nobody at the desk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/UnitFormMain.h"
#include "dialogs/QtPrompts.h"
#include "messages/StatusLog.h"
#include "messages/UiThread.h"
#include "messages/UserPrompts.h"
#include "platform/Platform.h"
#include "settings/Settings.h"
#include "support/PcscdFixture.h"
#include "support/ProgramRun.h"
#include "support/RecordingLauncher.h"
#include "support/SimServerProcess.h"
#include "support/WindowStack.h"

using namespace keyvio;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kReaderPort = 21800;  // a port of its own, away from the other card tests

// Nobody is at the desk, so a modal box is a fault: while this lives, one fails the test and is
// closed within a tick (its own event loop would otherwise hold the test until its time-out).
// Its timer fires in every event loop of this thread, a modal box's own included.
class NoModalBoxes {
public:
    NoModalBoxes() {
        QObject::connect(&timer_, &QTimer::timeout, [] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                ADD_FAILURE() << "a modal box waits for a click: "
                              << modal->metaObject()->className() << " "
                              << modal->objectName().toStdString();
                modal->close();
            }
        });
        timer_.start(50);
    }

private:
    QTimer timer_;
};

// Runs the event loop until `done` or the time-out; true when done. A failure of the test (a
// modal box) ends the wait at once.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return testsupport::RunEventsUntil(done, timeout, 50ms, testsupport::OnFailure::EndWait);
}

using testsupport::Logged;

int OpenNotices() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "NoticeDlg" && w->isVisible()) ++n;
    return n;
}

// The smart-card service stops under a watched reader and comes back while the error box about
// it is still open: the reader timer goes on retrying behind the box, the program connects to
// the reader again, the box (which says to restart the program) closes itself, and the next card
// is read — nobody clicks anything.
TEST(MainWindowStack, ReaderComesBackAndTheNoticeAboutItClosesItself) {
    if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty()) GTEST_SKIP() << why;
    testsupport::SimCardService pcscd("Keyvio Window", kReaderPort);
    ASSERT_TRUE(pcscd.Start()) << pcscd.Error();
    const std::string folder = pcscd.Folder();
    testsupport::KeepProgramFilesIn(folder);
    const std::string profile = pcscd.Profile();
    std::ofstream(profile) << nlohmann::json{{"serial", "K000000007"}, {"pageSize", 1024}}.dump();
    testsupport::SimServerProcess server;
    ASSERT_TRUE(server.Start(folder, {"--profile", profile}));
    testsupport::WriteProgramSettings(folder, server.Base(), 18480, pcscd.ReaderName(0, 0));

    testsupport::WindowSurroundings around;
    testsupport::RecordingLauncher& launcher = around.launcher;
    testsupport::CardProcess card;
    NoModalBoxes noModalBoxes;
    {
        TfrmMain frm;
        ASSERT_TRUE(frm.FormCreate());
        frm.CreateForms();
        ASSERT_TRUE(RunUntil([] { return Logged("Connected to: "); }, 20s));

        // The service goes away: the box about it opens and stays open. (A box from a first
        // attempt made before the virtual reader was listed may still be open too: the count
        // goes up by one.)
        const int before = OpenNotices();
        pcscd.Stop();
        ASSERT_TRUE(RunUntil([before] { return OpenNotices() == before + 1; }, 30s))
            << "the error box about the lost service or reader";
        const std::size_t mark = GlobalStatusLog().count();
        ASSERT_TRUE(pcscd.Start()) << pcscd.Error();
        // Two attempts of the 5 s retry cycle, with the box still up.
        EXPECT_TRUE(RunUntil([&] { return Logged("Connected to: ", mark); }, 13s));
        // The recovery closes the boxes about the failure (the log keeps the account).
        EXPECT_TRUE(RunUntil([] { return OpenNotices() == 0; }, 2s))
            << OpenNotices() << " still open";

        // And a card put in now is read.
        ASSERT_TRUE(pcscd.InsertCard(card)) << card.Error();
        EXPECT_TRUE(RunUntil([&] { return Logged("Keyvio SN: K000000007.", mark); }, 20s));
        EXPECT_TRUE(RunUntil(
            [&] {
                return !launcher.started().empty();
            },
            20s));
        EXPECT_EQ(OpenNotices(), 0);
        frm.DoExit();
    }
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "NoticeDlg") w->close();
    card.Remove();
    around.Detach();
    pcscd.Stop();
}

}  // namespace
