// The main window as the message processor sees it (IMessageView), recorded: every change in
// order as one line ("bar:", "short:", "renew:", "renewTimer:", "pcscTimer:", "viewer:",
// "update:"), and the status line and short status texts in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/MessageProcessor.h"

namespace testsupport {

class RecordingView : public keyvio::IMessageView {
public:
    void setStatusBarText(const std::string& t) override {
        statusBar.push_back(t);
        calls.push_back("bar:" + t);
    }
    void setShortStatusText(const std::string& t) override {
        shortStatus.push_back(t);
        calls.push_back("short:" + t);
    }
    void setAutoRenewTimeText(const std::string& t) override {
        autoRenew.push_back(t);
        calls.push_back("renew:" + t);
    }
    void setAutoRenewTimer(bool e, int32_t i) override {
        calls.push_back("renewTimer:" + std::to_string(e) + "," + std::to_string(i));
    }
    void setPCSCTimerEnabled(bool e) override { calls.push_back("pcscTimer:" + std::to_string(e)); }
    void appendToLogViewer(const std::string& l) override { calls.push_back("viewer:" + l); }
    void processPendingEvents() override {}
    void processUpdate(const keyvio::TUpdateInfo& u) override {
        calls.push_back("update:" + u.newVersion);
    }

    // The last status line and short status shown ("" before the first).
    std::string lastStatusBar() const { return statusBar.empty() ? "" : statusBar.back(); }
    std::string lastShortStatus() const { return shortStatus.empty() ? "" : shortStatus.back(); }

    std::vector<std::string> calls;
    std::vector<std::string> statusBar, shortStatus, autoRenew;
};

}  // namespace testsupport
