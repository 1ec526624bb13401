// What a test of the main window (in the test's process, on the real PC/SC stack, with real
// timers and dialogs) puts around the window: the event loop run until a condition holds, the
// status log searched, and the program's surroundings (default settings, a launcher that records
// the pages opened, the real prompts, the user-interface thread).
#pragma once

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "dialogs/QtPrompts.h"
#include "messages/StatusLog.h"
#include "messages/UiThread.h"
#include "messages/UserPrompts.h"
#include "settings/Settings.h"
#include "support/RecordingLauncher.h"

namespace testsupport {

// Whether a failure of the running test ends RunEventsUntil at once.
enum class OnFailure { GoOn, EndWait };

// Runs the event loop until `done` or the time-out, asking every `tick`; true when done.
inline bool RunEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds tick = std::chrono::milliseconds(20),
                           OnFailure onFailure = OnFailure::GoOn) {
    QEventLoop loop;
    QTimer check;
    const auto end = std::chrono::steady_clock::now() + timeout;
    bool result = false;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if ((result = done()) || std::chrono::steady_clock::now() > end ||
            (onFailure == OnFailure::EndWait && ::testing::Test::HasFailure()))
            loop.quit();
    });
    check.start(static_cast<int>(tick.count()));
    loop.exec();
    return result;
}

// The lines of the status log, from line `from` on, that contain `text`.
inline int CountLogged(const std::string& text, std::size_t from = 0) {
    const auto lines = keyvio::GlobalStatusLog().lines();
    int n = 0;
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) ++n;
    return n;
}

// Whether a line of the status log, from line `from` on, contains `text`.
inline bool Logged(const std::string& text, std::size_t from = 0) {
    return CountLogged(text, from) > 0;
}

// The program's surroundings for the window's lifetime, set up in the order the program sets
// them up. Detach() takes the prompts and the user-interface thread away again (the destructor
// does it for a test that ended early).
class WindowSurroundings {
    struct DefaultSettings {
        DefaultSettings() { keyvio::Settings().resetToDefaults(); }
    };

public:
    WindowSurroundings() {
        keyvio::SetPrompts(&prompts);
        keyvio::SetUiThread(&ui);
    }
    ~WindowSurroundings() { Detach(); }
    WindowSurroundings(const WindowSurroundings&) = delete;
    WindowSurroundings& operator=(const WindowSurroundings&) = delete;

    void Detach() {
        keyvio::SetUiThread(nullptr);
        keyvio::SetPrompts(nullptr);
    }

private:
    DefaultSettings defaults_;

public:
    RecordingLauncher launcher;
    keyvio::QtUserPrompts prompts;
    keyvio::QtUiThread ui;
};

}  // namespace testsupport
