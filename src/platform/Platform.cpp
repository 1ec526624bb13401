/*
 * Wraps the host system's calls for account and environment lookups, file replacement, instance
 * locking, program starts and the clock. Most functions stand alone and report failure through
 * their result instead of throwing. The instance lock goes through folder checks first and then
 * keeps a descriptor open for as long as it holds the lock. A started program passes from the
 * launcher to a background thread that collects its exit status. The launcher and the clock are
 * each reached through an atomic pointer, where null selects the built-in object.
 */
#include "Platform.h"

#include <dirent.h>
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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

extern char** environ;

namespace keyvio::platform {

namespace {
// An unset variable and an empty one look the same to callers, so both lead to the fallback.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
}  // namespace

std::string HostName() {
    // The buffer is zeroed and its last byte withheld from the call, so the text is terminated
    // even if the name was cut short.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

// The account database wins here, and the environment is asked only when it has no entry.
// HomeDirectory uses the opposite order.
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
    // Asked separately because create_directories also returns false when the folder was already
    // there.
    return std::filesystem::is_directory(path, ec);
}

bool ReplaceFileContents(const std::string& path, const std::string& data) {
    // Being in the same folder keeps the temporary file on the same filesystem, which rename
    // needs. mkostemp overwrites the X's in place, so `name` then holds the real file name.
    std::string name = path + ".XXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // The new file gets the permissions of the one it replaces.
    struct stat old {};
    bool ok = true;
    // mkostemp creates the file with mode 0600, and that mode stays when there is no regular file
    // to copy from.
    if (stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        ok = fchmod(fd, old.st_mode & 07777) == 0;
    const char* p = data.data();
    std::size_t left = data.size();
    while (ok && left > 0) {
        // A write may take only part of the data: if 4096 of 10000 bytes go out, the loop
        // continues with the remaining 5904.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
        } else {
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an incomplete file.
    if (ok && fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && std::rename(name.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(name.c_str());
        return false;
    }
    // The rename reaches the disk with its folder.
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) folder = ".";
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return true;
}

std::string ArchitectureName(const std::string& machine) {
    if (machine == "x86_64" || machine == "amd64") return "x64";
    // Matches i386, i486, i586 and i686, whatever the second character is.
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "x86";
    return "unknown";
}

SystemInfo GetSystemInfo() {
    SystemInfo info;
    struct utsname u {};
    if (uname(&u) == 0) {
        info.name = u.sysname;
        int major = 0, minor = 0;
        // A release such as "6.8.0-45-generic" gives 6 and 8; a number that can't be read stays 0.
        std::sscanf(u.release, "%d.%d", &major, &minor);
        info.version = std::to_string(major) + "." + std::to_string(minor);
        info.architecture = ArchitectureName(u.machine);
    } else {
        info.name = "unknown";
        info.version = "0.0";
        info.architecture = "unknown";
    }
    return info;
}

namespace {

// Call it before anything else that can change errno, such as close.
std::string ErrnoText() {
    return std::strerror(errno);
}

// Opens `dir` as a folder, not through a symbolic link. It must belong to this user, and no one
// else may have any access to it. -1 with `error` set otherwise.
int OpenPrivateFolder(const std::string& dir, std::string& error) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = dir + ": " + ErrnoText();
        return -1;
    }
    struct stat st {};
    // The checks use the open descriptor, so they apply to the very folder the caller goes on to
    // use. Mode 0700 passes; 0750 leaves 050 under the mask and is refused.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        ::close(fd);
        error = dir + ": not a private folder of this user";
        return -1;
    }
    return fd;
}

// The folder of the lock file, opened: $XDG_RUNTIME_DIR when usable, else the private folder
// "keyvio-<uid>" in the temporary folder, made with mode 0700 when missing.
int OpenLockFolder(std::string& dir, std::string& error) {
    dir = Env("XDG_RUNTIME_DIR");
    if (!dir.empty() && dir[0] == '/') {
        std::string ignored;
        int fd = OpenPrivateFolder(dir, ignored);
        if (fd >= 0) return fd;
    }
    dir = TemporaryDirectory() + "/keyvio-" + std::to_string(geteuid());
    // A folder left by an earlier run is accepted here, but OpenPrivateFolder still has to approve
    // it.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = dir + ": " + ErrnoText();
        return -1;
    }
    return OpenPrivateFolder(dir, error);
}

}  // namespace

// The state starts as kUnavailable, so each early return only needs to set the error text.
SingleInstanceLock::SingleInstanceLock(const std::string& name) {
    std::string dir;
    int dirFd = OpenLockFolder(dir, error_);
    if (dirFd < 0) return;
    const std::string file = name + ".lock";
    path_ = dir + "/" + file;
    // Opened relative to the folder descriptor already checked, not by looking up the path again.
    int fd = ::openat(dirFd, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) error_ = path_ + ": " + ErrnoText();
    ::close(dirFd);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        error_ = path_ + ": not a file of this user";
        ::close(fd);
        return;
    }
    int rc = 0;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Only a lock that someone else holds means another instance; any other failure leaves
        // this one running without the lock.
        if (errno == EWOULDBLOCK)
            state_ = State::kOtherInstance;
        else
            error_ = path_ + ": " + ErrnoText();
        ::close(fd);
        return;
    }
    // Stored only on success. The descriptor has to stay open, since closing it releases the lock.
    fd_ = fd;
    state_ = State::kHeld;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

// The mutex guards `children` and `stopping`, which the launching thread and the reaping thread
// share.
struct ProcessLauncher::Reaper {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<pid_t> children;
    bool stopping = false;
    std::thread thread;

    // Waits for started programs and collects each one that has ended. Sleeps while none runs.
    void run() {
        std::unique_lock<std::mutex> guard(lock);
        while (!stopping) {
            if (children.empty()) {
                wake.wait(guard, [this] { return stopping || !children.empty(); });
                continue;
            }
            // Runs with the mutex held, so WNOHANG is needed to keep add() from blocking behind a
            // long-running program. A result of 0 means still running and keeps the entry; an
            // error other than EINTR drops it.
            std::erase_if(children, [](pid_t child) {
                int status = 0;
                pid_t rc = waitpid(child, &status, WNOHANG);
                return rc == child || (rc < 0 && errno != EINTR);
            });
            wake.wait_for(guard, std::chrono::milliseconds(100));
        }
    }

    void add(pid_t pid) {
        std::lock_guard<std::mutex> guard(lock);
        children.push_back(pid);
        // The thread is created by the first started program and then reused; a launcher that
        // starts nothing has none.
        if (!thread.joinable()) thread = std::thread([this] { run(); });
        wake.notify_all();
    }

    ~Reaper() {
        {
            std::lock_guard<std::mutex> guard(lock);
            // Set under the mutex so that run() can't miss it between testing its condition and
            // going to sleep. Programs still running are neither stopped nor waited for.
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
};

namespace {

// Closes every descriptor from 3 up in the started program.
bool CloseInheritedDescriptors(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return posix_spawn_file_actions_addclosefrom_np(actions, 3) == 0;
#else
    // Every descriptor open now, as listed by the system.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) dir = opendir("/dev/fd");
    if (!dir) return false;
    const int own = dirfd(dir);
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", the standard descriptors, and the listing's own descriptor, which
        // closedir closes before the program starts.
        if (end == entry->d_name || *end != 0 || fd < 3 || fd == own) continue;
        ok = ok && posix_spawn_file_actions_addclose(actions, static_cast<int>(fd)) == 0;
    }
    closedir(dir);
    return ok;
#endif
}

}  // namespace

ProcessLauncher::ProcessLauncher() : reaper_(std::make_unique<Reaper>()) {}

ProcessLauncher::~ProcessLauncher() = default;

bool ProcessLauncher::startProgram(const std::string& program,
                                   const std::vector<std::string>& args) {
    // The array only borrows the strings of `program` and `args`, and must end with a null
    // pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    pid_t pid = 0;
    // posix_spawnp returns the error number itself and searches PATH when the name has no slash.
    int rc = CloseInheritedDescriptors(&actions)
                 ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                 : -1;
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    reaper_->add(pid);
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
    // Loaded once, so the test and the use see the same pointer even if SetLauncher runs in
    // between.
    IProgramLauncher* p = currentLauncher.load();
    return p ? *p : realLauncher;
}
void SetLauncher(IProgramLauncher* launcher) {
    // Ownership stays with the caller, who must keep the object alive while it is installed.
    currentLauncher.store(launcher);
}

IClock& Clock() {
    IClock* c = currentClock.load();
    return c ? *c : systemClock;
}
void SetClock(IClock* clock) {
    currentClock.store(clock);
}

std::string FindOnPath(const std::string& name) {
    if (name.empty()) return {};
    // A name with a slash is taken as a path and never looked up on PATH.
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    std::string path = Env("PATH");
    std::size_t start = 0;
    // For "/bin:/usr/bin" (13 characters) `start` goes 0, 5, 14, and 14 ends the loop. An empty
    // PATH gives one pass with an empty entry, which is skipped.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            struct stat st {};
            // The regular-file test is needed because folders usually pass the X_OK check too.
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace keyvio::platform
