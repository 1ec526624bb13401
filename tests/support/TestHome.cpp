/*
 * Makes a temporary folder, points the process's home variables at it and keeps its path in gHome,
 * so that leaving knows what to delete and does nothing when no folder was made.
 */
#include "support/TestHome.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace testsupport {

namespace {
std::string gHome;
}

const std::string& PrivateHomeFolder() {
    return gHome;
}

bool EnterPrivateHome() {
    char tmpl[] = "/tmp/keyvio-test-XXXXXX";
    const char* root = mkdtemp(tmpl);  // mode 0700
    if (!root) return false;
    gHome = root;
    setenv("HOME", root, 1);
    setenv("XDG_CONFIG_HOME", root, 1);
    setenv("XDG_RUNTIME_DIR", root, 1);
    // Overwrite flag 0 keeps a platform already chosen in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return true;
}

void LeavePrivateHome() {
    if (gHome.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(gHome, ignored);
    gHome.clear();
}

}  // namespace testsupport
