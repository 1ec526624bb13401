// Shared pieces of the reader-connection tests: the posted lines, a
// private settings folder and a ReaderPolicy built on a given connector.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card/CardState.h"
#include "controller/ReaderPolicy.h"
#include "messages/MessageQueue.h"
#include "messages/UserPrompts.h"
#include "pcsc/PCSCConnector.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"
#include "support/PostedMessages.h"
#include "support/ScriptedPrompts.h"

namespace readertest {

using namespace keyvio;
using testsupport::ScriptedPrompts;

// Picks entry `index` of the list shown and presses OK.
inline ScriptedPrompts::SelectScript Choose(int index) {
    return [index](const std::vector<std::string>&, int,
                   const std::function<std::vector<std::string>()>&) {
        return ReaderChoice{mrOk, index};
    };
}

// The lines of what was posted since the last take, in posting order, in the one-line form of
// support/PostedMessages.h.
using testsupport::TakePostedLines;

// Number of lines equal to `line`.
inline int Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Number of lines that start with `prefix`.
inline int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.compare(0, prefix.size(), prefix) == 0;
    }));
}

// The lines a successful opening of `reader` posts.
inline std::vector<std::string> OpenedLines(const std::string& reader, bool insertLogged = false,
                                            const std::string& shortStatus = "Insert Keyvio") {
    return {"S[dl] Connected to: " + reader,
            std::string(insertLogged ? "S[dl]" : "S[d]") + " Insert Keyvio.",
            "short: " + shortStatus, "renew: ..."};
}

// True when `expected` appears in `lines` as one consecutive run.
inline bool HasRun(const std::vector<std::string>& lines,
                   const std::vector<std::string>& expected) {
    return std::search(lines.begin(), lines.end(), expected.begin(), expected.end()) != lines.end();
}

// HOME and XDG_CONFIG_HOME in a fresh folder for the life of the object.
class TempHome {
public:
    TempHome() {
        char pattern[] = "/tmp/keyvio-reader-home-XXXXXX";
        if (::mkdtemp(pattern)) folder_ = pattern;
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        }
        ::setenv("HOME", folder_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder_ + "/.config").c_str(), 1);
    }
    ~TempHome() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    const std::string& Folder() const { return folder_; }

private:
    std::string folder_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The SelectedReader value stored in the settings file, read into a fresh settings object.
inline std::string StoredSelectedReader() {
    ProgramSettings fromFile;
    LoadSettingsFile(fromFile, false, false);
    return fromFile.selectedReader();
}

// A ReaderPolicy on `connector`: waits are short but real, saves go to the settings file.
struct PolicyHarness {
    explicit PolicyHarness(TPCSCConnector& connector)
        : policy([&connector] { return &connector; },
                 [this](int ms) {
                     waits.push_back(ms);
                     std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 50)));
                     // What the window's event loop may run during the wait.
                     if (duringWait) duringWait(ms);
                 },
                 [this] {
                     ++saves;
                     SaveSettingsFile(Settings());
                 }) {}

    ReaderPolicy policy;
    std::function<void(int)> duringWait;
    std::vector<int> waits;
    int saves = 0;
};

// Program-wide state back to a fresh start; prompts installed for the life of the object, every
// box answered OK.
class ProgramState {
public:
    ProgramState() {
        Settings().resetToDefaults();
        SetCurrentReaderName("");
        GlobalMessageQueue().clear();
        prompts.answerBoxes({}, mrOk);
    }
    ~ProgramState() {
        GlobalMessageQueue().clear();
        Settings().resetToDefaults();
    }
    TempHome home;
    ScriptedPrompts prompts;
};

}  // namespace readertest
