// The reporting requests of TWebClient: raw-command results, the status log and errors recorded
// on the server.
#include <mutex>

#include "Bytes.h"
#include "WebClient.h"
#include "messages/MessageQueue.h"

namespace keyvio {

namespace {

// Held just for the copy or swap of raisedError, not during a server request.
std::mutex raisedErrorLock;
// Empty until the server has accepted an error code, and again once TakeRaisedError has run.
std::string raisedError;

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string LowerCase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::string RaisedError() {
    std::lock_guard<std::mutex> guard(raisedErrorLock);
    return raisedError;
}

// Reading and clearing happen under one lock, so a raised code goes to one taker at most and a
// code set in between cannot be lost.
std::string TakeRaisedError() {
    std::lock_guard<std::mutex> guard(raisedErrorLock);
    std::string taken;
    taken.swap(raisedError);
    return taken;
}

void SetRaisedError(const std::string& error) {
    std::lock_guard<std::mutex> guard(raisedErrorLock);
    raisedError = error;
}

// Works byte by byte and writes a blank as %20, so "a b&" becomes "a%20b%26". Form posts encode
// their values with this too, so callers of postURL pass them raw.
std::string QueryValueEncode(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; 0xE9 gives "%E9".
    for (unsigned char c : text) {
        if (IsUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

bool TWebClient::sendAPDUResult(const std::string& apduResult, const std::string& transactionID,
                                const std::string& sessionID) {
    const TPostData data{"APDUResult=" + BytesToHex(apduResult), "TransactionID=" + transactionID};
    const std::string reply = postURL(data, CurrentServerURL() + "/sc/rawcommand", sessionID);
    // A prefix test: text after "OK" is accepted, while the empty reply of a failed request is
    // not.
    if (reply.rfind("OK", 0) == 0) return true;
    PostLoggedError("Server returned: " + reply + " for send raw card command results.");
    return false;
}

bool TWebClient::sendStatusLog(const std::vector<std::string>& stlStatusLog) {
    std::string log;
    for (const std::string& line : stlStatusLog) {
        log += line;
        log.push_back('\n');
    }
    const std::string reply =
        postURL(TPostData{"Log=" + log}, CurrentServerURL() + "/sc/diag/", std::string());
    // Compares the first seven characters in any case, so "Success: stored" passes; a shorter or
    // empty reply simply differs.
    if (LowerCase(reply.substr(0, 7)) == "success") return true;
    PostLoggedError("Failed to upload status log. Server returned: " + reply);
    return false;
}

bool TWebClient::raiseServerErrorMessage(const std::string& errorCode,
                                         const std::string& sessionID) {
    // getURL does not encode its address, so the code is encoded here. The session ID is then
    // appended with "&", as the address already has a query.
    const std::string url =
        CurrentServerURL() + "/sc/raiseerror?ErrorCode=" + QueryValueEncode(errorCode);
    const std::string reply = getURL(url, sessionID);
    if (reply.rfind("OK", 0) != 0) return false;
    // Recorded after the server's acceptance; a refusal leaves the earlier code in place.
    SetRaisedError(errorCode);
    return true;
}

}  // namespace keyvio
