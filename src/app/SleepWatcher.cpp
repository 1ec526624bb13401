/*
 * Subscribes to the sleep signal on the given bus and turns its flag into one of two callbacks,
 * either of which may be empty.
 */
#include "app/SleepWatcher.h"

#include <QDBusError>
#include <exception>

#include "messages/MessageQueue.h"

namespace keyvio {

SleepWatcher::SleepWatcher(Callbacks callbacks, const QDBusConnection& bus, const QString& service,
                           QObject* parent)
    : QObject(parent), callbacks_(std::move(callbacks)) {
    // A copy is needed because connect() is not const; it refers to the same underlying bus
    // connection.
    QDBusConnection connection = bus;
    if (!connection.isConnected()) {
        PostStatus("Sleep and resume not watched: no system message bus.", false, true);
        return;
    }
    listening_ = connection.connect(service, kPath, kInterface, kSignal, this,
                                    SLOT(prepareForSleep(bool)));
    if (!listening_)
        PostStatus("Sleep and resume not watched: " + connection.lastError().message().toStdString(),
                   false, true);
}

void SleepWatcher::prepareForSleep(bool start) {
    // Qt does not support exceptions leaving a slot, so whatever a callback throws is logged here
    // and ends here.
    try {
        if (start) {
            if (callbacks_.sleeping) callbacks_.sleeping();
        } else if (callbacks_.resumed) {
            callbacks_.resumed();
        }
    } catch (const std::exception& e) {
        PostLoggedError(std::string("Sleep and resume: ") + e.what());
    } catch (...) {
        PostLoggedError("Sleep and resume: unexpected error.");
    }
}

}  // namespace keyvio
