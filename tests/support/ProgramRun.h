// The program under test (the real keyvio-utility, or the main window in the test's process) run
// against the simulated card and server, with the test playing the card-manager page through the
// program's local server: its settings file, the page's requests, the program's start and end.
#pragma once

#include <httplib.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/PcscdFixture.h"
#include "support/SimServerProcess.h"

namespace testsupport {

// One request of the page to the program's local server on `port`: the status it got, -1 when
// nothing answered within `readTimeoutSeconds`.
inline int LocalRequest(int port, const std::string& query, int readTimeoutSeconds = 5) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(readTimeoutSeconds, 0);
    auto r = c.Get(("/?" + query).c_str());
    return r ? r->status : -1;
}

// Settings lines of a run with nobody at the desk: the page is "opened" by a program that does
// nothing.
inline const std::string kNoBrowserSettings =
    "ManualBrowserOverride=/bin/true\nManualBrowserOverrideName=none\n";

// The program's settings file in `folder` (its configuration home): the simulated server at
// `serverURL`, the local server on `localPort`, the reader `reader` (none chosen when empty),
// then the lines `more`.
inline void WriteProgramSettings(const std::string& folder, const std::string& serverURL,
                                 int localPort, const std::string& reader = "",
                                 const std::string& more = "") {
    std::filesystem::create_directories(folder + "/CardUtility");
    std::ofstream out(folder + "/CardUtility/CardUtility.ini");
    out << "[Settings]\nServerURL=" << serverURL << "\nServerPort=" << localPort << "\n";
    if (!reader.empty()) out << "SelectedReader=" << reader << "\n";
    out << more;
}

// Points the program's configuration and runtime folders at `folder`.
inline void KeepProgramFilesIn(const std::string& folder) {
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

// Writes `scenario` into `folder` and starts the simulated server with it and the card profile
// at `profile`.
inline bool StartServerWithScenario(SimServerProcess& server, const std::string& folder,
                                    const std::string& profile, const nlohmann::json& scenario) {
    std::ofstream(folder + "/scenario.json") << scenario.dump();
    return server.Start(folder, {"--profile", profile, "--scenario", folder + "/scenario.json"});
}

// Starts the real program `exe` offscreen, with its home, configuration and runtime folders in
// `folder` and its output in `log`.
inline bool StartProgram(ChildProcess& program, const std::string& exe, const std::string& folder,
                         const std::string& log) {
    setenv("HOME", folder.c_str(), 1);
    KeepProgramFilesIn(folder);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return program.Start({exe}, log);
}

// Waits until the program has a card session on `server` and the page's request `action` with
// the session's id (appended) is answered 200 by the local server on `localPort`; `sid` is the
// id it was sent with.
inline bool SendOnceInSession(SimServerProcess& server, int localPort, const std::string& action,
                              std::string& sid, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
            const auto sids = server.SessionIDs();
            if (sids.empty()) return false;
            sid = sids.back();
            return LocalRequest(localPort, action + sid) == 200;
        },
        timeout);
}

// How the program ended, counted from the moment the end was asked for.
struct ProgramEnded {
    bool ended = false;                          // within the time allowed
    std::chrono::steady_clock::duration took{};  // from the request to the end
    int status = -1;                             // the wait status, when it ended
};

// Waits up to `timeout` for the program to end, counting from `asked`; one still running then
// is killed.
inline ProgramEnded WaitForEnd(ChildProcess& program, std::chrono::steady_clock::time_point asked,
                               std::chrono::milliseconds timeout) {
    ProgramEnded out;
    out.ended = WaitUntil([&] { return !program.Running(); }, timeout);
    out.took = std::chrono::steady_clock::now() - asked;
    if (!out.ended) {
        program.Kill();
        return out;
    }
    out.status = program.ExitStatus();
    return out;
}

// The wait status of a program that exited with status 0.
inline bool ExitedWithZero(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testsupport
