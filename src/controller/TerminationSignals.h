// SIGTERM and SIGINT (the desktop session ending, Ctrl+C) turned into a readable file
// descriptor, so the program ends through its ordinary close path on the user-interface thread.
// The handler only writes one byte into a pipe; all the work happens where the descriptor is
// watched.
#pragma once

namespace keyvio {

class TerminationSignals {
public:
    // Installs the handlers; on failure fd() is -1 and the default handling stays.
    TerminationSignals();
    // Restores the previous handlers and closes the pipe.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Becomes readable when a signal has arrived; -1 when the handlers could not be installed.
    int fd() const;
    // Empties the pipe; the number of the last signal taken, 0 when none was pending.
    int take();
};

}  // namespace keyvio
