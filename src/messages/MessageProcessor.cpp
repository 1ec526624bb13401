/*
 * Takes messages from the queue in batches and turns each into calls on the view, the status log,
 * the pop-up prompts or the server error reporter. drain() runs the loop, apply() picks the action
 * by message type, and the Process methods carry out those that need more than one step. The
 * draining_ flag is a plain bool without a lock, so drain() has to stay on one thread.
 */
#include "MessageProcessor.h"

#include <exception>

#include "UserPrompts.h"

namespace keyvio {

MessageProcessor::MessageProcessor(IMessageView& view, MessageQueue& queue, StatusLog& log)
    : view_(view), queue_(queue), log_(log) {}

void MessageProcessor::setServerErrorReporter(ServerErrorReporter reporter) {
    reporter_ = std::move(reporter);
}

std::string MessageProcessor::drain() {
    // An event processed inside a pop-up must not start a second drain: the outer one picks up
    // whatever was posted meanwhile, so the order stays the posting order.
    if (draining_) return {};
    draining_ = true;
    std::string failure;
    for (;;) {
        std::deque<TMessage> batch = queue_.takeAll();
        if (batch.empty()) break;
        bool stopped = false;
        while (!batch.empty()) {
            // The message leaves the batch before it is applied, so one that throws cannot be
            // requeued and fail again on the next drain.
            TMessage message = std::move(batch.front());
            batch.pop_front();
            try {
                apply(message);
            } catch (const std::exception& e) {
                failure = e.what();
                stopped = true;
            } catch (...) {
                failure = "unknown error while applying a message";
                stopped = true;
            }
            if (stopped) break;
        }
        if (stopped) {
            // The unapplied rest goes ahead of anything posted since the batch was taken. With A,
            // B and C taken, B throwing and D posted meanwhile, the next drain applies C, then D.
            queue_.requeueFront(std::move(batch));
            break;
        }
    }
    // Reached after a failed message too, since its exception is caught above; if the flag stayed
    // set, every later drain would return at once.
    draining_ = false;
    return failure;
}

void MessageProcessor::apply(const TMessage& message) {
    // The branch is chosen at compile time for each message type. A type added to TMessage without
    // a branch here would still compile, and its messages would be dropped without a trace.
    std::visit(
        [this](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, TStatusInfo>) {
                ProcessStatusLog(m.status, m.display, m.log, m.date);
            } else if constexpr (std::is_same_v<T, TErrorInfo>) {
                ProcessErrorLog(m.error, m.popupError, m.raiseServerError, m.display, m.log,
                                m.date);
            } else if constexpr (std::is_same_v<T, TShortStatusInfo>) {
                ProcessShortStatusText(m.shortStatus, m.date);
            } else if constexpr (std::is_same_v<T, TAutoRenewInfo>) {
                ProcessAutoRenewText(m.autorenewStatus, m.date);
            } else if constexpr (std::is_same_v<T, TUpdateInfo>) {
                view_.processUpdate(m);
            } else if constexpr (std::is_same_v<T, TAutoRenewTimerInfo>) {
                view_.setAutoRenewTimer(m.enabled, m.interval);
            } else if constexpr (std::is_same_v<T, TPCSCTimerInfo>) {
                view_.setPCSCTimerEnabled(m.enabled);
            }
        },
        message);
}

void MessageProcessor::ProcessStatusLog(const std::string& sStatus, bool bDisplay, bool bLog,
                                        TDateTime date) {
    if (bDisplay) view_.setStatusBarText(sStatus);
    if (bLog) {
        std::string line = StatusLog::StatusLine(sStatus, date);
        log_.append(line);
        view_.appendToLogViewer(line);
    }
    view_.processPendingEvents();
}

void MessageProcessor::ProcessErrorLog(const std::string& sError, bool bPopup,
                                       bool bRaiseOnServer, bool bDisplay, bool bLog,
                                       TDateTime date) {
    // The status bar gets the error on one line, while the pop-up below shows the text with its
    // line breaks.
    if (bDisplay) view_.setStatusBarText(OneLine(sError));
    if (bLog) {
        std::string line = StatusLog::ErrorLine(sError, date);
        log_.append(line);
        view_.appendToLogViewer(line);
    }
    view_.processPendingEvents();
    // The pop-up and the report come after the log entry, so an exception from either leaves the
    // line already recorded; drain() then returns that exception's text.
    if (bPopup)
        Prompts().CustomMessageDlg(sError, TMsgDlgType::mtError, mbOK, mbOK,
                                   "Keyvio Utility Error");
    if (bRaiseOnServer && reporter_) reporter_(OneLine(sError));
}

void MessageProcessor::ProcessShortStatusText(const std::string& sText, TDateTime) {
    view_.setShortStatusText(sText);
    view_.processPendingEvents();
}

void MessageProcessor::ProcessAutoRenewText(const std::string& sText, TDateTime) {
    view_.setAutoRenewTimeText(sText);
    view_.processPendingEvents();
}

}  // namespace keyvio
