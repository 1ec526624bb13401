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

// Replaces the file's contents with `data` so that, whatever happens, the file holds either the
// old contents or the new ones: a temporary file is written beside it, flushed to the disk and
// renamed over it. False (the old file untouched, no temporary file left) when any step fails.
bool ReplaceFileContents(const std::string& path, const std::string& data);

struct SystemInfo {
    std::string name;          // "Linux", "macOS", ...
    std::string version;       // major.minor
    std::string architecture;  // "x86", "x64" or "unknown"
};
SystemInfo GetSystemInfo();
// "x86" for 32-bit and "x64" for 64-bit Intel-compatible processors (uname's machine field),
// "unknown" for every other one, ARM included.
std::string ArchitectureName(const std::string& machine);

// An exclusive lock that marks the one running instance; released when destroyed.
// The lock file lives in $XDG_RUNTIME_DIR when that is a folder of the user's own that no one
// else may write to; otherwise in a private folder "keyvio-<uid>" (mode 0700) inside the
// temporary folder. Neither the folder nor the file is reached through a symbolic link.
class SingleInstanceLock {
public:
    enum class State {
        kHeld,           // this process is the one instance
        kOtherInstance,  // another process holds the lock
        kUnavailable,    // the lock could not be used at all; see error()
    };
    // Tries to become the one instance named `name`.
    explicit SingleInstanceLock(const std::string& name);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    State state() const { return state_; }
    bool held() const { return state_ == State::kHeld; }
    // Only a lock held by another process means that another instance runs.
    bool otherInstanceRunning() const { return state_ == State::kOtherInstance; }
    // Why the lock could not be used (kUnavailable only).
    const std::string& error() const { return error_; }
    // The lock file's path (empty when no usable folder was found).
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    State state_ = State::kUnavailable;
    std::string error_;
    std::string path_;
};

// Starting programs and opening URLs. Never through a shell: every argument arrives unchanged.
class IProgramLauncher {
public:
    virtual ~IProgramLauncher() = default;
    // Starts program with args, not waiting for it to end; false when it could not be started.
    virtual bool startProgram(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Starts programs with only the standard descriptors 0, 1 and 2 open (no connection, lock or
// file of this program reaches them) and reaps each one as soon as it ends, so none lingers as a
// zombie. The reaping thread runs while a started program runs and is joined on destruction.
class ProcessLauncher : public IProgramLauncher {
public:
    ProcessLauncher();
    ~ProcessLauncher() override;
    ProcessLauncher(const ProcessLauncher&) = delete;
    ProcessLauncher& operator=(const ProcessLauncher&) = delete;
    bool startProgram(const std::string& program, const std::vector<std::string>& args) override;

private:
    struct Reaper;
    std::unique_ptr<Reaper> reaper_;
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
