// The Qt event loop as the program's wiring sees it (IProgramLoop): queued calls on a context
// object of the user-interface thread, and waits that keep the loop running.
#pragma once

#include <QObject>
#include <functional>

#include "controller/ProgramWiring.h"

namespace keyvio {

class QtProgramLoop : public IProgramLoop {
public:
    // Calls are queued to `context`, an object of the user-interface thread that outlives this
    // loop (calls still queued when it goes are dropped with it); `closing` ends a wait early.
    QtProgramLoop(QObject* context, std::function<bool()> closing);

    void post(std::function<void()> fn) override;
    void waitResponsive(int ms) override;

private:
    QObject* context_;
    std::function<bool()> closing_;
};

}  // namespace keyvio
