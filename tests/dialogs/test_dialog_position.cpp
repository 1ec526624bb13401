// Where the dialogs open: every dialog of the program, shown over a main window in the middle of
// the screen and over one in its corner, opens centred on the main window and wholly on the
// screen (Qt alone, without a window manager, puts a dialog larger than its parent above and
// left of the screen). With KEYVIO_SCREENSHOTS=FOLDER each case is also saved as a picture of
// the whole screen (run under xvfb-run with QT_QPA_PLATFORM=xcb to look at them).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>
#include <cstdlib>
#include <functional>
#include <memory>

#include "dialogs/FormHelper.h"
#include "dialogs/UnitAbout.h"
#include "dialogs/UnitDiagnostics.h"
#include "dialogs/UnitDownloadProgress.h"
#include "dialogs/UnitSelectReader.h"
#include "dialogs/UnitSelectWebBrowser.h"
#include "dialogs/UnitServerURL.h"
#include "dialogs/UnitTryAgain.h"
#include "dialogs/UnitUpdatePrompt.h"
#include "dialogs/UnitViewLog.h"

using namespace keyvio;

namespace {

void Settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

TEST(DialogPosition, EveryDialogOpensCentredOnTheMainWindowAndOnTheScreen) {
    struct Dialog {
        const char* name;
        std::function<QWidget*(QWidget*)> make;
    };
    const Dialog dialogs[] = {
        {"Run Diagnostics",
         [](QWidget* main) {
             return new TfrmDiagnostics([] { return DiagnosticsOptions(); }, main);
         }},
        {"About", [](QWidget* main) { return new TfrmAbout(QPixmap(64, 64), main); }},
        {"View Log", [](QWidget* main) { return new TfrmViewLog(main); }},
        {"Select Web Browser", [](QWidget* main) { return new TfrmSelectWebBrowser(main); }},
        {"Select Reader", [](QWidget* main) { return new TfrmSelectReader(main); }},
        {"Try Again", [](QWidget* main) { return new TfrmTryAgain(main); }},
        {"Server Address", [](QWidget* main) { return new TfrmServerURL(main); }},
        {"Update", [](QWidget* main) { return new TfrmUpdatePrompt(main); }},
        {"Download", [](QWidget* main) { return new TfrmDownloadProgress(main); }},
        {"Message box",
         [](QWidget* main) {
             return new QMessageBox(QMessageBox::Warning, "Keyvio Utility",
                                    "Failed to connect to web server. Check your Internet "
                                    "connection and reinsert Keyvio to try again.",
                                    QMessageBox::Ok, main);
         }},
        {"Dialog without a parent",
         [](QWidget*) {
             auto* d = new QDialog;
             auto* layout = new QVBoxLayout(d);
             layout->addWidget(new QLabel("A dialog of its own, 500 x 400"));
             d->resize(500, 400);
             return d;
         }},
    };
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    struct Main {
        const char* where;
        QRect geometry;
    } mains[] = {
        {"middle", QRect(screen.center() - QPoint(200, 150), QSize(400, 300))},
        {"corner", QRect(screen.topLeft(), QSize(320, 180))},
    };
    const char* shots = std::getenv("KEYVIO_SCREENSHOTS");
    for (const auto& m : mains) {
        QWidget main;
        main.setWindowTitle("Keyvio Utility");
        main.setGeometry(m.geometry);
        main.show();
        Settle();
        TFormHelper::SetMainForm(&main);
        for (const auto& d : dialogs) {
            SCOPED_TRACE(std::string(d.name) + ", main window in the " + m.where);
            std::unique_ptr<QWidget> dialog(d.make(&main));
            // As the main window opens About and Run Diagnostics: placed first, then shown.
            TFormHelper::SetPosition(dialog.get(), TFormPosition::poMainFormCenter);
            TFormHelper::UpdateFormPosition(dialog.get());
            dialog->show();
            Settle();
            // The window's frame (none without a window manager; a few pixels on the offscreen
            // platform) lies on the screen; the window is centred on the main window's, or as
            // near as the screen allows on that axis.
            const QRect g = dialog->geometry();
            const QRect frame = dialog->frameGeometry();
            const QRect mg = main.geometry();
            const int margin = g.left() - frame.left();
            EXPECT_TRUE(screen.contains(frame)) << "dialog at " << frame.x() << "," << frame.y()
                                                << " " << frame.width() << "x" << frame.height();
            const QPoint off = g.center() - mg.center();
            EXPECT_TRUE(std::abs(off.x()) <= 1 || frame.left() == screen.left() ||
                        frame.right() == screen.right())
                << "x " << g.x() << " for main " << mg.x() << "+" << mg.width() << " margin "
                << margin;
            EXPECT_TRUE(std::abs(off.y()) <= 1 || frame.top() == screen.top() ||
                        frame.bottom() == screen.bottom())
                << "y " << g.y() << " for main " << mg.y() << "+" << mg.height();
            if (shots) {
                const QString file =
                    QString("%1/%2-%3.png").arg(shots, QString(d.name).replace(' ', '-'), m.where);
                QApplication::primaryScreen()->grabWindow(0).save(file);
            }
            // Opened a second time: again in the same place.
            dialog->hide();
            Settle();
            dialog->show();
            Settle();
            EXPECT_EQ(dialog->geometry(), g);
        }
        TFormHelper::SetMainForm(nullptr);
    }
}

TEST(DialogPosition, CentringKeepsAFormOnTheScreen) {
    const QRect screen(0, 0, 800, 600);
    struct Case {
        QRect reference;
        QSize size;
        QRect expected;
    } cases[] = {
        {{100, 100, 400, 300}, {200, 100}, {200, 200, 200, 100}},  // centred
        {{0, 0, 320, 180}, {448, 270}, {0, 0, 448, 270}},          // larger: not above or left
        {{600, 450, 200, 150}, {300, 200}, {500, 400, 300, 200}},  // near the far corner
        {{0, 0, 320, 180}, {900, 700}, {0, 0, 900, 700}},          // larger than the screen
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TFormHelper::CentredOn(c.reference, c.size, screen), c.expected);
        // Without a screen: centred, whatever the result.
        EXPECT_EQ(TFormHelper::CentredOn(c.reference, c.size).center(),
                  QRect(QPoint(), c.size)
                      .translated(c.reference.left() +
                                      TFormHelper::HalfToEven(c.reference.width() - c.size.width()),
                                  c.reference.top() + TFormHelper::HalfToEven(c.reference.height() -
                                                                              c.size.height()))
                      .center());
    }
}

}  // namespace
