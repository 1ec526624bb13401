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
#include <set>
#include <sstream>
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

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The installed list the portable install writes into the program folder: a first line
// kInstalledListHead, then "D folder" and "F file" (relative to the folder) and "H path" (a file
// or link outside it, made by the install), one a line.
struct InstalledList {
    bool found = false;
    std::set<std::string> folders, files;
    std::vector<std::string> outside;
};

bool SafeRelative(const std::string& rel) {
    if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        const std::string part = rel.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool ReadInstalledList(const std::string& path, InstalledList& out, std::string& why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? true : (why = path + ": " + std::strerror(errno), false);
    if (!S_ISREG(st.st_mode)) {
        why = path + " is not a file";
        return false;
    }
    std::istringstream in(ReadWhole(path));
    std::string line;
    if (!std::getline(in, line) || line != kInstalledListHead) {
        why = path + " is not a list of installed files";
        return false;
    }
    while (std::getline(in, line)) {
        if (line.size() < 3 || line[1] != ' ') continue;
        const std::string rest = line.substr(2);
        if (line[0] == 'H') {
            out.outside.push_back(rest);
            continue;
        }
        if (!SafeRelative(rest)) {
            why = path + " names " + rest + ", which is not inside the folder";
            return false;
        }
        if (line[0] == 'F') out.files.insert(rest);
        if (line[0] == 'D') out.folders.insert(rest);
    }
    out.found = true;
    return true;
}

std::string InstalledListText(const InstalledList& list) {
    std::string text = std::string(kInstalledListHead) + "\n";
    for (const auto& d : list.folders) text += "D " + d + "\n";
    for (const auto& f : list.files) text += "F " + f + "\n";
    for (const auto& h : list.outside) text += "H " + h + "\n";
    return text;
}

// The folders and files under `root` + `rel` (the list itself excepted); links and special
// files are refused.
bool ListTree(const std::string& root, const std::string& rel, InstalledList& out,
              std::string& why) {
    std::error_code ec;
    const std::string here = rel.empty() ? root : root + "/" + rel;
    for (const auto& e : fs::directory_iterator(here, ec)) {
        const std::string name = e.path().filename().string();
        const std::string path = rel.empty() ? name : rel + "/" + name;
        if (name.find('\n') != std::string::npos) {
            why = here + " holds a file name with a line break";
            return false;
        }
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) {
            why = "Cannot read " + e.path().string() + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            out.folders.insert(path);
            if (!ListTree(root, path, out, why)) return false;
        } else if (S_ISREG(st.st_mode)) {
            if (!(rel.empty() && name == kInstalledListName)) out.files.insert(path);
        } else {
            why = e.path().string() + " is a link or a special file";
            return false;
        }
    }
    if (ec) {
        why = "Cannot read " + here + ": " + ec.message();
        return false;
    }
    return true;
}

void MakeParents(const std::string& root, const std::string& rel) {
    std::size_t slash = 0;
    while ((slash = rel.find('/', slash)) != std::string::npos) {
        ::mkdir((root + "/" + rel.substr(0, slash)).c_str(), 0755);
        ++slash;
    }
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& why) {
    const std::string next = path + ".new";
    ::unlink(next.c_str());
    int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(w);
    }
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (ok && ::rename(next.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        why = "Cannot write " + path + ": " + std::strerror(errno);
        ::unlink(next.c_str());
    }
    return ok;
}

// The private folder the program unpacked the update into (keyvio-update-XXXXXX, the user's
// own) is removed with what it holds; anything else is left alone.
void RemoveDownloadFolder(const std::string& item,
                          const std::function<void(const std::string&)>& log) {
    const fs::path folder = fs::path(item).parent_path();
    const std::string name = folder.filename().string();
    const std::string prefix = kDownloadFolderPrefix;
    struct stat st {};
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0 ||
        ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec && log)
        log("Cannot remove the download folder " + folder.string() + ": " + ec.message());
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

RelaunchOutcome InstallNewVersion(const RelaunchOptions& o) {
    auto log = [&](const std::string& text) {
        if (o.log) o.log(text);
    };
    const std::string install = WithoutTrailingSlash(o.installFolder);
    const std::string start = WithoutTrailingSlash(o.startFolder);
    const std::string item = WithoutTrailingSlash(o.item);

    auto deadline = std::chrono::steady_clock::now() + o.waitForExit;
    while (ProcessAlive(o.pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            log("The program (process " + std::to_string(o.pid) +
                ") did not end; nothing was installed.");
            return RelaunchOutcome::roNothingStarted;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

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

    if (install.empty() || install == "/" || start != install)
        return startOld("the install folder and the folder to start differ or are empty");
    struct stat st {};
    if (::lstat(install.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return startOld("the install folder " + install + " is not a folder");
    if (::lstat(item.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return startOld("the new version " + item + " is not a program folder");

    std::string why;
    if (::lstat((item + kSignatureSuffix).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return startOld("The update carries no release signature.");

    // The copy beside the install folder is what gets verified and put in place, so nothing can
    // change between the check and the install.
    const fs::path installPath(install);
    std::string pattern =
        installPath.parent_path().string() + "/." + installPath.filename().string() + ".new-XXXXXX";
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
    auto removeStaging2 = [&] {
        removeStaging();
        ::unlink(stagedSignature.c_str());
    };
    if (!CopyTree(item, staging, why) || !CopyTree(item + kSignatureSuffix, stagedSignature, why)) {
        removeStaging2();
        return startOld(why.empty() ? "cannot copy the new version" : why);
    }
    std::string version;
    if (!CheckReleaseItem(staging, o.publicKeyHex, o.installedVersion, version, why)) {
        removeStaging2();
        return startOld(why);
    }
    ::unlink(stagedSignature.c_str());
    const std::string program = staging + "/" + kProgramExecutableName;
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
        removeStaging();
        return startOld("the new version has no program " + std::string(kProgramExecutableName));
    }
    // Only the files of the installed list are replaced or removed; anything else in the
    // folder is the user's and stays.
    InstalledList old;
    const std::string markerPath = install + "/" + kInstalledListName;
    if (!ReadInstalledList(markerPath, old, why)) {
        removeStaging();
        return startOld(why);
    }
    InstalledList fresh;
    if (!ListTree(staging, "", fresh, why)) {
        removeStaging();
        return startOld(why);
    }
    if (!old.found) {
        // An install from before the list was kept: its files are the program's only when
        // every one of them is also a file of the new version.
        InstalledList present;
        if (!ListTree(install, "", present, why)) {
            removeStaging();
            return startOld(why);
        }
        for (const auto& f : present.files)
            if (!fresh.files.count(f)) {
                removeStaging();
                return startOld("the install folder " + install + " holds " + f +
                                ", which is not the program's, and no list of the installed "
                                "files; install the new version with install.sh");
            }
        old.files = present.files;
        old.folders = present.folders;
    }
    for (const auto& f : fresh.files) {
        struct stat fs_ {};
        if (::lstat((install + "/" + f).c_str(), &fs_) == 0 && !old.files.count(f)) {
            removeStaging();
            return startOld("the install folder holds " + install + "/" + f +
                            ", which is not a file of the installed program");
        }
    }
    for (const auto& d : fresh.folders) {
        struct stat ds {};
        if (::lstat((install + "/" + d).c_str(), &ds) == 0 && !S_ISDIR(ds.st_mode)) {
            removeStaging();
            return startOld("the install folder holds " + install + "/" + d +
                            ", which is not a folder");
        }
    }

    // The replaced files are moved aside first, so a failure puts everything back as it was.
    std::string backupPattern =
        installPath.parent_path().string() + "/." + installPath.filename().string() + ".old-XXXXXX";
    std::vector<char> backupBuf(backupPattern.begin(), backupPattern.end());
    backupBuf.push_back('\0');
    if (!::mkdtemp(backupBuf.data())) {
        removeStaging();
        return startOld("cannot create a folder beside " + install + ": " + std::strerror(errno));
    }
    const std::string backup = backupBuf.data();
    std::vector<std::string> movedAside, movedIn, madeFolders;
    const std::string oldMarker = ReadWhole(markerPath);
    auto rollBack = [&]() -> bool {
        bool ok = true;
        for (auto it = movedIn.rbegin(); it != movedIn.rend(); ++it)
            if (::unlink((install + "/" + *it).c_str()) != 0 && errno != ENOENT) ok = false;
        for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it)
            ::rmdir((install + "/" + *it).c_str());
        for (const auto& f : movedAside) {
            MakeParents(install, f);
            if (::rename((backup + "/" + f).c_str(), (install + "/" + f).c_str()) != 0) ok = false;
        }
        if (old.found) {
            std::string w;
            ok = WriteFileAtomically(markerPath, oldMarker, w) && ok;
        } else {
            ::unlink(markerPath.c_str());
        }
        return ok;
    };
    auto removeBackup = [&] {
        std::error_code ec;
        fs::remove_all(backup, ec);
    };
    // Puts the old version back and starts it, telling why; when it cannot be put back whole,
    // its files stay in the backup and nothing is started.
    auto backOut = [&](const std::string& reason) {
        if (!rollBack()) {
            log("Update failed and the old version could not be put back completely; its files "
                "are kept in " +
                backup);
            removeStaging();
            return RelaunchOutcome::roNothingStarted;
        }
        removeBackup();
        removeStaging();
        return startOld(reason);
    };
    bool applied = true;
    for (const auto& d : fresh.folders) {
        if (::mkdir((install + "/" + d).c_str(), 0755) == 0)
            madeFolders.push_back(d);
        else if (errno != EEXIST) {
            why = "Cannot create " + install + "/" + d + ": " + std::strerror(errno);
            applied = false;
            break;
        }
    }
    for (auto it = old.files.begin(); applied && it != old.files.end(); ++it) {
        struct stat fs_ {};
        if (::lstat((install + "/" + *it).c_str(), &fs_) != 0) continue;
        MakeParents(backup, *it);
        if (::rename((install + "/" + *it).c_str(), (backup + "/" + *it).c_str()) != 0) {
            why = "Cannot move " + install + "/" + *it + " aside: " + std::strerror(errno);
            applied = false;
            break;
        }
        movedAside.push_back(*it);
    }
    for (auto it = fresh.files.begin(); applied && it != fresh.files.end(); ++it) {
        if (::rename((staging + "/" + *it).c_str(), (install + "/" + *it).c_str()) != 0) {
            why = "Cannot put " + install + "/" + *it + " in place: " + std::strerror(errno);
            applied = false;
            break;
        }
        movedIn.push_back(*it);
    }
    if (applied) {
        InstalledList next = fresh;
        next.outside = old.outside;
        applied = WriteFileAtomically(markerPath, InstalledListText(next), why);
    }
    if (!applied) return backOut(why);
    // Folders of the old version the new one no longer has, when nothing else is in them.
    for (auto it = old.folders.rbegin(); it != old.folders.rend(); ++it)
        if (!fresh.folders.count(*it)) ::rmdir((install + "/" + *it).c_str());

    pid_t started = 0;
    if (!StartProgram(install, o.startGrace, why, &started))
        return backOut("the new version did not start: " + why);
    removeBackup();
    removeStaging();
    log("Installed and started version " + version + " from " + item + " (process " +
        std::to_string(started) + ").");
    return RelaunchOutcome::roInstalled;
}

RelaunchOutcome RunRelaunch(const RelaunchOptions& o) {
    const RelaunchOutcome outcome = InstallNewVersion(o);
    // The program's download folder is of no use once the helper has run, whatever the outcome.
    RemoveDownloadFolder(WithoutTrailingSlash(o.item), o.log);
    return outcome;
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
