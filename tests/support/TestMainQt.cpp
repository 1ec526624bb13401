// The main of every test program with windows: a private home, the application object (on the
// offscreen platform unless told otherwise), then the tests.
#include <gtest/gtest.h>

#include <QApplication>

#include "messages/StatusLog.h"
#include "support/FailureReport.h"
#include "support/TestHome.h"

int main(int argc, char** argv) {
    if (!testsupport::EnterPrivateHome()) return 2;
    keyvio::GlobalStatusLog().setEchoToStderr(false);
    int rc = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        testsupport::InstalledFailureReporter() = [](const std::string& m) { ADD_FAILURE() << m; };
        rc = RUN_ALL_TESTS();
    }
    testsupport::LeavePrivateHome();
    return rc;
}
