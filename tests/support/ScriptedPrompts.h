// The scripted person in front of the program: every prompt is answered from a script (answers
// queued in turn, then a fallback) and every call is recorded with its texts and its thread.
//
// A scripted answer only answers. The `while...Open` hooks are what happens in the world while a
// dialog is on screen (a card pulled, another thread posting, a nested request); they must not run
// program code that the real dialog would not run for it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "messages/UserPrompts.h"

namespace testsupport {

class ScriptedPrompts : public keyvio::IUserPrompts {
public:
    // Answer of a message box meaning "the box's default button".
    static constexpr int kDefaultButton = -1;
    // The three ways the try-again countdown ends.
    static constexpr keyvio::TryAgainResult kTryAgain{true, false, false};
    static constexpr keyvio::TryAgainResult kCancel{false, true, false};
    static constexpr keyvio::TryAgainResult kTimerRanOut{false, false, true};

    // A message box as shown.
    struct Box {
        std::string msg;
        keyvio::TMsgDlgType type;
        keyvio::TMsgDlgButtons buttons;
        keyvio::TMsgDlgBtn defaultButton;
        std::string cap;
        std::thread::id thread;
    };
    // A try-again countdown as shown.
    struct TryAgainShown {
        std::string errorMessage;
        std::thread::id thread;
    };
    // The reader-selection dialog as shown.
    struct Selection {
        std::vector<std::string> readers;
        int preselected;
    };
    // An input box as shown.
    struct Input {
        std::string caption;
        std::string prompt;
        std::string value;
    };
    using SelectScript = std::function<keyvio::ReaderChoice(
        const std::vector<std::string>& readers, int preselected,
        const std::function<std::vector<std::string>()>& refresh)>;

    // Installs itself as the program's prompts; the destructor puts the previous ones back.
    ScriptedPrompts();
    // The same, with the try-again countdown answered `tryAgainAnswers` in turn, then `fallback`.
    ScriptedPrompts(std::vector<keyvio::TryAgainResult> tryAgainAnswers,
                    keyvio::TryAgainResult fallback);
    ~ScriptedPrompts() override;
    ScriptedPrompts(const ScriptedPrompts&) = delete;
    ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;

    // --- The script (set before the prompts are shown, or from the thread that shows them).
    // Message boxes: `answers` in turn, then `fallback` (a TModalResult or kDefaultButton).
    void answerBoxes(std::vector<int> answers, int fallback = kDefaultButton);
    // The try-again countdown: `answers` in turn, then `fallback`.
    void answerTryAgain(std::vector<keyvio::TryAgainResult> answers,
                        keyvio::TryAgainResult fallback = kCancel);
    // The update prompt's answer (mrOk installs).
    void answerUpdatePrompt(int answer);
    // The reader selection: the script picks what a person would (it may press Refresh by
    // calling `refresh`, as the dialog's button does). Unset: the dialog is cancelled.
    SelectScript onSelect;
    // The input box: the text entered, or nullopt for Cancel (the default).
    std::optional<std::string> inputAnswer;

    // What happens while a dialog is on screen, before it is answered.
    std::function<void()> whileBoxOpen;
    std::function<void(const std::string& errorMessage)> whileTryAgainOpen;
    std::function<void()> whileUpdatePromptOpen;

    // --- IUserPrompts.
    int CustomMessageDlg(const std::string& msg, keyvio::TMsgDlgType dlgType,
                         keyvio::TMsgDlgButtons buttons, keyvio::TMsgDlgBtn defaultButton,
                         const std::string& cap) override;
    keyvio::TryAgainResult TryAgain(const std::string& errorMessage) override;
    void ReleaseTryAgain() override;
    keyvio::ReaderChoice SelectReader(
        const std::vector<std::string>& readers, int preselected,
        const std::function<std::vector<std::string>()>& refresh) override;
    int UpdatePrompt(const keyvio::UpdatePromptTexts& texts) override;
    bool InputBox(const std::string& caption, const std::string& prompt,
                  std::string& value) override;

    // --- What was shown, in order (copies, safe from any thread).
    std::vector<Box> boxes() const;
    // The texts of the boxes.
    std::vector<std::string> boxTexts() const;
    // "caption: text" of each box.
    std::vector<std::string> boxCaptionsAndTexts() const;
    std::vector<TryAgainShown> tryAgains() const;
    // The error texts the countdown showed.
    std::vector<std::string> tryAgainTexts() const;
    int tryAgainCount() const;
    int releasedCount() const;
    std::vector<Selection> selections() const;
    std::vector<keyvio::UpdatePromptTexts> updatePrompts() const;
    std::vector<Input> inputs() const;
    // Forgets the boxes shown so far (the other records stay).
    void forgetBoxes();

private:
    keyvio::IUserPrompts* previous_;
    mutable std::mutex lock_;
    std::deque<int> boxAnswers_;
    int boxFallback_ = kDefaultButton;
    std::deque<keyvio::TryAgainResult> tryAgainAnswers_;
    keyvio::TryAgainResult tryAgainFallback_ = kCancel;
    int updateAnswer_ = keyvio::mrCancel;
    std::vector<Box> boxes_;
    std::vector<TryAgainShown> tryAgains_;
    int released_ = 0;
    std::vector<Selection> selections_;
    std::vector<keyvio::UpdatePromptTexts> updatePrompts_;
    std::vector<Input> inputs_;
};

}  // namespace testsupport
