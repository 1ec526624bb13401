// The update check and the download against the simulated update site over HTTPS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/UpdateTestSupport.h"
#include "messages/DateTime.h"
#include "platform/Platform.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"
#include "update/ReleaseSignature.h"
#include "update/UpdateCheck.h"
#include "update/UpdateController.h"
#include "update/UpdateInstall.h"
#include "support/UpdateTestSupport.h"

using namespace keyvio;
using namespace updatetest;
using testsupport::ScriptedPrompts;
using nlohmann::json;

namespace {

// Runs the update in its two halves against a local HTTPS site: a check thread fetches the update
// document and posts status, error and update messages, which an UpdateController acts on, and
// GetUpdate fetches the archive, unpacks or stores it and verifies its signature. Entry and Site
// build the scenario the site serves, and ScriptedPrompts answers in place of the user. Check and
// Get share one queue of posted messages, so both empty it before they start and take it at the
// end. Settings are shared by the whole process and are reset around each test.
json Entry(const std::string& target, const std::string& version, const std::string& url,
           const std::string& filename, bool mandatory = false) {
    return json{{"target", target},
                {"version", version},
                {"url", url},
                {"filename", filename},
                {"mandatory", mandatory ? "true" : "false"}};
}

// `files` maps a path on the site to its content, given as "text" or as a "file" on disk. The
// platform has to be "Linux" for the check to find the entries; another name gives the "no updates
// for this platform" case.
json Site(json entries, json files = json::object(), const std::string& platform = "Linux") {
    return json{{"update", {{"platform", platform}, {"entries", entries}, {"files", files}}}};
}

// Runs one check to its end on its own thread and returns what it posted.
std::vector<PostedMessage> Check(const std::string& url, bool silent, int32_t readTimeout = 30000) {
    // Drops what an earlier run left in the queue, so that the counts in the tests refer to this
    // check alone.
    TakePostedMessages();
    auto thread = std::make_unique<TCheckForUpdateThread>();
    thread->url = url;
    thread->silent = silent;
    thread->readTimeout = readTimeout;
    thread->Start();
    // The 40 s limit lies above the default read time-out of 30000 ms, so a site that stops
    // answering ends as a reported time-out and not as a failed wait here.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return thread->Finished(); },
                                       std::chrono::seconds(40)));
    // Joined before the messages are taken, so the thread can add nothing more, and before the
    // thread object is destroyed on return.
    thread->Join();
    return TakePostedMessages();
}

class UpdateSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        ::setenv("HOME", config.path().c_str(), 1);
        // Follows the change of HOME and XDG_CONFIG_HOME. The settings object outlives a test, so
        // values left by the previous one have to go.
        Settings().resetToDefaults();
        Settings().clearValues();
    }
    void TearDown() override { Settings().clearValues(); }

    // `exits` is captured by reference and must outlive the controller. Exiting is only counted,
    // which keeps the test program alive, while saving writes the real settings file that
    // SavedLastCheck reads.
    UpdateController Controller(int& exits) {
        UpdateController::Hooks h;
        h.saveSettings = [] { SaveSettingsFile(Settings()); };
        h.doExit = [&exits] { ++exits; };
        return UpdateController(std::move(h));
    }
    std::string SavedLastCheck() {
        std::string ini = ReadFile(SettingsFileName());
        std::size_t at = ini.find("LastUpdateCheck=");
        if (at == std::string::npos) return {};
        // "LastUpdateCheck=" is 16 characters long. Found at 30 with the newline at 50, the value
        // starts at 46 and has 50 - 30 - 16 = 4 characters. With no newline at the end the length
        // becomes huge and substr stops at the end of the text.
        return ini.substr(at + 16, ini.find('\n', at) - at - 16);
    }

    TempFolder config;
};

}  // namespace

TEST_F(UpdateSiteTest, ApplyingEntryIsFoundAndASuccessfulCheckIsSaved) {
    UpdateSite site;
    ASSERT_TRUE(site.Start(Site(
        json::array({Entry(ProgramVersion(), NextVersion(), "{{origin}}/updates/App.zip", "App")}),
        json{{"/updates/App.zip", {{"text", "0123456789"}}}})));
    const auto p = Check(site.DocumentURL(), true);
    EXPECT_EQ(StatusTexts(p), (std::vector<std::string>{"Checking for Keyvio Utility updates...",
                                                        "There is a new version avaialble."}));
    // The message after << is evaluated only when the expectation fails, so index 0 is not read
    // from an empty list.
    EXPECT_TRUE(Errors(p).empty()) << ErrorTexts(p)[0];
    ASSERT_EQ(Updates(p).size(), 1u);
    const TUpdateInfo info = Updates(p)[0];
    EXPECT_TRUE(info.updateAvailabe);
    EXPECT_TRUE(info.silent);
    // The site has put its own address in place of {{origin}}, which the test could not know
    // before the start.
    EXPECT_EQ(info.url, site.Origin() + "/updates/App.zip");
    // Entry gives no size; 10 is the length of the text served for this file.
    EXPECT_EQ(info.fileSize, 10);
    EXPECT_EQ(info.filename, "App");
    EXPECT_EQ(info.newVersion, NextVersion());
    EXPECT_TRUE(info.error.empty());

    // The window records the time and asks; "Remind me later" keeps the program running.
    ScriptedPrompts prompts;
    prompts.answerUpdatePrompt(mrCancel);
    int exits = 0;
    UpdateController ctl = Controller(exits);
    ctl.ProcessUpdate(info);
    // Read back from the file on disk, which shows that the controller called the save hook and
    // did not just change the value in memory.
    EXPECT_EQ(SavedLastCheck(), FormatDateTime(info.lastUpdateCheck));
    EXPECT_EQ(prompts.updatePrompts().size(), 1u);
    EXPECT_EQ(exits, 0);

    // The check's request carried the program's user agent.
    HttpGetResult seen = UpdateHttpGet(site.Origin() + "/_sim/requests", HttpGetOptions{});
    ASSERT_TRUE(seen.ok) << seen.message;
    EXPECT_NE(seen.body.find(UserAgent()), std::string::npos) << seen.body;
}

TEST_F(UpdateSiteTest, SilentFailureShowsNothingAndLeavesLastUpdateCheck) {
    UpdateSite site;
    // The document is moved to another path, so the usual address answers 404.
    ASSERT_TRUE(site.Start(json{{"update", {{"documentPath", "/elsewhere.xml"}}}}));
    const auto p = Check(site.DocumentURL(), true);
    ASSERT_EQ(Errors(p).size(), 1u);
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // "begins with". The rest of the status line is left open.
    EXPECT_EQ(Errors(p)[0].text.rfind("Update check failed. HTTP/1.1 404", 0), 0u)
        << Errors(p)[0].text;
    EXPECT_FALSE(Errors(p)[0].popup);
    EXPECT_FALSE(Errors(p)[0].raiseOnServer);
    // A failed check still posts one update result, with the error text in it, so the controller
    // hears of the end of each check.
    ASSERT_EQ(Updates(p).size(), 1u);
    EXPECT_FALSE(Updates(p)[0].updateAvailabe);
    EXPECT_EQ(
        Updates(p)[0].error.rfind("Unable to update right now. Please try later. HTTP/1.1 404", 0),
        0u);

    ScriptedPrompts prompts;
    int exits = 0;
    UpdateController ctl = Controller(exits);
    const TDateTime before = Settings().lastUpdateCheck();
    ctl.ProcessUpdate(Updates(p)[0]);
    EXPECT_TRUE(prompts.boxes().empty());
    EXPECT_EQ(Settings().lastUpdateCheck(), before);
    EXPECT_FALSE(fs::exists(SettingsFileName())) << "a failed check writes nothing";

    // Asked for by the user, the same failure is explained in a box.
    const auto loud = Check(site.DocumentURL(), false);
    ASSERT_EQ(Updates(loud).size(), 1u);
    ctl.ProcessUpdate(Updates(loud)[0]);
    ASSERT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(prompts.boxes()[0].msg, Updates(loud)[0].error);
    EXPECT_EQ(prompts.boxes()[0].type, TMsgDlgType::mtError);
}

TEST_F(UpdateSiteTest, NoPlatformElementMeansTheLatestVersion) {
    UpdateSite site;
    // The entry offers 9.0.0 but stands under another platform, so even a much higher version must
    // not be offered here.
    ASSERT_TRUE(site.Start(Site(json::array({Entry("4.0.0", "9.0.0", "{{origin}}/x.zip", "App")}),
                                json::object(), "MacOS")));
    const auto p = Check(site.DocumentURL(), false);
    EXPECT_EQ(StatusTexts(p), (std::vector<std::string>{"Checking for Keyvio Utility updates...",
                                                        "No updates for this platform."}));
    ASSERT_EQ(Updates(p).size(), 1u);
    ScriptedPrompts prompts;
    int exits = 0;
    UpdateController ctl = Controller(exits);
    ctl.ProcessUpdate(Updates(p)[0]);
    ASSERT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(prompts.boxes()[0].msg, "You have the latest version of Keyvio Utility");
    EXPECT_EQ(prompts.boxes()[0].type, TMsgDlgType::mtInformation);
}

TEST_F(UpdateSiteTest, RefusedRequiredUpdateShutsTheProgramDown) {
    UpdateSite site;
    ASSERT_TRUE(site.Start(Site(json::array({Entry("4.0.0", "4.1.0", "{{origin}}/updates/App.zip",
                                                   "App", true)}),
                                json{{"/updates/App.zip", {{"text", "zip"}}}})));
    const auto p = Check(site.DocumentURL(), true);
    ASSERT_EQ(Updates(p).size(), 1u);
    EXPECT_TRUE(Updates(p)[0].mandatory);
    ScriptedPrompts prompts;
    // The same answer as "Remind me later" in the first test. There the program stays open with 0
    // exits; here the mandatory flag turns it into a shutdown with 1.
    prompts.answerUpdatePrompt(mrCancel);
    int exits = 0;
    UpdateController ctl = Controller(exits);
    ctl.ProcessUpdate(Updates(p)[0]);
    ASSERT_EQ(prompts.updatePrompts().size(), 1u);
    EXPECT_EQ(prompts.updatePrompts()[0].cancelCaption, "Shut down");
    // Check has already taken the messages of the thread, so what is in the queue now was posted
    // by the controller.
    EXPECT_EQ(TakePostedErrors(),
              std::vector<std::string>{"User aborted required update. Shutting down."});
    EXPECT_EQ(exits, 1);
}

TEST_F(UpdateSiteTest, CertificateForAnotherHostFailsTheCheck) {
    UpdateSite site;
    ASSERT_TRUE(site.Start(Site(json::array()), {}, {"--cert-cn", "other.example"}));
    const auto p = Check(site.DocumentURL(), true);
    auto errors = ErrorTexts(p);
    // Two errors in a fixed order: first the certificate check reports the mismatch, then the
    // check reports its own failure.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Invalid server certificate, invalid common name: 127.0.0.1:other.example");
    EXPECT_EQ(errors[1].rfind("Update check failed. ", 0), 0u);
    // The check's own error, the last word on the status line and the text a check asked for
    // shows, says that the certificate was refused and by which rule.
    EXPECT_EQ(errors[1], "Update check failed. The certificate of 127.0.0.1 was refused: its "
                         "common name (CN) must be 127.0.0.1 or a *. name that covers it.");
    ASSERT_EQ(Updates(p).size(), 1u);
    EXPECT_NE(Updates(p)[0].error.find("common name (CN) must be 127.0.0.1"), std::string::npos)
        << Updates(p)[0].error;
}

TEST_F(UpdateSiteTest, ASiteThatStopsAnsweringIsAReadTimeout) {
    UpdateSite site;
    json scenario = Site(json::array());
    // The answer is held back for 4000 ms while the check below reads for at most 1000 ms, so it
    // gives up about three seconds before the answer would come.
    scenario["force"] = json::array(
        {json{{"path", "/updates/fmcardutility.xml"}, {"kind", "delay"}, {"delayMs", 4000}}});
    ASSERT_TRUE(site.Start(scenario));
    const auto p = Check(site.DocumentURL(), false, 1000);
    EXPECT_EQ(ErrorTexts(p), std::vector<std::string>{"Update check failed. Read timeout."});
    ASSERT_EQ(Updates(p).size(), 1u);
    // The posted error keeps the short technical reason, while the result carries a longer text
    // meant for the user.
    EXPECT_EQ(Updates(p)[0].error,
              "The web server failed to respond in time. Please check your Internet service and "
              "try again later.");
}

TEST_F(UpdateSiteTest, PlainHttpIsRefused) {
    const auto p = Check("http://127.0.0.1:9/updates/fmcardutility.xml", true);
    ASSERT_EQ(Errors(p).size(), 1u);
    // This beginning would also fit a connection that failed, so the next test proves separately
    // that none is tried.
    EXPECT_EQ(Errors(p)[0].text.rfind("Update check failed. ", 0), 0u);
}

// Refused before any connection: a listener on the plain address is never reached (one that
// were reached would see the request, and the check would fail only by its read time-out).
TEST_F(UpdateSiteTest, PlainHttpIsNeverConnected) {
    // Non-blocking, because the accept at the end expects to find nobody waiting and would
    // otherwise hang the test.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still 0 here, which lets the kernel choose a free one; getsockname reads it back
    // for the address below.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/updates/fmcardutility.xml";
    // Nobody answers on this listener, so the 2000 ms limit keeps the test short should the check
    // connect after all.
    const auto p = Check(url, true, 2000);
    EXPECT_EQ(Errors(p).size(), 1u);
    // The kernel completes connections on a listening socket by itself and queues them, so one
    // made during the check can still be found here afterwards. A negative result means the queue
    // is empty.
    const int connected = ::accept(listener, nullptr, nullptr);
    EXPECT_LT(connected, 0) << "the update check connected over plain HTTP";
    if (connected >= 0) ::close(connected);
    ::close(listener);
}

// ---- the download ----

namespace {

// What one GetUpdate call left: its result, the path it filled in for the downloaded item, and the
// messages posted during that call alone.
struct Download {
    bool ok;
    std::string filepath;
    std::vector<PostedMessage> posted;
};

Download Get(const std::string& url, const std::string& filename, int32_t size,
             const std::string& tmp, IDownloadProgress* progress = nullptr,
             const std::string& key = {}) {
    TakePostedMessages();
    Download d;
    GetUpdateOptions o;
    o.temporaryDirectory = tmp;
    o.progress = progress;
    // Tests that pass no key expect the download to fail for its size, its path or a 404, not for
    // its signature.
    o.publicKeyHex = key.empty() ? "00" : key;
    d.ok = GetUpdate(url, filename, size, d.filepath, o);
    d.posted = TakePostedMessages();
    return d;
}

// A release archive as keyvio-release packs it: App/ and App.sig, signed as `version`.
struct Release {
    std::string pem, pub;
    // `shipped` in place of the signed program's bytes makes a tampered archive.
    std::string Zip(const std::string& version, const std::string& program = "new",
                    const std::string& signAs = {}, const std::string& shipped = {}) {
        // Removed again on return; MakeZip hands back the archive as bytes, so nothing refers to
        // this folder afterwards.
        TempFolder dir;
        WriteFile(dir / "App/keyvio-utility", program, 0755);
        std::string why;
        // The signature is made over `program` and binds `version`. Passing `signAs` gives a sound
        // signature by the wrong key.
        EXPECT_TRUE(SignReleaseItem(dir / "App", version, signAs.empty() ? pem : signAs, why))
            << why;
        // With program "new" and shipped "NEW" the archive holds a file of the same length whose
        // bytes the signature does not cover.
        return MakeZip({{"App/", ""},
                        {"App/keyvio-utility", shipped.empty() ? program : shipped},
                        {"App.sig", ReadFile(dir / "App.sig")}});
    }
    // A constructor cannot use the ASSERT macros, which return from a void function, so a failure
    // is only recorded here.
    Release() {
        std::string why;
        EXPECT_TRUE(MakeReleaseKeyPair(pem, pub, why)) << why;
    }
};

std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(fs::relative(e.path(), dir).string());
    // Directory iteration has no defined order, so the list is sorted before it is compared. Paths
    // relative to `dir` keep the random folder name out of it.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(UpdateSiteTest, DownloadsAreUnpackedOrStoredByTheirExtension) {
    Release release;
    const std::string zip = release.Zip(NextVersion());
    UpdateSite site;
    // One and the same archive is served at three addresses, so any difference in the outcome
    // comes from the address.
    WriteFile(config / "a.zip", zip);
    ASSERT_TRUE(site.Start(json{{"update",
                                 {{"files",
                                   {{"/u/App.zip", {{"file", config / "a.zip"}}},
                                    {"/u/App.ZIP", {{"file", config / "a.zip"}}},
                                    {"/u/q.zip", {{"file", config / "a.zip"}}}}}}}}));
    const int32_t size = static_cast<int32_t>(zip.size());
    {
        TempFolder tmp;
        Download d =
            Get(site.Origin() + "/u/App.zip", "App", size, tmp.path(), nullptr, release.pub);
        ASSERT_TRUE(d.ok) << (Errors(d.posted).empty() ? "" : Errors(d.posted)[0].text);
        EXPECT_EQ(StatusTexts(d.posted),
                  (std::vector<std::string>{"Downloading update...", "Download complete.",
                                            "The update to version " + NextVersion() +
                                                " carries a valid release signature."}));
        // A private folder of its own inside the temporary folder.
        const fs::path folder = fs::path(d.filepath).parent_path();
        EXPECT_EQ(folder.parent_path().string(), tmp.path());
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        // The mask removes the file type bits that st_mode also carries. 0700 gives the folder to
        // its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(fs::path(d.filepath).filename(), "App");
        EXPECT_EQ(ReadFile(d.filepath + "/keyvio-utility"), "new");
        ASSERT_EQ(::stat((d.filepath + "/keyvio-utility").c_str(), &st), 0);
        // The unpacked program has to be executable, or it could not be started after the install.
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(Listing(folder), (std::vector<std::string>{"App", "App.sig",
                                                             "App/keyvio-utility"}));
    }
    // Stored whole, not unpacked: a single file has no signature beside it, so it is refused
    // before the program would close, and nothing is left behind.
    for (const char* url : {"/u/App.ZIP", "/u/q.zip?x=1"}) {
        // "App.ZIP" differs from ".zip" by case and "q.zip?x=1" does not end in it, so the ending
        // is matched exactly and over the whole address with its query.
        TempFolder tmp;
        Download d = Get(site.Origin() + url, "Stored", size, tmp.path(), nullptr, release.pub);
        EXPECT_FALSE(d.ok) << url;
        EXPECT_EQ(ErrorTexts(d.posted),
                  std::vector<std::string>{
                      "The update was not installed. The update carries no release signature."})
            << url;
        EXPECT_TRUE(fs::is_empty(tmp.path())) << url;
    }
}

// What the program checks before it closes: each refusal leaves it running and says why.
TEST_F(UpdateSiteTest, ReleasesThatAreNotNewerOrNotSignedAreRefusedBeforeClosing) {
    Release release, other;
    // Two entries that claim far more than the archive's size.
    const std::string bomb = MakeZip({{"App/a", std::string(200000, 'z')}, {"App.sig", "s"}});
    struct Case {
        const char* name;
        std::string zip;
        std::string error;  // the start of the error shown
    } cases[] = {
        {"older version", release.Zip("4.0.1"),
         "The update was not installed. The update is version 4.0.1, which is not newer"},
        {"same version", release.Zip(ProgramVersion()),
         "The update was not installed. The update is version " + std::string(ProgramVersion())},
        {"wrong key", release.Zip(NextVersion(), "new", other.pem),
         "The update was not installed. The update is not signed with the release key"},
        {"tampered archive", release.Zip(NextVersion(), "new", {}, "NEW"),
         "The update was not installed. The update is not signed with the release key"},
        {"unpacks to far more than announced", bomb,
         "The update archive unpacks to more than its announced size allows"},
    };
    UpdateSite site;
    json files = json::object();
    // The files are all written and mapped before the site starts, because the scenario is handed
    // over once. The index links each case to its address: case 2 is served as /u/2.zip.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        WriteFile(config / (std::to_string(i) + ".zip"), cases[i].zip);
        files["/u/" + std::to_string(i) + ".zip"] = {
            {"file", config / (std::to_string(i) + ".zip")}};
    }
    ASSERT_TRUE(site.Start(json{{"update", {{"files", files}}}}));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        TempFolder tmp;
        Download d = Get(site.Origin() + "/u/" + std::to_string(i) + ".zip", "App",
                         static_cast<int32_t>(c.zip.size()), tmp.path(), nullptr, release.pub);
        EXPECT_FALSE(d.ok) << c.name;
        auto errors = ErrorTexts(d.posted);
        // Exactly one error, so a refusal is not followed by a second, more general message.
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << c.name << ": " << errors[0];
        EXPECT_TRUE(fs::is_empty(tmp.path())) << c.name << ": nothing is left behind";
    }
}

TEST_F(UpdateSiteTest, DownloadsThatMustNotBeInstalled) {
    // From the unpack folder F, "App/../../planted" climbs out of App and then out of F, and would
    // land beside F. The first entry is harmless, so its file must not stay behind either.
    const std::string slip = MakeZip({{"App/keyvio-utility", "x"}, {"App/../../planted", "x"}});
    UpdateSite site;
    WriteFile(config / "slip.zip", slip);
    ASSERT_TRUE(site.Start(json{{"update",
                                 {{"files",
                                   {{"/u/ten", {{"text", "0123456789"}}},
                                    {"/u/slip.zip", {{"file", config / "slip.zip"}}}}}}}}));
    struct Case {
        const char* name;
        std::string url;
        std::string filename;
        int32_t size;
        // Separates two ways of failing: size, archive and file name problems post the general
        // status text, while a refused request posts the HTTP error. The 10 bytes at /u/ten are
        // announced as 11 and as 9 to miss the size on both sides.
        bool notDownloaded;  // the "not downloaded properly" status, else an error
    } cases[] = {
        {"shorter than announced", "/u/ten", "f", 11, true},
        {"longer than announced", "/u/ten", "f", 9, true},
        {"archive leaving its folder", "/u/slip.zip", "App", static_cast<int32_t>(slip.size()),
         true},
        {"file name with a path", "/u/ten", "../f", 10, true},
        {"not on the site", "/u/missing", "f", 10, false},
    };
    for (const auto& c : cases) {
        TempFolder tmp;
        Download d = Get(site.Origin() + c.url, c.filename, c.size, tmp.path());
        EXPECT_FALSE(d.ok) << c.name;
        auto statuses = StatusTexts(d.posted);
        bool notDownloaded = std::find(statuses.begin(), statuses.end(),
                                       kUpdateNotDownloaded) != statuses.end();
        // Compared in both directions, so the missing file must not also post the general status.
        EXPECT_EQ(notDownloaded, c.notDownloaded) << c.name;
        if (!c.notDownloaded) {
            ASSERT_EQ(Errors(d.posted).size(), 1u) << c.name;
            EXPECT_EQ(Errors(d.posted)[0].text.rfind("HTTP/1.1 404", 0), 0u) << c.name;
        }
        EXPECT_TRUE(fs::is_empty(tmp.path())) << c.name << ": nothing is left behind";
        // Looks one level above the temporary folder, where the planted file would land if the
        // archive were unpacked directly into it; the check before this one covers a folder one
        // level deeper.
        EXPECT_FALSE(fs::exists(fs::path(tmp.path()).parent_path() / "planted")) << c.name;
    }
}
