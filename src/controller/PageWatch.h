// Notices a card-manager page that does not reach the program, and says why it may be. After
// the page has been opened in the browser, its requests to the loopback command server are
// awaited for a while. What arrived tells the cases apart:
// - nothing at all: the browser keeps the page from this address. Without an administrator's
//   policy it asks the user first (the page's first request is held until the answer) or, after
//   the user's own Block, refuses at once; with a policy that allows the card server's page the
//   program was not reached at all (another address or port, a proxy or a firewall);
// - images but neither the program's connection script nor a text answer: the page was allowed
//   after its script request had failed (Chromium fails the request it held while it asked), so
//   the page stays "Not Connected." until it is reloaded;
// - the script or a text answer: the page talks to the program.
// The notice goes to the status line and the status log, once per kind and opening. A browser
// that keeps a public page from the loopback address would otherwise leave the user with an
// empty page and no word why.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace keyvio {

inline constexpr std::chrono::seconds kDefaultPageWait{20};

// What the browsers' policies say about the card server's page reaching this program.
enum class PagePolicy { unknown, none, allowed };

// The notice for a page from which nothing arrived within `waited`: under no policy (or an
// unknown one) the prompt and the user's own Block, with how to undo it in each browser; under
// a policy that allows the page, that the program was not reached at all.
std::string PageNeverReachedText(std::chrono::milliseconds waited,
                                 PagePolicy policy = PagePolicy::unknown);
// How to take back the user's own Block in the browser named (Chromium, Google Chrome, Firefox).
std::string UndoBlockText(const std::string& browser);
// The notice for a page whose images arrived but not its connection script.
std::string PageStalledText();

// What one request of the page is, by its path and its "Action" field.
enum class PageRequest {
    connecting,  // the connection script, or a command answered with text through it
    asset,       // an image, or a command answered as an image
};
PageRequest ClassifyPageRequest(const std::string& document, const std::string& action);

// How far the latest opened page got.
enum class PageReach { notOpened, awaiting, nothing, assetsOnly, connected, cancelled };

class PageWatch {
public:
    // How long the page is awaited after it is opened.
    std::chrono::milliseconds wait() const;
    void setWait(std::chrono::milliseconds wait);

    // Where the browsers' policies are asked for the notice (user-interface thread, at the end
    // of a wait); none: unknown.
    void setPolicyCheck(std::function<PagePolicy()> check);

    // The page has been opened (user-interface thread). Returns the number of this opening, to
    // be handed to Expired once a wait is over.
    uint64_t Launched();
    // A request reached the loopback server (any thread). Without a kind it counts as one that
    // shows the page connected.
    void RequestSeen();
    void RequestSeen(PageRequest kind);
    // The card is gone: nothing is awaited any more (user-interface thread).
    void Cancel();
    // A wait for the opening numbered `launch` is over (user-interface thread): when that is
    // still the latest opening and the page is not connected, posts the notice of what arrived
    // (displayed and logged), each kind once per opening, and returns true.
    bool Expired(uint64_t launch);

    // How far the latest opening got, and the notice that says so (empty when none is due).
    PageReach reach() const;
    std::string reachText() const;

private:
    mutable std::mutex lock_;
    std::chrono::milliseconds wait_{kDefaultPageWait};
    std::function<PagePolicy()> policyCheck_;
    uint64_t launch_ = 0;    // number of the latest opening
    bool awaiting_ = false;  // that opening is not connected and was not cancelled
    bool cancelled_ = false;
    bool assets_ = false;  // an image or image command of it arrived
    bool connected_ = false;
    bool toldNothing_ = false, toldStalled_ = false;
};

// What the policies of this system's browsers say: allowed when every browser found allows the
// card server's page, none when one of them does not, unknown when no browser is found.
PagePolicy SystemPagePolicy();

// The one watch of the program.
PageWatch& ThePageWatch();

}  // namespace keyvio
