#include "dialogs/QtProgramLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <utility>

#include "messages/UiThread.h"

namespace keyvio {

QtProgramLoop::QtProgramLoop(QObject* context, std::function<bool()> closing)
    : context_(context), closing_(std::move(closing)) {}

void QtProgramLoop::post(std::function<void()> fn) {
    // A queued connection to an object of the user-interface thread: the call runs there, from
    // the event loop, whichever thread queues it.
    QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
}

void QtProgramLoop::waitResponsive(int ms) {
    NestedUiWait serving;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms && !(closing_ && closing_())) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

}  // namespace keyvio
