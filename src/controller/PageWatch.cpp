#include "controller/PageWatch.h"

#include <cctype>

#include "controller/BrowserPolicy.h"
#include "messages/MessageQueue.h"
#include "settings/Settings.h"

namespace keyvio {

namespace {

// How to take back a Block the user gave the card server's page, per browser.
constexpr const char* kUndoBlockChromium =
    "in Chromium or Google Chrome click the icon left of the address, open Site settings and set "
    "the access to other apps and services on this device (local network access) to Allow";
constexpr const char* kUndoBlockFirefox =
    "in Firefox click the icon left of the address and clear the blocked permission";
const std::string kUndoBlock = std::string(
                                   "If you answered Block before, the browser remembers "
                                   "it for the card server's site: ") +
                               kUndoBlockChromium + "; " + kUndoBlockFirefox +
                               ". Then reload the page.";

}  // namespace

std::string UndoBlockText(const std::string& browser) {
    const bool firefox = browser.find("Firefox") != std::string::npos;
    std::string how = firefox ? kUndoBlockFirefox : kUndoBlockChromium;
    how[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(how[0])));
    return "If you answered Block when it asked, it keeps that for the card server's site. " + how +
           ", then reload the page.";
}

std::string PageNeverReachedText(std::chrono::milliseconds waited, PagePolicy policy) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    const std::string start = "The card-manager page has not reached this program in " +
                              std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") +
                              ". ";
    if (policy == PagePolicy::allowed)
        return start +
               "The browser's policy lets the card server's page reach this program, so the "
               "page did not get here at all: it may have been opened for another copy of the "
               "program or another port, or a proxy or firewall keeps it away. Close the page, "
               "take the card out and insert it again; keyvio-utility --doctor checks the "
               "loopback port.";
    return start +
           "The browser keeps the page from this program until it is allowed. If the browser "
           "asks whether the page may access other apps and services on this device, answer "
           "Allow. " +
           kUndoBlock +
           (policy == PagePolicy::none
                ? " An administrator can allow the card server's address for all users instead "
                  "(keyvio-utility --doctor shows which browsers allow it)."
                : " If it does not ask and you never blocked it, the browser's policy keeps the "
                  "page from this program: ask your administrator to allow the card server's "
                  "address for this device (keyvio-utility --doctor shows which browsers "
                  "allow it).");
}

std::string PageStalledText() {
    return "The card-manager page reached this program only in part: its images arrive, but "
           "its connection script did not, so it stays \"Not Connected.\". This happens when "
           "access to this device was allowed while the page was waiting. Reload the page in "
           "the browser (F5).";
}

PageRequest ClassifyPageRequest(const std::string& document, const std::string& action) {
    if (document == "/connection-min.js") return PageRequest::connecting;
    // The commands the page asks through the connection script, for their text answers.
    for (const char* text : {"Status", "SessionID", "SendVersion", "ShutDown"})
        if (action == text) return PageRequest::connecting;
    return PageRequest::asset;
}

std::chrono::milliseconds PageWatch::wait() const {
    std::lock_guard<std::mutex> g(lock_);
    return wait_;
}

void PageWatch::setWait(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> g(lock_);
    wait_ = wait;
}

void PageWatch::setPolicyCheck(std::function<PagePolicy()> check) {
    std::lock_guard<std::mutex> g(lock_);
    policyCheck_ = std::move(check);
}

uint64_t PageWatch::Launched() {
    std::lock_guard<std::mutex> g(lock_);
    awaiting_ = true;
    cancelled_ = assets_ = connected_ = toldNothing_ = toldStalled_ = false;
    return ++launch_;
}

void PageWatch::RequestSeen() {
    RequestSeen(PageRequest::connecting);
}

void PageWatch::RequestSeen(PageRequest kind) {
    std::lock_guard<std::mutex> g(lock_);
    if (kind == PageRequest::connecting) {
        connected_ = true;
        awaiting_ = false;
    } else {
        assets_ = true;
    }
}

void PageWatch::Cancel() {
    std::lock_guard<std::mutex> g(lock_);
    awaiting_ = false;
    cancelled_ = true;
}

bool PageWatch::Expired(uint64_t launch) {
    std::chrono::milliseconds waited;
    bool stalled;
    std::function<PagePolicy()> policyCheck;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (launch != launch_ || !awaiting_ || connected_) return false;
        stalled = assets_;
        if (stalled ? toldStalled_ : toldNothing_) return false;
        (stalled ? toldStalled_ : toldNothing_) = true;
        waited = wait_;
        policyCheck = policyCheck_;
    }
    if (stalled) {
        PostLoggedError(PageStalledText());
        return true;
    }
    PagePolicy policy = PagePolicy::unknown;
    try {
        if (policyCheck) policy = policyCheck();
    } catch (...) {
        policy = PagePolicy::unknown;
    }
    PostLoggedError(PageNeverReachedText(waited, policy));
    return true;
}

PageReach PageWatch::reach() const {
    std::lock_guard<std::mutex> g(lock_);
    if (launch_ == 0) return PageReach::notOpened;
    if (connected_) return PageReach::connected;
    if (cancelled_) return PageReach::cancelled;
    if (assets_) return PageReach::assetsOnly;
    return toldNothing_ ? PageReach::nothing : PageReach::awaiting;
}

std::string PageWatch::reachText() const {
    switch (reach()) {
        case PageReach::assetsOnly:
            return PageStalledText();
        case PageReach::nothing: {
            std::function<PagePolicy()> check;
            std::chrono::milliseconds waited;
            {
                std::lock_guard<std::mutex> g(lock_);
                check = policyCheck_;
                waited = wait_;
            }
            PagePolicy policy = PagePolicy::unknown;
            try {
                if (check) policy = check();
            } catch (...) {
            }
            return PageNeverReachedText(waited, policy);
        }
        default:
            return {};
    }
}

PagePolicy SystemPagePolicy() {
    const std::vector<DiagnosticCheck> checks =
        CheckBrowserPolicies(SystemBrowserPolicyPlaces(),
                             PolicyOrigins(Settings().serverURL(), Settings().failOverServers()));
    bool any = false;
    for (const auto& c : checks) {
        if (c.outcome == CheckOutcome::skipped) continue;  // no browser found
        if (c.outcome != CheckOutcome::pass) return PagePolicy::none;
        any = true;
    }
    return any ? PagePolicy::allowed : PagePolicy::unknown;
}

PageWatch& ThePageWatch() {
    static PageWatch watch;
    return watch;
}

}  // namespace keyvio
