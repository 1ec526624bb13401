// keyvio-utility: the desktop companion of the Keyvio card.
//   keyvio-utility [--exit-after SECONDS] [--page-wait SECONDS] | --doctor | --version
// --exit-after closes the program by itself after the given time (for unattended runs).
// --page-wait is how long the opened card-manager page is awaited before the program says that
// it never reached the program (default 20 s).
// --doctor prints the diagnostics report and exits with 0 when every check passed.
#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/Doctor.h"
#include "app/EndOnSignals.h"
#include "app/UnitFormMain.h"
#include "controller/PageWatch.h"
#include "dialogs/QtPrompts.h"
#include "messages/UiThread.h"
#include "messages/UserPrompts.h"
#include "platform/BuildInfo.h"

int main(int argc, char** argv) {
    double exitAfter = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--exit-after") == 0 && i + 1 < argc) {
            char* end = nullptr;
            exitAfter = std::strtod(argv[++i], &end);
            if (!end || *end != '\0' || exitAfter < 0) {
                std::cerr << "keyvio-utility: --exit-after needs a number of seconds\n";
                return 2;
            }
        } else if (std::strcmp(argv[i], "--page-wait") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const double seconds = std::strtod(argv[++i], &end);
            if (!end || *end != '\0' || !(seconds >= 0 && seconds <= 3600)) {
                std::cerr << "keyvio-utility: --page-wait needs a number of seconds up to 3600\n";
                return 2;
            }
            keyvio::ThePageWatch().setWait(
                std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
        } else if (std::strcmp(argv[i], "--doctor") == 0) {
            return keyvio::RunDoctor(std::cout);
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "keyvio-utility " << keyvio::ProgramVersion() << "\n";
            return 0;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::cout << "usage: keyvio-utility [--exit-after SECONDS] [--page-wait SECONDS] | "
                         "--doctor | --version\n";
            return 0;
        }
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("Keyvio Utility");
    QApplication::setApplicationDisplayName("Keyvio Utility");

    keyvio::QtUiThread uiThread;
    keyvio::QtUserPrompts prompts;
    keyvio::SetUiThread(&uiThread);
    keyvio::SetPrompts(&prompts);

    int rc = 0;
    {
        keyvio::TfrmMain frmMain;
        if (frmMain.FormCreate()) {
            frmMain.CreateForms();
            prompts.SetTryAgainForm(frmMain.frmTryAgain());
            frmMain.show();
            // A termination signal ends the program as the page's shut-down does.
            keyvio::EndOnSignals termination(frmMain);
            if (exitAfter >= 0)
                QTimer::singleShot(static_cast<int>(exitAfter * 1000), &frmMain,
                                   [&frmMain] { frmMain.DoExit(); });
            rc = app.exec();
        }
        keyvio::SetPrompts(nullptr);
    }
    keyvio::SetUiThread(nullptr);
    return rc;
}
