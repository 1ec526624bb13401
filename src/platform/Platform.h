// Small operating-system services, one place per system. Only this folder knows the host OS.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace keyvio::platform {

std::string HostName();
std::string LoginName();
// HOME, or the home folder of the account when HOME is unset.
std::string HomeDirectory();
// The folder that holds the program's settings folder "CardUtility": on Linux
// $XDG_CONFIG_HOME (default $HOME/.config); on macOS $HOME/Library/Application Support.
std::string SettingsBaseFolder();
// TMP, else TMPDIR, else TEMP, else "/tmp".
std::string TemporaryDirectory();
// Creates the folder and its missing parents; true when it exists afterwards.
bool MakeFolders(const std::string& path);

struct SystemInfo {
    std::string name;          // "Linux", "macOS", ...
    std::string version;       // major.minor
    std::string architecture;  // "x86", "x64" or "unknown"
};
SystemInfo GetSystemInfo();

// An exclusive lock that marks the one running instance; released when destroyed.
class SingleInstanceLock {
public:
    // Tries to become the one instance named `name`. held() tells whether it succeeded.
    explicit SingleInstanceLock(const std::string& name);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Starting programs and opening URLs. Never through a shell: every argument arrives unchanged.
class IProgramLauncher {
public:
    virtual ~IProgramLauncher() = default;
    // Starts program with args, not waiting for it to end; false when it could not be started.
    virtual bool startProgram(const std::string& program, const std::vector<std::string>& args) = 0;
};

class ProcessLauncher : public IProgramLauncher {
public:
    bool startProgram(const std::string& program, const std::vector<std::string>& args) override;
};

IProgramLauncher& Launcher();
void SetLauncher(IProgramLauncher* launcher);  // nullptr restores the real one

// Finds an executable by name on PATH; empty when there is none.
std::string FindOnPath(const std::string& name);

// "Now" for scheduling, replaceable in tests.
class IClock {
public:
    virtual ~IClock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};
IClock& Clock();
void SetClock(IClock* clock);  // nullptr restores the system clock

}  // namespace keyvio::platform
