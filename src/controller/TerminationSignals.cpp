/*
 * Carries SIGTERM and SIGINT from a signal handler to ordinary code through a pipe. The pipe ends
 * and the previous actions are file-level because a handler receives no object pointer.
 */
#include "controller/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace keyvio {

namespace {

int pipeEnds[2] = {-1, -1};
struct sigaction previousTerm {
}, previousInt{};

extern "C" void OnTerminationSignal(int signal) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    // A full pipe already says that a signal is pending.
    [[maybe_unused]] const ssize_t n = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals() {
    if (pipeEnds[0] >= 0) return;  // one instance per process
    // Non-blocking, so the handler cannot hang on a full pipe and take() stops at an empty one.
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeEnds[0] = pipeEnds[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, &previousTerm) != 0 ||
        ::sigaction(SIGINT, &action, &previousInt) != 0) {
        ::sigaction(SIGTERM, &previousTerm, nullptr);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        pipeEnds[0] = pipeEnds[1] = -1;
    }
}

TerminationSignals::~TerminationSignals() {
    if (pipeEnds[0] < 0) return;
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

int TerminationSignals::fd() const {
    return pipeEnds[0];
}

int TerminationSignals::take() {
    // Bytes 2 and then 15 in the pipe give 15; both are consumed.
    int last = 0;
    char byte = 0;
    while (pipeEnds[0] >= 0 && ::read(pipeEnds[0], &byte, 1) == 1) last = byte;
    return last;
}

}  // namespace keyvio
