// The status-log viewer (offscreen) and the upload of the log with scripted prompts against a
// local stand-in for the server's "/sc/diag/".
#include <gtest/gtest.h>
#include <httplib.h>

#include <QApplication>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card/Keyvio.h"
#include "dialogs/UnitViewLog.h"
#include "localserver/StatusLogUpload.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "messages/UserPrompts.h"
#include "server/WebClient.h"
#include "support/PostedMessages.h"
#include "support/ScriptedPrompts.h"

using namespace keyvio;
using testsupport::Errors;
using testsupport::StatusTexts;
using testsupport::TakePostedMessages;

namespace {

// Each test gets its own HTTP server on a free loopback port, run by a thread that SetUp starts
// and TearDown ends. The server address, the connected flag, the card identity, the status log and
// the message queue belong to the whole process, so what a test sets there stays until something
// resets it.
class StatusLogUpload : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalStatusLog().setEchoToStderr(false);
        GlobalMessageQueue().clear();
        prompts.answerBoxes({}, mrOk);
        // The path is the "/lbs" of the address set below plus "/sc/diag/", so an upload that
        // joined the two differently would find no handler and leave logs empty.
        server.Post("/lbs/sc/diag/", [this](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on a thread of the HTTP server, not on the test's, so it adds to
            // logs under the lock.
            std::lock_guard<std::mutex> g(lock);
            logs.push_back(req.get_param_value("Log"));
            res.set_content("Success", "text/plain");
        });
        // Binding before the thread starts makes the port number known here, in time for the
        // address below.
        port = server.bind_to_any_port("127.0.0.1");
        // With no keep-alive wait a server thread does not linger on an idle connection, which
        // would hold up the join in TearDown.
        server.set_keep_alive_timeout(0);
        // listen_after_bind blocks until stop(), hence the thread. The loop after it waits until
        // the server runs, because a stop() that came earlier would have no effect and the join
        // would then hang.
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SetCurrentServerURL("http://127.0.0.1:" + std::to_string(port) + "/lbs");
        // No login takes place. The flag alone takes the upload past its connection check.
        WebClient().connected = true;
        SetCurrentCardIdentity({});
    }
    void TearDown() override {
        // stop() makes listen_after_bind return, so it has to come before join(). Destroying the
        // thread object while still joinable would end the program.
        server.stop();
        thread.join();
        WebClient().connected = false;
        SetCurrentCardIdentity({});
        GlobalMessageQueue().clear();
    }
    testsupport::ScriptedPrompts prompts;
    // The handler uses lock and logs, which are destroyed before the server. That works because
    // TearDown has joined the thread by then.
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex lock;
    std::vector<std::string> logs;
};

TEST_F(StatusLogUpload, WithoutACardTheSerialNumberIsAskedFor) {
    // No input answer is scripted yet, so the question counts as cancelled: the upload returns
    // false before anything is sent.
    EXPECT_FALSE(uploadStatusLog(false, nullptr));
    ASSERT_EQ(prompts.inputs().size(), 1u);
    EXPECT_EQ(prompts.inputs()[0].caption, "Upload Status Log");
    EXPECT_EQ(prompts.inputs()[0].prompt, "Enter card SN:");
    EXPECT_EQ(prompts.inputs()[0].value, "");
    EXPECT_EQ(StatusTexts(TakePostedMessages()),
              (std::vector<std::string>{"Status log upload aborted by user."}));
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(prompts.boxes().empty()) << "no pop-up";

    prompts.inputAnswer = "K000000042";
    GlobalStatusLog().append("2026-12-21 10:00:00: a line");
    EXPECT_TRUE(uploadStatusLog(false, nullptr));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("2026-12-21 10:00:00: a line\n"), std::string::npos);
    // Nothing drains the queue here, so this line gets into the uploaded text by another way than
    // the posted status checked below. The leading ": " is the end of its time stamp.
    EXPECT_NE(logs[0].find(": CardSN Entered by user: K000000042\n"), std::string::npos)
        << "the entered number goes with the log";
    EXPECT_EQ(StatusTexts(TakePostedMessages()),
              (std::vector<std::string>{"CardSN Entered by user: K000000042",
                                        "Status log uploaded successfully."}));
}

TEST_F(StatusLogUpload, WithACardNothingIsAsked) {
    SetCurrentCardIdentity({"K000000007", "i", "c"});
    EXPECT_TRUE(uploadStatusLog(false, nullptr));
    EXPECT_TRUE(prompts.inputs().empty());
    EXPECT_EQ(logs.size(), 1u);
}

// The same failing callback serves both calls, and the first argument is the silent flag: it
// changes whether the error pops up, not whether it is posted.
TEST_F(StatusLogUpload, NotConnectedAfterConnectingGivesTheErrorAsPopupUnlessSilent) {
    WebClient().connected = false;
    int connects = 0;
    auto connect = [&] {
        ++connects;
        return false;
    };
    EXPECT_FALSE(uploadStatusLog(false, connect));
    EXPECT_FALSE(uploadStatusLog(true, connect));
    EXPECT_EQ(connects, 2);
    const std::string text =
        "Failed to upload status log. Not connected. Copy and paste the status log into an email.";
    const auto errors = Errors(TakePostedMessages());
    ASSERT_EQ(errors.size(), 2u) << testing::PrintToString(errors);
    EXPECT_EQ(errors[0].text, text);
    EXPECT_TRUE(errors[0].popup);
    EXPECT_EQ(errors[1].text, text);
    EXPECT_FALSE(errors[1].popup);
    // The card identity is empty here too, so the connection must be checked before the serial
    // number is asked for.
    EXPECT_TRUE(prompts.inputs().empty()) << "nothing is asked";
    EXPECT_TRUE(logs.empty());
}

TEST(ViewLog, ShowsTheWholeLogAppendsWhileShownAndEmptiesOnClose) {
    TfrmViewLog viewer;
    EXPECT_EQ(viewer.windowTitle(), "View Status Log");
    EXPECT_EQ(viewer.size(), QSize(600, 400));
    EXPECT_TRUE(viewer.memStatusLog->isReadOnly());
    viewer.AppendLine("not shown yet");
    EXPECT_TRUE(viewer.memStatusLog->toPlainText().isEmpty());
    // Outer blanks of a line are trimmed and the empty last line leaves no trace, so three entries
    // become "first\nsecond".
    viewer.ShowLog({"  first", "second  ", ""});
    QApplication::processEvents();
    EXPECT_TRUE(viewer.isVisible());
    EXPECT_FALSE(viewer.isModal());
    EXPECT_EQ(viewer.memStatusLog->toPlainText(), "first\nsecond");
    viewer.AppendLine("third");
    EXPECT_EQ(viewer.memStatusLog->toPlainText(), "first\nsecond\nthird");
    viewer.close();
    QApplication::processEvents();
    EXPECT_TRUE(viewer.memStatusLog->toPlainText().isEmpty());
    // A line that arrives while the window is closed is dropped. The next ShowLog brings the whole
    // log, so keeping the line would show it out of place.
    viewer.AppendLine("while closed");
    viewer.ShowLog({"first", "second", "third"});
    EXPECT_EQ(viewer.memStatusLog->toPlainText(), "first\nsecond\nthird");
}

}  // namespace
