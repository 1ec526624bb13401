// What the main window decides about updates: when the daily check runs, what a check's result
// leads to, and the prompt, download and hand-over of a new version. The window calls these from
// its timer, menu item and message drain and provides the few things only it can do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "messages/Messages.h"
#include "messages/UserPrompts.h"
#include "update/UpdateSite.h"

namespace keyvio {

namespace platform {
class IClock;
}

inline constexpr int kUpdateCheckDailyInterval = 86400000;  // milliseconds

// The texts of the update prompt for a required or optional update to `newVersion`.
UpdatePromptTexts MakeUpdatePromptTexts(bool mandatory, const std::string& newVersion);

class UpdateController {
public:
    struct Hooks {
        std::function<void()> saveSettings;              // SaveSettings
        std::function<void()> doExit;                    // DoExit: close without asking
        std::function<void(bool silent)> startCheck;     // a TCheckForUpdateThread
        std::function<bool(const std::string& url, const std::string& filename, int32_t fileSize,
                           std::string& filepath)>
            getUpdate;                                   // GetUpdate
        std::function<bool(const std::string& filepath)> runUpdate;  // RunUpdate
        // Whether the program updates itself; without it SelfUpdateState().
        std::function<TSelfUpdate()> selfUpdate;
    };

    // Without a clock the program's clock (platform::Clock) is used.
    explicit UpdateController(Hooks hooks, const platform::IClock* clock = nullptr);

    // The update timer fired. Returns the interval the timer is to run with from now on, or
    // nullopt to leave it (the window was not active: nothing happens). A program that does
    // not update itself never checks.
    std::optional<int> tmrUpdateCheckTimer(bool windowActive);
    // Starts a check. A program that does not update itself starts none; asked by the user
    // (not silent) it says why instead.
    void DoUpdate(bool silent);
    void mmiUpdateClick() { DoUpdate(false); }

    void ProcessUpdate(bool silent, bool updateAvailable, bool mandatory, const std::string& url,
                       const std::string& filename, const std::string& newVersion,
                       const std::string& error, int32_t fileSize, TDateTime lastUpdateCheck);
    void ProcessUpdate(const TUpdateInfo& info);

    bool PromptOnScreen() const { return promptOpen_; }
    // The program is closing for an update or a refused required one: later results are ignored.
    bool Exiting() const { return exiting_; }

private:
    TDateTime now() const;
    void PromptAndInstall(bool mandatory, const std::string& url, const std::string& filename,
                          const std::string& newVersion, int32_t fileSize);

    Hooks hooks_;
    const platform::IClock* clock_;
    bool promptOpen_ = false;
    bool exiting_ = false;
    // When the last prompt was on screen: a result made meanwhile is answered by it.
    std::optional<TDateTime> promptShown_;
    std::optional<TDateTime> promptClosed_;
};

}  // namespace keyvio
