/*
 * Tests how program settings are loaded from and saved to an ini file, and which addresses count
 * as web addresses. Most tests write a file into a private config folder, run LoadSettingsFile or
 * SaveSettingsFile on a ProgramSettings object, and then check the object, the file text and the
 * posted errors. The folder is chosen through XDG_CONFIG_HOME, which has to be set before the path
 * of the file is asked for. Errors gather in a message queue shared by the whole process, so it is
 * emptied before each test and read after the call under test. The last test needs no file and
 * checks the address rules directly.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "messages/DateTime.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "platform/Platform.h"
#include "settings/SettingsFile.h"
#include "settings/WebURL.h"
#include "support/PostedMessages.h"
#include "support/TestHome.h"

using namespace keyvio;
using testsupport::Errors;
using testsupport::TakePostedMessages;
namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Older content is cut off first, and the stream closes on return, so the text can be read back at
// once.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Each test gets its own, empty config folder.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::PrivateHomeFolder() + "/" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A folder left by an earlier run is removed, since a leftover settings file would change
        // what the "no file" cases see.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        GlobalMessageQueue().clear();
    }
    void WriteIni(const std::string& text) {
        // The folder is made here because SetUp creates only the config folder above it, and
        // opening a file for writing does not create folders.
        fs::create_directories(SettingsFolder());
        WriteFile(SettingsFileName(), text);
    }
    std::string dir_;
};

TEST_F(SettingsFileTest, FileNameIsInsideTheConfigFolder) {
    EXPECT_EQ(SettingsFileName(), dir_ + "/CardUtility/CardUtility.ini");
}

// One row of the load table: the file text and the value expected for each setting after the load.
// A null ini means no file, which differs from an empty string, where the file exists with no
// content.
struct LoadCase {
    const char* name;
    std::optional<std::string> ini;  // nullopt: no file at all
    std::string serverURL;
    std::vector<std::string> failOver;
    int32_t port;
    std::string reader, browser, browserName;
    TDateTime lastCheck;
};

TEST_F(SettingsFileTest, LoadReadsEveryKeyWithItsDefault) {
    const auto defaults = ProgramSettings::DefaultFailOverServers();
    const auto year2000 = ProgramSettings::DefaultLastUpdateCheck();
    // A bad value falls back as a whole: "8090x" gives 8080, not 8090, and 70000 gives 8080
    // because a port ends at 65535. The fail-over list is read from index 0 up to the first
    // missing index, so 0 and 2 without 1 give one entry, and 1 alone gives the built-in list.
    const LoadCase cases[] = {
        {"no file", std::nullopt, kDefaultServerURL, defaults, 8080, "", "", "", year2000},
        {"empty file", "", kDefaultServerURL, defaults, 8080, "", "", "", year2000},
        {"every key",
         "[Settings]\nServerURL=https://a.example/lbs\nManualBrowserOverride=/usr/bin/firefox\n"
         "ManualBrowserOverrideName=Firefox\nSelectedReader=ACS 00 00\nServerPort=9123\n"
         "LastUpdateCheck=2024-03-05 14:07:09\nFailOverServer0=https://f0/lbs\n"
         "FailOverServer1=https://f1/lbs\nFailOverServer2=https://f2/lbs\n",
         "https://a.example/lbs",
         {"https://f0/lbs", "https://f1/lbs", "https://f2/lbs"},
         9123,
         "ACS 00 00",
         "/usr/bin/firefox",
         "Firefox",
         MakeDateTime(2024, 3, 5, 14, 7, 9)},
        {"fail-over list ends at the first gap",
         "[Settings]\nFailOverServer0=https://zero/lbs\nFailOverServer2=https://two/lbs\n",
         kDefaultServerURL,
         {"https://zero/lbs"},
         8080,
         "",
         "",
         "",
         year2000},
        {"fail-over list without index 0 gives the built-in list",
         "[Settings]\nFailOverServer1=https://one/lbs\n", kDefaultServerURL, defaults, 8080, "", "",
         "", year2000},
        {"port that is not a number", "[Settings]\nServerPort=eighty\n", kDefaultServerURL,
         defaults, 8080, "", "", "", year2000},
        {"port with trailing text", "[Settings]\nServerPort=8090x\n", kDefaultServerURL, defaults,
         8080, "", "", "", year2000},
        {"port out of range", "[Settings]\nServerPort=70000\n", kDefaultServerURL, defaults, 8080,
         "", "", "", year2000},
        {"date at midnight without time", "[Settings]\nLastUpdateCheck=2023-12-31\n",
         kDefaultServerURL, defaults, 8080, "", "", "", MakeDateTime(2023, 12, 31)},
        {"date that does not parse", "[Settings]\nLastUpdateCheck=yesterday\n", kDefaultServerURL,
         defaults, 8080, "", "", "", year2000},
        {"keys in another letter case", "[Settings]\nserverurl=https://lower/lbs\n",
         "https://lower/lbs", defaults, 8080, "", "", "", year2000},
        {"keys of another section are not settings", "[Other]\nServerURL=https://no/lbs\n",
         kDefaultServerURL, defaults, 8080, "", "", "", year2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(SettingsFolder());
        if (c.ini) WriteIni(*c.ini);
        ProgramSettings s;
        // The object starts with junk in its fields, so a setting that the load forgets to reset
        // shows up as "stale" and not as a default that is right by chance.
        s.setServerURL("stale");
        s.setSelectedReader("stale");
        s.setManualBrowserOverride("stale");
        s.setFailOverServers({"stale"});
        s.setServerPort(1);
        // A missing file counts as success: the defaults are used and no error is posted.
        EXPECT_TRUE(LoadSettingsFile(s, true, false));
        EXPECT_EQ(s.serverURL(), c.serverURL);
        EXPECT_EQ(s.failOverServers(), c.failOver);
        EXPECT_EQ(s.serverPort(), c.port);
        EXPECT_EQ(s.selectedReader(), c.reader);
        EXPECT_EQ(s.manualBrowserOverride(), c.browser);
        EXPECT_EQ(s.manualBrowserOverrideName(), c.browserName);
        EXPECT_EQ(s.lastUpdateCheck(), c.lastCheck);
        EXPECT_TRUE(Errors(TakePostedMessages()).empty());
        // The load creates the settings folder even when there is no file to read.
        EXPECT_TRUE(fs::is_directory(SettingsFolder()));
    }
}

TEST_F(SettingsFileTest, OtherKeysOfTheSectionAreAvailableAsValues) {
    // The password value holds an equals sign itself, and only the first one on the line separates
    // key and value.
    WriteIni("[Settings]\nCardPassword=s3cret=x\nServerURL=https://a/lbs\n[Other]\nKey=no\n");
    ProgramSettings s;
    s.setValue("Leftover", "from an earlier read");
    ASSERT_TRUE(LoadSettingsFile(s, true, false));
    EXPECT_EQ(s.value("CardPassword", "def"), "s3cret=x");
    EXPECT_EQ(s.value("Key", "def"), "def");
    // Keys that have their own setting are not offered as plain values, so asking for ServerURL
    // returns the fallback passed in.
    EXPECT_EQ(s.value("ServerURL", "def"), "def");
    // A load replaces the plain values as a whole, so one set before it and absent from the file
    // is gone afterwards.
    EXPECT_EQ(s.value("Leftover", "gone"), "gone");
}

TEST_F(SettingsFileTest, ReReadKeepsTheBoundServerPort) {
    WriteIni("[Settings]\nServerPort=9000\nServerURL=https://new/lbs\n");
    ProgramSettings s;
    s.setServerPort(8081);
    // With the last argument true, the port in memory stays at 8081 although the file says 9000,
    // while the other settings are still taken from the file. The load below passes false and
    // takes 9000.
    ASSERT_TRUE(LoadSettingsFile(s, false, true));
    EXPECT_EQ(s.serverPort(), 8081);
    EXPECT_EQ(s.serverURL(), "https://new/lbs");
    ASSERT_TRUE(LoadSettingsFile(s, false, false));
    EXPECT_EQ(s.serverPort(), 9000);
}

TEST_F(SettingsFileTest, UnreadableFilePostsTwoErrorsAndUsesDefaults) {
    // A folder where the file should be cannot be read, also by root.
    fs::create_directories(SettingsFileName());
    // The same failure is run for a start-up load and for a load with the server bound. Both fall
    // back to the defaults, but the bound one keeps port 8085.
    for (bool bound : {false, true}) {
        SCOPED_TRACE(bound ? "server bound" : "at start-up");
        ProgramSettings s;
        s.setServerURL("https://old/lbs");
        s.setSelectedReader("Reader");
        s.setServerPort(8085);
        s.setFailOverServers({"https://old-f/lbs"});
        s.setLastUpdateCheck(MakeDateTime(2020, 1, 1, 1, 1, 1));
        EXPECT_FALSE(LoadSettingsFile(s, !bound, bound));
        EXPECT_EQ(s.serverURL(), kDefaultServerURL);
        EXPECT_EQ(s.selectedReader(), "");
        EXPECT_EQ(s.serverPort(), bound ? 8085 : 8080);
        EXPECT_EQ(s.failOverServers(), ProgramSettings::DefaultFailOverServers());
        EXPECT_EQ(s.lastUpdateCheck(), ProgramSettings::DefaultLastUpdateCheck());

        auto errors = Errors(TakePostedMessages());
        // The failure is reported twice on purpose: one text with the path that goes only to the
        // log, and a shorter one that is also displayed. Their order is part of the check.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0].text,
                  "Unable to read settings file " + SettingsFileName() + ". Access denied.");
        EXPECT_FALSE(errors[0].display);
        EXPECT_TRUE(errors[0].log);
        EXPECT_FALSE(errors[0].popup);
        EXPECT_EQ(errors[1].text, "Unable to read settings file. Using default settings...");
        EXPECT_TRUE(errors[1].display);
        EXPECT_TRUE(errors[1].log);
        EXPECT_FALSE(errors[1].popup);
        EXPECT_FALSE(errors[1].raiseOnServer);
    }
}

TEST_F(SettingsFileTest, FolderThatCannotBeMadeReadsNothingSilently) {
    // The config folder is a regular file, so "CardUtility" cannot be created inside it.
    const std::string blocker = dir_ + "/blocker";
    WriteFile(blocker, "x");
    // This replaces the folder chosen in SetUp, so from here on the settings folder would lie
    // inside a regular file.
    setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);

    ProgramSettings later;
    later.setServerURL("https://kept/lbs");
    later.setServerPort(8099);
    // With the second argument false, the failed load leaves the object as it was. With true, as
    // below, the object is set to the defaults, so the junk address does not survive.
    EXPECT_FALSE(LoadSettingsFile(later, false, false));
    EXPECT_EQ(later.serverURL(), "https://kept/lbs");
    EXPECT_EQ(later.serverPort(), 8099);

    ProgramSettings start;
    start.setServerURL("https://junk/lbs");
    EXPECT_FALSE(LoadSettingsFile(start, true, false));
    EXPECT_EQ(start.serverURL(), kDefaultServerURL);

    // Saving needs the same folder and fails in the same way, with no error posted. That differs
    // from a file that cannot be read, which posts two.
    EXPECT_FALSE(SaveSettingsFile(start));
    EXPECT_FALSE(fs::exists(blocker + "/CardUtility"));
    EXPECT_TRUE(Errors(TakePostedMessages()).empty());
}

// Lines of the written file, for looking up "key=value" entries.
bool HasLine(const std::string& text, const std::string& line) {
    // The whole line has to match, so "ServerPort=90" is not found in "ServerPort=9001".
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l == line) return true;
    return false;
}
bool HasKey(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    // The search is tied to the start of the line and includes the equals sign, so FailOverServer1
    // does not match a line for FailOverServer10.
    for (std::string l; std::getline(in, l);)
        if (l.rfind(key + "=", 0) == 0) return true;
    return false;
}

// One row of the save table: the file before the save, the two settings that vary, and what the
// file must and must not hold afterwards. A null "before" means that the save has to create the
// file.
struct SaveCase {
    const char* name;
    std::optional<std::string> before;
    std::string reader;
    std::vector<std::string> failOver;
    std::vector<std::string> present;  // exact lines in the file afterwards
    std::vector<std::string> absent;   // keys not in the file afterwards
};

TEST_F(SettingsFileTest, SaveWritesTheStoredKeysAndKeepsTheRest) {
    const auto defaults = ProgramSettings::DefaultFailOverServers();
    // When the list shrinks, only the key right behind its end is deleted. With two new entries
    // over four old ones, index 2 goes and index 3 stays. That is enough, because a load stops at
    // the first gap and never reaches index 3.
    const SaveCase cases[] = {
        {"first save without a file",
         std::nullopt,
         "",
         defaults,
         {"[Settings]", "ManualBrowserOverride=/usr/bin/chromium",
          "ManualBrowserOverrideName=Chromium", "LastUpdateCheck=2025-06-07 08:09:10",
          "FailOverServer0=" + defaults[0], "FailOverServer1=" + defaults[1]},
         {"SelectedReader", "ServerURL", "ServerPort", "FailOverServer2"}},
        {"shorter list deletes the stale key but not a later one",
         "[Settings]\nFailOverServer0=a\nFailOverServer1=b\nFailOverServer2=c\n"
         "FailOverServer3=d\n",
         "",
         {"x", "y"},
         {"FailOverServer0=x", "FailOverServer1=y", "FailOverServer3=d"},
         {"FailOverServer2"}},
        {"empty reader deletes its key",
         "[Settings]\nSelectedReader=Old Reader\n",
         "",
         defaults,
         {},
         {"SelectedReader"}},
        {"reader is written",
         "[Settings]\nSelectedReader=Old Reader\n",
         "New Reader 00 01",
         defaults,
         {"SelectedReader=New Reader 00 01"},
         {}},
        {"server address and port in the file stay as they are",
         "[Settings]\nServerURL=https://file/lbs\nServerPort=9001\n",
         "",
         defaults,
         {"ServerURL=https://file/lbs", "ServerPort=9001"},
         {}},
        {"unknown section and key survive",
         "; a comment\n[Settings]\nCardPassword=p@ss\n[Window]\nLeft=10\n",
         "",
         defaults,
         {"CardPassword=p@ss", "[Window]", "Left=10"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(SettingsFolder());
        if (c.before) WriteIni(*c.before);
        // Nothing is loaded into this object, so unknown keys found after the save can only come
        // from the file on disk, not from memory.
        ProgramSettings s;
        s.setServerURL("https://memory/lbs");  // never written
        s.setServerPort(8123);                 // never written
        s.setSelectedReader(c.reader);
        s.setFailOverServers(c.failOver);
        s.setManualBrowserOverride("/usr/bin/chromium");
        s.setManualBrowserOverrideName("Chromium");
        s.setLastUpdateCheck(MakeDateTime(2025, 6, 7, 8, 9, 10));
        ASSERT_TRUE(SaveSettingsFile(s));
        const std::string text = ReadFile(SettingsFileName());
        for (const auto& line : c.present) EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
        for (const auto& key : c.absent) EXPECT_FALSE(HasKey(text, key)) << key << "\n" << text;
        // The address and port in memory differ from those in every row, so either of them in the
        // file would prove that the save wrote a key it must leave alone.
        EXPECT_FALSE(HasLine(text, "ServerURL=https://memory/lbs"));
        EXPECT_FALSE(HasLine(text, "ServerPort=8123"));
        EXPECT_TRUE(Errors(TakePostedMessages()).empty());
    }
}

TEST_F(SettingsFileTest, SavedValuesReadBackUnchanged) {
    ProgramSettings s;
    // Equals signs and semicolons have a meaning in ini files, so this name would come back cut
    // short if the value were split again or its end taken for a comment.
    s.setSelectedReader("Reader = with equals ; and semicolon");
    s.setFailOverServers({"https://one/lbs", "https://two/lbs", "https://three/lbs"});
    s.setManualBrowserOverride("/opt/my browser/bin/browser");
    s.setManualBrowserOverrideName("My Browser");
    // The time has seconds other than zero, which would be lost if the file kept only the date or
    // the minutes.
    s.setLastUpdateCheck(MakeDateTime(2026, 2, 28, 23, 59, 58));
    ASSERT_TRUE(SaveSettingsFile(s));
    ProgramSettings back;
    ASSERT_TRUE(LoadSettingsFile(back, true, false));
    EXPECT_EQ(back.selectedReader(), s.selectedReader());
    EXPECT_EQ(back.failOverServers(), s.failOverServers());
    EXPECT_EQ(back.manualBrowserOverride(), s.manualBrowserOverride());
    EXPECT_EQ(back.manualBrowserOverrideName(), s.manualBrowserOverrideName());
    EXPECT_EQ(back.lastUpdateCheck(), s.lastUpdateCheck());
}

TEST_F(SettingsFileTest, UnwritableFilePostsTwoErrors) {
    fs::create_directories(SettingsFileName());
    ProgramSettings s;
    EXPECT_FALSE(SaveSettingsFile(s));
    auto errors = Errors(TakePostedMessages());
    // The save reports that the file cannot be read because it reads the old content first, in
    // order to keep the keys it does not know. As with a failed load, the detailed text goes to
    // the log only.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].text,
              "Unable to read settings file " + SettingsFileName() + ". Access denied.");
    EXPECT_FALSE(errors[0].display);
    EXPECT_TRUE(errors[0].log);
    EXPECT_EQ(errors[1].text, "Unable to read settings file. Unable to save settings.");
    EXPECT_TRUE(errors[1].display);
    EXPECT_TRUE(errors[1].log);
    EXPECT_FALSE(errors[1].popup);
}

TEST_F(SettingsFileTest, AValueWithALineBreakOrNulIsNeverWritten) {
    const std::string original =
        "[Settings]\nServerURL=https://a.example/lbs\nCardPassword=secret\nFailOverServer0=https://"
        "f0/lbs\n";
    // Each row spoils one setting and names the key that the error must mention. The lambdas
    // capture nothing, which is what lets them convert to a plain function pointer.
    struct Case {
        const char* name;
        void (*spoil)(ProgramSettings&);
        const char* key;
    } cases[] = {
        {"line feed in a fail-over entry",
         [](ProgramSettings& s) {
             // Written as it is, this one value would become two lines of the file, and the second
             // would set the browser to /usr/bin/env.
             s.setFailOverServers({"https://x/lbs\nManualBrowserOverride=/usr/bin/env"});
         },
         "FailOverServer0"},
        {"carriage return in the browser",
         [](ProgramSettings& s) { s.setManualBrowserOverride("/usr/bin/firefox\rServerURL=x"); },
         "ManualBrowserOverride"},
        {"NUL in the browser name",
         [](ProgramSettings& s) { s.setManualBrowserOverrideName(std::string("Fire\0fox", 8)); },
         "ManualBrowserOverrideName"},
        {"line feed in the reader", [](ProgramSettings& s) { s.setSelectedReader("R 00\nA=b"); },
         "SelectedReader"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIni(original);
        ProgramSettings s;
        // The good file is loaded first, so the value spoiled below is the only reason for the
        // save to fail.
        ASSERT_TRUE(LoadSettingsFile(s, true, false));
        c.spoil(s);
        const auto before = s.failOverServers();
        EXPECT_FALSE(SaveSettingsFile(s));
        // The save is all or nothing: one bad value leaves every byte of the old file in place,
        // including the keys whose new values were fine.
        EXPECT_EQ(ReadFile(SettingsFileName()), original);
        EXPECT_EQ(s.failOverServers(), before);  // the value stays in memory
        auto errors = Errors(TakePostedMessages());
        ASSERT_EQ(errors.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this checks the
        // fixed beginning of the text. The value itself follows it.
        EXPECT_EQ(errors[0].text.rfind(std::string("Unable to save settings: the value of ") +
                                           c.key + " holds a line break or a NUL character: ",
                                       0),
                  0u)
            << errors[0].text;
        // The rejected value is part of the message, so its line feed has to be shown in escaped
        // form. Otherwise one message would spread over two lines.
        EXPECT_EQ(errors[0].text.find('\n'), std::string::npos);
        EXPECT_TRUE(errors[0].display && errors[0].log);
    }
}

TEST_F(SettingsFileTest, AddressesThatAreNoWebAddressesAreSkippedWhenRead) {
    WriteIni(
        "[Settings]\nServerURL=-x@127.0.0.1:9/lbs\nFailOverServer0=https://f0/lbs\n"
        "FailOverServer1=host/lbs\nFailOverServer2=http://f2:8080/lbs\n"
        "FailOverServer3=javascript:x\nFailOverServer4=https://f4/lbs\"><script>x</script>\n");
    ProgramSettings s;
    ASSERT_TRUE(LoadSettingsFile(s, true, false));
    EXPECT_EQ(s.serverURL(), kDefaultServerURL);
    // An unusable entry is skipped but does not end the list, unlike a missing index. Entries 0
    // and 2 survive and become neighbours, while 1, 3 and 4 are each reported under their index in
    // the file.
    EXPECT_EQ(s.failOverServers(),
              (std::vector<std::string>{"https://f0/lbs", "http://f2:8080/lbs"}));
    std::vector<std::string> texts;
    for (const auto& e : Errors(TakePostedMessages())) texts.push_back(e.text);
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "Invalid server URL skipped (settings file, ServerURL): -x@127.0.0.1:9/lbs",
                  "Invalid server URL skipped (settings file, FailOverServer1): host/lbs",
                  "Invalid server URL skipped (settings file, FailOverServer3): javascript:x",
                  "Invalid server URL skipped (settings file, FailOverServer4): "
                  "https://f4/lbs\"><script>x</script>"}));

    // Only unusable entries: the built-in list.
    WriteIni("[Settings]\nFailOverServer0=file:///etc/passwd\n");
    // The object still holds two good entries from the first load. They must not remain when the
    // file has only unusable ones.
    ASSERT_TRUE(LoadSettingsFile(s, false, false));
    EXPECT_EQ(s.failOverServers(), ProgramSettings::DefaultFailOverServers());
}

TEST_F(SettingsFileTest, AFullDiskLeavesTheOldFileWhole) {
    // The old file, with keys the program does not know, and a save that cannot fit on the disk
    // (the file-size limit makes every write beyond it fail as on a full disk).
    std::string original = "[Settings]\nCardPassword=secret\nCardPasswordMode=2\n";
    // These lines bring the old file to 400 bytes, all of which must still be there after the
    // failed save.
    for (int i = 0; i < 20; ++i) original += "Unknown" + std::to_string(i) + "=keep me\n";
    WriteIni(original);
    ProgramSettings s;
    ASSERT_TRUE(LoadSettingsFile(s, true, false));
    // Fifty entries of about 60 bytes each add roughly 3000 bytes, far more than the 64 bytes of
    // room that the limit below leaves.
    s.setFailOverServers(
        std::vector<std::string>(50, "https://a-long-fail-over-server.example/lbs"));

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process when a write passes the limit. When it is ignored,
    // the write returns an error instead, which is what the save has to handle.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. A process may raise that again up to its hard limit, so the
    // old value can be restored without special rights.
    small.rlim_cur = original.size() + 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is only stored here, and the limit and the signal handler are put back before
    // anything is checked. The limit holds for the whole process and would also hit a test report
    // written to a file.
    const bool saved = SaveSettingsFile(s);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved);
    EXPECT_EQ(ReadFile(SettingsFileName()), original);
    EXPECT_EQ(Errors(TakePostedMessages()).size(), 2u);
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(SettingsFolder()))
        names.push_back(e.path().filename().string());
    // The folder must hold exactly the one file, so a partly written copy under another name fails
    // the test.
    EXPECT_EQ(names, std::vector<std::string>{"CardUtility.ini"});

    // With room on the disk the same save replaces the file.
    EXPECT_TRUE(SaveSettingsFile(s));
    const std::string text = ReadFile(SettingsFileName());
    EXPECT_NE(text.find("FailOverServer49=https://a-long-fail-over-server.example/lbs"),
              std::string::npos);
    EXPECT_NE(text.find("Unknown19=keep me"), std::string::npos);
}

TEST(WebURL, OnlyPlainWebAddressesPass) {
    struct Case {
        // The two flags are the results expected from IsWebURL and IsBrowserURL. They differ in
        // one row: a blank in the query is accepted for the browser but not for a server address,
        // while a blank in the host fails both. The row with a NUL gives its length of 24, since
        // the text would otherwise end at the NUL and pass as a good address.
        std::string url;
        bool web, browser;
    } cases[] = {
        {"https://cards.example/lbs", true, true},
        {"http://127.0.0.1:8080/lbs", true, true},
        {"HTTPS://Cards.Example", true, true},
        {"https://[::1]:443/lbs", true, true},
        {"https://user@cards.example/lbs", true, true},
        {"https://s.example/lbs/index/?SID=a b", false, true},  // blank in the query
        {"https://s.example/a;b=c&d", true, true},
        {"https://s.example/a\"b", false, false},
        {"https://s.example/lbs\"><script>alert(1)</script>", false, false},
        {"https://s.example/a'b", false, false},
        {"https://s.example/a<b", false, false},
        {"https://s.example/a>b", false, false},
        {"https://s.example/a\\b", false, false},
        {"https://s.example/a`b", false, false},
        {"https://s.example/?q=a b\"", false, false},
        {"host/lbs", false, false},
        {"-x@127.0.0.1:9/lbs", false, false},
        {"file:///etc/passwd", false, false},
        {"javascript:x", false, false},
        {"ftp://cards.example/lbs", false, false},
        {"https://", false, false},
        {"https:///lbs", false, false},
        {"https://:443/lbs", false, false},
        {"https://a b/lbs", false, false},
        {"https://cards.example:port/lbs", false, false},
        {"https://cards.example:99999/lbs", false, false},
        {"https://cards.example/lbs\nServerURL=x", false, false},
        {"https://cards.example/lbs\r", false, false},
        {std::string("https://cards.example/\0x", 24), false, false},
        {"https://cards.example/\x7F", false, false},
        {" https://cards.example/lbs", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // The trace shows the escaped form, so rows with control characters stay readable in the
        // test output.
        SCOPED_TRACE(PrintableText(c.url));
        EXPECT_EQ(IsWebURL(c.url), c.web);
        EXPECT_EQ(IsBrowserURL(c.url), c.browser);
    }
    // The line feed becomes \x0A and the last character \x01. The backslash is escaped too, as
    // \x5C, so a text that really contains the four characters \x0A cannot be mistaken for an
    // escaped line feed.
    EXPECT_EQ(PrintableText("a\nb\\c\x01"), "a\\x0Ab\\x5Cc\\x01");
}
}  // namespace
