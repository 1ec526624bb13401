// The messages the code under test posted to the program-wide queue, read one way: each as a
// PostedMessage with its kind, text and flags, printed in failure messages as one readable line
//   "E[prdl] text"  error (p pop-up, r raised on the server, d displayed, l logged)
//   "S[dl] text"    status (d displayed, l logged)
//   "short: text", "renew: text", "pcsc timer: on|off", "renew timer: on|off <ms>",
//   "update: <version>[ error: text]"
#pragma once

#include <algorithm>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "messages/MessageQueue.h"

namespace testsupport {

struct PostedMessage {
    enum class Kind { Error, Status, ShortStatus, AutoRenew, Update, AutoRenewTimer, PCSCTimer };
    Kind kind = Kind::Status;
    // The error, status, short status or renewal text; the error of an update result.
    std::string text;
    bool popup = false;
    bool raiseOnServer = false;
    bool display = false;
    bool log = false;
    bool enabled = false;  // the timers
    keyvio::TMessage message;  // as posted, for the fields of the less common kinds

    bool isError() const { return kind == Kind::Error; }
    bool isStatus() const { return kind == Kind::Status; }

    // The one-line form above.
    std::string line() const {
        auto flags = [](std::initializer_list<std::pair<bool, char>> set) {
            std::string out;
            for (const auto& [on, letter] : set)
                if (on) out += letter;
            return out;
        };
        switch (kind) {
            case Kind::Error:
                return "E[" + flags({{popup, 'p'}, {raiseOnServer, 'r'}, {display, 'd'}, {log, 'l'}}) +
                       "] " + text;
            case Kind::Status:
                return "S[" + flags({{display, 'd'}, {log, 'l'}}) + "] " + text;
            case Kind::ShortStatus:
                return "short: " + text;
            case Kind::AutoRenew:
                return "renew: " + text;
            case Kind::PCSCTimer:
                return std::string("pcsc timer: ") + (enabled ? "on" : "off");
            case Kind::AutoRenewTimer:
                return std::string("renew timer: ") + (enabled ? "on " : "off ") +
                       std::to_string(std::get<keyvio::TAutoRenewTimerInfo>(message).interval);
            case Kind::Update: {
                const auto& u = std::get<keyvio::TUpdateInfo>(message);
                return "update: " + u.newVersion + (u.error.empty() ? "" : " error: " + u.error);
            }
        }
        return {};
    }
};

// Shown by the test framework in failure messages.
inline void PrintTo(const PostedMessage& m, std::ostream* os) {
    *os << m.line();
}

inline PostedMessage Describe(const keyvio::TMessage& message) {
    PostedMessage m;
    m.message = message;
    using Kind = PostedMessage::Kind;
    if (auto* e = std::get_if<keyvio::TErrorInfo>(&message)) {
        m.kind = Kind::Error;
        m.text = e->error;
        m.popup = e->popupError;
        m.raiseOnServer = e->raiseServerError;
        m.display = e->display;
        m.log = e->log;
    } else if (auto* s = std::get_if<keyvio::TStatusInfo>(&message)) {
        m.kind = Kind::Status;
        m.text = s->status;
        m.display = s->display;
        m.log = s->log;
    } else if (auto* sh = std::get_if<keyvio::TShortStatusInfo>(&message)) {
        m.kind = Kind::ShortStatus;
        m.text = sh->shortStatus;
    } else if (auto* r = std::get_if<keyvio::TAutoRenewInfo>(&message)) {
        m.kind = Kind::AutoRenew;
        m.text = r->autorenewStatus;
    } else if (auto* u = std::get_if<keyvio::TUpdateInfo>(&message)) {
        m.kind = Kind::Update;
        m.text = u->error;
    } else if (auto* rt = std::get_if<keyvio::TAutoRenewTimerInfo>(&message)) {
        m.kind = Kind::AutoRenewTimer;
        m.enabled = rt->enabled;
    } else if (auto* t = std::get_if<keyvio::TPCSCTimerInfo>(&message)) {
        m.kind = Kind::PCSCTimer;
        m.enabled = t->enabled;
    }
    return m;
}

// Takes every pending message out of the program-wide queue, in posting order.
inline std::vector<PostedMessage> TakePostedMessages() {
    std::vector<PostedMessage> out;
    for (const auto& m : keyvio::GlobalMessageQueue().takeAll()) out.push_back(Describe(m));
    return out;
}

// The one-line forms, in order.
inline std::vector<std::string> Lines(const std::vector<PostedMessage>& posted) {
    std::vector<std::string> out;
    for (const auto& m : posted) out.push_back(m.line());
    return out;
}

// Takes the pending messages and returns their one-line forms, in order.
inline std::vector<std::string> TakePostedLines() {
    return Lines(TakePostedMessages());
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// True when `wanted` appears in `lines` in this order (other lines may come between).
inline bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    auto at = lines.begin();
    for (const auto& w : wanted) {
        at = std::find(at, lines.end(), w);
        if (at == lines.end()) return false;
        ++at;
    }
    return true;
}

// The one-line forms that are errors.
inline std::vector<std::string> ErrorLines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind("E[", 0) == 0) out.push_back(l);
    return out;
}

// The texts of the messages of one kind, in order.
inline std::vector<std::string> Texts(const std::vector<PostedMessage>& posted,
                                      PostedMessage::Kind kind) {
    std::vector<std::string> out;
    for (const auto& m : posted)
        if (m.kind == kind) out.push_back(m.text);
    return out;
}

inline std::vector<std::string> ErrorTexts(const std::vector<PostedMessage>& posted) {
    return Texts(posted, PostedMessage::Kind::Error);
}

inline std::vector<std::string> StatusTexts(const std::vector<PostedMessage>& posted) {
    return Texts(posted, PostedMessage::Kind::Status);
}

inline std::vector<std::string> ShortStatusTexts(const std::vector<PostedMessage>& posted) {
    return Texts(posted, PostedMessage::Kind::ShortStatus);
}

// True when an error with exactly `text` was posted.
inline bool HasError(const std::vector<PostedMessage>& posted, const std::string& text) {
    return std::any_of(posted.begin(), posted.end(),
                       [&](const PostedMessage& m) { return m.isError() && m.text == text; });
}

// True when a status with exactly `text` was posted.
inline bool HasStatus(const std::vector<PostedMessage>& posted, const std::string& text) {
    return std::any_of(posted.begin(), posted.end(),
                       [&](const PostedMessage& m) { return m.isStatus() && m.text == text; });
}

// The messages of one kind, in order.
inline std::vector<PostedMessage> OfKind(const std::vector<PostedMessage>& posted,
                                         PostedMessage::Kind kind) {
    std::vector<PostedMessage> out;
    for (const auto& m : posted)
        if (m.kind == kind) out.push_back(m);
    return out;
}

inline std::vector<PostedMessage> Errors(const std::vector<PostedMessage>& posted) {
    return OfKind(posted, PostedMessage::Kind::Error);
}

inline std::vector<PostedMessage> Statuses(const std::vector<PostedMessage>& posted) {
    return OfKind(posted, PostedMessage::Kind::Status);
}

// The messages of one type as posted, for the fields the one-line form leaves out (an update
// result, a renewal timer's interval).
template <class T>
std::vector<T> MessagesOf(const std::vector<PostedMessage>& posted) {
    std::vector<T> out;
    for (const auto& m : posted)
        if (auto* t = std::get_if<T>(&m.message)) out.push_back(*t);
    return out;
}

inline std::vector<keyvio::TUpdateInfo> Updates(const std::vector<PostedMessage>& posted) {
    return MessagesOf<keyvio::TUpdateInfo>(posted);
}

// Takes the pending messages and returns the texts of the errors among them.
inline std::vector<std::string> TakePostedErrors() {
    return ErrorTexts(TakePostedMessages());
}

}  // namespace testsupport
