// The relaunch helper's work: after the program has ended, install a verified new version in
// place of the install folder and start it, or start the old version again.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace keyvio {

struct RelaunchOptions {
    std::string installFolder;  // the folder replaced
    long pid = 0;               // the program that must end first
    std::string item;           // the new program folder; its signature is item + ".sig"
    std::string startFolder;    // the folder whose program is started afterwards
    std::string publicKeyHex;   // the release public key
    std::string installedVersion;  // the version in place; only a newer one is installed
    std::chrono::milliseconds waitForExit{120000};
    // The new program counts as started when it is still running after this, or ended well.
    std::chrono::milliseconds startGrace{1500};
    std::function<void(const std::string&)> log;
};

enum class RelaunchOutcome {
    roInstalled,     // the new version is in place and running
    roOldStarted,    // refused or failed; the old version was started again
    roNothingStarted // the program did not end, or not even the old version could be started
};

RelaunchOutcome RunRelaunch(const RelaunchOptions& options);

// relaunch INSTALL PID ITEM INSTALL go, as the program starts it; returns the exit status.
int RelaunchMain(int argc, char** argv);

}  // namespace keyvio
