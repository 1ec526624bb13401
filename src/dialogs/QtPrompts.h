// The Qt side of the user-prompt and user-interface-thread seams: message boxes and the
// try-again countdown, shown on the user-interface thread whichever thread asks.
#pragma once

#include <QPointer>
#include <vector>

#include "dialogs/UnitTryAgain.h"
#include "messages/UiThread.h"
#include "messages/UserPrompts.h"

namespace keyvio {

class QtUserPrompts : public IUserPrompts {
public:
    // Brings the main window back from minimised, then shows a modal message box with the
    // standard title of its type; returns the TModalResult of the button pressed.
    int CustomMessageDlg(const std::string& msg, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                         TMsgDlgBtn defaultButton, const std::string& cap) override;
    // A box that does not block: shown and left to the user, the caller goes on at once.
    void Notice(const std::string& msg, TMsgDlgType dlgType, const std::string& cap) override;
    void WithdrawNotice(const std::string& msg) override;
    TryAgainResult TryAgain(const std::string& errorMessage) override;
    void ReleaseTryAgain() override;
    // Closes every modal dialog as cancelled; from then on each prompt answers that at once.
    void EndPrompts() override;
    bool Ending() const { return ending_; }
    // The reader-selection dialog, centred on the main window.
    ReaderChoice SelectReader(const std::vector<std::string>& readers, int preselected,
                              const std::function<std::vector<std::string>()>& refresh) override;
    // "Keyvio Utility Update", centred on the main window.
    int UpdatePrompt(const UpdatePromptTexts& texts) override;
    // A QInputDialog with one text field, centred on the main window.
    bool InputBox(const std::string& caption, const std::string& prompt,
                  std::string& value) override;

    // The countdown dialog used for the next TryAgain (created on first use otherwise).
    void SetTryAgainForm(TfrmTryAgain* form) { form_ = form; }
    TfrmTryAgain* TryAgainForm() const { return form_; }

private:
    TryAgainResult RunTryAgain(const std::string& errorMessage);

    QPointer<TfrmTryAgain> form_;
    std::vector<QPointer<TfrmTryAgain>> open_;  // countdowns showing now, innermost last
    bool ending_ = false;                        // user-interface thread only
};

class QtUiThread : public IUiThread {
public:
    bool isUiThread() const override;
    void invokeBlocking(const std::function<void()>& fn) override;
    void processEvents() override;
};

}  // namespace keyvio
