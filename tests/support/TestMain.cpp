// The main of every test program without windows: a private home, then the tests.
#include <gtest/gtest.h>

#include "messages/StatusLog.h"
#include "support/FailureReport.h"
#include "support/TestHome.h"

int main(int argc, char** argv) {
    if (!testsupport::EnterPrivateHome()) return 2;
    keyvio::GlobalStatusLog().setEchoToStderr(false);
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::InstalledFailureReporter() = [](const std::string& m) { ADD_FAILURE() << m; };
    const int rc = RUN_ALL_TESTS();
    testsupport::LeavePrivateHome();
    return rc;
}
