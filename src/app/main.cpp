// keyvio-utility: the desktop companion of the Keyvio card.
//   keyvio-utility [--exit-after SECONDS] [--page-wait SECONDS] | --doctor | --version | --help
// --exit-after closes the program by itself after the given time (for unattended runs).
// --page-wait is how long the opened card-manager page is awaited before the program says that
// it never reached the program (default 20 s).
// --doctor prints the diagnostics report and exits with 0 when every check passed. An unknown
// option prints the usage and exits with 2 (CommandLine.h).
#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>
#include <iostream>

#include "app/CommandLine.h"
#include "app/Doctor.h"
#include "app/EndOnSignals.h"
#include "app/UnitFormMain.h"
#include "controller/PageWatch.h"
#include "dialogs/QtPrompts.h"
#include "messages/UiThread.h"
#include "messages/UserPrompts.h"
#include "platform/BuildInfo.h"

int main(int argc, char** argv) {
    const std::optional<keyvio::CommandLine> line =
        keyvio::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
    if (!line) return 2;
    switch (line->action) {
        case keyvio::CommandLine::Action::doctor:
            return keyvio::RunDoctor(std::cout);
        case keyvio::CommandLine::Action::version:
            std::cout << "keyvio-utility " << keyvio::ProgramVersion() << "\n";
            return 0;
        case keyvio::CommandLine::Action::help:
            std::cout << keyvio::UsageText();
            return 0;
        case keyvio::CommandLine::Action::run:
            break;
    }
    const double exitAfter = line->exitAfterSeconds;
    if (line->pageWaitSeconds >= 0)
        keyvio::ThePageWatch().setWait(
            std::chrono::milliseconds(static_cast<int64_t>(line->pageWaitSeconds * 1000)));

    QApplication app(argc, argv);
    keyvio::SetApplicationNames();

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
