#include "Platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

extern char** environ;

namespace keyvio::platform {

namespace {
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
}  // namespace

std::string HostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string LoginName() {
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result) return pw.pw_name;
    std::string user = Env("USER");
    return user.empty() ? Env("LOGNAME") : user;
}

std::string HomeDirectory() {
    std::string home = Env("HOME");
    if (!home.empty()) return home;
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result) return pw.pw_dir;
    return "/";
}

std::string SettingsBaseFolder() {
#ifdef __APPLE__
    return HomeDirectory() + "/Library/Application Support";
#else
    std::string xdg = Env("XDG_CONFIG_HOME");
    if (!xdg.empty()) return xdg;
    return HomeDirectory() + "/.config";
#endif
}

std::string TemporaryDirectory() {
    for (const char* name : {"TMP", "TMPDIR", "TEMP"}) {
        std::string v = Env(name);
        if (!v.empty()) return v;
    }
    return "/tmp";
}

bool MakeFolders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return std::filesystem::is_directory(path, ec);
}

SystemInfo GetSystemInfo() {
    SystemInfo info;
    struct utsname u {};
    if (uname(&u) == 0) {
        info.name = u.sysname;
        int major = 0, minor = 0;
        std::sscanf(u.release, "%d.%d", &major, &minor);
        info.version = std::to_string(major) + "." + std::to_string(minor);
        std::string machine = u.machine;
        if (machine == "x86_64" || machine == "amd64" || machine == "aarch64" ||
            machine == "arm64")
            info.architecture = "x64";
        else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86")
            info.architecture = "x86";
        else
            info.architecture = "unknown";
    } else {
        info.name = "unknown";
        info.version = "0.0";
        info.architecture = "unknown";
    }
    return info;
}

SingleInstanceLock::SingleInstanceLock(const std::string& name) {
    std::string dir = Env("XDG_RUNTIME_DIR");
    if (dir.empty()) dir = TemporaryDirectory();
    std::string path = dir + "/" + name + "-" + std::to_string(getuid()) + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool ProcessLauncher::startProgram(const std::string& program,
                                   const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return false;
    // The program does not wait for what it starts; children that have ended are reaped at the
    // next start so none lingers as a zombie.
    static std::mutex lock;
    static std::vector<pid_t> children;
    std::lock_guard<std::mutex> guard(lock);
    std::erase_if(children, [](pid_t child) {
        int status = 0;
        return waitpid(child, &status, WNOHANG) != 0;
    });
    children.push_back(pid);
    return true;
}

namespace {
ProcessLauncher realLauncher;
std::atomic<IProgramLauncher*> currentLauncher{nullptr};

class SystemClock : public IClock {
public:
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::now();
    }
};
SystemClock systemClock;
std::atomic<IClock*> currentClock{nullptr};
}  // namespace

IProgramLauncher& Launcher() {
    IProgramLauncher* p = currentLauncher.load();
    return p ? *p : realLauncher;
}
void SetLauncher(IProgramLauncher* launcher) { currentLauncher.store(launcher); }

IClock& Clock() {
    IClock* c = currentClock.load();
    return c ? *c : systemClock;
}
void SetClock(IClock* clock) { currentClock.store(clock); }

std::string FindOnPath(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    std::string path = Env("PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            struct stat st {};
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace keyvio::platform
