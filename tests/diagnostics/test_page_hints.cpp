// What the program says about a card-manager page that does not reach it: the cases it can tell
// apart by what arrived, and the browsers' policies; each notice once per opening; the same text
// in the diagnostics report of the running program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "controller/BrowserPolicy.h"
#include "controller/Diagnostics.h"
#include "controller/PageWatch.h"
#include "support/PostedMessages.h"
#include "support/TestHome.h"

using namespace keyvio;
using namespace testsupport;

namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(PageHints, RequestsAreToldApartByPathAndAction) {
    EXPECT_EQ(ClassifyPageRequest("/connection-min.js", ""), PageRequest::connecting);
    EXPECT_EQ(ClassifyPageRequest("/", "Status"), PageRequest::connecting);
    EXPECT_EQ(ClassifyPageRequest("/", "SessionID"), PageRequest::connecting);
    // The path alone does not decide: this action comes to "/" like the two above, but does not
    // count as the page connecting.
    EXPECT_EQ(ClassifyPageRequest("/", "CardInsertedBit"), PageRequest::asset);
    EXPECT_EQ(ClassifyPageRequest("/loader.gif", ""), PageRequest::asset);
}

TEST(PageHints, EachCaseGetsItsOwnNoticeOnceAndInOurOwnWords) {
    // Steps: 'S' the connection script (or a text answer) arrives, 'I' an image, 'W' a wait ends.
    struct Case {
        const char* name;
        const char* steps;
        PagePolicy policy;
        std::vector<std::string> want;     // parts of each notice posted, in order; empty: none
        std::vector<std::string> notWant;  // parts that no notice has
    };
    // In "WIIW" the first wait ends with nothing seen and brings the Allow notice; the images then
    // change the case, so the second wait brings the reload notice. In the two connected rows the
    // script counts whether it arrives before or after an image.
    const Case cases[] = {
        {"prompt waiting or blocked, no policy",
         "W",
         PagePolicy::none,
         {"has not reached this program in 3 seconds", "answer Allow", "answered Block",
          "Chromium or Google Chrome", "Firefox", "administrator can allow"},
         {"reload the page in", "did not get here at all"}},
        {"policy allows: not reached at all",
         "W",
         PagePolicy::allowed,
         {"did not get here at all", "--doctor"},
         {"answer Allow", "answered Block"}},
        {"allowed late: images only",
         "IIW",
         PagePolicy::none,
         {"images arrive", "Not Connected.", "Reload the page"},
         {"answer Allow"}},
        {"allowed after the first notice",
         "WIIW",
         PagePolicy::none,
         {"answer Allow", "Reload the page"},
         {}},
        {"connected", "SIW", PagePolicy::none, {}, {}},
        {"connected through a cached script", "ISW", PagePolicy::none, {}, {}},
        {"nothing twice: said once", "WW", PagePolicy::none, {"answer Allow"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageWatch watch;
        // The first row looks for this number in the notice, "in 3 seconds". No time really
        // passes: the test ends each wait itself by calling Expired.
        watch.setWait(std::chrono::seconds(3));
        // The policy is copied into the callback, which stands in for looking at the browsers of
        // the machine.
        watch.setPolicyCheck([p = c.policy] { return p; });
        // Drops messages left by earlier tests or cases, so that what is taken after the steps
        // belongs to this case alone.
        TakePostedMessages();
        // The number returned names this opening, and each Expired call hands it back to say whose
        // wait has ended.
        const uint64_t opened = watch.Launched();
        for (const char* s = c.steps; *s; ++s) {
            if (*s == 'S') watch.RequestSeen(PageRequest::connecting);
            if (*s == 'I') watch.RequestSeen(PageRequest::asset);
            if (*s == 'W') watch.Expired(opened);
        }
        const auto posted = TakePostedMessages();
        std::string all;
        for (const auto& m : posted) {
            // A notice goes to the display and the log, and neither pops up nor raises a window.
            EXPECT_TRUE(m.display && m.log && !m.popup && !m.raiseOnServer);
            all += m.text + "\n";
        }
        if (c.want.empty()) {
            EXPECT_TRUE(posted.empty()) << all;
        }
        // Each search starts where the last part was found, so the parts must come in the order
        // listed, across all notices joined together. After a miss the position stays, and the
        // remaining parts are still checked.
        std::size_t at = 0;
        for (const std::string& part : c.want) {
            const std::size_t found = all.find(part, at);
            EXPECT_NE(found, std::string::npos) << part << " in\n" << all;
            if (found != std::string::npos) at = found;
        }
        for (const std::string& part : c.notWant) EXPECT_FALSE(Has(all, part)) << part;
        // A notice can come only from the end of a wait, so there are at most as many notices as
        // 'W' steps: "WIIW" allows two.
        const std::size_t notices = std::count(c.steps, c.steps + std::strlen(c.steps), 'W');
        EXPECT_LE(posted.size(), notices);
    }
}

TEST(PageHints, TheReportSaysHowToUndoABlockInEachBrowserWithoutAPolicy) {
    const std::string dir = testsupport::PrivateHomeFolder() + "/browsers";
    std::filesystem::create_directories(dir + "/bin");
    for (const char* exe : {"chromium", "firefox"}) {
        const std::string path = dir + "/bin/" + exe;
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), 0755);
    }
    auto places = std::make_shared<std::vector<BrowserPolicyPlace>>();
    // The last entry is where a policy would be, and "none" is not created, so neither browser has
    // one. For Chromium it is a folder, for Firefox the path of a policies.json file.
    places->push_back(
        {"Chromium", BrowserPolicyPlace::Kind::chromium, {dir + "/bin/chromium"}, {dir + "/none"}});
    places->push_back({"Firefox",
                       BrowserPolicyPlace::Kind::firefox,
                       {dir + "/bin/firefox"},
                       {dir + "/none/policies.json"}});
    DiagnosticsOptions options;
    options.connectTimeout = options.readTimeout = std::chrono::milliseconds(200);
    options.browserPlaces = places;
    const DiagnosticReport report = RunDiagnostics(options);
    const DiagnosticCheck* chromium = report.find(BrowserPolicyTitle("Chromium"));
    const DiagnosticCheck* firefox = report.find(BrowserPolicyTitle("Firefox"));
    ASSERT_TRUE(chromium && firefox) << report.text();
    EXPECT_TRUE(Has(chromium->advice, "Site settings")) << chromium->advice;
    EXPECT_TRUE(Has(chromium->advice, "answered Block")) << chromium->advice;
    EXPECT_TRUE(Has(firefox->advice, "clear the blocked permission")) << firefox->advice;
    // The two browsers undo a block in different ways, so Chromium's wording must not turn up in
    // Firefox's advice.
    EXPECT_FALSE(Has(firefox->advice, "Site settings")) << firefox->advice;
    // Leaves no messages behind for the tests that follow.
    TakePostedMessages();
}

TEST(PageHints, TheRunningProgramsReportShowsWhatThePageDid) {
    DiagnosticsOptions options;
    // The page line is in the report only with this set; the end of the test checks that it goes
    // away without it.
    options.insideProgram = true;
    options.connectTimeout = options.readTimeout = std::chrono::milliseconds(200);
    options.browserPlaces = std::make_shared<const std::vector<BrowserPolicyPlace>>();
    // RunDiagnostics is given no watch, so the test has to drive the program's shared one rather
    // than a local object as above.
    PageWatch& watch = ThePageWatch();
    watch.setWait(std::chrono::seconds(1));
    watch.setPolicyCheck([] { return PagePolicy::none; });
    const uint64_t opened = watch.Launched();
    watch.RequestSeen(PageRequest::asset);
    // An image but no connection script before the wait ends: the "images only" case, which the
    // report shows as a failure with the advice to reload.
    watch.Expired(opened);
    TakePostedMessages();
    DiagnosticReport report = RunDiagnostics(options);
    const DiagnosticCheck* page = report.find(kCheckPage);
    ASSERT_NE(page, nullptr) << report.text();
    EXPECT_EQ(page->outcome, CheckOutcome::fail);
    EXPECT_TRUE(Has(page->advice, "Reload the page")) << page->advice;

    // The script arrives after the wait has ended and without a new Launched call, as when the
    // user reloads the page. That is enough to turn the same opening's line to pass.
    watch.RequestSeen(PageRequest::connecting);
    report = RunDiagnostics(options);
    ASSERT_NE(report.find(kCheckPage), nullptr);
    EXPECT_EQ(report.find(kCheckPage)->outcome, CheckOutcome::pass);

    // The watch still holds the connected page, so the line is missing because of this option and
    // not for want of anything to show.
    options.insideProgram = false;
    EXPECT_EQ(RunDiagnostics(options).find(kCheckPage), nullptr)
        << "only the running program sees the page";
    TakePostedMessages();
}

}  // namespace
