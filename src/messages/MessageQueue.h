// The one program-wide queue through which every thread reports to the user-interface thread.
#pragma once

#include <deque>
#include <mutex>

#include "Messages.h"

namespace keyvio {

class MessageQueue {
public:
    // Appends under the lock; never waits for the message to be applied.
    void post(TMessage message);
    // Takes every pending message out, in posting order.
    std::deque<TMessage> takeAll();
    // Puts messages back at the front (used when a drain stops early), keeping their order.
    void requeueFront(std::deque<TMessage> messages);
    std::size_t size() const;
    void clear();

private:
    mutable std::recursive_mutex lock_;
    std::deque<TMessage> items_;
};

// The queue of this process.
MessageQueue& GlobalMessageQueue();

TDateTime Now();

void PostStatus(const std::string& text, bool display, bool log);
void PostError(const std::string& text, bool popup, bool raiseOnServer, bool display, bool log);
// The common error: shown on the status line and kept in the status log, without a pop-up and
// without raising it on the server.
void PostLoggedError(const std::string& text);
void PostShortStatus(const std::string& text);
void PostAutoRenewStatus(const std::string& text);
void PostAutoRenewTimer(bool enabled, int32_t interval);
void PostPCSCTimer(bool enabled);
void PostUpdateInfo(TUpdateInfo info);

}  // namespace keyvio
