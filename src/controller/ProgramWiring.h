// The program's working parts wired together, free of the toolkit: the PC/SC connector with the
// card life cycle on its events, the reader policy, the session launch, the sleep recovery, the
// card file system's directory loader, the renewal's rescheduling step and the report of errors
// raised on the server. The main window builds one at start-up; every test of the whole stack
// builds the same one, so what runs in a test is wired as it is in the program.
#pragma once

#include <functional>
#include <memory>

#include "controller/CardLifecycle.h"
#include "controller/ReaderPolicy.h"
#include "controller/SessionLaunch.h"
#include "controller/SleepRecovery.h"
#include "messages/MessageProcessor.h"
#include "pcsc/PCSCConnector.h"

namespace keyvio {

// What the wiring needs of the event loop that runs on the user-interface thread.
class IProgramLoop {
public:
    virtual ~IProgramLoop() = default;
    // Queues fn to run on the user-interface thread once the loop is back in control: never
    // inside this call, even when made on that thread. Safe to call from any thread. The
    // insertion flow is started this way (so the card-events timer, which is not delivered
    // again while its own handler runs, keeps taking removals while the flow waits in a
    // dialog), and the watcher's wake-up of the card-events handler.
    virtual void post(std::function<void()> fn) = 0;
    // Waits ms milliseconds on the user-interface thread while the loop goes on serving its
    // timers, queued calls and dialogs; may end early once the program is closing.
    virtual void waitResponsive(int ms) = 0;
};

class ProgramWiring {
public:
    struct Hooks {
        std::function<void()> loadSettings;     // re-read the settings file after a removal
        std::function<void()> saveSettings;     // store it after the reader choice changed
        std::function<void()> reconnectReader;  // (re)start the reader-connection attempts
        std::function<bool()> closing;          // true once the program is closing
        std::function<void()> pageOpened;       // the card-manager page was opened in a browser
    };
    // Installs the program-wide parts (current connector, directory loader, renewal step,
    // server error report on `processor`); the destructor takes them out again.
    ProgramWiring(IProgramLoop& loop, MessageProcessor& processor, Hooks hooks);
    ~ProgramWiring();
    ProgramWiring(const ProgramWiring&) = delete;
    ProgramWiring& operator=(const ProgramWiring&) = delete;

    TPCSCConnector& Connector() { return *pcsc_; }
    ReaderPolicy& Readers() { return *readers_; }
    CardLifecycle& Lifecycle() { return *lifecycle_; }
    SessionLaunch& Launch() { return *launch_; }
    SleepRecovery& Sleep() { return *sleep_; }

    // The card-events timer's handler: takes a pending card insertion or removal. Nothing
    // escapes from it; a failure is posted as an error.
    void tmrCardEventsTimer();

private:
    bool Closing() const { return hooks_.closing && hooks_.closing(); }

    IProgramLoop& loop_;
    MessageProcessor& processor_;
    Hooks hooks_;
    // Calls queued on the loop run only while this wiring lives: each holds a weak reference.
    std::shared_ptr<ProgramWiring*> alive_;
    std::unique_ptr<SessionLaunch> launch_;
    std::unique_ptr<SleepRecovery> sleep_;
    std::unique_ptr<CardLifecycle> lifecycle_;
    std::unique_ptr<ReaderPolicy> readers_;
    // Last, so that it goes first: its watcher thread calls into the parts above until joined.
    std::unique_ptr<TPCSCConnector> pcsc_;
};

}  // namespace keyvio
