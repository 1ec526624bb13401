#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Platform.h"

using namespace keyvio::platform;

TEST(Platform, TemporaryDirectoryFollowsTheVariablesInOrder) {
    struct Case {
        const char *tmp, *tmpdir, *temp, *want;
    } cases[] = {{"/a", "/b", "/c", "/a"},
                 {nullptr, "/b", "/c", "/b"},
                 {nullptr, nullptr, "/c", "/c"},
                 {nullptr, nullptr, nullptr, "/tmp"}};
    for (const auto& c : cases) {
        auto set = [](const char* n, const char* v) { v ? setenv(n, v, 1) : unsetenv(n); };
        set("TMP", c.tmp);
        set("TMPDIR", c.tmpdir);
        set("TEMP", c.temp);
        EXPECT_EQ(TemporaryDirectory(), c.want);
    }
}

TEST(Platform, SingleInstanceLockIsExclusive) {
    setenv("XDG_RUNTIME_DIR", ::testing::TempDir().c_str(), 1);
    {
        SingleInstanceLock first("keyvio-test-instance");
        ASSERT_TRUE(first.held());
        SingleInstanceLock second("keyvio-test-instance");
        EXPECT_FALSE(second.held());
    }
    SingleInstanceLock again("keyvio-test-instance");
    EXPECT_TRUE(again.held());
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
    EXPECT_FALSE(launcher.startProgram("/no/such/program", {}));
}
