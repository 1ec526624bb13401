// The settings a test of the program starts from: a configuration folder of its own in the
// private home (named after the running test, empty), the settings at their defaults and no
// posted message left from before.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "messages/MessageQueue.h"
#include "settings/Settings.h"
#include "support/TestHome.h"

namespace testsupport {

// Makes the running test's configuration folder, points the program at it and returns it.
inline std::string StartWithFreshSettings() {
    const std::string dir =
        PrivateHomeFolder() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    keyvio::Settings().resetToDefaults();
    keyvio::GlobalMessageQueue().clear();
    return dir;
}

}  // namespace testsupport
