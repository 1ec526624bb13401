// The relaunch helper run end to end from a test: a temporary folder with the program's settings
// and a release key pair made here, a stand-in program that records which version of it started,
// and the helper started as the program starts it (the old program still running for a moment).
// The test program defines KEYVIO_RELEASE_EXE and KEYVIO_RELAUNCH_EXE.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/PcscdFixture.h"
#include "support/UpdateTestSupport.h"

namespace updatetest {

// The stand-in program: it writes which version it is into the log beside the install folder.
inline std::string StandInProgram(const std::string& version) {
    return "#!/bin/sh\necho " + version + " >> \"$(dirname \"$0\")/../../started.log\"\n";
}

// Runs a tool to its end (60 s at the most): its exit status, or -1 (not started), -2 (still
// running), -3 (no exit status).
inline int RunTool(const std::vector<std::string>& argv, const std::string& log) {
    testsupport::ChildProcess p;
    if (!p.Start(argv, log)) return -1;
    if (!testsupport::WaitUntil([&] { return !p.Running(); }, std::chrono::seconds(60))) return -2;
    const int status = p.ExitStatus();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

class RelaunchFixture : public ::testing::Test {
protected:
    // The settings folder under `root`, in use by the program and the helper.
    void UseSettingsFolder() {
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        fs::create_directories(root / "config/CardUtility");
    }

    // A release key pair at `key`; the helper reads its public half (`publicKey`) from the
    // settings, as a build for testing would.
    void MakeReleaseKey() {
        key = root / "release.pem";
        fs::remove(key);
        fs::remove(root / "keygen.log");  // the tool's output is appended to it
        ASSERT_EQ(RunTool({KEYVIO_RELEASE_EXE, "keygen", key}, root / "keygen.log"), 0);
        publicKey = ReadFile(root / "keygen.log");
        publicKey.erase(publicKey.find_last_not_of("\n") + 1);
        WriteFile(root / "config/CardUtility/CardUtility.ini",
                  "[Settings]\nReleasePublicKey=" + publicKey + "\n");
    }

    // The old program, still running when the helper starts; it is ended a moment later. The
    // helper installs `item` into `install` and starts the program there.
    int RunRelaunch(const std::string& item) {
        testsupport::ChildProcess old;
        EXPECT_TRUE(old.Start({"sleep", "30"}));
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            old.Stop();
        });
        const int rc =
            RunTool({KEYVIO_RELAUNCH_EXE, install, std::to_string(old.Pid()), item, install, "go"},
                    root / "relaunch.out");
        stopper.join();
        return rc;
    }

    // The versions of the stand-in program started so far, one a line.
    std::string Started() { return ReadFile(root / "started.log"); }
    // The helper's log.
    std::string Log() { return ReadFile(root / "config/CardUtility/relaunch.log"); }
    // The names in the folder that holds the install folder, sorted.
    std::vector<std::string> Beside() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root / "inst"))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempFolder root;
    std::string install, key, publicKey, download;
};

}  // namespace updatetest
