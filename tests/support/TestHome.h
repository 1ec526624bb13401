// Every test program runs in a private home: HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR point at a
// fresh folder of its own (mode 0700), made before the first test and removed after the last, so
// no test ever reads or writes a real user's settings, and none sees another test's.
#pragma once

#include <string>

namespace testsupport {

// The private home of this test program (empty before the test main has made it).
const std::string& PrivateHomeFolder();

// Makes the private home and points the environment at it; false when it cannot be made.
bool EnterPrivateHome();
// Removes the private home and everything in it.
void LeavePrivateHome();

}  // namespace testsupport
