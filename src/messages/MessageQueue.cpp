#include "MessageQueue.h"

namespace keyvio {

void MessageQueue::post(TMessage message) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    items_.push_back(std::move(message));
}

std::deque<TMessage> MessageQueue::takeAll() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::deque<TMessage> taken;
    taken.swap(items_);
    return taken;
}

void MessageQueue::requeueFront(std::deque<TMessage> messages) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (auto& m : items_) messages.push_back(std::move(m));
    items_.swap(messages);
}

std::size_t MessageQueue::size() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return items_.size();
}

void MessageQueue::clear() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    items_.clear();
}

MessageQueue& GlobalMessageQueue() {
    static MessageQueue queue;
    return queue;
}

TDateTime Now() { return std::chrono::system_clock::now(); }

void PostStatus(const std::string& text, bool display, bool log) {
    GlobalMessageQueue().post(TStatusInfo{text, display, log, Now()});
}

void PostError(const std::string& text, bool popup, bool raiseOnServer, bool display, bool log) {
    GlobalMessageQueue().post(TErrorInfo{text, popup, raiseOnServer, display, log, Now(), false});
}

void PostLoggedError(const std::string& text) {
    PostError(text, false, false, true, true);
}

void PostShortStatus(const std::string& text) {
    GlobalMessageQueue().post(TShortStatusInfo{text, Now()});
}

void PostAutoRenewStatus(const std::string& text) {
    GlobalMessageQueue().post(TAutoRenewInfo{text, Now()});
}

void PostAutoRenewTimer(bool enabled, int32_t interval) {
    GlobalMessageQueue().post(TAutoRenewTimerInfo{enabled, interval});
}

void PostPCSCTimer(bool enabled) { GlobalMessageQueue().post(TPCSCTimerInfo{enabled}); }

void PostUpdateInfo(TUpdateInfo info) { GlobalMessageQueue().post(std::move(info)); }

}  // namespace keyvio
