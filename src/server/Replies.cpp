/*
 * Turns the server's text replies into session, card and auth records or into plain values. The
 * parsers of structured replies split the text at the field separator, check the field count
 * before using an index, and convert numbers and flags through the strict readers at the top.
 * Failure comes back as nullptr, an empty string, false or -1, in many cases with an error posted
 * on the way, so callers need to test only the result. Nothing is kept between calls.
 */
#include "Replies.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "Bytes.h"
#include "messages/MessageQueue.h"

namespace keyvio {

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}


}  // namespace

bool ReadFlag(const std::string& field) {
    // Stricter than ReadBoolean: "2" and "1.0" are false here but true there.
    return field == "1" || Lower(field) == "true";
}

bool ReadBoolean(const std::string& field) {
    std::string lower = Lower(field);
    if (lower == "true") return true;
    if (lower == "false") return false;
    // Any other text is tried as a number: "2" and "-0.5" are true, "0.0" is false, and so is text
    // that is no number.
    auto number = ReadDecimal(field);
    return number && *number != 0;
}

std::optional<int32_t> ReadInteger(const std::string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // A leading "+" is allowed, but not before another sign.
    if (first != last && *first == '+') {
        ++first;
        // from_chars takes no "+" itself but would accept a "-" after the one skipped here,
        // reading "+-5" as -5.
        if (first != last && (*first == '+' || *first == '-')) return std::nullopt;
    }
    if (first == last) return std::nullopt;
    int32_t value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value, 10);
    // from_chars stops at the first character that does not fit, so "12a" is caught by ptr !=
    // last; 2147483648 is out of range and is caught by ec.
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return value;
}

std::optional<double> ReadDecimal(const std::string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // A leading "+" is allowed, but not before another sign.
    if (first != last && *first == '+') {
        ++first;
        if (first != last && (*first == '+' || *first == '-')) return std::nullopt;
    }
    if (first == last) return std::nullopt;
    double value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // from_chars also reads "inf" and "nan"; refusing them keeps such values out of the session
    // times and flags.
    if (ec != std::errc() || ptr != last || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string FormatDayNumber(double dayNumber) {
    // With 15 significant digits a five-digit day number keeps up to ten decimals: 45000 + 1/3
    // becomes "45000.3333333333" and 45000.5 stays "45000.5". to_chars writes "." whatever the
    // locale.
    char buf[64];
    auto [ptr, ec] =
        std::to_chars(buf, buf + sizeof buf, dayNumber, std::chars_format::general, 15);
    if (ec != std::errc()) return "0";
    return std::string(buf, ptr);
}

std::unique_ptr<TCardSession> ParseCardSessionReply(const std::string& reply, double baseTime) {
    // Letter case does not matter here, and substr simply returns the whole reply when it is
    // shorter than five characters.
    if (Lower(reply.substr(0, 5)) == "error") {
        PostLoggedError("Server returned: " + reply + " for card session.");
        return nullptr;
    }
    const std::string invalid = "Server returned empty or invalid response for card session.";
    auto fields = SplitAtByte(kFieldSeparator, reply);
    if (fields.size() < 4) {
        PostLoggedError(invalid);
        return nullptr;
    }
    auto gmt = ReadDecimal(fields[1]);
    auto local = ReadDecimal(fields[2]);
    // Both times must be readable before the session is created, so a caller does not get one that
    // is half filled.
    if (!gmt || !local) {
        PostLoggedError(invalid);
        return nullptr;
    }
    auto session = std::make_unique<TCardSession>();
    session->baseTime = baseTime;
    session->sessionID = fields[0];
    session->gmtTime = *gmt;
    session->serverTime = *local;
    session->serverName = fields[3];
    // The fifth and sixth fields are optional. A reply of four fields gives newSession false and
    // reuseSocket true, whereas a sixth field that is present but empty gives reuseSocket false.
    session->newSession = fields.size() >= 5 && ReadFlag(fields[4]);
    // A server that does not say lets the transport keep its connection.
    session->reuseSocket = fields.size() < 6 || ReadFlag(fields[5]);
    return session;
}

std::unique_ptr<TCardInfo> ParseCardInfoReply(const std::string& reply) {
    if (StartsWith(reply, "ServerError:")) {
        PostLoggedError("Server returned: " + reply + " for card info.");
        return nullptr;
    }
    auto f = SplitAtByte(kFieldSeparator, reply);
    // Index 13 is the highest one read below, so at least 14 fields are needed; further ones are
    // ignored.
    if (f.size() <= 13) {
        PostLoggedError("Server returned empty or invalid response for card info.");
        return nullptr;
    }
    auto info = std::make_unique<TCardInfo>();
    info->status = f[0];
    info->agentID = f[1];
    info->userName = f[2];
    info->cardType = f[3];
    info->clearCard = ReadBoolean(f[4]);
    info->mlsLogin = ReadBoolean(f[5]);
    info->mlsLoginURL = f[6];
    info->forcedUniqueID = ReadBoolean(f[7]);
    for (const std::string& piece : SplitAtByte(kRecordSeparator, f[8])) {
        // An unreadable piece becomes -1 and is dropped by the test below together with negative
        // numbers: "3", "x", "7" give 3 and 7. An empty field has no pieces and leaves the list
        // empty.
        int32_t type = ReadInteger(piece).value_or(-1);
        if (type >= 0) info->uploadFileTypes.push_back(type);
    }
    info->html = f[9];
    info->auth = ReadBoolean(f[10]);
    info->emailAddress = f[11];
    info->lockboxImageType = f[12];
    info->terminationMessage = f[13];
    return info;
}

bool ParseCheckCardSessionReply(const std::string& reply) {
    // The match is case-sensitive and anchored at the start, so "Invalid" does not pass.
    return StartsWith(reply, "Valid");
}

std::unique_ptr<TAuthInfo> ParseAuthInfoReply(const std::string& reply) {
    if (reply.empty()) {
        PostLoggedError("Server returned empty response for CardInfo request.");
        return nullptr;
    }
    std::unique_ptr<TAuthInfo> result;
    for (const std::string& record : SplitAtByte(kRecordSeparator, reply)) {
        auto f = SplitAtByte(kFieldSeparator, record);
        if (f.size() < 4) continue;
        // Created at the first record with four fields, so the result is either nullptr or a list
        // with at least one server. A reply without such a record gives nullptr with no error
        // posted.
        if (!result) result = std::make_unique<TAuthInfo>();
        TAuthServer server;
        server.url = f[0];
        server.externalID = f[1];
        server.assocID = f[2];
        server.removalNotify = ReadBoolean(f[3]);
        result->push_back(std::move(server));
    }
    return result;
}

std::string ParseAuthSessionIDReply(const std::string& reply) {
    auto f = SplitAtByte(kFieldSeparator, reply);
    if (f.size() < 2) {
        PostLoggedError("Server returned empty response for get auth session");
        return {};
    }
    // A status other than "OK" gives an empty ID without an error, unlike in
    // ParseAutoRenewTransactionIDReply, which posts the reply.
    return f[0] == "OK" ? f[1] : std::string();
}

bool ParseAuthStatusReply(const std::string& reply) {
    auto f = SplitAtByte(kFieldSeparator, reply);
    // Only an empty reply gives no fields, since splitting other text yields at least one piece.
    if (f.empty()) {
        PostLoggedError("Server returned empty or invalid response for send auth status.");
        return false;
    }
    if (f[0] != "OK") {
        PostLoggedError("Server returned: " + reply + " for send auth status.");
        return false;
    }
    return true;
}

int32_t ParseKeyIndexReply(const std::string& reply) {
    // Unreadable text gives -1, which a caller cannot tell from a reply of "-1".
    return ReadInteger(reply).value_or(-1);
}

std::string ParseAutoRenewTransactionIDReply(const std::string& reply) {
    auto f = SplitAtByte(kFieldSeparator, reply);
    if (f.size() < 2) {
        PostLoggedError("Server returned empty or invalid response for auto renew transaction ID.");
        return {};
    }
    // The count was checked first, so f[1] exists whenever the status is "OK".
    if (f[0] != "OK") {
        PostLoggedError("Server returned: " + reply + " for auto renew transaction ID.");
        return {};
    }
    return f[1];
}

bool ParseARKeyReply(const std::string& reply) {
    // Only the first two characters count; whatever follows "OK" is ignored.
    if (StartsWith(reply, "OK")) return true;
    PostLoggedError("Server returned: " + reply + " for send AR Key");
    return false;
}

}  // namespace keyvio
