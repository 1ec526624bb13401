/*
 * Stands in for the user by installing itself as the program-wide prompts and putting the earlier
 * ones back on destruction. Each dialog call records what was shown and picks its scripted answer
 * under one mutex, then, where there is a hook for that dialog, runs it with the mutex released
 * before returning. Tests load the script first, let the program ask, and then read the records
 * back as copies.
 */
#include "support/ScriptedPrompts.h"

namespace testsupport {

using namespace keyvio;

// The initializer reads the current prompts before the body replaces them; the other way round,
// previous_ would point at this object itself.
ScriptedPrompts::ScriptedPrompts() : previous_(&Prompts()) {
    SetPrompts(this);
}

ScriptedPrompts::ScriptedPrompts(std::vector<TryAgainResult> tryAgainAnswers,
                                 TryAgainResult fallback)
    : ScriptedPrompts() {
    answerTryAgain(std::move(tryAgainAnswers), fallback);
}

// Nested instances must be destroyed in reverse order of construction, or a later one would
// reinstall a pointer to one already gone.
ScriptedPrompts::~ScriptedPrompts() {
    // The null prompts are what "none installed" means.
    SetPrompts(dynamic_cast<NullUserPrompts*>(previous_) ? nullptr : previous_);
}

// Replaces any answers still waiting from an earlier call instead of adding to them.
void ScriptedPrompts::answerBoxes(std::vector<int> answers, int fallback) {
    std::lock_guard<std::mutex> guard(lock_);
    boxAnswers_.assign(answers.begin(), answers.end());
    boxFallback_ = fallback;
}

void ScriptedPrompts::answerTryAgain(std::vector<TryAgainResult> answers,
                                     TryAgainResult fallback) {
    std::lock_guard<std::mutex> guard(lock_);
    tryAgainAnswers_.assign(answers.begin(), answers.end());
    tryAgainFallback_ = fallback;
}

void ScriptedPrompts::answerUpdatePrompt(int answer) {
    std::lock_guard<std::mutex> guard(lock_);
    updateAnswer_ = answer;
}

int ScriptedPrompts::CustomMessageDlg(const std::string& msg, TMsgDlgType dlgType,
                                      TMsgDlgButtons buttons, TMsgDlgBtn defaultButton,
                                      const std::string& cap) {
    int answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        boxes_.push_back({msg, dlgType, buttons, defaultButton, cap, std::this_thread::get_id()});
        // The fallback is not used up: with two queued answers, the third box and those after it
        // get the fallback.
        answer = boxAnswers_.empty() ? boxFallback_ : boxAnswers_.front();
        if (!boxAnswers_.empty()) boxAnswers_.pop_front();
    }
    // The answer is already taken here, so a box opened from inside the hook gets the next one in
    // the queue. The mutex is not recursive, so holding it here would deadlock such a nested
    // prompt or a call to boxes().
    if (whileBoxOpen) whileBoxOpen();
    return answer == kDefaultButton ? ModalResultOf(defaultButton) : answer;
}

TryAgainResult ScriptedPrompts::TryAgain(const std::string& errorMessage) {
    TryAgainResult answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        tryAgains_.push_back({errorMessage, std::this_thread::get_id()});
        answer = tryAgainAnswers_.empty() ? tryAgainFallback_ : tryAgainAnswers_.front();
        if (!tryAgainAnswers_.empty()) tryAgainAnswers_.pop_front();
    }
    if (whileTryAgainOpen) whileTryAgainOpen(errorMessage);
    return answer;
}

// Only counts the request; it does not cut short a TryAgain call whose hook is still running.
void ScriptedPrompts::ReleaseTryAgain() {
    std::lock_guard<std::mutex> guard(lock_);
    ++released_;
}

ReaderChoice ScriptedPrompts::SelectReader(
    const std::vector<std::string>& readers, int preselected,
    const std::function<std::vector<std::string>()>& refresh) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        selections_.push_back({readers, preselected});
    }
    // Called without the lock, so the script may open other prompts or read the records.
    if (onSelect) return onSelect(readers, preselected, refresh);
    return {mrCancel, -1};
}

int ScriptedPrompts::UpdatePrompt(const UpdatePromptTexts& texts) {
    int answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        updatePrompts_.push_back(texts);
        // One standing answer, returned for each update prompt until it is changed.
        answer = updateAnswer_;
    }
    if (whileUpdatePromptOpen) whileUpdatePromptOpen();
    return answer;
}

bool ScriptedPrompts::InputBox(const std::string& caption, const std::string& prompt,
                               std::string& value) {
    std::lock_guard<std::mutex> guard(lock_);
    // Records the text offered to the user, before the answer overwrites it; on cancel, value is
    // left as it came.
    inputs_.push_back({caption, prompt, value});
    if (!inputAnswer) return false;
    value = *inputAnswer;
    return true;
}

std::vector<ScriptedPrompts::Box> ScriptedPrompts::boxes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return boxes_;
}

std::vector<std::string> ScriptedPrompts::boxTexts() const {
    std::vector<std::string> out;
    // boxes() takes the lock itself, so this method must not hold it.
    for (const Box& b : boxes()) out.push_back(b.msg);
    return out;
}

std::vector<std::string> ScriptedPrompts::boxCaptionsAndTexts() const {
    std::vector<std::string> out;
    for (const Box& b : boxes()) out.push_back(b.cap + ": " + b.msg);
    return out;
}

void ScriptedPrompts::forgetBoxes() {
    std::lock_guard<std::mutex> guard(lock_);
    boxes_.clear();
}

std::vector<ScriptedPrompts::TryAgainShown> ScriptedPrompts::tryAgains() const {
    std::lock_guard<std::mutex> guard(lock_);
    return tryAgains_;
}

std::vector<std::string> ScriptedPrompts::tryAgainTexts() const {
    std::vector<std::string> out;
    for (const TryAgainShown& t : tryAgains()) out.push_back(t.errorMessage);
    return out;
}

// Includes a countdown still on screen, since TryAgain records it before running its hook.
int ScriptedPrompts::tryAgainCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(tryAgains_.size());
}

int ScriptedPrompts::releasedCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return released_;
}

std::vector<ScriptedPrompts::Selection> ScriptedPrompts::selections() const {
    std::lock_guard<std::mutex> guard(lock_);
    return selections_;
}

std::vector<UpdatePromptTexts> ScriptedPrompts::updatePrompts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return updatePrompts_;
}

std::vector<ScriptedPrompts::Input> ScriptedPrompts::inputs() const {
    std::lock_guard<std::mutex> guard(lock_);
    return inputs_;
}

}  // namespace testsupport
