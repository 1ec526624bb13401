// Listens for the system's suspend and resume: logind's PrepareForSleep(bool) signal on the
// system bus (true before the sleep, false after the resume). The signal is taken only from the
// bus name that owns the login manager, so no other client can fake a resume.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>

namespace keyvio {

class SleepWatcher : public QObject {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void()> sleeping;
        std::function<void()> resumed;
    };
    // The default bus and names are the system's; tests pass a private bus.
    explicit SleepWatcher(Callbacks callbacks,
                          const QDBusConnection& bus = QDBusConnection::systemBus(),
                          const QString& service = "org.freedesktop.login1",
                          QObject* parent = nullptr);
    // True when the subscription to the signal was made (false without a bus).
    bool Listening() const { return listening_; }

    static constexpr const char* kPath = "/org/freedesktop/login1";
    static constexpr const char* kInterface = "org.freedesktop.login1.Manager";
    static constexpr const char* kSignal = "PrepareForSleep";

private slots:
    void prepareForSleep(bool start);

private:
    Callbacks callbacks_;
    bool listening_ = false;
};

}  // namespace keyvio
