// SIGTERM and SIGINT end the program as the page's shut-down does: through the window's DoExit,
// on the user-interface thread, from whatever loop is running there when the signal arrives.
#pragma once

#include <QSocketNotifier>

#include "controller/TerminationSignals.h"

namespace keyvio {

class TfrmMain;

class EndOnSignals {
public:
    explicit EndOnSignals(TfrmMain& frm);
    EndOnSignals(const EndOnSignals&) = delete;
    EndOnSignals& operator=(const EndOnSignals&) = delete;

private:
    TerminationSignals termination_;
    QSocketNotifier notifier_;
};

}  // namespace keyvio
