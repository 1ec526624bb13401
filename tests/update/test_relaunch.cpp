// The relaunch helper end to end: a temporary install folder with a stand-in program, releases
// signed with a key pair made here, and the helper started as the program starts it.
#include <gtest/gtest.h>
#include <signal.h>


#include "support/RelaunchFixture.h"
#include "support/UpdateTestSupport.h"
#include "update/UpdateInstall.h"

using namespace updatetest;

namespace {

std::string Program(const std::string& version) {
    return StandInProgram(version);
}

class RelaunchTest : public RelaunchFixture {
protected:
    void SetUp() override {
        UseSettingsFolder();
        install = root / "inst/app";
        WriteFile(install + "/keyvio-utility", Program("old"), 0755);
        WriteFile(install + "/data.txt", "old data");
        // A fatal assertion inside a called function returns from that function alone, so the
        // wrapper is what ends SetUp when no key could be made.
        ASSERT_NO_FATAL_FAILURE(MakeReleaseKey());
        // A stray newline kept from the tool's output would make the length 65 and fail here, not
        // later as a puzzling signature refusal.
        ASSERT_EQ(publicKey.size(), 64u);
        download = root / "tmp";
        fs::create_directory(download);
    }

    // A new version in the download folder: the folder "App" and, when signed, App.sig.
    std::string NewVersion(const std::string& signingKey, const std::string& program,
                           const std::string& version = NextVersion()) {
        const std::string item = download + "/App";
        WriteFile(item + "/keyvio-utility", program, 0755);
        WriteFile(item + "/data.txt", "new data");
        // Signing comes last because the signature covers the files as they are at that moment:
        // the refusal cases change the item afterwards to break it. An empty key leaves App.sig
        // out altogether.
        if (!signingKey.empty())
        {
            EXPECT_EQ(
                RunTool({KEYVIO_RELEASE_EXE, "sign", signingKey, version, item}, root / "sign.log"),
                0);
        }
        return item;
    }

};

}  // namespace

TEST_F(RelaunchTest, SignedUpdateReplacesTheFolderAndTheNewVersionStarts) {
    const std::string item = NewVersion(key, Program("new"));
    auto before = Beside();
    EXPECT_EQ(RunRelaunch(item), 0) << ReadFile(root / "relaunch.out");
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Started() == "new\n"; })) << Started();
    EXPECT_EQ(ReadFile(install + "/data.txt"), "new data");
    EXPECT_EQ(Beside(), before) << "the old folder is gone once the new one runs";
    EXPECT_NE(Log().find("Installed"), std::string::npos) << Log();
}

TEST_F(RelaunchTest, RefusedUpdatesStartTheOldVersionAgain) {
    std::string otherKey = root / "other.pem";
    ASSERT_EQ(RunTool({KEYVIO_RELEASE_EXE, "keygen", otherKey}, root / "other.log"), 0);
    struct Case {
        const char* name;
        // Deferred as a function because each case writes to the same download/App; prepared while
        // the table is built, the cases would overwrite one another and then be wiped by the loop.
        std::function<std::string()> prepare;
        const char* logged;
    } cases[] = {
        {"a tampered byte",
         [&] {
             std::string item = NewVersion(key, Program("new"));
             // Same length as the signed "new data", 8 bytes, so the content has to be compared
             // and not just the size.
             WriteFile(item + "/data.txt", "new dat4");
             return item;
         },
         "does not match"},
        {"signed by another key", [&] { return NewVersion(otherKey, Program("new")); },
         "does not match"},
        {"no signature", [&] { return NewVersion("", Program("new")); }, "no release signature"},
        {"an older version", [&] { return NewVersion(key, Program("new"), "4.0.1"); },
         "which is not newer than the running version"},
        // Older, though its text sorts above the installed version's (4.0.9 / 4.0.19).
        {"an older version that sorts above as text",
         [&] { return NewVersion(key, Program("new"), "4.0.9"); },
         "which is not newer than the running version"},
        {"the installed version again",
         [&] { return NewVersion(key, Program("new"), keyvio::ProgramVersion()); },
         "which is not newer than the running version"},
        {"a link in the new version",
         [&] {
             std::string item = NewVersion(key, Program("new"));
             // Added after signing as well, yet the log is expected to name the link.
             fs::create_symlink("/etc", item + "/etc");
             return item;
         },
         "link"},
        {"a new version that does not start",
         [&] { return NewVersion(key, "#!/bin/sh\nexit 7\n"); }, "did not start"},
    };
    for (const auto& c : cases) {
        fs::remove_all(download);
        fs::create_directory(download);
        // Both logs are cleared for each case. A leftover "old\n" would satisfy the wait below at
        // once, and three neighbouring cases expect the same refusal text, so an earlier log could
        // pass for a later one.
        fs::remove(root / "started.log");
        fs::remove(root / "config/CardUtility/relaunch.log");
        const std::string item = c.prepare();
        auto before = Beside();
        EXPECT_EQ(RunRelaunch(item), 1) << c.name << ": " << ReadFile(root / "relaunch.out");
        // Waits for any start and compares afterwards, so a wrongly started new version fails
        // quickly and shows its text.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return !Started().empty(); })) << c.name;
        EXPECT_EQ(Started(), "old\n") << c.name;
        EXPECT_EQ(ReadFile(install + "/data.txt"), "old data") << c.name;
        EXPECT_EQ(ReadFile(install + "/keyvio-utility"), Program("old")) << c.name;
        EXPECT_EQ(Beside(), before) << c.name << ": nothing is left beside the install folder";
        EXPECT_NE(Log().find(c.logged), std::string::npos) << c.name << ": " << Log();
    }
}

TEST_F(RelaunchTest, TheBuiltInKeyIsUsedWithoutASetting) {
    // Without the setting the built-in release key applies, which did not sign this release.
    WriteFile(root / "config/CardUtility/CardUtility.ini", "[Settings]\n");
    const std::string item = NewVersion(key, Program("new"));
    // The release is newer and properly signed with the test's key, so if that key still counted
    // the helper would install it and return 0.
    EXPECT_EQ(RunRelaunch(item), 1);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Started() == "old\n"; })) << Started();
}

TEST_F(RelaunchTest, WrongArgumentsChangeNothing) {
    const std::string item = NewVersion(key, Program("new"));
    // The item could be installed as it is, which leaves the arguments as the one reason to stop:
    // the first call lacks the closing "go", the second has "x" where a number belongs.
    EXPECT_EQ(RunTool({KEYVIO_RELAUNCH_EXE, install, "1", item, install}, root / "r.out"), 2);
    EXPECT_EQ(RunTool({KEYVIO_RELAUNCH_EXE, install, "x", item, install, "go"}, root / "r.out"), 2);
    EXPECT_EQ(ReadFile(install + "/data.txt"), "old data");
    EXPECT_EQ(Started(), "");
}

TEST_F(RelaunchTest, PackedReleaseDownloadsAndInstalls) {
    // What the update site serves: "keyvio-release pack" makes the archive with App and App.sig.
    const std::string source = root / "release/App";
    WriteFile(source + "/keyvio-utility", Program("packed"), 0755);
    WriteFile(source + "/data.txt", "packed data");
    const std::string archive = root / "App.zip";
    ASSERT_EQ(RunTool({KEYVIO_RELEASE_EXE, "pack", key, NextVersion(), source, archive},
                      root / "pack.log"),
              0)
        << ReadFile(root / "pack.log");
    // Unpacked as the download unpacks it.
    fs::remove_all(root / "release");
    std::string why;
    bool refused = false;
    // Takes the archive's bytes, not its path. The source folder is already deleted, so what gets
    // installed can come from the archive alone.
    ASSERT_TRUE(keyvio::ExtractZip(ReadFile(archive), download, why, refused)) << why;
    // Checking the unpacked item first separates a packing mistake from a refusal by the helper.
    EXPECT_EQ(RunTool({KEYVIO_RELEASE_EXE, "verify", publicKey, download + "/App"}, root / "v.log"), 0)
        << ReadFile(root / "v.log");
    EXPECT_EQ(RunRelaunch(download + "/App"), 0) << ReadFile(root / "relaunch.out");
    // Reaching this text also needs the program's execute permission to survive packing and
    // unpacking.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Started() == "packed\n"; })) << Started();
}
