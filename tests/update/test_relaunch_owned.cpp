// The relaunch helper touches only what the program owns: in an install folder that also holds
// the user's files, an update replaces and removes exactly the files of the installed list, a
// folder whose unlisted files would be overwritten is refused, and the download folder the
// program unpacked the update into is gone afterwards, whether the update went in or not.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support/RelaunchFixture.h"
#include "support/UpdateTestSupport.h"
#include "update/UpdateInstall.h"

using namespace updatetest;

namespace {

// Lays out an installed program together with its list of owned files, mixes in files of the user,
// and runs the helper on a new version waiting in a download folder. The tests then compare both
// groups of files, the list itself, and the folders beside the install. SetUp leaves a complete
// starting state and is called a second time by the refusal test; NewVersion fills the download
// folder that the latest SetUp made, so each call belongs to one helper run, which removes that
// folder again.
std::string Program(const std::string& version) {
    return StandInProgram(version);
}

class RelaunchOwned : public RelaunchFixture {
protected:
    void SetUp() override {
        UseSettingsFolder();
        ASSERT_NO_FATAL_FAILURE(MakeReleaseKey());
        // The installed program as install.sh leaves it, with its list.
        install = root / "inst/app";
        WriteFile(install + "/keyvio-utility", Program("old"), 0755);
        WriteFile(install + "/data.txt", "old data");
        // Listed as installed but absent from NewVersion, so a successful update has to delete it
        // and a rollback has to bring it back.
        WriteFile(install + "/gone.txt", "only in the old version");
        WriteFile(install + "/icons/16x16/keyvio-utility.png", "old icon");
        // After the head line come D lines for folders, with a parent before its child, F lines
        // for files relative to the install folder, and H lines with absolute paths outside it.
        // The user's files below are deliberately left out of the list.
        WriteFile(install + "/" + keyvio::kInstalledListName,
                  std::string(keyvio::kInstalledListHead) +
                      "\nD icons\nD icons/16x16\nF data.txt\nF gone.txt\n"
                      "F icons/16x16/keyvio-utility.png\nF keyvio-utility\n"
                      "H /home/someone/.local/bin/keyvio-utility\n");
        // The user's own things in the program folder.
        WriteFile(install + "/notes.txt", "my notes");
        WriteFile(install + "/mydata/list.txt", "my list");
        // Sits inside a folder the list names, so replacing or removing "icons" as a whole would
        // lose it.
        WriteFile(install + "/icons/mine.png", "my icon");
        // The download folder, as the program makes it in the temporary folder.
        fs::create_directories(root / "tmp");
        // mkdtemp overwrites the six X characters in place, which is why the pattern is a writable
        // string and the real folder name is read back from it.
        std::string pattern =
            root / ("tmp/" + std::string(keyvio::kDownloadFolderPrefix) + "XXXXXX");
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        download = pattern;
    }
    // Pass false when the caller still has to change a file; it must then sign the item itself,
    // after that change.
    std::string NewVersion(bool sign = true) {
        const std::string item = download + "/keyvio-utility";
        WriteFile(item + "/keyvio-utility", Program("new"), 0755);
        WriteFile(item + "/data.txt", "new data");
        WriteFile(item + "/icons/16x16/keyvio-utility.png", "new icon");
        WriteFile(item + "/icons/32x32/keyvio-utility.png", "new icon 32");
        if (sign) {
            EXPECT_EQ(
                RunTool({KEYVIO_RELEASE_EXE, "sign", key, NextVersion(), item}, root / "sign.log"),
                0);
        }
        return item;
    }
    void ExpectUsersFilesKept() {
        EXPECT_EQ(ReadFile(install + "/notes.txt"), "my notes");
        EXPECT_EQ(ReadFile(install + "/mydata/list.txt"), "my list");
        EXPECT_EQ(ReadFile(install + "/icons/mine.png"), "my icon");
    }
};

}  // namespace

TEST_F(RelaunchOwned, ReplacesTheListedFilesAndLeavesTheUsersOwn) {
    const std::string item = NewVersion();
    EXPECT_EQ(RunRelaunch(item), 0) << ReadFile(root / "relaunch.out");
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Started() == "new\n"; })) << Started() << Log();
    ExpectUsersFilesKept();
    EXPECT_EQ(ReadFile(install + "/data.txt"), "new data");
    EXPECT_EQ(ReadFile(install + "/icons/16x16/keyvio-utility.png"), "new icon");
    EXPECT_EQ(ReadFile(install + "/icons/32x32/keyvio-utility.png"), "new icon 32");
    EXPECT_FALSE(fs::exists(install + "/gone.txt")) << "a file only the old version had goes";
    // The list now names the new version's files and still the install's files outside.
    const std::string list = ReadFile(install + "/" + keyvio::kInstalledListName);
    // Without this line the next update would meet the new icon as an unlisted file and refuse the
    // folder, as the next test shows. The closing newline makes sure the whole entry is matched.
    EXPECT_NE(list.find("F icons/32x32/keyvio-utility.png\n"), std::string::npos) << list;
    EXPECT_EQ(list.find("gone.txt"), std::string::npos) << list;
    EXPECT_EQ(list.find("notes.txt"), std::string::npos) << list;
    EXPECT_NE(list.find("H /home/someone/.local/bin/keyvio-utility\n"), std::string::npos) << list;
    EXPECT_EQ(Beside(), std::vector<std::string>{"app"}) << "nothing left beside the folder";
    EXPECT_FALSE(fs::exists(download)) << "the download folder is removed";
}

TEST_F(RelaunchOwned, RefusesAFolderWhoseUnlistedFileTheUpdateWouldReplace) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* logged;
    } cases[] = {
        {"a user's file under a name of the new version",
         [&] { WriteFile(install + "/icons/32x32/keyvio-utility.png", "the user's"); },
         "which is not a file of the installed program"},
        {"no list and a user's file",
         [&] { fs::remove(install + "/" + keyvio::kInstalledListName); },
         "which is not the program's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp only writes its own files and deletes nothing, so the unlisted 32x32 icon of the
        // first case would still be there in the second.
        fs::remove_all(root / "inst");
        // Also makes a fresh key pair and download folder; the helper removed the one used by the
        // previous case.
        SetUp();
        c.prepare();
        // Maps each regular file's path to its content. The first call comes after prepare, so the
        // added icon or the missing list is part of what must stay unchanged.
        const auto before = [&] {
            std::map<std::string, std::string> m;
            for (const auto& e : fs::recursive_directory_iterator(install))
                if (e.is_regular_file()) m[e.path().string()] = ReadFile(e.path().string());
            return m;
        };
        const auto was = before();
        fs::remove(root / "started.log");
        fs::remove(root / "config/CardUtility/relaunch.log");
        EXPECT_EQ(RunRelaunch(NewVersion()), 1) << ReadFile(root / "relaunch.out");
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        EXPECT_TRUE(testsupport::WaitUntil([&] { return Started() == "old\n"; })) << Started();
        EXPECT_EQ(before(), was) << "nothing in the folder changed";
        EXPECT_EQ(Beside(), std::vector<std::string>{"app"});
        EXPECT_FALSE(fs::exists(download)) << "the download folder is removed after a refusal";
    }
}

TEST_F(RelaunchOwned, ANewVersionThatDoesNotStartPutsEveryFileBack) {
    // Left unsigned until the broken program is in place. The signature then matches, and the
    // helper gets past its checks and fails at starting the program, when files have already been
    // replaced.
    const std::string item = NewVersion(false);
    WriteFile(item + "/keyvio-utility", "#!/bin/sh\nexit 3\n", 0755);
    ASSERT_EQ(RunTool({KEYVIO_RELEASE_EXE, "sign", key, NextVersion(), item}, root / "sign.log"),
              0);
    EXPECT_EQ(RunRelaunch(item), 1) << ReadFile(root / "relaunch.out");
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Started() == "old\n"; })) << Started() << Log();
    ExpectUsersFilesKept();
    EXPECT_EQ(ReadFile(install + "/data.txt"), "old data");
    EXPECT_EQ(ReadFile(install + "/gone.txt"), "only in the old version");
    EXPECT_EQ(ReadFile(install + "/icons/16x16/keyvio-utility.png"), "old icon");
    // The update created this folder, so putting things back includes removing it, not just the
    // icon in it.
    EXPECT_FALSE(fs::exists(install + "/icons/32x32"));
    EXPECT_EQ(ReadFile(install + "/" + keyvio::kInstalledListName).find("32x32"),
              std::string::npos);
    EXPECT_EQ(Beside(), std::vector<std::string>{"app"});
    EXPECT_FALSE(fs::exists(download));
}
