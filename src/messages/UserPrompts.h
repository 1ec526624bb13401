// Every place where the program waits for a person goes through this interface. The Qt dialogs
// implement it in the application; tests install scripted answers.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace keyvio {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Buttons of a message box, combined as a bit set.
enum TMsgDlgBtn : unsigned {
    mbYes = 1u << 0,
    mbNo = 1u << 1,
    mbOK = 1u << 2,
    mbCancel = 1u << 3,
    mbAbort = 1u << 4,
    mbRetry = 1u << 5,
    mbIgnore = 1u << 6,
    mbClose = 1u << 7,
};
using TMsgDlgButtons = unsigned;

// What a dialog returns: the button that closed it.
enum TModalResult : int {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
    mrClose = 8,
};

// Outcome of the try-again countdown: exactly one flag is true.
struct TryAgainResult {
    bool bClickedTryAgain = false;
    bool bClickedCancel = false;
    bool bTimerRanOut = false;
};

// Outcome of the reader-selection dialog: the button (mrOk / mrCancel) and the selected entry of
// the list shown (-1 = none).
struct ReaderChoice {
    int result = mrCancel;
    int selected = -1;
};

// The texts of the update prompt ("Keyvio Utility Update").
struct UpdatePromptTexts {
    std::string title;          // window title
    std::string headline;       // lblUpdatePrompt1
    std::string question;       // lblUpdatePrompt2
    std::string okCaption;      // btnOK
    std::string cancelCaption;  // btnCancel
};

class IUserPrompts {
public:
    virtual ~IUserPrompts() = default;
    // A modal message box; returns the TModalResult of the button pressed. Cap is not shown.
    virtual int CustomMessageDlg(const std::string& msg, TMsgDlgType dlgType,
                                 TMsgDlgButtons buttons, TMsgDlgBtn defaultButton,
                                 const std::string& cap) = 0;
    // A message box with an OK button that nothing waits for: it stays up until the user closes
    // it while the program goes on (timers that retry keep retrying). Scripted prompts that
    // answer at once may treat it as an ordinary box.
    virtual void Notice(const std::string& msg, TMsgDlgType dlgType, const std::string& cap) {
        CustomMessageDlg(msg, dlgType, mbOK, mbOK, cap);
    }
    // Closes every notice showing `msg` that is still open: the fault it was about is over (the
    // status log keeps the account).
    virtual void WithdrawNotice(const std::string& msg) { (void)msg; }
    // The "Failed Connection" countdown with the given error text; returns when it closes.
    virtual TryAgainResult TryAgain(const std::string& errorMessage) = 0;
    // Closes the try-again dialog if it is open (program exit).
    virtual void ReleaseTryAgain() {}
    // Program end: every dialog that is open closes as if cancelled, and every later prompt
    // gets that answer at once without showing anything.
    virtual void EndPrompts() { ReleaseTryAgain(); }
    // "Select SmartCard Reader": shows readers with `preselected` selected (-1 none). Its
    // Refresh button calls refresh, which re-reads and returns the list to show.
    virtual ReaderChoice SelectReader(const std::vector<std::string>& readers, int preselected,
                                      const std::function<std::vector<std::string>()>& refresh) {
        (void)readers;
        (void)preselected;
        (void)refresh;
        return {};
    }
    // The update prompt, modal; mrOk for "Install and Relaunch", anything else for the other
    // button or a closed window. Without a dialog nothing is installed.
    virtual int UpdatePrompt(const UpdatePromptTexts& texts) {
        (void)texts;
        return mrCancel;
    }
    // A modal input box titled `caption` with `prompt` above one edit field that starts with
    // `value`. True with `value` set to the text entered when confirmed; false when cancelled.
    // Without a dialog nothing is entered.
    virtual bool InputBox(const std::string& caption, const std::string& prompt,
                          std::string& value) {
        (void)caption;
        (void)prompt;
        (void)value;
        return false;
    }
};

// Answers nothing is waiting for: OK / the default button, and "Cancel" for the countdown.
// Used until the application installs its dialogs, so a stray prompt can never hang.
class NullUserPrompts : public IUserPrompts {
public:
    int CustomMessageDlg(const std::string&, TMsgDlgType, TMsgDlgButtons, TMsgDlgBtn defaultButton,
                         const std::string&) override;
    TryAgainResult TryAgain(const std::string&) override;
};

// The prompts of this process (never null).
IUserPrompts& Prompts();
// Installs the prompts; nullptr restores the null prompts. The caller keeps ownership.
void SetPrompts(IUserPrompts* prompts);

// Result value of the button a default-button constant stands for.
int ModalResultOf(TMsgDlgBtn button);

}  // namespace keyvio
