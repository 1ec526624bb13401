/*
 * Numbers each page opening and decides, when its wait has run out, whether to report that no
 * request came. Launched starts the waiting, RequestSeen or Cancel ends it, and Expired posts the
 * notice if it is still on. The caller does the timing; one mutex guards the state shared between
 * threads.
 */
#include "controller/PageWatch.h"

#include "messages/MessageQueue.h"

namespace keyvio {

std::string PageNeverReachedText(std::chrono::milliseconds waited) {
    // Rounds down to whole seconds: 1999 ms reads as "1 second".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    return "The card-manager page has not reached this program in " + std::to_string(seconds) +
           (seconds == 1 ? " second" : " seconds") +
           ". If the browser asks whether the page may access other apps and services on this "
           "device, answer Allow. If it does not ask, the browser's policy keeps the page from "
           "this program: ask your administrator to allow the card server's address for this "
           "device (keyvio-utility --doctor shows which browsers allow it).";
}

std::chrono::milliseconds PageWatch::wait() const {
    std::lock_guard<std::mutex> g(lock_);
    return wait_;
}

void PageWatch::setWait(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> g(lock_);
    wait_ = wait;
}

uint64_t PageWatch::Launched() {
    std::lock_guard<std::mutex> g(lock_);
    awaiting_ = true;
    return ++launch_;
}

void PageWatch::RequestSeen() {
    std::lock_guard<std::mutex> g(lock_);
    awaiting_ = false;
}

void PageWatch::Cancel() {
    std::lock_guard<std::mutex> g(lock_);
    awaiting_ = false;
}

bool PageWatch::Expired(uint64_t launch) {
    std::chrono::milliseconds waited;
    {
        std::lock_guard<std::mutex> g(lock_);
        // After openings 1 and 2, the call for 1 stops here because launch_ is 2.
        if (launch != launch_ || !awaiting_) return false;
        // Cleared so that a repeated call posts nothing.
        awaiting_ = false;
        waited = wait_;
    }
    // Posted after the lock is released, so the message code never runs under it.
    PostLoggedError(PageNeverReachedText(waited));
    return true;
}

PageWatch& ThePageWatch() {
    static PageWatch watch;
    return watch;
}

}  // namespace keyvio
