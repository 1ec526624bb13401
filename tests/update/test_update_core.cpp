// The update check's reading and decisions, unpacking and the hand-over, without a network.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/UpdateTestSupport.h"
#include "messages/DateTime.h"
#include "platform/BuildInfo.h"
#include "platform/Platform.h"
#include "settings/Settings.h"
#include "support/RecordingLauncher.h"
#include "update/ReleaseSignature.h"
#include "update/UpdateCheck.h"
#include "update/UpdateController.h"
#include "update/UpdateInstall.h"
#include "support/UpdateTestSupport.h"
#include "update/UpdateSite.h"

using namespace keyvio;
using namespace updatetest;
using testsupport::ScriptedPrompts;

// These tests drive the updater piece by piece: reading versions and update documents, choosing
// the address, unpacking an archive, handing over to the relaunch program, and checking release
// signatures. The main window's decisions run through an UpdateController whose hooks only record
// calls, so no download or exit happens there. Settings and the queue of posted messages are
// shared by the whole process, so tests that depend on them reset or drain them first. Many tests
// walk a table of cases and name the failing row in the message.
TEST(UpdateVersion, PartsAndOrder) {
    struct Case {
        const char* text;
        TVersion v;
    } cases[] = {
        {"4.0.19", {4, 0, 19}}, {"4.1", {4, 1, 0}},     {"5", {5, 0, 0}},
        {"4.0.19.1", {4, 0, 0}}, {"", {0, 0, 0}},       {"x.2.3", {0, 2, 3}},
        {"4..7", {4, 0, 7}},     {"10.20.30", {10, 20, 30}},
    };
    for (const auto& c : cases) {
        TVersion v = ParseVersion(c.text);
        EXPECT_EQ(v, c.v) << c.text << " read as " << v.major << "." << v.minor << "." << v.patch;
    }
    EXPECT_LT(ParseVersion("4.0.19"), ParseVersion("4.0.20"));
    EXPECT_LT(ParseVersion("4.0.19"), ParseVersion("4.1.19"));
    // The major part outranks the others: 4.9.99 is lower although both its minor and patch
    // numbers are greater.
    EXPECT_LT(ParseVersion("4.9.99"), ParseVersion("5.0.0"));
    EXPECT_EQ(ParseVersion("4.1"), ParseVersion("4.1.0"));
}

namespace {

// Builds one update element. The size is text so that a case can pass something like "12kB", and
// nothing is escaped, so arguments must not contain XML special characters.
std::string Entry(const std::string& target, const std::string& version, const std::string& size,
                  const std::string& url, const std::string& filename,
                  const std::string& mandatory = "false") {
    return "<update><target mandatory=\"" + mandatory + "\" string=\"" + target +
           "\"/><version string=\"" + version + "\"/><file filesize=\"" + size + "\" url=\"" +
           url + "\" filename=\"" + filename + "\"/></update>";
}

// Wraps entries in a platform element. The blanks before the XML declaration are deliberate:
// strict XML wants the declaration at the very start, so the successful cases also show that the
// reader copes with leading white space.
std::string Doc(const std::string& entries, const std::string& platform = "Linux") {
    return "  \n<?xml version=\"1.0\"?><updates><" + platform + ">" + entries + "</" + platform +
           "></updates>\n  ";
}

}  // namespace

// The running version is 4.0.19 throughout. An entry applies when its target is not above that
// version and its own version is newer; the first such entry wins, even if a later one is newer
// still. Some gaps merely skip an entry, such as a missing target element, an empty url or a size
// of 0. Others fail the whole read, such as a missing mandatory or url attribute or a size that is
// no integer.
TEST(UpdateDocument, TableOfDocumentsAndOutcomes) {
    const std::string good = Entry("4.0.19", "4.0.20", "1234", "https://u/a.zip", "App");
    struct Case {
        const char* name;
        std::string doc;
        bool ok;            // read without failure
        bool platform;      // platform element found
        // True when some entry applies. The version, url and mandatory columns are compared only
        // in that case.
        bool available;
        std::string newVersion;
        std::string url;
        bool mandatory;
    } cases[] = {
        {"applies", Doc(good), true, true, true, "4.0.20", "https://u/a.zip", false},
        {"target above running", Doc(Entry("4.1.0", "4.2.0", "1", "u", "f")), true, true, false,
         "", "", false},
        {"version not newer", Doc(Entry("4.0.0", "4.0.19", "1", "u", "f")), true, true, false, "",
         "", false},
        {"short version applies", Doc(Entry("4.0.0", "4.1", "1", "u", "f")), true, true, true,
         "4.1", "u", false},
        {"minor above running", Doc(Entry("4.1.19", "5.0.0", "1", "u", "f")), true, true, false,
         "", "", false},
        {"first of two applies",
         Doc(Entry("4.0.0", "4.0.21", "5", "first", "f") + Entry("4.0.0", "4.0.22", "5", "second", "f")),
         true, true, true, "4.0.21", "first", false},
        {"filesize 0 skipped",
         Doc(Entry("4.0.0", "4.0.21", "0", "first", "f") + Entry("4.0.0", "4.0.22", "5", "second", "f")),
         true, true, true, "4.0.22", "second", false},
        {"empty url skipped",
         Doc(Entry("4.0.0", "4.0.21", "5", "", "f") + Entry("4.0.0", "4.0.22", "5", "second", "f")),
         true, true, true, "4.0.22", "second", false},
        {"required in any letter case",
         Doc(Entry("4.0.0", "4.0.21", "5", "u", "f", "TRUE")), true, true, true, "4.0.21", "u",
         true},
        {"entry without target skipped",
         Doc("<update><version string=\"9.0.0\"/></update>" + good), true, true, true, "4.0.20",
         "https://u/a.zip", false},
        {"version without string skipped",
         Doc("<update><target mandatory=\"false\" string=\"4.0.0\"/><version/>"
             "<file filesize=\"1\" url=\"x\" filename=\"y\"/></update>" + good),
         true, true, true, "4.0.20", "https://u/a.zip", false},
        {"no platform element", Doc(good, "MacOS"), true, false, false, "", "", false},
        {"not XML", "this is <not xml", false, false, false, "", "", false},
        {"empty reply", "", false, false, false, "", "", false},
        {"no mandatory attribute",
         Doc("<update><target string=\"4.0.0\"/><version string=\"4.0.20\"/>"
             "<file filesize=\"1\" url=\"x\" filename=\"y\"/></update>"),
         false, true, false, "", "", false},
        {"no target string",
         Doc("<update><target mandatory=\"false\"/><version string=\"4.0.20\"/></update>"), false,
         true, false, "", "", false},
        {"no url attribute",
         Doc("<update><target mandatory=\"false\" string=\"4.0.0\"/><version string=\"4.0.20\"/>"
             "<file filesize=\"1\" filename=\"y\"/></update>"),
         false, true, false, "", "", false},
        {"filesize not an integer", Doc(Entry("4.0.0", "4.0.20", "12kB", "u", "f")), false, true,
         false, "", "", false},
    };
    for (const auto& c : cases) {
        std::string why;
        auto f = ReadUpdateDocument(c.doc, "4.0.19", "Linux", why);
        // This must be an ASSERT, because the optional is dereferenced further down.
        ASSERT_EQ(f.has_value(), c.ok) << c.name << ": " << why;
        if (!c.ok) {
            // A failed read has no result to compare, so the platform column of such rows is not
            // checked; only a reason must be given.
            EXPECT_FALSE(why.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(f->platformFound, c.platform) << c.name;
        EXPECT_EQ(f->updateAvailable, c.available) << c.name;
        if (c.available) {
            EXPECT_EQ(f->newVersion, c.newVersion) << c.name;
            EXPECT_EQ(f->url, c.url) << c.name;
            EXPECT_EQ(f->mandatory, c.mandatory) << c.name;
        }
    }
}

// The target equals the running version here, which is enough for the entry to apply. The size
// arrives as a number, and the space in the file name survives.
TEST(UpdateDocument, FieldsOfTheApplyingEntry) {
    std::string why;
    auto f = ReadUpdateDocument(Doc(Entry("4.0.19", "4.0.20", "2048", "https://h/x.zip",
                                          "Keyvio Utility", "true")),
                                "4.0.19", "Linux", why);
    ASSERT_TRUE(f) << why;
    EXPECT_EQ(f->fileSize, 2048);
    EXPECT_EQ(f->filename, "Keyvio Utility");
    EXPECT_TRUE(f->mandatory);
}

// The detail text passed in is dropped for both timeouts, which have fixed wording, and is
// appended to both messages for the other kind. The posted text and the error text are separate
// strings and differ in wording.
TEST(UpdateCheckTexts, FailureKinds) {
    auto read = UpdateCheckFailureTexts(TUpdateFailureKind::ufReadTimeout, "x");
    EXPECT_EQ(read.posted, "Update check failed. Read timeout.");
    EXPECT_EQ(read.error,
              "The web server failed to respond in time. Please check your Internet service and "
              "try again later.");
    auto connect = UpdateCheckFailureTexts(TUpdateFailureKind::ufConnectTimeout, "x");
    EXPECT_EQ(connect.posted, "Update check failed. Connect timeout.");
    EXPECT_EQ(connect.error,
              "Unable to connect to the web server. Please check your Internet service or try "
              "again later.");
    auto other = UpdateCheckFailureTexts(TUpdateFailureKind::ufOther, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(other.posted, "Update check failed. HTTP/1.1 404 Not Found");
    EXPECT_EQ(other.error, "Unable to update right now. Please try later. HTTP/1.1 404 Not Found");
}

TEST(UpdateCheckURL, BuiltInUnlessTheSettingsNameOne) {
    // Values left by another test would override the built-in address, so the settings are emptied
    // before the first comparison.
    Settings().clearValues();
    EXPECT_EQ(UpdateDocumentURL(), BuiltInUpdateURL());
    Settings().setValue(kUpdateURLKey, "https://127.0.0.1:9/updates/fmcardutility.xml");
    EXPECT_EQ(UpdateDocumentURL(), "https://127.0.0.1:9/updates/fmcardutility.xml");
    // A value that is no web address is never used.
    for (const char* bad : {"-x@127.0.0.1:9/u.xml", "file:///etc/passwd", "updates.example/u.xml",
                            "https://a.example/u.xml\nServerURL=x"}) {
        // Each value replaces the one before, so the fallback is tested afresh. The last value
        // starts as a proper https address, so looking at the beginning alone would not be enough
        // to reject it.
        Settings().setValue(kUpdateURLKey, bad);
        EXPECT_EQ(UpdateDocumentURL(), BuiltInUpdateURL()) << bad;
    }
    Settings().clearValues();
}

// The test build names no update site and no key: only the settings can turn the updates on,
// and only both together.
TEST(UpdateCheckURL, SelfUpdateNeedsASiteAndAKey) {
    // The table below holds only for a build with self-update compiled in and with an empty
    // built-in address and key. With other build options the test stops here instead of reporting
    // misleading rows.
    ASSERT_TRUE(SelfUpdateBuiltIn());
    ASSERT_STREQ(BuiltInUpdateURL(), "");
    ASSERT_STREQ(BuiltInReleasePublicKeyText(), "");
    struct {
        const char* url;
        const char* key;
        // The last row expects suOn with a key of two characters, although generated public keys
        // have 64: this state depends on a key being present, not on its form.
        TSelfUpdate state;
    } cases[] = {
        {"", "", TSelfUpdate::suNoSite},
        {"https://u.example/u.xml", "", TSelfUpdate::suNoSite},
        {"", "00", TSelfUpdate::suNoSite},
        {"https://u.example/u.xml", "00", TSelfUpdate::suOn},
    };
    for (const auto& c : cases) {
        Settings().clearValues();
        // An empty column leaves the setting absent instead of storing an empty value.
        if (*c.url) Settings().setValue(kUpdateURLKey, c.url);
        if (*c.key) Settings().setValue(kReleasePublicKeyKey, c.key);
        EXPECT_EQ(SelfUpdateState(), c.state) << c.url << " / " << c.key;
    }
    Settings().clearValues();
    // Nothing starts a check then, whoever asks (the card-manager page included).
    StartUpdateCheck(true);
    // With the settings cleared the state is suNoSite again, so the request must leave no check
    // running and post no update result.
    EXPECT_EQ(UpdateChecks().Running(), 0u);
    EXPECT_TRUE(Updates(TakePostedMessages()).empty());
}

// The extension runs from the last dot of the last path segment to the end of the address, so a
// query stays attached and "a.tar.gz" gives ".gz". A dot in a folder name does not count, and
// letter case is kept.
TEST(UpdateDownloadRules, ExtensionOfTheLastSegment) {
    struct Case {
        const char* url;
        const char* ext;
    } cases[] = {
        {"https://h/u/KeyvioUtility.zip", ".zip"}, {"https://h/u/KeyvioUtility.ZIP", ".ZIP"},
        {"https://h/u/a.zip?x=1", ".zip?x=1"},     {"https://h/dir.zip/file", ""},
        {"https://h/u/a.tar.gz", ".gz"},
    };
    for (const auto& c : cases) EXPECT_EQ(UrlExtension(c.url), c.ext) << c.url;
}

// A percentage exists only if the length is above 1000 and the transfer is not chunked; chunked is
// recognised in any letter case and inside a list of encodings. 500 of 2000 bytes gives 25. In the
// last row the received count times 100 is 300000000000, far beyond 32 bits, and the result must
// still be 75.
TEST(UpdateDownloadRules, ProgressOnlyForAKnownLengthAbove1000Bytes) {
    struct Case {
        const char* encoding;
        int64_t length;
        int64_t received;
        // Empty when no percentage can be given, which is different from 0 percent.
        std::optional<int> percent;
    } cases[] = {
        {"", 2000, 500, 25},          {"", 1001, 1001, 100},      {"", 1000, 500, std::nullopt},
        {"", -1, 500, std::nullopt},  {"Chunked", 5000, 10, std::nullopt},
        {"gzip, chunked", 5000, 10, std::nullopt},
        // 64-bit arithmetic: no overflow for large downloads.
        {"", 4000000000LL, 3000000000LL, 75},
    };
    for (const auto& c : cases) {
        TransferInfo info{c.encoding, c.length};
        EXPECT_EQ(DownloadPercentage(info, c.received), c.percent)
            << c.encoding << " " << c.length << " " << c.received;
    }
}

TEST(UpdateUnpack, FilesAndFoldersAreCreatedExecutable) {
    TempFolder dir;
    std::string why;
    bool refused = true;
    std::string zip = MakeZip({{"App/", ""}, {"App/keyvio-utility", "#!/bin/sh\n"},
                               {"App/lib/data.txt", "data"}, {"App.sig", "sig"}});
    ASSERT_TRUE(ExtractZip(zip, dir.path(), why, refused)) << why;
    EXPECT_EQ(ReadFile(dir / "App/lib/data.txt"), "data");
    for (const char* name : {"App/keyvio-utility", "App/lib/data.txt", "App.sig"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        // The mask drops the file type bits and leaves the permissions. The plain data file is
        // expected to be executable as well, not just the program.
        EXPECT_EQ(st.st_mode & 0777, 0755u) << name;
    }
}

TEST(UpdateUnpack, EntriesThatLeaveTheFolderAreRefusedBeforeAnythingIsWritten) {
    // Each archive begins with a harmless ok.txt. If entries were written as they are read, that
    // file would already be in the folder when the bad one is met, so an empty folder shows that
    // the names are checked first.
    struct Case {
        const char* name;
        // The third member marks a link, whose content is then its target. Links are refused
        // wherever they point, even to a file inside the folder.
        std::vector<ZipEntry> entries;
    } cases[] = {
        {"absolute path", {{"ok.txt", "x"}, {"/tmp/keyvio-planted", "x"}}},
        {"dot-dot component", {{"ok.txt", "x"}, {"App/../../planted", "x"}}},
        {"dot-dot alone", {{"ok.txt", "x"}, {"..", "x"}}},
        {"link out of the folder", {{"ok.txt", "x"}, {"App/escape", "/etc", true}}},
        {"link inside the folder", {{"ok.txt", "x"}, {"App/l", "ok.txt", true}}},
    };
    for (const auto& c : cases) {
        TempFolder parent;
        // The target lies one level down so that an escape lands where the test can see it:
        // "App/../../planted" goes into App, back to unpack and then up to the parent.
        const std::string dir = parent / "unpack";
        fs::create_directory(dir);
        std::string why;
        // Starts as the opposite of the expected value, so ExtractZip has to set it itself.
        bool refused = false;
        EXPECT_FALSE(ExtractZip(MakeZip(c.entries), dir, why, refused)) << c.name;
        EXPECT_TRUE(refused) << c.name << ": " << why;
        EXPECT_TRUE(fs::is_empty(dir)) << c.name;
        // The parent must still hold exactly one entry, the unpack folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(parent.path()), fs::directory_iterator()), 1)
            << c.name;
    }
}

// The text begins with the marker of a zip entry but is no archive. The flag starts as true and
// must come back false, so that a caller can tell a damaged download from one with forbidden
// entries.
TEST(UpdateUnpack, AnUnreadableArchiveIsAFailureNotARefusal) {
    TempFolder dir;
    std::string why;
    bool refused = true;
    EXPECT_FALSE(ExtractZip("PK\x03\x04 not really a zip", dir.path(), why, refused));
    EXPECT_FALSE(refused);
    EXPECT_FALSE(why.empty());
}

// The program is taken from the install folder, not from the unpacked update. The install folder
// is passed twice, as first and fourth argument, and the number goes second as text. The result
// stays true even when the launcher reports that nothing started.
TEST(UpdateHandOver, RelaunchGetsItsFiveArguments) {
    testsupport::RecordingLauncher launcher;
    launcher.result = false;  // not started: still true
    EXPECT_TRUE(RunUpdate("/tmp/keyvio-update-abc/App", "/opt/keyvio", 4242));
    const auto started = launcher.started();
    // Exactly one start is required before the first element is read.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, "/opt/keyvio/relaunch");
    EXPECT_EQ(started[0].args, (std::vector<std::string>{"/opt/keyvio", "4242",
                                                       "/tmp/keyvio-update-abc/App", "/opt/keyvio",
                                                       "go"}));
}

// On Linux /proc/self/exe is a link to the running program. Resolving it gives the real folder, so
// the result does not depend on the working directory or on how the program was started.
TEST(UpdateHandOver, TheInstallFolderIsTheRunningProgramsFolder) {
    EXPECT_EQ(InstallFolder(), fs::canonical("/proc/self/exe").parent_path().string());
}

// ---- decisions of the main window ----

namespace {

// A clock that moves only when a test changes its time. The controller gets a pointer to it, so a
// change takes effect at its next reading.
struct FixedClock : platform::IClock {
    TDateTime t;
    std::chrono::system_clock::time_point now() const override { return t; }
};

// Notes what the controller asks for in place of doing it. The two result members are read at the
// time of the call, so a test may set them after the hooks are made.
struct Recorder {
    std::vector<bool> checks;
    int saves = 0;
    int exits = 0;
    std::vector<std::string> downloads;
    std::vector<std::string> runs;
    bool downloadResult = true;
    TSelfUpdate selfUpdate = TSelfUpdate::suOn;

    // The returned functions capture this object by its address, so it must outlive the controller
    // and must not be moved afterwards.
    UpdateController::Hooks Hooks() {
        UpdateController::Hooks h;
        h.selfUpdate = [this] { return selfUpdate; };
        h.saveSettings = [this] { ++saves; };
        h.doExit = [this] { ++exits; };
        h.startCheck = [this](bool silent) { checks.push_back(silent); };
        h.getUpdate = [this](const std::string& url, const std::string& filename, int32_t size,
                             std::string& filepath) {
            downloads.push_back(url + " " + filename + " " + std::to_string(size));
            // The path is filled in even when the download is set to fail, so only the returned
            // value tells the controller whether to go on.
            filepath = "/tmp/private/" + filename;
            return downloadResult;
        };
        h.runUpdate = [this](const std::string& filepath) {
            runs.push_back(filepath);
            return true;
        };
        return h;
    }
};

class UpdateDecisions : public ::testing::Test {
protected:
    // Gives each test the same time and last check, and throws away messages that earlier tests
    // left in the queue.
    void SetUp() override {
        clock.t = MakeDateTime(2026, 3, 10, 12, 0, 0);
        Settings().setLastUpdateCheck(ProgramSettings::DefaultLastUpdateCheck());
        TakePostedMessages();
    }
    FixedClock clock;
    Recorder rec;
};

// Builds the result of a silent check that found an update. The prompt is expected all the same,
// since silent suppresses only the boxes for failures and for having the latest version. The
// second argument is the time of the check, which decides whether an earlier prompt already
// answered it.
TUpdateInfo Available(bool mandatory, TDateTime made) {
    TUpdateInfo i;
    i.updateAvailabe = true;
    i.silent = true;
    i.url = "https://h/u/App.zip";
    i.filename = "App";
    i.fileSize = 1234;
    i.newVersion = "4.0.20";
    i.mandatory = mandatory;
    i.lastUpdateCheck = made;
    return i;
}

}  // namespace

// A check is due when more than 300 seconds have passed: 301 starts one, 300 does not. A last
// check in the future also counts as due, otherwise a clock once set wrongly could hold back
// checks for a long time. While inactive no interval is returned; when active the daily interval
// is returned whether or not a check started.
TEST_F(UpdateDecisions, TimerChecksOnlyWhenActiveAndNotCheckedInTheLastFiveMinutes) {
    struct Case {
        const char* name;
        bool active;
        std::chrono::seconds sinceLast;
        bool checks;
        std::optional<int> interval;
    } cases[] = {
        {"inactive", false, std::chrono::hours(48), false, std::nullopt},
        {"active, long ago", true, std::chrono::hours(48), true, kUpdateCheckDailyInterval},
        {"active, 5 minutes 1 second", true, std::chrono::seconds(301), true,
         kUpdateCheckDailyInterval},
        {"active, exactly 5 minutes", true, std::chrono::seconds(300), false,
         kUpdateCheckDailyInterval},
        {"active, 1 minute ago", true, std::chrono::seconds(60), false, kUpdateCheckDailyInterval},
        {"active, last check in the future", true, -std::chrono::hours(24 * 365), true,
         kUpdateCheckDailyInterval},
    };
    for (const auto& c : cases) {
        Recorder r;
        UpdateController ctl(r.Hooks(), &clock);
        // A negative span puts the last check ahead of the clock, here by 365 days.
        Settings().setLastUpdateCheck(clock.t - c.sinceLast);
        EXPECT_EQ(ctl.tmrUpdateCheckTimer(c.active), c.interval) << c.name;
        // Checks started by the timer are silent, so the recorded value is true.
        EXPECT_EQ(r.checks, c.checks ? std::vector<bool>{true} : std::vector<bool>{}) << c.name;
    }
}

TEST_F(UpdateDecisions, MenuItemChecksLoudly) {
    UpdateController ctl(rec.Hooks(), &clock);
    ctl.mmiUpdateClick();
    // The recorded value is the silent flag; false means that the user is told the outcome.
    EXPECT_EQ(rec.checks, std::vector<bool>{false});
}

// The Debian package and a build without update site never check, post nothing at start, and
// say why when the user asks.
TEST_F(UpdateDecisions, ProgramsThatDoNotUpdateThemselvesNeverCheck) {
    struct {
        TSelfUpdate state;
        const char* said;
    } cases[] = {{TSelfUpdate::suPackageManager, kUpdatesByPackageManager},
                 {TSelfUpdate::suNoSite, kNoUpdateSite}};
    for (const auto& c : cases) {
        Recorder r;
        r.selfUpdate = c.state;
        ScriptedPrompts script;
        UpdateController ctl(r.Hooks(), &clock);
        // The timer still gets its daily interval although no check may start.
        EXPECT_EQ(ctl.tmrUpdateCheckTimer(true), kUpdateCheckDailyInterval);
        ctl.DoUpdate(true);
        EXPECT_TRUE(r.checks.empty()) << c.said;
        EXPECT_TRUE(script.boxes().empty()) << c.said;
        EXPECT_TRUE(TakePostedMessages().empty()) << c.said;
        ctl.mmiUpdateClick();
        EXPECT_TRUE(r.checks.empty()) << c.said;
        // The prompts object has lived through the whole row, so a count of one also shows that
        // the timer and the silent request opened no box.
        ASSERT_EQ(script.boxes().size(), 1u) << c.said;
        EXPECT_EQ(script.boxes()[0].msg, c.said);
        EXPECT_EQ(script.boxes()[0].type, TMsgDlgType::mtInformation);
    }
}

// Success and silence act separately. Only an empty error saves the settings and moves the last
// check time, and only a loud check shows a box, so a silent failure leaves no trace in either.
TEST_F(UpdateDecisions, ResultsWithoutAnUpdate) {
    struct Case {
        const char* name;
        bool silent;
        std::string error;
        int saves;
        std::vector<std::string> boxes;
        std::vector<std::string> caps;
    } cases[] = {
        {"silent failure", true, "Unable to update right now. Please try later. x", 0, {}, {}},
        {"loud failure", false, "Unable to update right now. Please try later. x", 0,
         {"Unable to update right now. Please try later. x"}, {"Update check failure"}},
        {"silent, latest", true, "", 1, {}, {}},
        {"loud, latest", false, "", 1, {"You have the latest version of Keyvio Utility"},
         {"No update"}},
    };
    for (const auto& c : cases) {
        Recorder r;
        ScriptedPrompts prompts;
        UpdateController ctl(r.Hooks(), &clock);
        const TDateTime before = ProgramSettings::DefaultLastUpdateCheck();
        // Set again for each row because a successful row before it has moved the time.
        Settings().setLastUpdateCheck(before);
        TUpdateInfo info;
        info.silent = c.silent;
        info.error = c.error;
        info.lastUpdateCheck = clock.t;
        ctl.ProcessUpdate(info);
        EXPECT_EQ(r.saves, c.saves) << c.name;
        // After a failure the old time must remain, so the failed attempt does not count as a
        // check.
        EXPECT_EQ(Settings().lastUpdateCheck(), c.error.empty() ? clock.t : before) << c.name;
        std::vector<std::string> shown, caps;
        for (const auto& b : prompts.boxes()) {
            shown.push_back(b.msg);
            caps.push_back(b.cap);
        }
        EXPECT_EQ(shown, c.boxes) << c.name;
        EXPECT_EQ(caps, c.caps) << c.name;
        EXPECT_TRUE(prompts.updatePrompts().empty()) << c.name;
    }
}

// Whether the update is required changes the headline and the cancel caption. The running version
// is taken from ProgramVersion(), so the expected text follows the build.
TEST_F(UpdateDecisions, PromptTextsForRequiredAndOptionalUpdates) {
    auto required = MakeUpdatePromptTexts(true, "4.1.0");
    EXPECT_EQ(required.title, "Keyvio Utility Update");
    EXPECT_EQ(required.headline, "There is a required update of Keyvio Utility available.");
    EXPECT_EQ(required.cancelCaption, "Shut down");
    EXPECT_EQ(required.question, std::string("Would you like to update from version ") +
                                     ProgramVersion() + " to version 4.1.0?");
    EXPECT_EQ(required.okCaption, "Install and Relaunch");
    auto optional = MakeUpdatePromptTexts(false, "4.0.20");
    EXPECT_EQ(optional.headline, "There is a new version of Keyvio Utility available.");
    EXPECT_EQ(optional.cancelCaption, "Remind me later");
}

// The whole accepted path: prompt, download, hand-over, exit. The single save comes from recording
// the check time.
TEST_F(UpdateDecisions, AcceptedUpdateIsDownloadedHandedOverAndTheProgramCloses) {
    ScriptedPrompts prompts;
    prompts.answerUpdatePrompt(mrOk);
    UpdateController ctl(rec.Hooks(), &clock);
    ctl.ProcessUpdate(Available(false, clock.t));
    ASSERT_EQ(prompts.updatePrompts().size(), 1u);
    EXPECT_EQ(rec.downloads, std::vector<std::string>{"https://h/u/App.zip App 1234"});
    // The path that the download hook filled in must reach the hand-over unchanged.
    EXPECT_EQ(rec.runs, std::vector<std::string>{"/tmp/private/App"});
    EXPECT_EQ(rec.exits, 1);
    EXPECT_EQ(rec.saves, 1);
}

// The update is a required one, yet a failed download must not close the program: only refusing it
// does. Nothing is handed over, and the controller does not count as exiting.
TEST_F(UpdateDecisions, FailedDownloadKeepsTheProgramRunning) {
    ScriptedPrompts prompts;
    prompts.answerUpdatePrompt(mrOk);
    rec.downloadResult = false;
    UpdateController ctl(rec.Hooks(), &clock);
    ctl.ProcessUpdate(Available(true, clock.t));
    EXPECT_EQ(rec.downloads.size(), 1u);
    EXPECT_TRUE(rec.runs.empty());
    EXPECT_EQ(rec.exits, 0);
    EXPECT_FALSE(ctl.Exiting());
}

// Refusing an optional update posts a status line and changes nothing else. Refusing a required
// one, or closing its window, posts an error and ends the program.
TEST_F(UpdateDecisions, RefusedUpdates) {
    {
        ScriptedPrompts prompts;
        prompts.answerUpdatePrompt(mrCancel);
        Recorder r;
        UpdateController ctl(r.Hooks(), &clock);
        ctl.ProcessUpdate(Available(false, clock.t));
        // Taking the messages empties the queue, so both checks read from this one copy.
        const auto p = TakePostedMessages();
        EXPECT_EQ(StatusTexts(p), std::vector<std::string>{"Update aborted."});
        EXPECT_TRUE(Errors(p).empty());
        EXPECT_EQ(r.exits, 0);
        EXPECT_TRUE(r.downloads.empty());
    }
    {
        ScriptedPrompts prompts;
        prompts.answerUpdatePrompt(mrNone);  // window closed
        Recorder r;
        UpdateController ctl(r.Hooks(), &clock);
        ctl.ProcessUpdate(Available(true, clock.t));
        const auto p = TakePostedMessages();
        ASSERT_EQ(ErrorTexts(p),
                  std::vector<std::string>{"User aborted required update. Shutting down."});
        // The error is displayed and logged, but opens no popup and is not raised on the server.
        EXPECT_FALSE(Errors(p)[0].popup);
        EXPECT_FALSE(Errors(p)[0].raiseOnServer);
        EXPECT_TRUE(Errors(p)[0].display && Errors(p)[0].log);
        EXPECT_EQ(r.exits, 1);
        // The program is closing: a later result asks nothing.
        ctl.ProcessUpdate(Available(true, clock.t));
        EXPECT_EQ(prompts.updatePrompts().size(), 1u);
    }
}

// The clock runs from 12:00:00. The prompt opens then, a second result arrives at 12:00:30, and
// the prompt closes at 12:01:00. A result counts as answered if its check was made no later than
// the prompt's closing.
TEST_F(UpdateDecisions, AResultWhileThePromptIsOnScreenIsIgnored) {
    ScriptedPrompts prompts;
    prompts.answerUpdatePrompt(mrCancel);
    UpdateController ctl(rec.Hooks(), &clock);
    // A second result applied while the prompt waits (an event served by its loop) ...
    prompts.whileUpdatePromptOpen = [&] {
        EXPECT_TRUE(ctl.PromptOnScreen());
        clock.t += std::chrono::seconds(30);
        // This call comes from inside the outer ProcessUpdate. It must return without a second
        // prompt but still record its time.
        ctl.ProcessUpdate(Available(false, clock.t));
        clock.t += std::chrono::seconds(30);
    };
    ctl.ProcessUpdate(Available(false, clock.t));
    EXPECT_EQ(prompts.updatePrompts().size(), 1u);
    EXPECT_FALSE(ctl.PromptOnScreen());
    // ... and one made while it was up but applied after it closed, are answered by it.
    prompts.whileUpdatePromptOpen = nullptr;
    // Made at 12:00:20, 40 seconds before the clock's present time, so it falls while the prompt
    // was open.
    ctl.ProcessUpdate(Available(false, clock.t - std::chrono::seconds(40)));
    EXPECT_EQ(prompts.updatePrompts().size(), 1u);
    // A later check asks again.
    clock.t += std::chrono::hours(24);
    ctl.ProcessUpdate(Available(false, clock.t));
    EXPECT_EQ(prompts.updatePrompts().size(), 2u);
    // Every successful result was still recorded.
    EXPECT_EQ(rec.saves, 4);
}

// ---- release signatures ----

TEST(ReleaseSignatures, SignedFolderVerifiesAndAnyChangeBreaksIt) {
    std::string pem, pub, other, otherPub, why;
    // The second pair is needed only for its public key, which must fail on a signature made with
    // the first.
    ASSERT_TRUE(MakeReleaseKeyPair(pem, pub, why)) << why;
    ASSERT_TRUE(MakeReleaseKeyPair(other, otherPub, why)) << why;
    // An Ed25519 public key has 32 bytes, which makes 64 hexadecimal digits.
    EXPECT_EQ(pub.size(), 64u);
    EXPECT_EQ(ReleasePublicKeyOf(pem, why), pub);
    TempFolder dir;
    const std::string item = dir / "App";
    WriteFile(item + "/keyvio-utility", "program", 0755);
    WriteFile(item + "/lib/a.txt", "a");
    // The signature goes into a file beside the folder, not inside it, so it does not change the
    // content that it covers.
    ASSERT_TRUE(SignReleaseItem(item, "4.0.20", pem, why)) << why;
    std::string sig = ReadFile(item + ".sig"), version;
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the text.
    EXPECT_EQ(sig.rfind("version 4.0.20\ned25519 ", 0), 0u) << sig;
    EXPECT_TRUE(VerifyReleaseItem(item, sig, pub, version, why)) << why;
    EXPECT_EQ(version, "4.0.20");
    EXPECT_FALSE(VerifyReleaseItem(item, sig, otherPub, version, why));

    struct Change {
        const char* name;
        // Both functions work on the shared folder and signature text by reference. For the
        // version case, "version " takes 8 characters, so position 8 with length 6 is exactly
        // "4.0.20", and the replacement has the same length.
        std::function<void()> apply, undo;
    } changes[] = {
        {"a changed byte", [&] { WriteFile(item + "/lib/a.txt", "b"); },
         [&] { WriteFile(item + "/lib/a.txt", "a"); }},
        {"an added file", [&] { WriteFile(item + "/extra", ""); },
         [&] { fs::remove(item + "/extra"); }},
        {"a renamed file", [&] { fs::rename(item + "/lib/a.txt", item + "/lib/b.txt"); },
         [&] { fs::rename(item + "/lib/b.txt", item + "/lib/a.txt"); }},
        {"an added folder", [&] { fs::create_directory(item + "/new"); },
         [&] { fs::remove(item + "/new"); }},
        // The version is signed too: a release cannot be passed off as a newer one.
        {"another version", [&] { sig.replace(8, 6, "9.9.99"); },
         [&] { sig.replace(8, 6, "4.0.20"); }},
    };
    for (const auto& c : changes) {
        c.apply();
        EXPECT_FALSE(VerifyReleaseItem(item, sig, pub, version, why)) << c.name;
        c.undo();
        // Verifying again after the undo shows that the change alone caused the failure, and gives
        // the next row an unaltered release to start from.
        EXPECT_TRUE(VerifyReleaseItem(item, sig, pub, version, why)) << c.name << ": " << why;
    }
    // Done last because the link is not removed again.
    fs::create_symlink("/etc/passwd", item + "/link");
    EXPECT_FALSE(ReleaseManifest(item, "4.0.20", why)) << "a link is never part of a release";
}

TEST(ReleaseSignatures, BadKeysAndSignaturesAreRefused) {
    std::string pem, pub, why;
    ASSERT_TRUE(MakeReleaseKeyPair(pem, pub, why));
    auto sig = SignRelease("message", pem, why);
    ASSERT_TRUE(sig);
    // The untouched signature must pass first, otherwise the refusals below would prove nothing.
    EXPECT_TRUE(VerifyRelease("message", *sig, pub, why));
    // An Ed25519 signature has 64 bytes, so this one is a single byte short.
    EXPECT_FALSE(VerifyRelease("message", sig->substr(0, 63), pub, why));
    // The length stays right but "zz" is not hexadecimal; the next line keeps valid digits but has
    // two too few.
    EXPECT_FALSE(VerifyRelease("message", *sig, "zz" + pub.substr(2), why));
    EXPECT_FALSE(VerifyRelease("message", *sig, pub.substr(2), why));
    EXPECT_FALSE(SignRelease("message", "not a key", why));
}
