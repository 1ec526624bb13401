#include "controller/SessionLaunch.h"

#include <algorithm>

#include "card/Keyvio.h"
#include "cardfs/CardFileSystem.h"
#include "cardfs/CardUploads.h"
#include "cardfs/CardWiring.h"
#include "cardfs/Fat.h"
#include "localserver/PageAccess.h"
#include "messages/MessageQueue.h"
#include "messages/Secrets.h"
#include "server/WebClient.h"
#include "settings/Settings.h"

namespace keyvio {

namespace {

// The card a launch was started for, and whether it is still the inserted card. A removal handled
// while a step waits in the try-again dialog (whose event loop keeps the card-event timer
// running) drops it, and a new insertion handled there may even replace it: from then on the
// launch must neither touch the card state, which belongs to the new card, nor open a page.
class LaunchCard {
public:
    LaunchCard() : card_(CurrentCard()) {}
    bool present() const { return card_ && CurrentCard() == card_ && card_->stillInserted(); }
    const std::shared_ptr<TKeyvio>& get() const { return card_; }

private:
    std::shared_ptr<TKeyvio> card_;
};

// A failed step: its error, and the short status "Error" unless the card has gone, in which case
// the short status stays as the removal set it.
void Fail(const LaunchCard& card, const std::string& text) {
    PostLoggedError(text);
    if (card.present()) PostShortStatus("Error");
}
}  // namespace

std::string ShortSessionID(const std::string& sessionID) {
    return ShortSecret(sessionID);
}

SessionLaunch::SessionLaunch(std::function<void(const std::string&)> openURL)
    : openURL_(std::move(openURL)) {}

bool SessionLaunch::Launch() {
    const LaunchCard card;
    PostShortStatus("Starting session...");
    PostStatus("Getting card session...", true, true);
    const CardIdentity id = CurrentCardIdentity();
    std::shared_ptr<TCardSession> session =
        WebClient().getCardSession(id.sn, id.issuerCode, id.cmcCode, Settings().serverPort());
    if (!session || session->sessionID.empty()) {
        Fail(card, "Failed to get card session. Reinsert the Keyvio to try again.");
        return false;
    }
    if (!card.present()) return PostCardRemoved(), false;
    // The session identifier is a secret: the log and the status line get a shortened form.
    const std::string sid = session->sessionID;
    PostStatus("Got card session: " + ShortSessionID(sid), true, true);
    SetCurrentCardSession(session);

    PostStatus("Getting card info...", true, true);
    std::shared_ptr<TCardInfo> info = WebClient().getCardInfo(sid);
    if (!info) {
        Fail(card,
             "Failed to get card info. Failed to get card info. Reinsert the Keyvio to try again.");
        return false;
    }
    if (!card.present()) {
        Fail(card,
             "Failed to upload card file directory. Card removed. Reinsert the Keyvio to try "
             "again.");
        return false;
    }
    SetCurrentCardInfo(info);

    // The directory belongs to this card: a file system made for an earlier card is replaced.
    auto fs = CurrentCardFileSystem();
    if (!fs || CurrentCardFileSystemCard() != card.get()) fs = CreateCardFileSystem(card.get());
    PostStatus("Reading card file directory...", true, true);
    const bool read = fs->readFAT(false, sid);
    std::shared_ptr<TFat> fat = fs->fat();
    // A read that stopped after a valid header (card pulled, a failed exchange) leaves a
    // directory without entries and without its bytes cached: that is not the card's directory,
    // and uploading it would tell the server the card holds no files. A header that failed its
    // checks is different: it is all the card holds, the server is sent it as it is, and the page
    // can then send the clear-card transaction that repairs the card.
    if (!fat || (!read && fat->lastFAT.empty() && !HasDamagedHeader(*fat))) {
        Fail(card,
             "Failed to upload card file directory. Unable to read FAT. Reinsert the Keyvio to "
             "try again.");
        return false;
    }
    PostStatus("Uploading card file directory...", true, true);
    if (!uploadFAT(WebClient(), fat.get(), card.get()->getCardPageSize(), sid)) {
        Fail(card,
             "Failed to upload card file directory. Upload failed. Reinsert the Keyvio to try "
             "again.");
        return false;
    }

    const bool terminated = info->status == "Terminated";
    if (!card.present()) return PostCardRemoved(), false;
    card.get()->setTerminated(terminated);
    if (terminated) {
        // The termination byte read back: a card that did not take the termination is not
        // reported as terminated, and gets no page.
        if (!card.get()->isTerminated()) {
            Fail(card, "Failed to terminate Keyvio " + id.sn + ". The Keyvio is not terminated.");
            return false;
        }
        PostLoggedError("Keyvio " + id.sn + " is terminated.");
        PostShortStatus("Keyvio Terminated");
    }
    if (!card.present()) return PostCardRemoved(), false;
    card.get()->clearEncryption();

    SetCurrentAuthInfo(nullptr);
    if (info->auth) {
        std::shared_ptr<TAuthInfo> auth = WebClient().getAuthInfo(id.sn, sid);
        if (!card.present()) return PostCardRemoved(), false;
        SetCurrentAuthInfo(auth);
        if (auth && !auth->empty()) {
            if (!card.get()->authenticate(auth.get(), id.sn, id.issuerCode, id.cmcCode))
                PostLoggedError("Failed to authenticate Keyvio.");
            if (!card.present()) return PostCardRemoved(), false;
            card.get()->clearEncryption();
        }
    }

    if (!card.present()) return PostCardRemoved(), false;
    const std::string base = CurrentServerURL();
    PostStatus("Launching " + base + " in web browser...", true, true);
    PostShortStatus("Launching...");
    // The page address carries the whole identifier, which the page needs to open the session.
    // Any local user can read a program's command line, so the browser is started with a
    // one-time address of the loopback server, which the browser alone follows to the page.
    const std::string open = PageOpenAddress(Settings().serverPort(), base + "/index/?SID=" + sid);
    if (open.empty()) {
        PostLoggedError("Failed to open the card-manager page.");
        PostShortStatus("Error");
        return false;
    }
    openURL_(open);
    return true;
}

void SessionLaunch::RemovalNotice() {
    std::shared_ptr<TAuthInfo> auth = CurrentAuthInfo();
    std::shared_ptr<TCardInfo> info = CurrentCardInfo();
    const std::string sn = CurrentCardIdentity().sn;
    auto card = CurrentCard();
    if (WebClient().connected && auth && !auth->empty() && info && info->auth && !sn.empty() &&
        card) {
        if (!card->unauthenticate(auth.get(), sn))
            PostLoggedError("Failed to unauthenticate Keyvio.");
    }
}

void SessionLaunch::ReportServerError(const std::string& error) {
    std::shared_ptr<TCardSession> session = CurrentCardSession();
    if (!WebClient().connected || !session || session->sessionID.empty()) return;
    WebClient().raiseServerErrorMessage(error, session->sessionID);
}

}  // namespace keyvio
