/*
 * Brings termination signals into Qt's event loop: the notifier watches their descriptor, and its
 * callback calls the window's DoExit once a signal is taken.
 */
#include "app/EndOnSignals.h"

#include "app/UnitFormMain.h"
#include "messages/Guarded.h"

namespace keyvio {

EndOnSignals::EndOnSignals(TfrmMain& frm) : notifier_(termination_.fd(), QSocketNotifier::Read) {
    notifier_.setEnabled(termination_.fd() >= 0);
    QObject::connect(&notifier_, &QSocketNotifier::activated, &frm, [this, &frm] {
        Guarded("Termination signal", [this, &frm] {
            if (termination_.take() != 0) frm.DoExit();
        });
    });
}

}  // namespace keyvio
