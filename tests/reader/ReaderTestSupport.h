// Shared pieces of the reader-connection tests: the drained message queue, a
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
#include <type_traits>
#include <vector>

#include "controller/ReaderPolicy.h"
#include "card/CardState.h"
#include "messages/MessageQueue.h"
#include "messages/UserPrompts.h"
#include "pcsc/PCSCConnector.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"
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

// What was posted since the last drain, in posting order, as one line per message:
//   "S[dl] text" status (d displayed, l logged, '-' when not), "E[pdl] text" error,
//   "Short text", "Renew text", "Timer on|off".
struct Posted {
    std::vector<std::string> lines;

    bool Has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    int Count(const std::string& line) const {
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    // Number of lines that start with `prefix`.
    int CountPrefix(const std::string& prefix) const {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    // Index of the first line equal to `line`, or -1.
    int IndexOf(const std::string& line) const {
        auto it = std::find(lines.begin(), lines.end(), line);
        return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
    }
};

inline std::string Flags(std::initializer_list<bool> flags, const char* letters) {
    std::string out;
    int i = 0;
    for (bool f : flags) {
        out += f ? letters[i] : '-';
        ++i;
    }
    return out;
}

inline Posted Drain() {
    Posted p;
    for (auto& message : GlobalMessageQueue().takeAll()) {
        std::visit(
            [&](const auto& m) {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, TStatusInfo>)
                    p.lines.push_back("S" + Flags({m.display, m.log}, "dl") + " " + m.status);
                else if constexpr (std::is_same_v<T, TErrorInfo>)
                    p.lines.push_back("E" + Flags({m.popupError, m.display, m.log}, "pdl") + " " +
                                      m.error);
                else if constexpr (std::is_same_v<T, TShortStatusInfo>)
                    p.lines.push_back("Short " + m.shortStatus);
                else if constexpr (std::is_same_v<T, TAutoRenewInfo>)
                    p.lines.push_back("Renew " + m.autorenewStatus);
                else if constexpr (std::is_same_v<T, TPCSCTimerInfo>)
                    p.lines.push_back(std::string("Timer ") + (m.enabled ? "on" : "off"));
            },
            message);
    }
    return p;
}

// The lines a successful opening of `reader` posts.
inline std::vector<std::string> OpenedLines(const std::string& reader, bool insertLogged = false,
                                            const std::string& shortStatus = "Insert Keyvio") {
    return {"Sdl Connected to: " + reader,
            std::string(insertLogged ? "Sdl" : "Sd-") + " Insert Keyvio.", "Short " + shortStatus,
            "Renew ..."};
}

// True when `expected` appears in `lines` as one consecutive run.
inline bool HasRun(const Posted& p, const std::vector<std::string>& expected) {
    return std::search(p.lines.begin(), p.lines.end(), expected.begin(), expected.end()) !=
           p.lines.end();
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
