/*
 * Tests the embedded loopback server, the start-up texts, browser launching and the main window
 * against real sockets, files and child processes, with the user's answers scripted. The main
 * window tests share a fixture that resets the settings and picks a free port; a test that needs
 * particular settings writes the file before it calls FormCreate. What the program posts is only
 * queued, so tests either drain the queue by hand or turn the event loop, then look at the lines
 * added to the log. Settings and log are shared by the whole process, so tests count from a
 * remembered position and put back what they changed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "app/SleepWatcher.h"
#include "app/UnitFormMain.h"
#include "controller/StartupTexts.h"
#include "controller/WebBrowserLaunch.h"
#include "dialogs/UnitAbout.h"
#include "dialogs/UnitSelectWebBrowser.h"
#include "dialogs/UnitServerURL.h"
#include "localserver/LoopbackServer.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "platform/BuildInfo.h"
#include "messages/UserPrompts.h"
#include "platform/Platform.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"
#include "support/FreshSettings.h"
#include "support/RecordingLauncher.h"
#include "support/ScriptedPrompts.h"
#include "support/TestHome.h"

using namespace keyvio;
namespace fs = std::filesystem;

namespace {

// A port held by a listening socket, as another program would hold it.
class BusyPort {
public:
    BusyPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, which is why getsockname has to read the
        // number back after bind.
        a.sin_port = 0;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Listening is what makes the port truly busy: on Linux a socket that is merely bound may
        // share its port with another that also sets SO_REUSEADDR. No connection is ever accepted
        // here.
        listen(fd_, 1);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Closing frees the port, so the object must stay in scope for as long as a test relies on the
    // port being taken.
    ~BusyPort() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A free port whose next neighbour is free as well. Taken below the system's range of ports for
// outgoing connections: on a busy machine that range can be all but used up by connections
// waiting out their close, which a listening socket may not share.
int FreePortPair() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        // The process id spreads test programs running side by side over different ports, and each
        // attempt jumps far from the last. The arithmetic is unsigned, so overflow wraps
        // harmlessly and the remainder is never negative. With process id 1000 the first try is
        // 20000 + 7919000 % 12000 = 31000 and the second is 27729. The result lies in 20000 to
        // 31999, so the neighbour is at most 32000.
        const int p = 20000 + static_cast<int>((getpid() * 7919u + attempt * 104729u) % 12000u);
        LoopbackServer a, b;
        // The first server still holds its port while the second tries the next one, so both are
        // known to be free at the same moment. The probes end with the return: the pair was found
        // free, but it is not reserved for the caller.
        if (a.bind(p) && b.bind(p + 1)) return p;
    }
    // Reached only when all 200 attempts failed; the window fixture checks for it before any test
    // body runs.
    return -1;
}

// Scripted answers; records every question.
void WriteSettings(const std::string& text) {
    // An output stream does not create missing folders, so the settings folder must exist first.
    fs::create_directories(SettingsFolder());
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before the program reads it. Earlier content is replaced, not added to.
    std::ofstream(SettingsFileName(), std::ios::trunc) << text;
}

// Compares only the end of each line, because log lines carry a varying part before the message.
// Callers start the wanted text with ": " to pin where the message begins.
bool HasLine(const std::vector<std::string>& lines, const std::string& suffix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        // The length check must come first: for a line shorter than the suffix the unsigned
        // subtraction would wrap to a huge position and compare would throw.
        return l.size() >= suffix.size() &&
               l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

// ---------------------------------------------------------------------------------------------
// The embedded server.

TEST(LoopbackServer, BusyPortFailsAndTheNextFreeOneIsUsed) {
    BusyPort busy;
    LoopbackServer server;
    // A refused bind must leave the server unbound but still usable, since the same object binds
    // successfully two lines further on.
    EXPECT_FALSE(server.bind(busy.port()));
    EXPECT_FALSE(server.bound());
    int32_t got = server.bindFirstFree(busy.port());
    EXPECT_GT(got, busy.port());
    EXPECT_EQ(server.port(), got);
    EXPECT_TRUE(server.bound());
    EXPECT_FALSE(server.bind(got + 1)) << "one binding at a time";

    LoopbackServer second;  // the port this server holds is busy for others
    EXPECT_FALSE(second.bind(got));
}

TEST(LoopbackServer, AnswersForbiddenUntilCommandsAreServedAndStops) {
    LoopbackServer server;
    int32_t port = server.bindFirstFree(FreePortPair());
    ASSERT_GT(port, 0);
    {
        httplib::Client client("127.0.0.1", port);
        auto get = client.Get("/?Action=CardInsertedBit");
        // The result is empty when no HTTP answer arrived at all, so this has to stop the test
        // before the status is read through it.
        ASSERT_TRUE(get);
        EXPECT_EQ(get->status, 403);
        auto post = client.Post("/", "x", "text/plain");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, 403);
    }
    server.stop();
    EXPECT_FALSE(server.bound());
    httplib::Client late("127.0.0.1", port);
    late.set_connection_timeout(1);
    // With nothing listening any more there is no answer of any kind, not even the 403 from
    // before.
    EXPECT_FALSE(late.Get("/"));
    EXPECT_TRUE(server.bind(port)) << "the port is free again after stop";
}

// ---------------------------------------------------------------------------------------------
// Start-up texts.

TEST(StartupTexts, PlatformLinesNameTheRunningSystem) {
    // The system's name, version and architecture are made up here, so the expected texts do not
    // depend on the machine. Only the program version comes from the running build.
    auto lines = PlatformStatusTexts({"Linux", "6.1", "x64"});
    ASSERT_EQ(lines.size(), 5u);
    struct Want {
        std::string text;
        bool display, log;
    } want[] = {{std::string("Version: Keyvio Utility ") + ProgramVersion(), true, true},
                {"Platform: Linux", true, true},
                {"Platform Version: 6.1", false, true},
                {"Platform Architecture: x64", false, true},
                {"Platform Build: LINUX", false, true}};
    // The size was asserted above, so the index stays inside the table of five. Only the version
    // and platform name are meant for display; the other three go to the log alone.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, want[i].text);
        EXPECT_EQ(lines[i].display, want[i].display) << want[i].text;
        EXPECT_EQ(lines[i].log, want[i].log) << want[i].text;
    }
    // Failover servers are numbered from zero in the order they are given, after the main server.
    EXPECT_EQ(
        ServerStatusTexts("https://s/lbs", {"https://a/lbs", "https://b/lbs"}),
        (std::vector<std::string>{"Server: https://s/lbs", "Failover Server[0]: https://a/lbs",
                                  "Failover Server[1]: https://b/lbs"}));
}

// ---------------------------------------------------------------------------------------------
// Opening URLs.

class OpenURLTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::PrivateHomeFolder() + "/browsers";
        fs::create_directories(dir_);
        browser_ = dir_ + "/firefox";
        std::ofstream(browser_) << "#!/bin/sh\n";
        chmod(browser_.c_str(), 0755);
    }
    void TearDown() override {
        // The settings outlive the test, so a browser chosen here would otherwise be used by later
        // tests too.
        Settings().setManualBrowserOverride("");
        Settings().setManualBrowserOverrideName("");
    }
    testsupport::RecordingLauncher launcher_;
    std::string dir_, browser_;
};

TEST_F(OpenURLTest, StartsTheChosenOrTheDefaultBrowserWithTheURLAsOneArgument) {
    // The spaces, semicolon, ampersand, dollar sign and pipe would each be split or interpreted by
    // a shell; the URL must still arrive as a single argument.
    const std::string url = "https://s.example/lbs/index/?SID=a b c;d&e=$(id)|f";
    struct Case {
        const char* name;
        // The chosen browser is used only when it has both a path and a name and the path is an
        // existing file. Every other row falls back to xdg-open.
        std::string path, displayName, wantProgram;
    } cases[] = {
        {"nothing chosen", "", "", "xdg-open"},
        {"chosen browser", browser_, "Firefox", browser_},
        {"chosen browser without its name", browser_, "", "xdg-open"},
        {"chosen browser is gone", dir_ + "/gone", "Gone", "xdg-open"},
        {"chosen path is a folder", dir_, "Folder", "xdg-open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the previous row's start, so that the single entry expected below belongs to
        // this one.
        launcher_.clear();
        Settings().setManualBrowserOverride(c.path);
        Settings().setManualBrowserOverrideName(c.displayName);
        OpenURL(url);
        ASSERT_EQ(launcher_.started().size(), 1u);
        EXPECT_EQ(launcher_.started()[0].program, c.wantProgram);
        EXPECT_EQ(launcher_.started()[0].args, std::vector<std::string>{url});
    }
}

TEST(ShellExec, ReallyStartsProgramsWithoutAShell) {
    // A real start: the arguments arrive unchanged, one each, and nothing is interpreted.
    const std::string out = testsupport::PrivateHomeFolder() + "/args.txt";
    // The script writes each argument it receives on a line of its own, so a split, joined or
    // expanded argument would change the file.
    const std::string script = testsupport::PrivateHomeFolder() + "/record.sh";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                          << out << "\"\n";
    chmod(script.c_str(), 0755);
    // Each argument would betray a shell in its own way: the quotes would vanish, the text after
    // the semicolon would run and create the file "pwned", and $HOME would turn into a path.
    const std::vector<std::string> args{
        "a \"quoted\" arg", "x;touch " + testsupport::PrivateHomeFolder() + "/pwned", "$HOME"};
    ASSERT_TRUE(ShellExec(script, args));
    std::string text;
    // The program runs separately, so its output is polled: the whole file is read again every 20
    // ms, for at most 200 rounds or about 4 seconds, ending early once 40 characters are there.
    for (int i = 0; i < 200 && text.size() < 40; ++i) {
        usleep(20000);
        std::ifstream in(out);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(text, args[0] + "\n" + args[1] + "\n" + args[2] + "\n");
    EXPECT_FALSE(fs::exists(testsupport::PrivateHomeFolder() + "/pwned"));
    // A program that does not exist must be reported as a failed start, not just go missing.
    EXPECT_FALSE(ShellExec(testsupport::PrivateHomeFolder() + "/no-such-program", {}));
}

// ---------------------------------------------------------------------------------------------
// The main window.

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::StartWithFreshSettings();
        // Any question a test did not foresee is answered with Cancel, so an unexpected close
        // request cannot pass as confirmed.
        prompts_.answerBoxes({}, mrCancel);
        port_ = FreePortPair();
        ASSERT_GT(port_, 0);
    }
    // Applies the queued messages and returns the status log lines added by them.
    std::vector<std::string> Drain(TfrmMain& frm) {
        // The log only grows during a drain, so the count taken first marks where the new lines
        // begin. Calling the timer's handler directly applies the messages without an event loop
        // or any waiting; with nothing queued the result is empty.
        const std::size_t before = GlobalStatusLog().count();
        frm.tmrMessageHandlerTimer();
        auto lines = GlobalStatusLog().lines();
        return {lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()};
    }
    // As a fixture member this outlives the windows that test bodies create, so a window can still
    // ask its questions while it is being destroyed.
    testsupport::ScriptedPrompts prompts_;
    int port_ = -1;
};

TEST_F(MainWindowTest, StartUpPostsVersionPlatformAndServerLines) {
    WriteSettings("[Settings]\nServerURL=https://main.example/lbs\nServerPort=" +
                  std::to_string(port_) + "\nFailOverServer0=https://f0.example/lbs\n");
    TfrmMain frm;
    ASSERT_TRUE(frm.FormCreate());
    EXPECT_EQ(frm.windowTitle(), QString("Keyvio Utility ") + ProgramVersion());
    // The window has not been shown, so the layout must be activated by hand before its size
    // limits can be compared.
    frm.layout()->activate();
    EXPECT_EQ(frm.minimumSize(), frm.maximumSize()) << "a fixed border: not resizable";
    auto lines = Drain(frm);
    const auto info = platform::GetSystemInfo();
    for (const std::string& want :
         {std::string(": Version: Keyvio Utility ") + ProgramVersion(), ": Platform: " + info.name,
          ": Platform Version: " + info.version, ": Platform Architecture: " + info.architecture,
          std::string(": Platform Build: LINUX"), std::string(": Server: https://main.example/lbs"),
          std::string(": Failover Server[0]: https://f0.example/lbs"),
          ": Embedded server listening on: 127.0.0.1:" + std::to_string(port_)})
        EXPECT_TRUE(HasLine(lines, want)) << want;
    // HasLine looks at line ends, so this matches a line that stops right after the colon, which
    // is how an unconfigured server with an empty address would be logged.
    EXPECT_FALSE(HasLine(lines, "Failover Server[1]: ")) << "only the configured one";
    EXPECT_EQ(frm.lblStatusBar->text().toStdString(),
              "Embedded server listening on: 127.0.0.1:" + std::to_string(port_));
    EXPECT_EQ(frm.lblShortStatus->text(), "Insert Keyvio");
    EXPECT_EQ(frm.lblAutoRenewTime->text(), "...");
    EXPECT_TRUE(frm.Server().bound());
    EXPECT_FALSE(frm.sbMain->isSizeGripEnabled());
    EXPECT_TRUE(frm.tmrMessageHandler->isActive());
    EXPECT_TRUE(frm.tmrCardEvents->isActive());
    EXPECT_TRUE(frm.tmrPCSCDelay->isActive());
    EXPECT_TRUE(frm.tmrUpdateCheck->isActive());
    // Unlike the others, the renewal timer does not run from the start; a posted message turns it
    // on.
    EXPECT_FALSE(frm.tmrAutoRenewal->isActive());
    EXPECT_EQ(frm.PCSCConnector(), CurrentPCSCConnector());
    frm.DoExit();
}

// The start-up lines reach the status log and the status line on the event loop's first turn,
// not at the first message tick; the sleep watcher, set up after them, is there by then too.
// A server refusal quoted word for word reaches the status line, the card status and the
// renewal line as the characters sent: markup in it is never rendered, its image never loaded.
TEST_F(MainWindowTest, OutsideTextOnTheWindowIsShownAsSent) {
    // First with markup that is harmless when rendered, so that a label which renders it fails
    // at once; only then with an image source that never ends.
    for (const std::string& kReply :
         {std::string("Server returned: Error: <img src=\"no-such-image.png\"><b>No</b>"),
          std::string("Server returned: Error: <img src=\"/dev/zero\" width=\"4000\" "
                      "height=\"4000\"><h1>No</h1>")}) {
        SCOPED_TRACE(kReply);
        ASSERT_FALSE(HasFailure()) << "a label rendered markup: the endless image is not tried";
        // The second field of /proc/self/statm is the number of resident pages, which the page
        // size turns into bytes.
        auto resident = [] {
            long pages = 0, rss = 0;
            std::ifstream("/proc/self/statm") >> pages >> rss;
            return rss * sysconf(_SC_PAGESIZE);
        };
        TfrmMain frm;
        frm.show();
        const long before = resident();
        // Each of the three posts feeds a different label, so the reply is tried on all the places
        // that quote outside text.
        PostStatus(kReply, true, true);
        PostShortStatus(kReply);
        PostAutoRenewStatus(kReply);
        Drain(frm);
        for (QLabel* label : {frm.lblStatusBar, frm.lblShortStatus, frm.lblAutoRenewTime}) {
            SCOPED_TRACE(label->objectName().toStdString());
            EXPECT_EQ(label->text().toStdString(), kReply);
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
        // Goes beyond the three labels above to every label in the window, so one added later is
        // held to plain text as well.
        for (QLabel* label : frm.findChildren<QLabel*>())
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        // Grabbing paints the window into an image, which makes each label lay out its text. A
        // label that treated the reply as markup would try to load the image at this point.
        frm.grab();
        QCoreApplication::processEvents();
        // 64L << 20 is 64 MiB, room enough for ordinary painting, while reading an endless image
        // would go far past it.
        EXPECT_LT(resident() - before, 64L << 20) << "memory stays flat";
        frm.DoExit();
    }
}

TEST_F(MainWindowTest, StartUpLinesAreAppliedOnTheFirstTurnOfTheEventLoop) {
    WriteSettings("[Settings]\nServerPort=" + std::to_string(port_) + "\n");
    // Taken before the window exists, so that lines applied at any point of its start-up are
    // counted.
    const std::size_t before = GlobalStatusLog().count();
    TfrmMain frm;
    ASSERT_TRUE(frm.FormCreate());
    frm.show();
    const std::string listening =
        ": Embedded server listening on: 127.0.0.1:" + std::to_string(port_);
    auto added = [&] {
        auto lines = GlobalStatusLog().lines();
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                        lines.end());
    };
    EXPECT_FALSE(HasLine(added(), listening))
        << "applied only by the user-interface thread's drain";
    EXPECT_EQ(frm.findChild<SleepWatcher*>(), nullptr);
    // One turn of the loop, well inside the 50 ms message tick (which is not let fire here).
    frm.tmrMessageHandler->setInterval(60000);
    // Starts the long interval afresh, so the tick cannot fall into the single turn below and the
    // lines can only come from the start-up work queued for that turn.
    frm.tmrMessageHandler->start();
    QCoreApplication::processEvents();
    EXPECT_TRUE(HasLine(added(), listening));
    // The first two characters are the ": " that separates the message in the log; the status line
    // shows the message alone.
    EXPECT_EQ(frm.lblStatusBar->text().toStdString(), listening.substr(2));
    EXPECT_NE(frm.findChild<SleepWatcher*>(), nullptr) << "the sleep watcher is set up";
    EXPECT_TRUE(frm.tmrMessageHandler->isActive()) << "the message tick goes on";
    frm.DoExit();
}

TEST_F(MainWindowTest, BusyPortMovesToTheNextAndReReadsKeepIt) {
    BusyPort busy;
    WriteSettings("[Settings]\nServerPort=" + std::to_string(busy.port()) + "\n");
    TfrmMain frm;
    ASSERT_TRUE(frm.FormCreate());
    const int32_t bound = frm.Server().port();
    EXPECT_GT(bound, busy.port());
    // The settings in memory take over the port really bound, while the file still names the busy
    // one.
    EXPECT_EQ(Settings().serverPort(), bound);
    auto lines = Drain(frm);
    EXPECT_TRUE(
        HasLine(lines, ": Embedded server listening on: 127.0.0.1:" + std::to_string(bound)));
    // A card removal reads the file again: the port in use stays.
    WriteSettings("[Settings]\nServerPort=" + std::to_string(busy.port()) +
                  "\nServerURL=https://changed/lbs\n");
    // The new address shows that the file was really read again, so the port was kept on purpose
    // and not because the reload was skipped.
    frm.LoadSettings();
    EXPECT_EQ(Settings().serverPort(), bound);
    EXPECT_EQ(Settings().serverURL(), "https://changed/lbs");
    frm.DoExit();
}

TEST_F(MainWindowTest, SecondInstanceEndsWithoutWindowOrServer) {
    WriteSettings("[Settings]\nServerPort=" + std::to_string(port_) + "\n");
    TfrmMain first;
    ASSERT_TRUE(first.FormCreate());
    first.show();
    {
        // The second window lives in a block of its own, so its destruction is part of the test:
        // the first window's server must survive it.
        TfrmMain second;
        EXPECT_FALSE(second.FormCreate());
        EXPECT_TRUE(second.Terminated());
        EXPECT_FALSE(second.Server().bound());
        EXPECT_FALSE(second.isVisible());
        EXPECT_EQ(second.PCSCConnector(), nullptr);
    }
    EXPECT_TRUE(first.Server().bound());
    EXPECT_EQ(first.Server().port(), port_);
    // The second start ends silently, without telling or asking the user anything.
    EXPECT_TRUE(prompts_.boxes().empty());
    first.DoExit();
    EXPECT_FALSE(first.isVisible());
}

TEST_F(MainWindowTest, ClosingAsksUntilConfirmedAndExitDoesNot) {
    WriteSettings("[Settings]\nServerPort=" + std::to_string(port_) + "\n");
    TfrmMain frm;
    ASSERT_TRUE(frm.FormCreate());
    frm.show();

    prompts_.answerBoxes({}, mrCancel);
    // close returns false when the window refuses the request, and a refusal must leave the window
    // visible with its timers running.
    EXPECT_FALSE(frm.close());
    EXPECT_TRUE(frm.isVisible());
    EXPECT_TRUE(frm.tmrMessageHandler->isActive());
    ASSERT_EQ(prompts_.boxes().size(), 1u);
    EXPECT_EQ(prompts_.boxes()[0].msg, "Are you sure that you wish to close Keyvio Utility?");
    EXPECT_EQ(prompts_.boxes()[0].type, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(prompts_.boxes()[0].buttons, static_cast<TMsgDlgButtons>(mbCancel | mbClose));
    EXPECT_EQ(prompts_.boxes()[0].defaultButton, mbClose);

    EXPECT_FALSE(frm.close());  // asked again
    EXPECT_EQ(prompts_.boxes().size(), 2u);

    prompts_.answerBoxes({}, mrClose);
    // This is the third question: two were cancelled above and this one is confirmed. From here on
    // the count must stay at three.
    EXPECT_TRUE(frm.close());
    EXPECT_FALSE(frm.isVisible());
    EXPECT_TRUE(frm.ExitConfirmed);
    EXPECT_EQ(prompts_.boxes().size(), 3u);
    // A confirmed close stops every timer, so no handler runs for a window that is finished.
    for (QTimer* t : {frm.tmrMessageHandler, frm.tmrCardEvents, frm.tmrPCSCDelay,
                      frm.tmrUpdateCheck, frm.tmrAutoRenewal})
        EXPECT_FALSE(t->isActive()) << t->objectName().toStdString();

    frm.show();  // once confirmed, later requests are not asked again
    EXPECT_TRUE(frm.close());
    EXPECT_EQ(prompts_.boxes().size(), 3u);
}

TEST_F(MainWindowTest, ExitClosesWithoutAskingAndReleasesTheCountdown) {
    WriteSettings("[Settings]\nServerPort=" + std::to_string(port_) + "\n");
    TfrmMain frm;
    ASSERT_TRUE(frm.FormCreate());
    frm.show();
    frm.mmiExit->trigger();
    EXPECT_FALSE(frm.isVisible());
    EXPECT_TRUE(prompts_.boxes().empty());
    // Leaving through the menu skips the question but must still release the prompts, exactly
    // once.
    EXPECT_EQ(prompts_.releasedCount(), 1);
}

TEST_F(MainWindowTest, TimerMessagesDriveTheTimers) {
    WriteSettings("[Settings]\nServerPort=" + std::to_string(port_) + "\n");
    TfrmMain frm;
    ASSERT_TRUE(frm.FormCreate());
    // FormCreate has already started this timer, so without stopping it the check below would pass
    // even if the message did nothing.
    frm.tmrPCSCDelay->stop();
    PostPCSCTimer(true);
    PostAutoRenewTimer(true, 60000);
    Drain(frm);
    EXPECT_TRUE(frm.tmrPCSCDelay->isActive());
    EXPECT_TRUE(frm.tmrAutoRenewal->isActive());
    EXPECT_EQ(frm.tmrAutoRenewal->interval(), 60000);
    // Stops are posted in the same way as starts and likewise take effect only at the next drain.
    PostAutoRenewTimer(false, 0);
    PostPCSCTimer(false);
    Drain(frm);
    EXPECT_FALSE(frm.tmrAutoRenewal->isActive());
    EXPECT_FALSE(frm.tmrPCSCDelay->isActive());
    EXPECT_TRUE(frm.tmrMessageHandler->isActive()) << "re-enabled after the drain";
    frm.DoExit();
}

TEST_F(MainWindowTest, BrowserChoiceIsSavedFromTheMenu) {
    const std::string bin = testsupport::PrivateHomeFolder() + "/menu-bin";
    fs::create_directories(bin);
    const std::string chromium = bin + "/chromium";
    std::ofstream(chromium) << "#!/bin/sh\n";
    chmod(chromium.c_str(), 0755);
    // Copied into a string because setenv may invalidate the pointer getenv returned; an unset
    // PATH is kept as empty text.
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    // With only this folder on the PATH the list is the same on every machine: row 0 is the system
    // default and row 1 is Chromium.
    setenv("PATH", bin.c_str(), 1);

    WriteSettings("[Settings]\nServerPort=" + std::to_string(port_) + "\nKeep=me\n");
    TfrmMain frm;
    ASSERT_TRUE(frm.FormCreate());
    frm.CreateForms();
    auto choose = [&](int row, bool ok) {
        // The menu action does not return until the dialog is closed, so the click has to be
        // scheduled beforehand; it then fires inside the dialog's own event loop.
        QTimer::singleShot(50, [&, row, ok] {
            auto* dlg = frm.frmSelectWebBrowser();
            dlg->lbWebBrowsers->setCurrentRow(row);
            ok ? dlg->btnOK->click() : dlg->btnCancel->click();
        });
        frm.mmiSelectWebBrowser->trigger();
    };
    choose(1, true);
    EXPECT_EQ(Settings().manualBrowserOverride(), chromium);
    EXPECT_EQ(Settings().manualBrowserOverrideName(), "Chromium");
    // A separate object loaded from the file proves that the choice was saved and not just held in
    // memory. The key "Keep" stands for entries the program does not know, which saving must
    // preserve.
    ProgramSettings saved;
    ASSERT_TRUE(LoadSettingsFile(saved, true, false));
    EXPECT_EQ(saved.manualBrowserOverride(), chromium);
    EXPECT_EQ(saved.value("Keep", ""), "me");

    choose(0, false);  // cancelled: nothing changes
    EXPECT_EQ(Settings().manualBrowserOverride(), chromium);

    choose(0, true);  // the system default stores an empty path and its name
    EXPECT_EQ(Settings().manualBrowserOverride(), "");
    EXPECT_EQ(Settings().manualBrowserOverrideName(), "System Default");
    // The environment belongs to the whole process, so later tests need the old PATH back.
    setenv("PATH", oldPath.c_str(), 1);
    frm.DoExit();
}

TEST_F(MainWindowTest, AboutAndServerAddressOpenOverTheMainWindow) {
    WriteSettings("[Settings]\nServerPort=" + std::to_string(port_) + "\n");
    TfrmMain frm;
    ASSERT_TRUE(frm.FormCreate());
    frm.CreateForms();
    frm.show();
    frm.mmiAbout->trigger();
    auto* about = frm.frmAbout();
    EXPECT_TRUE(about->isVisible());
    EXPECT_FALSE(about->isModal());
    EXPECT_EQ(about->width(), 450);
    EXPECT_EQ(about->lblVersion->text(), ProgramVersion());
    EXPECT_EQ(about->windowTitle(), "About");
    const QRect m = frm.geometry(), a = about->geometry();
    // Centres are whole pixels, so a difference of one is rounding. A window 501 wide at 0 has its
    // centre at 250, while one 450 wide placed at 25 has its centre at 249.
    EXPECT_LE(std::abs((a.center().x()) - m.center().x()), 1);
    EXPECT_LE(std::abs((a.center().y()) - m.center().y()), 1);

    // Changed after the forms were created, so the dialog must fetch the address when it opens and
    // not when it is built.
    Settings().setServerURL("https://current/lbs");
    frm.mmiServerAddress->trigger();
    EXPECT_TRUE(frm.frmServerURL()->isVisible());
    EXPECT_EQ(frm.frmServerURL()->edtServerURL->text(), "https://current/lbs");
    frm.DoExit();
    // Leaving the program must take the open About window with it, since it is not modal and would
    // otherwise stay on screen.
    EXPECT_FALSE(about->isVisible());
}

}  // namespace
