/*
 * Holds the messages between the posting threads and the thread that applies them. The Post
 * functions build a message and hand it to post(), which shortens remembered secrets in its text
 * and appends it under the lock. The consumer empties the queue with takeAll() and, when it stops
 * early, returns the rest through requeueFront().
 */
#include "MessageQueue.h"

#include <type_traits>
#include <variant>

#include "messages/Secrets.h"

namespace keyvio {

namespace {

// No posted text carries a secret of this run whole, whichever path it took here.
void HideSecrets(TMessage& message) {
    std::visit(
        [](auto& m) {
            using T = std::decay_t<decltype(m)>;
            // The timer messages carry no text, so they match none of these branches and pass
            // unchanged.
            if constexpr (std::is_same_v<T, TStatusInfo>)
                m.status = WithoutSecrets(std::move(m.status));
            if constexpr (std::is_same_v<T, TErrorInfo>)
                m.error = WithoutSecrets(std::move(m.error));
            if constexpr (std::is_same_v<T, TShortStatusInfo>)
                m.shortStatus = WithoutSecrets(std::move(m.shortStatus));
            if constexpr (std::is_same_v<T, TAutoRenewInfo>)
                m.autorenewStatus = WithoutSecrets(std::move(m.autorenewStatus));
            if constexpr (std::is_same_v<T, TUpdateInfo>)
                m.error = WithoutSecrets(std::move(m.error));
        },
        message);
}

}  // namespace

void MessageQueue::post(TMessage message) {
    // Done before lock_ is taken, so the lock inside WithoutSecrets is never held together with
    // the queue's. Only secrets remembered by this moment are replaced; one remembered later does
    // not change messages already queued.
    HideSecrets(message);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    items_.push_back(std::move(message));
}

std::deque<TMessage> MessageQueue::takeAll() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::deque<TMessage> taken;
    // Swapping keeps the lock short however many messages wait, and leaves the queue empty for new
    // posts.
    taken.swap(items_);
    return taken;
}

void MessageQueue::requeueFront(std::deque<TMessage> messages) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // What is in the queue now was posted after `messages` was taken, so it goes behind them.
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

TDateTime Now() {
    return std::chrono::system_clock::now();
}

void PostStatus(const std::string& text, bool display, bool log) {
    // The time is taken when posting, so a log line shows when the event happened, even if it is
    // applied much later.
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

void PostPCSCTimer(bool enabled) {
    GlobalMessageQueue().post(TPCSCTimerInfo{enabled});
}

void PostUpdateInfo(TUpdateInfo info) {
    GlobalMessageQueue().post(std::move(info));
}

}  // namespace keyvio
