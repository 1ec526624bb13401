/*
 * Turns timer ticks, user requests and check results into checks, dialogs, an install or a program
 * exit. A tick or menu click goes through DoUpdate to the startCheck hook, and the result later
 * comes back through ProcessUpdate, which may call PromptAndInstall. Flags and times kept between
 * these calls prevent a second prompt for a result the user has in effect already answered, and
 * silence results once the program is closing. The members have no lock, so calls must come from
 * one thread.
 */
#include "update/UpdateController.h"

#include <chrono>

#include "messages/MessageQueue.h"
#include "platform/BuildInfo.h"
#include "platform/Platform.h"
#include "settings/Settings.h"
#include "update/UpdateCheck.h"

namespace keyvio {

UpdatePromptTexts MakeUpdatePromptTexts(bool mandatory, const std::string& newVersion) {
    UpdatePromptTexts t;
    t.title = "Keyvio Utility Update";
    t.headline = mandatory ? "There is a required update of Keyvio Utility available."
                           : "There is a new version of Keyvio Utility available.";
    t.question = std::string("Would you like to update from version ") + ProgramVersion() +
                 " to version " + newVersion + "?";
    t.okCaption = "Install and Relaunch";
    // The caption matches what a refusal does in PromptAndInstall: a required update closes the
    // program, an optional one only posts a status.
    t.cancelCaption = mandatory ? "Shut down" : "Remind me later";
    return t;
}

UpdateController::UpdateController(Hooks hooks, const platform::IClock* clock)
    : hooks_(std::move(hooks)), clock_(clock) {
    // Only these two hooks get a default. The others may stay empty and are tested before each
    // call.
    if (!hooks_.startCheck) hooks_.startCheck = [](bool silent) { StartUpdateCheck(silent); };
    if (!hooks_.selfUpdate) hooks_.selfUpdate = [] { return SelfUpdateState(); };
}

TDateTime UpdateController::now() const {
    return clock_ ? clock_->now() : platform::Clock().now();
}

std::optional<int> UpdateController::tmrUpdateCheckTimer(bool windowActive) {
    if (!windowActive) return std::nullopt;
    // The interval is returned even when no check is made, so the timer keeps running.
    if (hooks_.selfUpdate() != TSelfUpdate::suOn) return kUpdateCheckDailyInterval;
    // A check needs more than five minutes since the last one: with a last check at 10:00, a tick
    // at 10:04 starts none and one at 10:06 does.
    const TDateTime last = Settings().lastUpdateCheck();
    const TDateTime t = now();
    // A last check "in the future" (the clock was wrong then) must not stop the checks for good.
    if (t - last > std::chrono::minutes(5) || last > t) DoUpdate(true);
    return kUpdateCheckDailyInterval;
}

void UpdateController::DoUpdate(bool silent) {
    const TSelfUpdate state = hooks_.selfUpdate();
    if (state == TSelfUpdate::suOn) {
        hooks_.startCheck(silent);
        return;
    }
    // A silent request comes from the timer, so nobody is waiting for an explanation.
    if (silent) return;
    Prompts().CustomMessageDlg(
        state == TSelfUpdate::suPackageManager ? kUpdatesByPackageManager : kNoUpdateSite,
        TMsgDlgType::mtInformation, mbOK, mbOK, "Check for Updates");
}

void UpdateController::ProcessUpdate(const TUpdateInfo& info) {
    ProcessUpdate(info.silent, info.updateAvailabe, info.mandatory, info.url, info.filename,
                  info.newVersion, info.error, info.fileSize, info.lastUpdateCheck);
}

void UpdateController::ProcessUpdate(bool silent, bool updateAvailable, bool mandatory,
                                     const std::string& url, const std::string& filename,
                                     const std::string& newVersion, const std::string& error,
                                     int32_t fileSize, TDateTime lastUpdateCheck) {
    // Done before the tests below, so the time is saved even if the result is then dropped. A
    // failed check leaves the stored time as it was.
    if (error.empty()) {
        Settings().setLastUpdateCheck(lastUpdateCheck);
        if (hooks_.saveSettings) hooks_.saveSettings();
    }
    if (exiting_) return;
    // A result that arrives while the prompt is up, or that was made while it was, has been
    // answered by the prompt already.
    if (promptOpen_) return;
    // Both ends count. With a prompt shown from 10:00 to 10:10, a result stamped 10:05 but handled
    // at 10:12 is dropped, while one stamped 10:11 is processed.
    if (promptShown_ && promptClosed_ && lastUpdateCheck >= *promptShown_ &&
        lastUpdateCheck <= *promptClosed_)
        return;

    if (!error.empty()) {
        // A failed silent check shows no dialog.
        if (!silent)
            Prompts().CustomMessageDlg(error, TMsgDlgType::mtError, mbOK, mbOK,
                                       "Update check failure");
    } else if (updateAvailable) {
        PromptAndInstall(mandatory, url, filename, newVersion, fileSize);
    } else if (!silent) {
        Prompts().CustomMessageDlg("You have the latest version of Keyvio Utility",
                                   TMsgDlgType::mtInformation, mbOK, mbOK, "No update");
    }
}

void UpdateController::PromptAndInstall(bool mandatory, const std::string& url,
                                        const std::string& filename,
                                        const std::string& newVersion, int32_t fileSize) {
    int answer = mrCancel;
    // Set before the dialog opens, so a result delivered while it is up finds the flag and is
    // ignored.
    promptOpen_ = true;
    promptShown_ = now();
    try {
        answer = Prompts().UpdatePrompt(MakeUpdatePromptTexts(mandatory, newVersion));
    } catch (...) {
        // A prompt that throws counts as a refusal, which for a required update means closing the
        // program.
        answer = mrCancel;
    }
    promptOpen_ = false;
    promptClosed_ = now();

    if (answer == mrOk) {
        std::string filepath;
        // getUpdate fills filepath for runUpdate. Without the hook, or when it returns false, the
        // program stays open.
        if (hooks_.getUpdate && hooks_.getUpdate(url, filename, fileSize, filepath)) {
            if (hooks_.runUpdate) hooks_.runUpdate(filepath);
            // Set before doExit, so results that arrive during closing are already ignored.
            exiting_ = true;
            if (hooks_.doExit) hooks_.doExit();
        }
        return;
    }
    if (mandatory) {
        PostLoggedError("User aborted required update. Shutting down.");
        exiting_ = true;
        if (hooks_.doExit) hooks_.doExit();
    } else {
        PostStatus("Update aborted.", true, true);
    }
}

}  // namespace keyvio
