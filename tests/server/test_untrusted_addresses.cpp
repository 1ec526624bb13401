// Addresses that come from the server's fail-over list or the settings file, followed through
// connect, a save, a load and the browser launch: a server can neither add keys to the settings
// file nor choose what program runs or which argument it gets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/TestHttpServer.h"
#include "controller/WebBrowserLaunch.h"
#include "platform/Platform.h"
#include "server/WebClient.h"
#include "settings/SettingsFile.h"
#include "settings/WebURL.h"
#include "support/PostedMessages.h"
#include "support/RecordingLauncher.h"

namespace keyvio {
namespace {

using testsupport::TakePostedErrors;
using testsupport::TakePostedMessages;
namespace fs = std::filesystem;
using test::TestServer;
using testsupport::ScriptedPrompts;

// The file is read as raw bytes, so carriage returns and NUL characters stay visible to the
// comparison. A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// key -> value of every "key=value" line of the file.
std::map<std::string, std::string> Keys(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    // Each line is cut at its first equals sign, so "A=b=c" gives A the value "b=c". Lines without
    // one, such as "[Settings]", are dropped, and a repeated key keeps its last value, so an
    // injected second ServerURL line would show up as a changed value.
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

// Settings(), the current server address and the posted messages belong to the whole process, so
// the fixture resets them before each test. OpenURL is never handed the launcher; what it starts
// is read back from launcher_.
class UntrustedAddresses : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test programs that run side by side out of each
        // other's folders.
        dir_ = ::testing::TempDir() + "untrusted-" + std::to_string(getpid()) + "/" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The settings file is looked up below this folder, so the variable must be set before a
        // test loads or saves. Otherwise the test would touch the settings of the user who runs
        // it.
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        Settings().resetToDefaults();
        Settings().clearValues();
        SetCurrentCardSession(nullptr);
        // Taking the messages empties the queue, so the error counts below cover only what the
        // test itself caused.
        TakePostedMessages();
    }
    void TearDown() override {
        Settings().resetToDefaults();
    }
    std::string dir_;
    testsupport::RecordingLauncher launcher_;
};

// What the reply of "/sc/failoverlist" may hold that must never be used as an address.
const char* const kHostileEntries[] = {
    "https://x.example/lbs\nManualBrowserOverride=/usr/bin/env\nServerURL=https://evil.example/lbs",
    "-x@127.0.0.1:PORT/lbs",
    "host/lbs",
    "file:///etc/passwd",
    "javascript:x",
    "https://a.example/lbs\r\nFailOverServer5=https://evil.example/lbs",
    "https://a b.example/lbs",
    "https://x.example/lbs\"><script>alert(1)</script>",
    "https://x.example/lbs' onload='alert(1)",
};

// For each entry the file is written afresh, loaded, and followed by a connect that receives the
// entry, a save, a second load and a launch. The keys on disk must match those from before, and
// the launch may use only the address that was connected to.
TEST_F(UntrustedAddresses, HostileFailOverRepliesChangeNeitherTheFileNorWhatIsStarted) {
    TestServer server;
    const std::string base = server.url() + "/lbs";
    // Both browser keys stand here with empty values because the comparison after the save expects
    // them with exactly these values. CardPassword stands for a key that has to survive the save
    // untouched.
    const std::string original = "[Settings]\nServerURL=" + base +
                                 "\nManualBrowserOverride=\nManualBrowserOverrideName=\n"
                                 "FailOverServer0=https://f0.example/lbs\n"
                                 "FailOverServer1=https://f1.example/lbs\nCardPassword=secret\n";
    ScriptedPrompts prompts({}, ScriptedPrompts::kCancel);
    for (std::string entry : kHostileEntries) {
        // The loop variable is a copy, so filling in the port leaves the shared table alone. With
        // the real port, the entry names the running test server and would reach it if it were
        // ever used.
        if (auto at = entry.find("PORT"); at != std::string::npos)
            entry.replace(at, 4, std::to_string(server.port()));
        SCOPED_TRACE(PrintableText(entry));
        fs::create_directories(SettingsFolder());
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the load below.
        std::ofstream(SettingsFileName(), std::ios::binary | std::ios::trunc) << original;
        const auto keysBefore = Keys(original);
        // The character 0x1E ends an entry in the reply. A line feed does not, so the first table
        // entry arrives as one piece with three lines in it.
        server.reply("/lbs/sc/failoverlist", entry + "\x1E");
        launcher_.clear();

        ASSERT_TRUE(LoadSettingsFile(Settings(), true, false));
        TWebClient client;
        EXPECT_TRUE(client.connect());  // the server answered
        EXPECT_EQ(CurrentServerURL(), base);
        auto errors = TakePostedErrors();
        // Exactly one error is expected, also for entries with line breaks: the whole piece is
        // rejected once, not line by line.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "Invalid server URL skipped (fail-over list of " + base +
                                 "): " + PrintableText(entry));

        EXPECT_TRUE(SaveSettingsFile(Settings()));
        ASSERT_TRUE(LoadSettingsFile(Settings(), false, true));
        auto keysAfter = Keys(ReadFile(SettingsFileName()));
        keysAfter.erase("LastUpdateCheck");  // written by every save
        // Comparing whole maps catches added, lost and changed keys alike. Written as it came, the
        // first table entry would turn ManualBrowserOverride into /usr/bin/env, and the one with
        // FailOverServer5 would add a key.
        EXPECT_EQ(keysAfter, keysBefore);
        EXPECT_EQ(Settings().failOverServers(),
                  (std::vector<std::string>{"https://f0.example/lbs", "https://f1.example/lbs"}));
        EXPECT_EQ(Settings().manualBrowserOverride(), "");
        EXPECT_EQ(Settings().serverURL(), base);

        // The page address is built on CurrentServerURL; only the default opener is started,
        // with the one address as its one argument.
        OpenURL(CurrentServerURL() + "/index/?SID=abc");
        ASSERT_EQ(launcher_.started().size(), 1u);
        EXPECT_EQ(launcher_.started()[0].program, kDefaultURLOpener);
        EXPECT_EQ(launcher_.started()[0].args, std::vector<std::string>{base + "/index/?SID=abc"});

        // Even when handed to the launch directly, such an entry starts nothing.
        launcher_.clear();
        OpenURL(entry);
        // The page path is appended as for a real launch, to show that a longer text does not make
        // a bad address pass.
        OpenURL(entry + "/index/?SID=abc");
        EXPECT_TRUE(launcher_.started().empty());
        TakePostedMessages();
    }
}

TEST_F(UntrustedAddresses, UsableEntriesOfAMixedReplyAreKeptInOrder) {
    TestServer server;
    const std::string base = server.url() + "/lbs";
    // The reply holds four pieces: a good address, one without a scheme, an empty one and a good
    // one in capitals. The two good ones stay in order and keep their letter case. A hex escape in
    // C++ takes in every hex digit that follows, so an entry starting with a digit or a letter
    // from a to f could not stand directly behind \x1E.
    server.reply("/lbs/sc/failoverlist",
                 "https://a.example/lbs\x1Ehost/lbs\x1E\x1EHTTP://B.example:8443/lbs\x1E");
    // The list is requested without a connect before it, so the address it is requested from is
    // set by hand.
    SetCurrentServerURL(base);
    TWebClient client;
    EXPECT_TRUE(client.getFailOverList());
    EXPECT_EQ(Settings().failOverServers(),
              (std::vector<std::string>{"https://a.example/lbs", "HTTP://B.example:8443/lbs"}));
    // The empty piece between two separators is no entry and is not reported.
    EXPECT_EQ(TakePostedErrors(),
              std::vector<std::string>{"Invalid server URL skipped (fail-over list of " + base +
                                       "): host/lbs"});
}

TEST_F(UntrustedAddresses, ConnectNeverTriesAnAddressThatIsNoWebAddress) {
    // Whatever the list in memory holds (a server address typed in, an older list), connect
    // neither requests nor adopts an address that fails the check.
    TestServer server;
    server.reply("/lbs/sc/failoverlist", "https://a.example/lbs");
    ScriptedPrompts prompts({}, ScriptedPrompts::kCancel);
    Settings().setServerURL("-x@127.0.0.1:" + std::to_string(server.port()) + "/lbs");
    // Only the last entry is usable, so connect has to pass over the setting and two list entries
    // before it succeeds.
    Settings().setFailOverServers({"file:///etc/passwd", "javascript:x", server.url() + "/lbs"});
    SetCurrentServerURL("");
    TWebClient client;
    EXPECT_TRUE(client.connect());
    EXPECT_EQ(CurrentServerURL(), server.url() + "/lbs");
    // The spoiled ServerURL points at this same server, so a request made with it would be counted
    // here as a second one.
    EXPECT_EQ(server.seen().size(), 1u);
    const auto errors = TakePostedErrors();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "Invalid server URL skipped (ServerURL setting): -x@127.0.0.1:" +
                             std::to_string(server.port()) + "/lbs");
    EXPECT_EQ(errors[1], "Invalid server URL skipped (fail-over server 0): file:///etc/passwd");
    EXPECT_EQ(errors[2], "Invalid server URL skipped (fail-over server 1): javascript:x");
    // Since one address worked, the user is never asked to try again.
    EXPECT_TRUE(prompts.tryAgainTexts().empty());
}

TEST_F(UntrustedAddresses, TheLaunchStartsOnlyAnExistingExecutableWithAWebAddress) {
    const std::string browser = dir_ + "/firefox";
    // The temporary stream closes here, so the file exists when its mode is changed. The two files
    // differ in the execute bit, which decides between the chosen browser and the default opener.
    std::ofstream(browser) << "#!/bin/sh\n";
    chmod(browser.c_str(), 0755);
    const std::string plain = dir_ + "/plain";
    std::ofstream(plain) << "text\n";
    chmod(plain.c_str(), 0644);
    const std::string url = "https://s.example/lbs/index/?SID=abc";
    struct Case {
        const char* name;
        std::string browser, url;
        std::string wantProgram;  // empty: nothing is started
    } cases[] = {
        {"chosen executable", browser, url, browser},
        {"file that is not executable", plain, url, kDefaultURLOpener},
        {"name looked up on PATH", "env", url, kDefaultURLOpener},
        {"relative path", "./firefox", url, kDefaultURLOpener},
        {"address that is an option", browser, "-x@127.0.0.1:1/lbs/index/?SID=abc", ""},
        {"address without scheme", browser, "s.example/lbs/index/?SID=abc", ""},
        {"local file", browser, "file:///etc/passwd", ""},
        {"script", "", "javascript:alert(1)", ""},
        {"line feed", "", "https://s.example/lbs\n--new-window", ""},
        {"no host", "", "https:///lbs", ""},
    };
    const std::string cwd = fs::current_path().string();
    // The working folder belongs to the whole process, so it is put back after the loop for the
    // tests that follow.
    fs::current_path(dir_);  // "./firefox" would name the executable above
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launcher_.clear();
        Settings().setManualBrowserOverride(c.browser);
        Settings().setManualBrowserOverrideName(c.browser.empty() ? "" : "Browser");
        OpenURL(c.url);
        // A bad browser choice falls back to the default opener, while a bad address starts
        // nothing, even with a good browser chosen.
        if (c.wantProgram.empty()) {
            EXPECT_TRUE(launcher_.started().empty());
        } else {
            ASSERT_EQ(launcher_.started().size(), 1u);
            EXPECT_EQ(launcher_.started()[0].program, c.wantProgram);
            EXPECT_EQ(launcher_.started()[0].args, std::vector<std::string>{c.url});
        }
    }
    fs::current_path(cwd);
}

}  // namespace
}  // namespace keyvio
