// The portable archive's install.sh and the program folder's uninstall.sh, run for real by sh in
// a fresh home folder: a folder that is not an empty or earlier install is refused with nothing
// changed, a user's files beside, inside or named as the target survive install, reinstall and
// uninstall, and the menu entry starts the program for home folders with characters that the
// desktop entry's quoting must carry.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "support/PcscdFixture.h"
#include "support/TestHome.h"

namespace fs = std::filesystem;

namespace {

struct ScriptRun {
    int status = -1;
    std::string output;
};

// Runs `argv` with HOME (and nothing else of the user's) set to `home`.
ScriptRun RunWithHome(const std::string& home, std::vector<std::string> argv,
                      const std::string& log) {
    std::vector<std::string> full{"env",         "-u", "XDG_DATA_HOME", "-u", "XDG_CONFIG_HOME",
                                  "HOME=" + home};
    full.insert(full.end(), argv.begin(), argv.end());
    fs::remove(log);
    testsupport::ChildProcess p;
    ScriptRun r;
    if (!p.Start(full, log)) return r;
    if (!testsupport::WaitUntil([&] { return !p.Running(); }, std::chrono::seconds(60))) {
        p.Kill();
        return r;
    }
    r.status = WIFEXITED(p.ExitStatus()) ? WEXITSTATUS(p.ExitStatus()) : -2;
    r.output = testsupport::ReadFile(log);
    return r;
}

void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every path under `root` with what it is: a file's content, a link's target, "<folder>".
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it);
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "<folder>";
        else
            out[rel] = std::to_string(fs::file_size(it->path())) + " bytes, hash " +
                       std::to_string(
                           std::hash<std::string>{}(testsupport::ReadFile(it->path().string())));
    }
    return out;
}

// The argument list of a desktop entry's Exec value, as the desktop entry rules read it: the
// string value's escapes first, then the quoting, then "%%" as "%".
std::vector<std::string> ExecArguments(const std::string& entry) {
    std::string value;
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Exec=", 0) == 0) value = line.substr(5);
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            unescaped += value[i];
            continue;
        }
        const char c = value[++i];
        switch (c) {
            case 's':
                unescaped += ' ';
                break;
            case 'n':
                unescaped += '\n';
                break;
            case 't':
                unescaped += '\t';
                break;
            case 'r':
                unescaped += '\r';
                break;
            case '\\':
                unescaped += '\\';
                break;
            default:
                unescaped += std::string("\\") + c;  // not a string escape: kept
        }
    }
    std::vector<std::string> args;
    std::string arg;
    bool quoted = false, inArg = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < unescaped.size() &&
                       std::string("\"`$\\").find(unescaped[i + 1]) != std::string::npos) {
                arg += unescaped[++i];
            } else {
                arg += c;
            }
        } else if (c == '"') {
            quoted = inArg = true;
        } else if (c == ' ') {
            if (inArg) args.push_back(arg);
            arg.clear();
            inArg = false;
        } else {
            arg += c;
            inArg = true;
        }
    }
    if (inArg) args.push_back(arg);
    for (auto& a : args) {
        std::string plain;
        for (std::size_t i = 0; i < a.size(); ++i) {
            plain += a[i];
            if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
        }
        a = plain;
    }
    return args;
}

class PortableInstall : public ::testing::Test {
protected:
    void SetUp() override {
        work = testsupport::PrivateHomeFolder() + "/portable-install";
        fs::remove_all(work);
        // The unpacked archive: install.sh beside the program folder. The program is a script
        // that records how it was started.
        archive = work + "/keyvio-utility-Linux";
        fs::create_directories(archive + "/keyvio-utility");
        fs::copy_file(KEYVIO_SOURCE_DIR "/packaging/install-portable.sh", archive + "/install.sh");
        const std::string p = archive + "/keyvio-utility/";
        fs::copy_file(KEYVIO_SOURCE_DIR "/packaging/uninstall-portable.sh", p + "uninstall.sh");
        fs::copy_file(KEYVIO_SOURCE_DIR "/packaging/keyvio-utility.desktop",
                      p + "keyvio-utility.desktop");
        fs::copy_file(KEYVIO_SOURCE_DIR "/packaging/keyvio-utility.1", p + "keyvio-utility.1");
        Write(p + "keyvio-utility", "#!/bin/sh\nprintf '%s\\n' \"$0\" >\"$KEYVIO_STARTED_AS\"\n");
        Write(p + "relaunch", "#!/bin/sh\nexit 0\n");
        fs::permissions(p + "keyvio-utility",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        fs::permissions(p + "relaunch", fs::perms::owner_all);
        for (const char* size : {"16x16", "48x48"})
            Write(p + "icons/" + size + "/keyvio-utility.png", std::string("PNG ") + size);
        home = work + "/home";
        fs::create_directories(home + "/.config/CardUtility");
        Write(home + "/.config/CardUtility/CardUtility.ini", "[Settings]\n");
    }
    ScriptRun Install(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{"sh", archive + "/install.sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunWithHome(home, argv, work + "/install.log");
    }
    ScriptRun Uninstall(const std::string& folder, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{"sh", folder + "/uninstall.sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunWithHome(home, argv, work + "/uninstall.log");
    }
    std::string Default() const { return home + "/.local/lib/keyvio-utility"; }

    std::string work, archive, home;
};

// Folders that are not the program's: refused, and nothing anywhere in the home changes.
struct HostileTarget {
    const char* name;
    std::function<std::string(const std::string& home)> prepare;  // returns the target
};

TEST_F(PortableInstall, RefusesAFolderThatIsNeitherEmptyNorAnEarlierInstall) {
    const HostileTarget cases[] = {
        {"Documents with a file",
         [](const std::string& h) {
             Write(h + "/Documents/thesis.txt", "chapter 1");
             return h + "/Documents";
         }},
        {"the home folder itself",
         [](const std::string& h) {
             Write(h + "/notes.txt", "mine");
             return h;
         }},
        {"a file",
         [](const std::string& h) {
             Write(h + "/just-a-file", "data");
             return h + "/just-a-file";
         }},
        {"the home folder with a trailing slash", [](const std::string& h) { return h + "/"; }},
        {"a folder named like the program with a user's file",
         [](const std::string& h) {
             Write(h + "/.local/lib/keyvio-utility/notes.txt", "mine");
             return std::string();
         }},
        {"a link to a folder",
         [](const std::string& h) {
             fs::create_directories(h + "/elsewhere");
             fs::create_directory_symlink(h + "/elsewhere", h + "/linked");
             return h + "/linked";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(home + "/.config/CardUtility");
        const std::string target = c.prepare(home);
        const auto before = Snapshot(home);
        const ScriptRun r = target.empty() ? Install() : Install({target});
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("nothing was installed"), std::string::npos) << r.output;
        EXPECT_EQ(Snapshot(home), before) << r.output;
    }
}

TEST_F(PortableInstall, LeavesTheUsersOwnFilesBesideAndInsideTheProgramFolder) {
    // The user's own folder next to the default target, named as an old copy.
    Write(home + "/.local/lib/keyvio-utility.old/notes.txt", "my notes");
    ScriptRun r = Install();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(testsupport::ReadFile(home + "/.local/lib/keyvio-utility.old/notes.txt"), "my notes");
    EXPECT_EQ(fs::read_symlink(home + "/.local/bin/keyvio-utility"), Default() + "/keyvio-utility");
    EXPECT_TRUE(fs::exists(home + "/.local/share/icons/hicolor/48x48/apps/keyvio-utility.png"));
    EXPECT_TRUE(fs::exists(home + "/.local/share/man/man1/keyvio-utility.1"));

    // The user keeps things in the program folder; a reinstall of a version that no longer has
    // one of the earlier files replaces the program's files and leaves the user's.
    Write(Default() + "/notes.txt", "inside");
    Write(Default() + "/mydata/list.txt", "mine too");
    fs::remove(archive + "/keyvio-utility/relaunch");
    Write(archive + "/keyvio-utility/keyvio-utility.1", ".TH NEW 1\n");
    r = Install();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(testsupport::ReadFile(Default() + "/notes.txt"), "inside");
    EXPECT_EQ(testsupport::ReadFile(Default() + "/mydata/list.txt"), "mine too");
    EXPECT_FALSE(fs::exists(Default() + "/relaunch")) << "an earlier install's file goes";
    EXPECT_EQ(testsupport::ReadFile(home + "/.local/share/man/man1/keyvio-utility.1"),
              ".TH NEW 1\n");
    for (const auto& e : fs::directory_iterator(Default()))
        EXPECT_EQ(e.path().filename().string().find(".keyvio-utility-install"), std::string::npos)
            << "staging left: " << e.path();

    // A file of the user's own under a name the program uses inside the folder is refused.
    Write(archive + "/keyvio-utility/relaunch", "#!/bin/sh\n");
    Write(Default() + "/relaunch", "the user's");
    auto before = Snapshot(home);
    r = Install();
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_EQ(Snapshot(home), before);
    fs::remove(Default() + "/relaunch");

    // A program of the user's own as ~/.local/bin/keyvio-utility is not replaced.
    fs::remove(home + "/.local/bin/keyvio-utility");
    Write(home + "/.local/bin/keyvio-utility", "#!/bin/sh\necho mine\n");
    before = Snapshot(home);
    r = Install();
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_EQ(Snapshot(home), before);
    fs::remove(home + "/.local/bin/keyvio-utility");
    ASSERT_EQ(Install().status, 0);

    // Uninstall removes what the install made and nothing else; settings stay.
    r = Uninstall(Default());
    ASSERT_EQ(r.status, 0) << r.output;
    const auto left = Snapshot(home);
    for (const auto& [path, what] : left) {
        EXPECT_EQ(path.find("keyvio-utility.desktop"), std::string::npos) << path;
        EXPECT_EQ(path.find("keyvio-utility.png"), std::string::npos) << path;
        EXPECT_EQ(path.find("keyvio-utility.1"), std::string::npos) << path;
        EXPECT_NE(path, ".local/bin/keyvio-utility");
    }
    EXPECT_EQ(testsupport::ReadFile(Default() + "/notes.txt"), "inside");
    EXPECT_EQ(testsupport::ReadFile(Default() + "/mydata/list.txt"), "mine too");
    EXPECT_FALSE(fs::exists(Default() + "/keyvio-utility"));
    EXPECT_FALSE(fs::exists(Default() + "/icons"));
    EXPECT_EQ(testsupport::ReadFile(home + "/.local/lib/keyvio-utility.old/notes.txt"), "my notes");
    EXPECT_TRUE(fs::exists(home + "/.config/CardUtility/CardUtility.ini"));
}

TEST_F(PortableInstall, UninstallRemovesAFolderOfItsOwnAndThePurgeTheSettings) {
    const std::string target = home + "/Programs/keyvio";
    fs::create_directories(target);  // an empty folder is accepted
    ASSERT_EQ(Install({target}).status, 0);
    Write(home + "/.local/share/applications/other.desktop", "[Desktop Entry]\n");
    ScriptRun r = Uninstall(target, {"--purge"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(home + "/Programs"));
    EXPECT_FALSE(fs::exists(home + "/.config/CardUtility"));
    EXPECT_TRUE(fs::exists(home + "/.local/share/applications/other.desktop"));
    EXPECT_FALSE(fs::exists(home + "/.local/bin/keyvio-utility"));
    // A second uninstall finds nothing of the program and changes nothing.
    fs::create_directories(target);
    fs::copy_file(KEYVIO_SOURCE_DIR "/packaging/uninstall-portable.sh", target + "/uninstall.sh");
    const auto before = Snapshot(home);
    EXPECT_NE(Uninstall(target).status, 0);
    EXPECT_EQ(Snapshot(home), before);
}

// Home folders whose names the desktop entry's quoting must carry: the menu entry starts the
// program at its real path, by the desktop entry rules and by the desktop's own launcher.
TEST_F(PortableInstall, TheMenuEntryStartsTheProgramForAnyHomeFolderName) {
    const char* names[] = {"with space",  "amp&ersand",  "pipe|d",
                           "back\\slash", "dq\"uote",    "dol$HOME",
                           "back`tick`",  "per%cent %f", "all &|\\\"$`% of them"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        home = work + "/" + name + "/home";
        fs::create_directories(home);
        const ScriptRun r = Install();
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string program = home + "/.local/lib/keyvio-utility/keyvio-utility";
        const std::string entryPath = home + "/.local/share/applications/keyvio-utility.desktop";
        const std::string entry = testsupport::ReadFile(entryPath);
        EXPECT_EQ(ExecArguments(entry), std::vector<std::string>{program}) << entry;
        EXPECT_EQ(fs::read_symlink(home + "/.local/bin/keyvio-utility"), program);
        // GLib looks for the program before it expands "%%", so it cannot start an entry whose
        // path has a "%" (such an entry is still right by the rules above).
        if (std::string(name).find('%') == std::string::npos && fs::exists("/usr/bin/gio")) {
            const std::string started = work + "/started-as";
            fs::remove(started);
            const ScriptRun g = RunWithHome(
                home, {"env", "KEYVIO_STARTED_AS=" + started, "gio", "launch", entryPath},
                work + "/gio.log");
            EXPECT_EQ(g.status, 0) << g.output << entry;
            EXPECT_TRUE(testsupport::WaitUntil([&] { return fs::exists(started); }));
            EXPECT_EQ(testsupport::ReadFile(started), program + "\n") << entry;
        }
        EXPECT_EQ(Uninstall(home + "/.local/lib/keyvio-utility").status, 0);
        EXPECT_FALSE(fs::exists(entryPath));
        EXPECT_FALSE(fs::exists(home + "/.local/lib/keyvio-utility"));
    }
}

}  // namespace

namespace {

// An install made before the list of installed files was kept holds only files and folders of
// the program's names: a new install over it is taken as a reinstall; with anything else in it,
// the folder is refused like any other.
TEST_F(PortableInstall, AnInstallFromBeforeTheListIsRecognisedByItsFiles) {
    ASSERT_EQ(Install().status, 0);
    const std::string list = Default() + "/.keyvio-utility-files";
    fs::remove(list);
    fs::remove(Default() + "/uninstall.sh");  // not in the earlier archives
    ScriptRun r = Install();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(testsupport::ReadFile(list).find("H " + home + "/.local/bin/keyvio-utility\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(Default() + "/uninstall.sh"));

    fs::remove(list);
    Write(Default() + "/notes.txt", "mine");
    const auto before = Snapshot(home);
    r = Install();
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_EQ(Snapshot(home), before);
}

}  // namespace
