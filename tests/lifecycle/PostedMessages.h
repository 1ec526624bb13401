// The messages posted to the program-wide queue, written one per line so that a test can compare
// whole sequences, flags included:
//   "E[pdl] text"  error (p pop-up, r raised on the server, d displayed, l logged)
//   "S[dl] text"   status (d displayed, l logged)
//   "short: text", "renew: text", "pcsc timer: on|off"
#pragma once

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "messages/MessageQueue.h"

namespace lifecycletest {

inline std::string Describe(const keyvio::TMessage& message) {
    if (auto* e = std::get_if<keyvio::TErrorInfo>(&message)) {
        std::string flags;
        if (e->popupError) flags += 'p';
        if (e->raiseServerError) flags += 'r';
        if (e->display) flags += 'd';
        if (e->log) flags += 'l';
        return "E[" + flags + "] " + e->error;
    }
    if (auto* s = std::get_if<keyvio::TStatusInfo>(&message)) {
        std::string flags;
        if (s->display) flags += 'd';
        if (s->log) flags += 'l';
        return "S[" + flags + "] " + s->status;
    }
    if (auto* s = std::get_if<keyvio::TShortStatusInfo>(&message))
        return "short: " + s->shortStatus;
    if (auto* r = std::get_if<keyvio::TAutoRenewInfo>(&message))
        return "renew: " + r->autorenewStatus;
    if (auto* t = std::get_if<keyvio::TPCSCTimerInfo>(&message))
        return std::string("pcsc timer: ") + (t->enabled ? "on" : "off");
    return "other";
}

// Takes every pending message out of the queue.
inline std::vector<std::string> TakePosted() {
    std::vector<std::string> out;
    for (const auto& m : keyvio::GlobalMessageQueue().takeAll()) out.push_back(Describe(m));
    return out;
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

// Lines that are errors.
inline std::vector<std::string> Errors(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind("E[", 0) == 0) out.push_back(l);
    return out;
}

}  // namespace lifecycletest
