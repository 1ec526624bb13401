/*
 * Replaces the install folder with a new program folder once the running program has ended, then
 * starts the result. The new folder is copied beside the install folder, the copy is checked
 * against its signature and version, and the two are swapped by renaming. The old version stays at
 * the staging path until the new one has got through its grace time, so a failed start can be
 * swapped back. Refusals after the wait lead to starting the old program again, and RelaunchMain
 * turns the outcome into an exit status.
 */
#include "update/Relaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "platform/BuildInfo.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"
#include "update/ReleaseSignature.h"
#include "update/UpdateInstall.h"
#include "update/UpdateSite.h"

extern char** environ;

namespace keyvio {

namespace {

namespace fs = std::filesystem;

// Lets "/opt/app/" and "/opt/app" compare equal and take a suffix such as ".sig" beside the
// folder, not inside it. A lone "/" is kept, and an empty path stays empty.
std::string WithoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool ProcessAlive(long pid) {
    // kill with 0 or a negative number addresses process groups, not one process, so such values
    // never reach it.
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) {
        // A process that has ended but is not yet reaped by its parent counts as ended.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (std::getline(stat, line)) {
            // The stat line reads like "123 (name) Z 1 ...". The name may itself hold a closing
            // parenthesis, so the last one is searched for; the state letter stands two characters
            // after it. Without a readable /proc entry the answer from kill stands.
            std::size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
                return false;
        }
        return true;
    }
    // EPERM means that the process exists but belongs to another user, so it still counts as
    // running.
    return errno == EPERM;
}

// Copies a tree of folders and regular files; links and special files are refused.
bool CopyTree(const std::string& from, const std::string& to, std::string& why) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
        why = "Cannot read " + from + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        // An existing folder is accepted because the top of the copy is the staging folder that
        // mkdtemp already made. The mode stays 0700 while the folder is filled and takes the
        // source's bits only afterwards, so a source folder without write permission can still be
        // copied.
        if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "Cannot create " + to + ": " + std::strerror(errno);
            return false;
        }
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(from, ec)) {
            if (!CopyTree(entry.path().string(), to + "/" + entry.path().filename().string(), why))
                return false;
        }
        if (ec) {
            why = "Cannot read " + from + ": " + ec.message();
            return false;
        }
        ::chmod(to.c_str(), st.st_mode & 0755);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        why = from + " is a link or a special file";
        return false;
    }
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        why = "Cannot read " + from + ": " + std::strerror(errno);
        return false;
    }
    // O_EXCL makes the copy fail if the target file exists already, so nothing is overwritten or
    // written through a link.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        why = "Cannot create " + to + ": " + std::strerror(errno);
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        // write may take fewer bytes than asked, so the rest of the block is offered again from
        // where it stopped.
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    // The mask drops set-id bits and write permission for group and others: 0775 becomes 0755 and
    // 0664 becomes 0644. The data is forced to disk here, before the folder can be swapped into
    // place.
    if (ok) ok = ::fchmod(out, st.st_mode & 0755) == 0 && ::fsync(out) == 0;
    if (::close(out) != 0) ok = false;
    ::close(in);
    if (!ok) why = "Cannot copy " + from + ": " + std::strerror(errno);
    return ok;
}

// Swaps two paths in one step where the system can; elsewhere by three renames.
bool Exchange(const std::string& a, const std::string& b, std::string& why) {
#ifdef RENAME_EXCHANGE
    // Both names exist at every moment of this exchange. Calling it again with the same arguments
    // undoes it, which RunRelaunch uses to put the old version back.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    // EINVAL and ENOSYS can mean that the file system or the kernel lacks the exchange, so the
    // renames below are tried; any other error is final.
    if (errno != EINVAL && errno != ENOSYS) {
        why = "Cannot exchange " + a + " and " + b + ": " + std::strerror(errno);
        return false;
    }
#endif
    const std::string parked = b + ".exchange";
    // b has to move away first, since a folder cannot be renamed onto another folder that has
    // contents.
    if (::rename(b.c_str(), parked.c_str()) != 0 || ::rename(a.c_str(), b.c_str()) != 0 ||
        ::rename(parked.c_str(), a.c_str()) != 0) {
        why = "Cannot exchange " + a + " and " + b + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Starts the program of `folder`; true when it is running after `grace` or ended with 0.
bool StartProgram(const std::string& folder, std::chrono::milliseconds grace, std::string& why,
                  pid_t* started = nullptr) {
    const std::string program = folder + "/" + kProgramExecutableName;
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below. The
    // child inherits this process's environment and gets no arguments beyond its own path.
    int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        why = "Cannot start " + program + ": " + std::strerror(rc);
        return false;
    }
    if (started) *started = pid;
    auto until = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // WNOHANG only looks, so the loop can notice an early end without blocking. With the
        // default grace of 1500 ms and 20 ms pauses that is at most about 75 looks.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
            why = program + " ended at once (" +
                  (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status))) +
                  ")";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

RelaunchOutcome RunRelaunch(const RelaunchOptions& o) {
    auto log = [&](const std::string& text) {
        if (o.log) o.log(text);
    };
    const std::string install = WithoutTrailingSlash(o.installFolder);
    const std::string start = WithoutTrailingSlash(o.startFolder);
    const std::string item = WithoutTrailingSlash(o.item);

    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + o.waitForExit;
    while (ProcessAlive(o.pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            log("The program (process " + std::to_string(o.pid) +
                ") did not end; nothing was installed.");
            // The old program is still running here, so it is not started a second time.
            return RelaunchOutcome::roNothingStarted;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Gives back the outcome, so that a refusal can log its reason, start the old program and
    // return in one statement. Once staging exists, callers clean it up before coming here.
    auto startOld = [&](const std::string& why) {
        log("Update not installed: " + why);
        std::string startWhy;
        if (StartProgram(start, o.startGrace, startWhy)) {
            log("Started the installed version again.");
            return RelaunchOutcome::roOldStarted;
        }
        log("The installed version could not be started either: " + startWhy);
        return RelaunchOutcome::roNothingStarted;
    };

    // The swap changes installFolder while the fallback starts startFolder, so they must be the
    // same folder. "/" is refused because nothing can be placed beside it.
    if (install.empty() || install == "/" || start != install)
        return startOld("the install folder and the folder to start differ or are empty");
    struct stat st {};
    if (::lstat(install.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return startOld("the install folder " + install + " is not a folder");
    // mkdtemp creates the staging folder with mode 0700, so the install folder's mode is
    // remembered here and applied before the swap.
    const mode_t installMode = st.st_mode & 07777;
    if (::lstat(item.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return startOld("the new version " + item + " is not a program folder");

    std::string why;
    if (::lstat((item + kSignatureSuffix).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return startOld("The update carries no release signature.");

    // The copy beside the install folder is what gets verified and put in place, so nothing can
    // change between the check and the install.
    const fs::path installPath(install);
    // For "/opt/app" the pattern is "/opt/.app.new-XXXXXX". Sharing the parent folder matters
    // because rename does not work across file systems.
    std::string pattern = installPath.parent_path().string() + "/." +
                          installPath.filename().string() + ".new-XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable buffer with a terminating zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        return startOld("cannot create a folder beside " + install + ": " + std::strerror(errno));
    const std::string staging = buf.data();
    auto removeStaging = [&] {
        std::error_code ec;
        fs::remove_all(staging, ec);
    };
    // The signature is copied beside the staging folder so that the copy is what is checked.
    const std::string stagedSignature = staging + kSignatureSuffix;
    // Used as long as the copied signature exists; after that file is deleted, removeStaging alone
    // is enough.
    auto removeStaging2 = [&] {
        removeStaging();
        ::unlink(stagedSignature.c_str());
    };
    if (!CopyTree(item, staging, why) || !CopyTree(item + kSignatureSuffix, stagedSignature, why)) {
        removeStaging2();
        return startOld(why.empty() ? "cannot copy the new version" : why);
    }
    std::string version;
    // Checks the copy, not o.item, and fills version with the signed version that the final log
    // line names.
    if (!CheckReleaseItem(staging, o.publicKeyHex, o.installedVersion, version, why)) {
        removeStaging2();
        return startOld(why);
    }
    ::unlink(stagedSignature.c_str());
    const std::string program = staging + "/" + kProgramExecutableName;
    // The owner's execute bit survives CopyTree's mask, so a program that lacks it here lacked it
    // in the release as well.
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
        removeStaging();
        return startOld("the new version has no program " + std::string(kProgramExecutableName));
    }
    ::chmod(staging.c_str(), installMode);

    if (!Exchange(staging, install, why)) {
        removeStaging();
        return startOld(why);
    }
    // The old version is now at `staging`; it stays until the new one has started.
    pid_t started = 0;
    if (!StartProgram(install, o.startGrace, why, &started)) {
        std::string back;
        // If the swap back fails, staging holds the old version and must not be removed. If it
        // succeeds, staging holds the new version that did not start, and that is deleted.
        if (!Exchange(staging, install, back)) {
            log("Update failed and the old version could not be put back: " + back +
                "; it is kept at " + staging);
            return RelaunchOutcome::roNothingStarted;
        }
        removeStaging();
        return startOld("the new version did not start: " + why);
    }
    // Only from here on is there no way back to the old version.
    removeStaging();
    log("Installed and started version " + version + " from " + item + " (process " +
        std::to_string(started) + ").");
    return RelaunchOutcome::roInstalled;
}

// Exit status 0 means installed, 1 the old version started again, 2 wrong arguments, and 3 nothing
// started or an exception.
int RelaunchMain(int argc, char** argv) {
    try {
        LoadSettingsFile(Settings(), true, false);
        const std::string logFile = SettingsFolder() + "/relaunch.log";
        auto log = [&](const std::string& text) {
            std::time_t t = std::time(nullptr);
            char stamp[32] = {};
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
            std::cerr << "relaunch: " << text << "\n";
            // The file is opened and closed for each line, so what was logged is in it even if the
            // helper ends abruptly afterwards.
            std::ofstream out(logFile, std::ios::app);
            out << stamp << " " << text << "\n";
        };
        // Six counts the program's own name plus five arguments; the install folder is passed
        // twice, as the folder to replace and the folder to start.
        if (argc != 6 || std::string(argv[5]) != "go") {
            log("usage: relaunch INSTALL-FOLDER PID NEW-VERSION INSTALL-FOLDER go");
            return 2;
        }
        RelaunchOptions o;
        o.installFolder = argv[1];
        char* end = nullptr;
        o.pid = std::strtol(argv[2], &end, 10);
        // "12x" leaves end at the x and is refused; an empty argument parses as 0 and is refused
        // by the last test.
        if (!end || *end != '\0' || o.pid <= 0) {
            log(std::string("not a process identifier: ") + argv[2]);
            return 2;
        }
        o.item = argv[3];
        o.startFolder = argv[4];
        // The key and the installed version come from the program itself, so the command line
        // cannot choose them.
        o.publicKeyHex = ReleasePublicKey();
        o.installedVersion = ProgramVersion();
        o.log = log;
        switch (RunRelaunch(o)) {
            case RelaunchOutcome::roInstalled:
                return 0;
            case RelaunchOutcome::roOldStarted:
                return 1;
            case RelaunchOutcome::roNothingStarted:
                return 3;
        }
    } catch (const std::exception& e) {
        std::cerr << "relaunch: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "relaunch: unexpected failure\n";
    }
    return 3;
}

}  // namespace keyvio
