// Applies queued messages on the user-interface thread. The window implements IMessageView; the
// logic of what each message does lives here so that it is tested without a toolkit.
#pragma once

#include <functional>
#include <string>

#include "MessageQueue.h"
#include "StatusLog.h"

namespace keyvio {

class IMessageView {
public:
    virtual ~IMessageView() = default;
    virtual void setStatusBarText(const std::string& text) = 0;      // lblStatusBar
    virtual void setShortStatusText(const std::string& text) = 0;    // lblShortStatus
    virtual void setAutoRenewTimeText(const std::string& text) = 0;  // lblAutoRenewTime
    virtual void setAutoRenewTimer(bool enabled, int32_t interval) = 0;  // tmrAutoRenewal
    virtual void setPCSCTimerEnabled(bool enabled) = 0;                  // tmrPCSCDelay
    virtual void appendToLogViewer(const std::string& line) = 0;  // memo, when the viewer shows
    virtual void processPendingEvents() = 0;
    virtual void processUpdate(const TUpdateInfo& info) = 0;
};

class MessageProcessor {
public:
    // Sends an error to the server when a card session exists; set once the server client
    // exists. Receives the text with line feeds already replaced by blanks.
    using ServerErrorReporter = std::function<void(const std::string& error)>;

    MessageProcessor(IMessageView& view, MessageQueue& queue, StatusLog& log);

    void setServerErrorReporter(ServerErrorReporter reporter);

    // One drain: applies every pending message, and those posted while it runs, one at a time
    // in posting order. The queue lock is held only while messages are taken out, so a pop-up
    // never keeps posting threads waiting. A message whose handling throws is dropped and the
    // rest wait for the next drain; the error text is returned (empty when all went well).
    std::string drain();

    void ProcessStatusLog(const std::string& sStatus, bool bDisplay, bool bLog, TDateTime date);
    void ProcessErrorLog(const std::string& sError, bool bPopup, bool bRaiseOnServer,
                         bool bDisplay, bool bLog, TDateTime date);
    void ProcessShortStatusText(const std::string& sText, TDateTime date);
    void ProcessAutoRenewText(const std::string& sText, TDateTime date);

private:
    void apply(const TMessage& message);

    IMessageView& view_;
    MessageQueue& queue_;
    StatusLog& log_;
    ServerErrorReporter reporter_;
    bool draining_ = false;
};

}  // namespace keyvio
