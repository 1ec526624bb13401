// The card-session, card-information and authentication-server requests of TWebClient.
#include <openssl/evp.h>

#include "Bytes.h"
#include "Replies.h"
#include "WebClient.h"
#include "messages/MessageQueue.h"
#include "messages/Secrets.h"
#include "platform/Platform.h"

namespace keyvio {

namespace {

// Card serial numbers are sent without blanks.
std::string SerialNumberField(const std::string& cardSN) {
    std::string out;
    // Drops the space character alone, so "12 34" is sent as "CardSN=1234"; tabs and other
    // characters stay.
    for (char c : cardSN)
        if (c != ' ') out.push_back(c);
    return "CardSN=" + out;
}

std::string LowerCase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// 40 lower-case hexadecimal digits; empty when the digest cannot be computed.
std::string Sha1Hex(const std::string& data) {
    // Sized for the largest digest OpenSSL can produce; length then tells how many bytes were
    // written, 20 for SHA-1.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
    return LowerCase(BytesToHex(std::string(reinterpret_cast<char*>(digest), length)));
}

double LocalNow() {
    return LocalDayNumber(platform::Clock().now());
}

}  // namespace

// Opens the session, so it passes no session ID and the request goes out without a SID field.
// Issuer and CMC codes are raw bytes and travel as hexadecimal text.
std::unique_ptr<TCardSession> TWebClient::getCardSession(const std::string& cardSN,
                                                         const std::string& cardIssuerCode,
                                                         const std::string& cmcCode, int32_t port) {
    TPostData data{SerialNumberField(cardSN),
                   "CardIssuerCode=" + BytesToHex(cardIssuerCode),
                   "CardCMCCode=" + BytesToHex(cmcCode),
                   "CardUtil3HTTPPort=" + std::to_string(port),
                   std::string("CardUtilVersion=") + ProgramVersion(),
                   "Time=" + FormatDayNumber(LocalNow())};
    std::string reply = postURL(data, CurrentServerURL() + "/sc/startsession", std::string());
    // The clock is read a second time because the post may have taken long, with retries and a
    // dialog waiting for the user. The session's base time must be the moment the reply came in,
    // not the time sent in the form.
    return ParseCardSessionReply(reply, LocalNow());
}

std::unique_ptr<TCardInfo> TWebClient::getCardInfo(const std::string& sessionID) {
    return ParseCardInfoReply(getURL(CurrentServerURL() + "/sc/cardinfo", sessionID));
}

// False covers both a session the server rejects and a server that gave no answer; callers that
// must tell these apart use checkCardSessionState.
bool TWebClient::checkCardSession(const std::string& sessionID) {
    return checkCardSessionState(sessionID) == TSessionCheck::scValid;
}

TWebClient::TSessionCheck TWebClient::checkCardSessionState(const std::string& sessionID) {
    const std::string reply = getURL(CurrentServerURL() + "/sc/checksession", sessionID);
    // A failed request yields an empty reply and has already posted its error. It is sorted out
    // before parsing, so that a lost connection is not taken for an ended session.
    if (reply.empty()) return TSessionCheck::scNoAnswer;
    return ParseCheckCardSessionReply(reply) ? TSessionCheck::scValid : TSessionCheck::scInvalid;
}

std::unique_ptr<TAuthInfo> TWebClient::getAuthInfo(const std::string& cardSN,
                                                   const std::string& sessionID) {
    std::string reply = postURL(TPostData{SerialNumberField(cardSN)},
                                CurrentServerURL() + "/sc/authinfo", sessionID);
    return ParseAuthInfoReply(reply);
}

// Talks to the outside server at authServerURL instead of the current server. No session exists
// there yet, hence the empty session ID; the one returned is what sendAuthStatus needs for that
// same server.
std::string TWebClient::getAuthSessionID(const std::string& cardSN,
                                         const std::string& cardIssuerCode,
                                         const std::string& cmcCode, const std::string& externalID,
                                         const std::string& assocID,
                                         const std::string& authServerURL) {
    PostStatus("Getting auth sessionID from: " + authServerURL, true, true);
    TPostData data{SerialNumberField(cardSN), "CardIssuerCode=" + BytesToHex(cardIssuerCode),
                   "CardCMCCode=" + BytesToHex(cmcCode), "ExternalID=" + externalID,
                   "AssocID=" + assocID};
    return ParseAuthSessionIDReply(postURL(data, authServerURL + "/scStartSession", std::string()));
}

bool TWebClient::sendAuthStatus(const std::string& cardSN, const std::string& cardStatus,
                                const std::string& authServerURL,
                                const std::string& authSessionID) {
    TPostData data{SerialNumberField(cardSN), "AuthStatus=" + cardStatus};
    // The SID sent here belongs to the authentication server, so the card session's own ID must
    // not be passed in its place.
    return ParseAuthStatusReply(postURL(data, authServerURL + "/cauCardAuth", authSessionID));
}

int32_t TWebClient::getKeyIndex(int32_t zone, int accessMode, const std::string& sessionID) {
    // Only modes 0 and 1 are passed on. For another value, such as 2, mode stays null and the
    // method returns -1 without contacting the server.
    const char* mode = accessMode == 0 ? "0" : accessMode == 1 ? "1" : nullptr;
    if (!mode) {
        PostLoggedError("Invalid access mode specified for get key index.");
        return -1;
    }
    TPostData data{"Zone=" + std::to_string(zone), std::string("AccessMode=") + mode};
    return ParseKeyIndexReply(postURL(data, CurrentServerURL() + "/sc/keyindex", sessionID));
}

std::string TWebClient::getAutoRenewTransactionID(const std::string& sharedSecret,
                                                  const std::string& sessionID) {
    // The proof of the card's renewal secret for this session: kept out of the log like it.
    const std::string proof = Sha1Hex(sharedSecret + sessionID);
    RememberSecret(proof);
    TPostData data{"ARKey=" + proof};
    return ParseAutoRenewTransactionIDReply(
        postURL(data, CurrentServerURL() + "/sc/autorenew", sessionID));
}

bool TWebClient::sendARKey(const std::string& hardwareKey, const std::string& secretKey,
                           const std::string& sessionID) {
    const std::string hardwareKeySent = LowerCase(hardwareKey);
    const std::string secretKeySent = LowerCase(BytesToHex(secretKey));
    // The key as it goes out, and the machine's key beside it (together they let this machine
    // renew the card unattended): a reply that quotes the form must not put them in the log.
    RememberSecret(secretKeySent);
    RememberSecret(hardwareKeySent);
    TPostData data{"HKey=" + hardwareKeySent, "SKey=" + secretKeySent};
    return ParseARKeyReply(postURL(data, CurrentServerURL() + "/sc/arkey", sessionID));
}

}  // namespace keyvio
