// Server-relayed authentication: the program holds no key; it passes the card's cryptogram to the
// server and the server's two answers to the card as the two verify-crypto stages.
#include <vector>

#include "card/HeldState.h"
#include "card/Keyvio.h"
#include "messages/MessageQueue.h"
#include "pcsc/PCSCConnector.h"
#include "server/Bytes.h"
#include "server/WebClient.h"

namespace keyvio {

namespace {
void Err(const std::string& text) { PostLoggedError(text); }

// A refusal that the card-manager page must see: raised on the server and put in cardStatus.
void Refuse(TKeyvio& card, const std::string& text) {
    PostError(text, false, true, true, true);
    PostShortStatus("Error");
    card.setCardStatus(text);
}
}  // namespace

bool TKeyvio::fullAuth(int32_t zone, TAccessMode accessMode, const std::string& urlIn,
                       const std::string& sessionID, bool thirdParty) {
    const std::string url = urlIn.empty() ? CurrentServerURL() : urlIn;
    if (thirdParty) AuthenticatedZone = -1;
    if (!thirdParty && zone == AuthenticatedZone) {
        if (accessMode == amRead && AuthenticatedAccessMode != amNull) return true;
        if (accessMode == amWrite && AuthenticatedAccessMode == amWrite) return true;
    }
    if (!thirdParty && zone == 0 && accessMode == amRead) return true;

    int32_t n = getCardAccessAttemptCount();
    if (n == -1) {
        Err("Failed to read card access attempt counter.");
        return false;
    }
    if (n == -2) Err("Invalid card access attempt counter value.");
    if (n == 0) {
        Refuse(*this,
               "Card access attempt counter beyond limit.\nThe inserted Keyvio must be replaced.");
        return false;
    }
    if (n >= 1 && n <= 4 && !AllowLowCounterAuth) {
        Refuse(*this, "Card access attempt counter beyond safety limit.");
        return false;
    }
    AllowLowCounterAuth = false;

    if (accessMode == amNull) {
        Err("Invalid card access mode sent to card authentication function.");
        return false;
    }
    int32_t k = WebClient().getKeyIndex(zone, amWrite, sessionID);
    if (k < 0) {
        Err("Card authentication failed. Server failed to return key index.");
        return false;
    }
    if (!CurrentCard()) {
        Err(kCardRemoved);
        return false;
    }
    std::string ci = getCi(k);
    if (ci.empty()) {
        Err("Card authentication failed. Server failed to return Ci.");
        return false;
    }
    std::string reply = WebClient().postURL(
        url + "/sc/fullauth",
        {{"Zone", std::to_string(zone)},
         {"AccessMode", "1"},
         {"Index", std::to_string(k)},
         {"Ci", BytesToHex(ci)}},
        sessionID);
    if (reply.size() < 3) {
        Err("Server returned empty or invalid response for card authentication action.");
        return false;
    }
    if (reply.compare(0, 3, "ERR") == 0) {
        Err("Server returned: " + reply + " for card authentication action.");
        return false;
    }
    std::vector<std::string> records = SplitAtByte(kRecordSeparator, reply);
    if (records.size() < 2) {
        Err("Server returned invalid record for card authentication action.");
        return false;
    }
    // Both stages are one unit on the card: nothing else may reach it in between.
    TPCSCConnector* pcsc = CurrentPCSCConnector();
    std::recursive_mutex noConnector;
    std::unique_lock<std::recursive_mutex> unit(pcsc ? pcsc->CardExchangeLock() : noConnector);
    // The card drops whatever authentication it had as soon as a stage reaches it: from then on
    // a failure leaves it in a state the program cannot tell (authenticated for nothing, or an
    // exchange that did not come back), and the held state must say so.
    const auto forget = [] { HeldCardState().markEncryptionUnknown(); };
    for (int stage = 0; stage < 2; ++stage) {
        std::vector<std::string> fields = SplitAtByte(kFieldSeparator, records[stage]);
        std::optional<std::string> a, b;
        if (fields.size() >= 2) {
            a = HexToBytes(fields[0]);
            b = HexToBytes(fields[1]);
        }
        // A field that is not hexadecimal is as unusable as a missing one: no byte of it goes
        // to the card.
        if (!a || !b) {
            if (stage > 0) forget();
            Err("Server returned invalid field for card authentication action.");
            return false;
        }
        std::string data = *a + *b;
        std::string apdu{'\x00', '\xB8', static_cast<char>((k | (stage ? 0x10 : 0)) & 0xFF),
                         '\x00', static_cast<char>(data.size() & 0xFF)};
        if (transmit(apdu + data) != std::string("\x90\x00", 2)) {
            forget();
            Err(stage ? "Card authentication failed second stage."
                      : "Card authentication failed first stage.");
            return false;
        }
    }
    // An outside server's authentication leaves the card reading encrypted for that server: not
    // a state the program's own server can decrypt.
    if (thirdParty)
        HeldCardState().markEncryptionUnknown();
    else
        HeldCardState().authenticatedFor(zone);
    return true;
}

// Runs a third-party authentication on zone 0 for each server in the list and reports the outcome
// to it, "0" for success and "1" for failure. A refused server turns the result false but the loop
// goes on; a lost connection ends it at once, leaving the remaining servers untried.
bool TKeyvio::authenticate(TAuthInfo* authInfo, const std::string& cardSN,
                           const std::string& cardIssuerCode, const std::string& cmcCode) {
    if (!authInfo) {
        Err("Missing auth info for authenticate function.");
        return false;
    }
    if (cardSN.empty()) {
        Err("Missing Keyvio serial number for authenticate function.");
        return false;
    }
    if (cardIssuerCode.empty()) {
        Err("Missing card issuer code for authenticate function.");
        return false;
    }
    bool result = true;
    for (TAuthServer& s : *authInfo) {
        if (!WebClient().connected) {
            Err("Failed to authenticate. No connection.");
            return false;
        }
        s.sessionID = WebClient().getAuthSessionID(cardSN, cardIssuerCode, cmcCode, s.externalID,
                                                   s.assocID, s.url);
        // A server that gives no session is passed over and does not turn the result false.
        if (s.sessionID.empty()) continue;
        PostStatus("Authenticating to : " + s.url, true, true);
        std::string status;
        if (fullAuth(0, amWrite, s.url, s.sessionID, true)) {
            PostStatus("Authenticated to : " + s.url, true, true);
            status = "0";
            // unauthenticate later picks its servers by this flag.
            s.authenticated = true;
        } else {
            Err("Failed authentication to : " + s.url);
            status = "1";
            s.authenticated = false;
            result = false;
        }
        if (!WebClient().connected) {
            Err("Failed to authenticate. No connection.");
            return false;
        }
        if (!WebClient().sendAuthStatus(cardSN, status, s.url, s.sessionID)) {
            Err("Failed to send auth status to server: " + s.url);
            result = false;
        }
    }
    return result;
}

// Sends status "2" to the servers marked as authenticated that have a session. No command goes to
// the card and the entries stay unchanged. One failed report does not stop the others, but a lost
// connection does.
bool TKeyvio::unauthenticate(TAuthInfo* authInfo, const std::string& cardSN) {
    if (!authInfo) {
        Err("Missing auth info for authenticate function.");
        return false;
    }
    if (cardSN.empty()) {
        Err("Missing Keyvio serial number for authenticate function.");
        return false;
    }
    bool result = true;
    for (TAuthServer& s : *authInfo) {
        if (!s.authenticated || s.sessionID.empty()) continue;
        PostStatus("Unauthenticating to : " + s.url, true, true);
        if (!WebClient().connected) {
            Err("Failed to unauthenticate. No connection.");
            return false;
        }
        if (WebClient().sendAuthStatus(cardSN, "2", s.url, s.sessionID)) {
            PostStatus("Unauthenticated to : " + s.url, true, true);
        } else {
            Err("Failed unauthentication to : " + s.url);
            result = false;
        }
    }
    return result;
}

}  // namespace keyvio
