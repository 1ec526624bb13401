// The portable form updating itself, end to end on the real programs: the portable archive of
// this build (cpack -G TGZ) installed with its install.sh into a fresh home, the simulated update
// site over HTTPS serving a release of the next version packed with keyvio-release and a key
// made here, the program on a virtual X display where the user focuses its window and answers
// the update prompt with Return, and the real relaunch helper. A release that must not be
// installed leaves the first program running and saying why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>

#include "support/UpdateTestSupport.h"
#include "platform/BuildInfo.h"
#include "update/UpdateHttp.h"

using namespace updatetest;
using keyvio::HttpGetResult;
using nlohmann::json;

namespace {

int RunTool(const std::vector<std::string>& argv, const std::string& log) {
    testsupport::ChildProcess p;
    if (!p.Start(argv, log)) return -1;
    if (!testsupport::WaitUntil([&] { return !p.Running(); }, std::chrono::seconds(60))) {
        p.Kill();
        return -2;
    }
    const int status = p.ExitStatus();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

bool Alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// The process the relaunch helper started, as its log names it; 0 when none.
pid_t StartedProcess(const std::string& log) {
    const std::size_t at = log.rfind("(process ");
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + 9);
}

// Xvfb on a display number it picks itself (-displayfd), for the whole test program.
class VirtualDisplay {
public:
    bool Start() {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                     "1024x768x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return false;
        display_ = ":" + number;
        return true;
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& Display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Replaces one entry of a ZIP archive with other bytes, keeping its signature as it was.
bool ReplaceEntry(const std::string& archive, const std::string& name, const std::string& data) {
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), 0, &error);
    if (!zip) return false;
    const zip_int64_t index = zip_name_locate(zip, name.c_str(), 0);
    zip_source_t* src = zip_source_buffer(zip, data.data(), data.size(), 0);
    bool ok =
        index >= 0 && src && zip_file_replace(zip, static_cast<zip_uint64_t>(index), src, 0) == 0;
    if (!ok && src) zip_source_free(src);
    return zip_close(zip) == 0 && ok;
}

class PortableUpdate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work_ = new TempFolder;
        display_ = new VirtualDisplay;
        ASSERT_TRUE(display_->Start()) << "Xvfb did not start";
        // The portable archive of this build, as a user downloads it.
        ASSERT_EQ(RunTool({"cpack", "-G", "TGZ", "--config", KEYVIO_BUILD_DIR "/CPackConfig.cmake",
                           "-B", *work_ / "pkg"},
                          *work_ / "cpack.log"),
                  0)
            << ReadFile(*work_ / "cpack.log");
        archive_ = *work_ / ("pkg/keyvio-utility-" + std::string(keyvio::ProgramVersion()) +
                             "-Linux.tar.gz");
        ASSERT_TRUE(fs::exists(archive_)) << ReadFile(*work_ / "cpack.log");
        ASSERT_EQ(RunTool({"tar", "xzf", archive_, "-C", work_->path()}, *work_ / "tar.log"), 0);
        unpacked_ = *work_ / (std::string("keyvio-utility-") + keyvio::ProgramVersion() + "-Linux");
        // The next release: the same folder with the programs of the next version.
        const std::string release = *work_ / "release/keyvio-utility";
        fs::create_directories(release);
        fs::copy(unpacked_ + "/keyvio-utility", release, fs::copy_options::recursive);
        fs::copy_file(KEYVIO_NEXT_PROGRAM, release + "/keyvio-utility",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(KEYVIO_NEXT_RELAUNCH, release + "/relaunch",
                      fs::copy_options::overwrite_existing);
        // Where the program unpacks its downloads, and where the test's own folders go.
        fs::create_directories(*work_ / "tmp");
        ::setenv("TMPDIR", (*work_ / "tmp").c_str(), 1);
        key_ = MakeKey("release");
        otherKey_ = MakeKey("other");
    }
    static void TearDownTestSuite() {
        delete display_;
        delete work_;
    }
    struct Key {
        std::string pem, pub;
    };
    static Key MakeKey(const std::string& name) {
        Key k{*work_ / (name + ".pem"), {}};
        EXPECT_EQ(RunTool({KEYVIO_RELEASE_EXE, "keygen", k.pem}, *work_ / (name + ".pub")), 0);
        k.pub = ReadFile(*work_ / (name + ".pub"));
        k.pub.erase(k.pub.find_last_not_of('\n') + 1);
        return k;
    }
    // keyvio-release pack: the archive the update site serves.
    static std::string Pack(const std::string& name, const Key& key, const std::string& version) {
        const std::string zip = *work_ / (name + ".zip");
        EXPECT_EQ(RunTool({KEYVIO_RELEASE_EXE, "pack", key.pem, version,
                           *work_ / "release/keyvio-utility", zip},
                          *work_ / (name + ".log")),
                  0)
            << ReadFile(*work_ / (name + ".log"));
        return zip;
    }

    void SetUp() override {
        home = case_ / "home";
        fs::create_directories(home + "/.config/CardUtility");
        fs::create_directories(case_ / "run");
        fs::permissions(case_ / "run", fs::perms::owner_all);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (case_ / "run").c_str(), 1);
        ::setenv("DISPLAY", display_->Display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The user installs the portable archive.
        ASSERT_EQ(RunTool({"sh", unpacked_ + "/install.sh"}, case_ / "install.log"), 0)
            << ReadFile(case_ / "install.log");
        installed = home + "/.local/lib/keyvio-utility";
    }
    void TearDown() override {
        if (first.Running()) first.Stop(std::chrono::seconds(1));
        const pid_t pid = StartedProcess(ReadFile(home + "/.config/CardUtility/relaunch.log"));
        if (pid > 0) {
            if (Alive(pid)) {
                ::kill(pid, SIGTERM);
                testsupport::WaitUntil([&] { return !Alive(pid); });
            }
        }
    }

    // Serves `zip` as the next version, starts the installed program trusting `trusted`, brings
    // its window to the front and answers the update prompt with its default button.
    void OfferAndAccept(const std::string& zip, const Key& trusted) {
        const int32_t size = static_cast<int32_t>(fs::file_size(zip));
        json scenario = {
            {"update",
             {{"platform", "Linux"},
              {"entries", json::array({{{"target", keyvio::ProgramVersion()},
                                        {"mandatory", "false"},
                                        {"version", NextVersion()},
                                        {"url", "{{origin}}/updates/keyvio-utility.zip"},
                                        {"filename", "keyvio-utility"},
                                        {"filesize", size}}})},
              {"files", {{"/updates/keyvio-utility.zip", {{"file", zip}}}}}}}};
        site = std::make_unique<UpdateSite>();
        ASSERT_TRUE(site->Start(scenario));
        WriteFile(home + "/.config/CardUtility/CardUtility.ini",
                  "[Settings]\nUpdateURL=" + site->DocumentURL() + "\nReleasePublicKey=" +
                      trusted.pub + "\nServerURL=" + site->Origin() + "/lbs\n");
        ASSERT_TRUE(first.Start({home + "/.local/bin/keyvio-utility"}, programLog));
        EXPECT_EQ(RunTool({KEYVIO_XPRESS_EXE, "focus",
                           "Keyvio Utility " + std::string(keyvio::ProgramVersion()), "20"},
                          case_ / "focus.log"),
                  0)
            << ReadFile(case_ / "focus.log") << ProgramLog();
        ASSERT_EQ(RunTool({KEYVIO_XPRESS_EXE, "return", "Keyvio Utility Update", "20"},
                          case_ / "press.log"),
                  0)
            << ReadFile(case_ / "press.log") << ProgramLog();
    }
    std::string ProgramLog() const { return ReadFile(programLog); }
    std::string InstalledVersion() {
        fs::remove(case_ / "version.log");
        RunTool({installed + "/keyvio-utility", "--version"}, case_ / "version.log");
        return ReadFile(case_ / "version.log");
    }

    static TempFolder* work_;
    static VirtualDisplay* display_;
    static std::string archive_, unpacked_;
    static Key key_, otherKey_;

    TempFolder case_;
    std::string home, installed;
    std::string programLog = case_ / "program.log";
    std::unique_ptr<UpdateSite> site;
    testsupport::ChildProcess first;
};

TempFolder* PortableUpdate::work_ = nullptr;
VirtualDisplay* PortableUpdate::display_ = nullptr;
std::string PortableUpdate::archive_, PortableUpdate::unpacked_;
PortableUpdate::Key PortableUpdate::key_, PortableUpdate::otherKey_;

}  // namespace

TEST_F(PortableUpdate, TheInstallScriptPutsTheProgramInTheUsersOwnFolder) {
    EXPECT_EQ(fs::read_symlink(home + "/.local/bin/keyvio-utility"), installed + "/keyvio-utility");
    const std::string entry = ReadFile(home + "/.local/share/applications/keyvio-utility.desktop");
    EXPECT_NE(entry.find("Exec=\"" + installed + "/keyvio-utility\""), std::string::npos) << entry;
    EXPECT_TRUE(fs::exists(home + "/.local/share/man/man1/keyvio-utility.1"));
    EXPECT_TRUE(fs::exists(home + "/.local/share/icons/hicolor/48x48/apps/keyvio-utility.png"));
    EXPECT_TRUE(fs::exists(installed + "/relaunch"));
    EXPECT_EQ(InstalledVersion(), std::string("keyvio-utility ") + keyvio::ProgramVersion() + "\n");
}

TEST_F(PortableUpdate, AcceptedUpdateClosesTheProgramAndTheNextVersionRunsFromTheSameFolder) {
    OfferAndAccept(Pack("good", key_, NextVersion()), key_);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !first.Running(); }, std::chrono::seconds(20)))
        << ProgramLog();
    const std::string relaunchLog = home + "/.config/CardUtility/relaunch.log";
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return ReadFile(relaunchLog).find("Installed") != std::string::npos; },
        std::chrono::seconds(20)))
        << ReadFile(relaunchLog) << ProgramLog();
    // The new program runs from the install folder and says which version it is.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            return ProgramLog().find("Version: Keyvio Utility " + NextVersion()) !=
                   std::string::npos;
        },
        std::chrono::seconds(20)))
        << ProgramLog();
    const pid_t pid = StartedProcess(ReadFile(relaunchLog));
    ASSERT_GT(pid, 0) << ReadFile(relaunchLog);
    EXPECT_TRUE(Alive(pid));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(),
              installed + "/keyvio-utility");
    EXPECT_EQ(InstalledVersion(), "keyvio-utility " + NextVersion() + "\n");
    // The old folder is gone once the new one runs.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(home + "/.local/lib"))
        beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"keyvio-utility"});
}

// A release that must not be installed, and what the program says about it. One test each, so
// that they run side by side.
struct Refused {
    const char* name;
    const char* said;
};
void PrintTo(const Refused& r, std::ostream* out) { *out << r.name; }

class PortableRefusal : public PortableUpdate, public ::testing::WithParamInterface<Refused> {
protected:
    std::string Archive(const std::string& name) {
        if (name == "tampered") {
            std::string zip = Pack("tampered", key_, NextVersion());
            EXPECT_TRUE(ReplaceEntry(zip, "keyvio-utility/keyvio-utility.desktop",
                                     "[Desktop Entry]\nExec=/bin/false\n"));
            return zip;
        }
        if (name == "older") return Pack("older", key_, "4.0.1");
        return Pack("other-key", otherKey_, NextVersion());
    }
};

TEST_P(PortableRefusal, LeavesTheProgramRunningAndSaysWhy) {
    const Refused& c = GetParam();
    OfferAndAccept(Archive(c.name), key_);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            return ProgramLog().find(std::string("The update was not installed. ") + c.said) !=
                   std::string::npos;
        },
        std::chrono::seconds(20)))
        << ProgramLog();
    // Still running a moment later, the installed version unchanged, the helper never started.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(first.Running()) << ProgramLog();
    EXPECT_EQ(InstalledVersion(), std::string("keyvio-utility ") + keyvio::ProgramVersion() + "\n");
    EXPECT_FALSE(fs::exists(home + "/.config/CardUtility/relaunch.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Releases, PortableRefusal,
    ::testing::Values(Refused{"tampered", "The update is not signed with the release key"},
                      Refused{"older", "The update is version 4.0.1, which is not newer than the "
                                       "running version"},
                      Refused{"wrong-key", "The update is not signed with the release key"}),
    [](const ::testing::TestParamInfo<Refused>& info) {
        std::string n = info.param.name;
        std::erase(n, '-');
        return n;
    });

// On a fresh machine the Debian package's program (even pointed at a site, with a key) and a
// build without an update site never look for updates and post nothing about them.
TEST_F(PortableUpdate, PackagedAndDefaultProgramsPostNothingAboutUpdates) {
    struct Case {
        const char* name;
        std::string program;
        bool siteSettings;
    } cases[] = {
        {"Debian package's program", KEYVIO_PACKAGED_PROGRAM, true},
        {"build without update site", installed + "/keyvio-utility", false},
    };
    site = std::make_unique<UpdateSite>();
    ASSERT_TRUE(site->Start(json{{"update", {{"platform", "Linux"}, {"entries", json::array()}}}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(home + "/.config/CardUtility/CardUtility.ini",
                  c.siteSettings ? "[Settings]\nUpdateURL=" + site->DocumentURL() +
                                       "\nReleasePublicKey=" + key_.pub + "\n"
                                 : std::string("[Settings]\n"));
        ASSERT_TRUE(first.Start({c.program}, programLog));
        ASSERT_EQ(RunTool({KEYVIO_XPRESS_EXE, "focus",
                           "Keyvio Utility " + std::string(keyvio::ProgramVersion()), "20"},
                          case_ / "focus.log"),
                  0)
            << ProgramLog();
        // The portable program checks at the first tick of its update timer, 3 s after start.
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        EXPECT_TRUE(first.Running()) << ProgramLog();
        const std::string log = ProgramLog();
        EXPECT_NE(log.find("Embedded server listening on"), std::string::npos) << log;
        for (const char* word : {"update", "Update"})
            EXPECT_EQ(log.find(word), std::string::npos) << log;
        HttpGetResult seen =
            keyvio::UpdateHttpGet(site->Origin() + "/_sim/requests", keyvio::HttpGetOptions{});
        ASSERT_TRUE(seen.ok) << seen.message;
        EXPECT_EQ(seen.body.find("fmcardutility"), std::string::npos) << seen.body;
        first.Stop(std::chrono::seconds(1));
        fs::remove(programLog);
    }
}
