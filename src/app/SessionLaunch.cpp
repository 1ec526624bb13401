/*
 * Takes an inserted card from its identity to an open browser page: server session, card info,
 * upload of the card's file directory, then authentication if the card info asks for it. The
 * session comes first because its ID goes into the later server calls and into the page address.
 * Session, card info and authentication info are stored as the current ones as soon as they are
 * known, and the removal notice and the server error report read them from there.
 */
#include "app/SessionLaunch.h"

#include "card/Keyvio.h"
#include "cardfs/CardUploads.h"
#include "cardfs/CardWiring.h"
#include "messages/MessageQueue.h"
#include "server/WebClient.h"
#include "settings/Settings.h"

namespace keyvio {

namespace {
// Only posts the messages; the caller still has to return false itself to end the launch.
void Fail(const std::string& text) {
    PostError(text, false, false, true, true);
    PostShortStatus("Error");
}
void CardGone() { PostError("Card removed.", false, false, true, true); }
}  // namespace

// Keeps the full session ID out of the status text: "ABCDEFGHIJ" becomes "ABCDEF…", while an ID of
// six bytes or fewer is returned whole.
std::string ShortSessionID(const std::string& sessionID) {
    constexpr std::size_t kShown = 6;
    if (sessionID.size() <= kShown) return sessionID;
    return sessionID.substr(0, kShown) + "\xE2\x80\xA6";  // "…"
}

SessionLaunch::SessionLaunch(std::function<void(const std::string&)> openURL)
    : openURL_(std::move(openURL)) {}

bool SessionLaunch::Launch() {
    PostShortStatus("Starting session...");
    PostStatus("Getting card session...", true, true);
    const CardIdentity id = CurrentCardIdentity();
    std::shared_ptr<TCardSession> session = WebClient().getCardSession(
        id.sn, id.issuerCode, id.cmcCode, Settings().serverPort());
    if (!session || session->sessionID.empty()) {
        Fail("Failed to get card session. Reinsert the Keyvio to try again.");
        return false;
    }
    const std::string sid = session->sessionID;
    PostStatus("Got card session: " + ShortSessionID(sid), true, true);
    SetCurrentCardSession(session);

    PostStatus("Getting card info...", true, true);
    std::shared_ptr<TCardInfo> info = WebClient().getCardInfo(sid);
    if (!info) {
        Fail("Failed to get card info. Failed to get card info. Reinsert the Keyvio to try again.");
        return false;
    }
    SetCurrentCardInfo(info);

    auto card = CurrentCard();
    if (!card) {
        Fail("Failed to upload card file directory. Card removed. Reinsert the Keyvio to try "
             "again.");
        return false;
    }
    // The directory belongs to this card: a file system made for an earlier card is replaced.
    auto fs = CurrentCardFileSystem();
    if (!fs || CurrentCardFileSystemCard() != card) fs = CreateCardFileSystem(card);
    PostStatus("Reading card file directory...", true, true);
    fs->readFAT(false, sid);
    std::shared_ptr<TFat> fat = fs->fat();
    if (!fat) {
        Fail("Failed to upload card file directory. Unable to read FAT. Reinsert the Keyvio to "
             "try again.");
        return false;
    }
    PostStatus("Uploading card file directory...", true, true);
    if (!uploadFAT(WebClient(), fat.get(), card->getCardPageSize(), sid)) {
        Fail("Failed to upload card file directory. Upload failed. Reinsert the Keyvio to try "
             "again.");
        return false;
    }

    const bool terminated = info->status == "Terminated";
    // The card may leave during any server call, so the pointer is fetched anew before the card is
    // used again. The comma expression posts the error and then yields false.
    if (!(card = CurrentCard())) return CardGone(), false;
    card->setTerminated(terminated);
    // A terminated card is reported but does not end the launch; the page is still opened below.
    if (terminated) {
        PostError("Keyvio " + id.sn + " is terminated.", false, false, true, true);
        PostShortStatus("Keyvio Terminated");
    }
    if (!(card = CurrentCard())) return CardGone(), false;
    card->clearEncryption();

    // Cleared first, so that a card without authentication does not inherit the info of the card
    // before it.
    SetCurrentAuthInfo(nullptr);
    if (info->auth) {
        std::shared_ptr<TAuthInfo> auth = WebClient().getAuthInfo(id.sn, sid);
        SetCurrentAuthInfo(auth);
        if (auth && !auth->empty()) {
            if (!(card = CurrentCard())) return CardGone(), false;
            // A failed authentication is reported only; the encryption is cleared again and the
            // launch goes on.
            if (!card->authenticate(auth.get(), id.sn, id.issuerCode, id.cmcCode))
                PostError("Failed to authenticate Keyvio.", false, false, true, true);
            if (!(card = CurrentCard())) return CardGone(), false;
            card->clearEncryption();
        }
    }

    const std::string base = CurrentServerURL();
    PostStatus("Launching " + base + " in web browser...", true, true);
    PostShortStatus("Launching...");
    openURL_(base + "/index/?SID=" + sid);
    return true;
}

// Undoes the authentication only if a connection, authentication info, card info that asks for it,
// a serial number and a card are all still there. The file system is dropped whether or not that
// was the case.
void SessionLaunch::RemovalNotice() {
    std::shared_ptr<TAuthInfo> auth = CurrentAuthInfo();
    std::shared_ptr<TCardInfo> info = CurrentCardInfo();
    const std::string sn = CurrentCardIdentity().sn;
    auto card = CurrentCard();
    if (WebClient().connected && auth && !auth->empty() && info && info->auth && !sn.empty() &&
        card) {
        if (!card->unauthenticate(auth.get(), sn))
            PostError("Failed to unauthenticate Keyvio.", false, false, true, true);
    }
    DropCardFileSystem();
}

void SessionLaunch::ReportServerError(const std::string& error) {
    std::shared_ptr<TCardSession> session = CurrentCardSession();
    if (!WebClient().connected || !session || session->sessionID.empty()) return;
    WebClient().raiseServerErrorMessage(error, session->sessionID);
}

}  // namespace keyvio
