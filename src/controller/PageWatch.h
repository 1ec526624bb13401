// Notices a card-manager page that never reaches the program. After the page has been opened in
// the browser, the page's first request to the loopback command server is awaited for a while;
// when none has come by then, the status line and the status log say so, with what to do. A
// browser that keeps a public page from the loopback address (until the user or an
// administrator allows it) would otherwise leave the user with an empty page and no word why.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace keyvio {

inline constexpr std::chrono::seconds kDefaultPageWait{20};

// The notice, for a page that has not reached the program within `waited`.
std::string PageNeverReachedText(std::chrono::milliseconds waited);

class PageWatch {
public:
    // How long the page is awaited after it is opened.
    std::chrono::milliseconds wait() const;
    void setWait(std::chrono::milliseconds wait);

    // The page has been opened (user-interface thread). Returns the number of this opening, to
    // be handed to Expired once the wait is over.
    uint64_t Launched();
    // A request reached the loopback server (any thread).
    void RequestSeen();
    // The card is gone: nothing is awaited any more (user-interface thread).
    void Cancel();
    // The wait for the opening numbered `launch` is over (user-interface thread): when that is
    // still the latest opening and no request has come since, posts the notice (displayed and
    // logged) and returns true.
    bool Expired(uint64_t launch);

private:
    mutable std::mutex lock_;
    std::chrono::milliseconds wait_{kDefaultPageWait};
    uint64_t launch_ = 0;    // number of the latest opening
    bool awaiting_ = false;  // that opening has seen no request yet and was not cancelled
};

// The one watch of the program.
PageWatch& ThePageWatch();

}  // namespace keyvio
