/*
 * Checks the platform helpers against the real system: environment variables, file modes, lock
 * files and started programs. The lock tests share a fixture that gives each one a fresh folder
 * and points TMP at it, so the fallback lock folder lands where the test can prepare and inspect
 * it. Environment variables are process-wide and outlast the test that sets them, so the lock and
 * folder tests set or unset the ones they depend on before calling in. The launcher tests watch a
 * program from outside, through a file it writes or through /proc, and poll with a time limit.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Platform.h"

using namespace keyvio::platform;
namespace fs = std::filesystem;

namespace {

// A fresh folder for one test.
std::string FreshFolder(const std::string& name) {
    // The process id keeps parallel runs apart and the name keeps tests of one run apart: process
    // 4321 with "fds" gets keyvio-platform-4321/fds.
    std::string dir =
        ::testing::TempDir() + "keyvio-platform-" + std::to_string(getpid()) + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A file that cannot be opened gives an empty string, not an error. Children relies on that for
// /proc entries that are not processes and for processes that end during the scan.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Process ids of this process's children, running or ended and not yet collected.
std::vector<int> Children() {
    std::vector<int> out;
    DIR* dir = opendir("/proc");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
        // The program name stands in parentheses and may contain spaces or parentheses itself, so
        // the fields are counted from the last one. In "12 (a) b) S 77" the rest is " S 77": state
        // S, parent 77.
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            out.push_back(std::atoi(e->d_name));
    }
    closedir(dir);
    return out;
}

}  // namespace

TEST(Platform, TemporaryDirectoryFollowsTheVariablesInOrder) {
    struct Case {
        const char *tmp, *tmpdir, *temp, *want;
    } cases[] = {{"/a", "/b", "/c", "/a"},
                 {nullptr, "/b", "/c", "/b"},
                 {nullptr, nullptr, "/c", "/c"},
                 {nullptr, nullptr, nullptr, "/tmp"}};
    for (const auto& c : cases) {
        // A null value has to unset the variable, since the row before may have left it set.
        auto set = [](const char* n, const char* v) { v ? setenv(n, v, 1) : unsetenv(n); };
        set("TMP", c.tmp);
        set("TMPDIR", c.tmpdir);
        set("TEMP", c.temp);
        EXPECT_EQ(TemporaryDirectory(), c.want);
    }
}

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        tmp_ = root_ + "/tmp";
        fs::create_directories(tmp_);
        // TMP wins over TMPDIR and TEMP, so the caller's own settings of those two cannot move the
        // lock folder.
        setenv("TMP", tmp_.c_str(), 1);
        private_ = tmp_ + "/keyvio-" + std::to_string(geteuid());
    }
    // XDG_RUNTIME_DIR stays as the test left it, so every test of this fixture must set or unset
    // it before making a lock.
    void TearDown() override { unsetenv("TMP"); }
    std::string root_, tmp_, private_;
};

TEST_F(SingleInstance, OnlyALockHeldElsewhereMeansAnotherInstance) {
    const std::string runtime = root_ + "/run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    {
        SingleInstanceLock first("keyvio-test-instance");
        ASSERT_TRUE(first.held()) << first.error();
        EXPECT_EQ(first.path(), runtime + "/keyvio-test-instance.lock");
        // Both objects live in one process, so the lock must conflict between objects. Classic
        // fcntl record locks belong to the process and would let the second one through.
        SingleInstanceLock second("keyvio-test-instance");
        EXPECT_TRUE(second.otherInstanceRunning());
        EXPECT_FALSE(second.held());
    }
    // The scope above has destroyed the first holder, so this shows that the destructor releases
    // the lock.
    SingleInstanceLock again("keyvio-test-instance");
    EXPECT_TRUE(again.held());
}

TEST_F(SingleInstance, ALockHeldByAnotherProcessMeansAnotherInstance) {
    // Set before the fork so that parent and child work out the same lock path.
    setenv("XDG_RUNTIME_DIR", (root_ + "/missing").c_str(), 1);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SingleInstanceLock mine("keyvio-test-instance");
        char c = mine.held() ? '1' : '0';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        // Leaves without running destructors or the test framework's exit code in the child, so
        // the lock goes away through the end of the process alone.
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has tried the lock. Without this the parent could take it first.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
    {
        SingleInstanceLock second("keyvio-test-instance");
        EXPECT_TRUE(second.otherInstanceRunning());
    }
    (void)!write(done[1], "x", 1);
    int status = 0;
    // The child's lock is sure to be gone only once the child has ended, so the wait comes before
    // the next attempt.
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    SingleInstanceLock after("keyvio-test-instance");
    EXPECT_TRUE(after.held());
}

TEST_F(SingleInstance, WithoutAUsableRuntimeFolderAPrivateFolderIsUsed) {
    const std::string shared = root_ + "/shared";
    fs::create_directories(shared);
    // Mode 0777 makes an existing, absolute folder unusable because others can write to it.
    fs::permissions(shared, fs::perms::all, fs::perm_options::replace);
    const char* runtimes[] = {nullptr, "", "relative/run", "/no/such/folder", shared.c_str()};
    for (const char* runtime : runtimes) {
        SCOPED_TRACE(runtime ? runtime : "(unset)");
        runtime ? setenv("XDG_RUNTIME_DIR", runtime, 1) : unsetenv("XDG_RUNTIME_DIR");
        // Starts each round without the folder, so the lock itself must create it with mode 0700.
        fs::remove_all(private_);
        SingleInstanceLock first("keyvio-test-instance");
        ASSERT_TRUE(first.held()) << first.error();
        EXPECT_EQ(first.path(), private_ + "/keyvio-test-instance.lock");
        // lstat does not follow links, so a link to a folder would fail the folder check.
        struct stat st {};
        ASSERT_EQ(lstat(private_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        SingleInstanceLock second("keyvio-test-instance");
        EXPECT_TRUE(second.otherInstanceRunning());
    }
}

TEST_F(SingleInstance, AFolderOrFileSetUpByOthersIsNeverUsedNorTakenForAnInstance) {
    unsetenv("XDG_RUNTIME_DIR");
    const std::string elsewhere = root_ + "/elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
    struct Case {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
        {"private folder is a link", [&] { fs::create_directory_symlink(elsewhere, private_); }},
        {"private folder open to others",
         [&] {
             fs::create_directories(private_);
             fs::permissions(private_, fs::perms::all, fs::perm_options::replace);
         }},
        {"private folder is a file", [&] { std::ofstream(private_) << "x"; }},
        {"lock file is a link",
         [&] {
             // The folder is valid here, which leaves the linked lock file as the only ground for
             // refusal.
             fs::create_directories(private_);
             fs::permissions(private_, fs::perms::owner_all, fs::perm_options::replace);
             // The target does not exist, so creating the lock file through the link would leave a
             // file in the other folder, which the emptiness check below would find.
             fs::create_symlink(elsewhere + "/target", private_ + "/keyvio-test-instance.lock");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a link itself and not what it points to, so the other folder is emptied
        // separately.
        fs::remove_all(private_);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        c.prepare();
        SingleInstanceLock lock("keyvio-test-instance");
        EXPECT_EQ(lock.state(), SingleInstanceLock::State::kUnavailable);
        EXPECT_FALSE(lock.otherInstanceRunning());
        EXPECT_FALSE(lock.error().empty());
        EXPECT_TRUE(fs::is_empty(elsewhere));  // nothing created through a link
    }
}

TEST(Platform, ArchitectureNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"x86_64", "x64"},     {"amd64", "x64"},       {"i386", "x86"},
        {"i686", "x86"},       {"aarch64", "unknown"}, {"arm64", "unknown"},
        {"armv7l", "unknown"}, {"riscv64", "unknown"}, {"", "unknown"},
    };
    for (const auto& [machine, want] : cases) EXPECT_EQ(ArchitectureName(machine), want) << machine;
}

TEST(Platform, ReplaceFileContentsKeepsTheModeAndLeavesNoTemporaryFile) {
    const std::string dir = FreshFolder("replace");
    const std::string file = dir + "/a.ini";
    std::ofstream(file) << "old";
    // 0640 differs from the usual defaults 0644 and 0600, so finding it afterwards shows that the
    // old mode was carried over.
    chmod(file.c_str(), 0640);
    ASSERT_TRUE(ReplaceFileContents(file, "new contents"));
    EXPECT_EQ(ReadFile(file), "new contents");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(ReplaceFileContents(dir + "/missing/b.ini", "x"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"a.ini"});
}

TEST(Platform, SettingsFolderUsesXdgConfigHome) {
    setenv("HOME", "/home/agent", 1);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(SettingsBaseFolder(), "/home/agent/.config");
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(SettingsBaseFolder(), "/cfg");
}

TEST(Platform, FindOnPathAndStartProgram) {
    EXPECT_FALSE(FindOnPath("sh").empty());
    EXPECT_TRUE(FindOnPath("no-such-program-keyvio").empty());
    ProcessLauncher launcher;
    EXPECT_TRUE(launcher.startProgram("true", {"a b", "c;d"}));
    // A program that cannot be executed must be reported to the caller, although creating the
    // process may have worked.
    EXPECT_FALSE(launcher.startProgram("/no/such/program", {}));
}

TEST(ProcessLauncher, AStartedProgramGetsOnlyTheStandardDescriptors) {
    // An open connection, as the embedded server holds one for the page, made without
    // close-on-exec.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    // The bind used port 0, so the system chose a port. This writes it into the address that
    // connect uses next.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    int file = open("/dev/null", O_RDONLY);  // and a plain file

    const std::string out = FreshFolder("fds") + "/fds.txt";
    ProcessLauncher launcher;
    ASSERT_TRUE(launcher.startProgram(KEYVIO_FD_LISTER, {out}));
    // Waits up to 200 times 25 ms, about 5 seconds. The lister renames its finished file into
    // place, so once the name exists the contents are complete.
    for (int i = 0; i < 200 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(out));
    std::set<int> fds;
    std::istringstream in(ReadFile(out));
    for (int fd; in >> fd;) fds.insert(fd);
    for (int fd : fds) EXPECT_LE(fd, 2) << "descriptor " << fd << " reached the program";
    for (int fd : {listener, client, accepted, file}) close(fd);
}

TEST(ProcessLauncher, AProgramThatEndsIsCollected) {
    ProcessLauncher launcher;
    ASSERT_TRUE(launcher.startProgram("true", {}));
    // No further start, no wait by the caller: the ended program must not linger as a zombie.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        // Counts every child of the test process, so programs started by earlier tests must have
        // been collected as well.
        gone = Children().empty();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_TRUE(gone);
}
