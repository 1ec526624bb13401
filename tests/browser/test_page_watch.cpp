// The watch for a card-manager page that never reaches the program: which sequences of page
// openings, requests, removals and ends of the wait say so, and what they say.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controller/PageWatch.h"
#include "support/PostedMessages.h"

using namespace keyvio;
using namespace testsupport;

namespace {

TEST(PageWatch, SaysSoOnceWhenTheLatestOpenedPageSentNothing) {
    // Steps: 'L' opens the page, 'R' a request arrives, 'C' the card is removed, a digit the
    // wait for that opening (1 = the first) ends.
    struct Case {
        const char* steps;
        std::vector<bool> notices;  // per ending wait: whether it posted the notice
    };
    const Case cases[] = {
        {"L1", {true}},          {"LR1", {false}},          {"L11", {true, false}},
        {"LL12", {false, true}}, {"LC1", {false}},          {"LRL2", {true}},
        {"L1L2", {true, true}},  {"LLR12", {false, false}}, {"R", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        PageWatch watch;
        watch.setWait(std::chrono::seconds(3));
        std::vector<uint64_t> launches;
        std::vector<bool> notices;
        TakePostedMessages();
        for (const char* s = c.steps; *s; ++s) {
            if (*s == 'L') launches.push_back(watch.Launched());
            if (*s == 'R') watch.RequestSeen();
            if (*s == 'C') watch.Cancel();
            if (*s >= '1' && *s <= '9') notices.push_back(watch.Expired(launches.at(*s - '1')));
        }
        EXPECT_EQ(notices, c.notices);
        const auto posted = TakePostedMessages();
        const std::size_t expected = std::count(c.notices.begin(), c.notices.end(), true);
        ASSERT_EQ(posted.size(), expected) << testing::PrintToString(posted);
        for (const auto& m : posted) {
            // On the status line and in the log, without a pop-up or a report to the server.
            EXPECT_EQ(m.kind, PostedMessage::Kind::Error);
            EXPECT_TRUE(m.display && m.log && !m.popup && !m.raiseOnServer)
                << testing::PrintToString(m);
            EXPECT_EQ(m.text, PageNeverReachedText(std::chrono::seconds(3)));
        }
    }
}

TEST(PageWatch, TheNoticeSaysHowLongAndWhatToDo) {
    const std::string text = PageNeverReachedText(std::chrono::seconds(20));
    EXPECT_NE(text.find("has not reached this program in 20 seconds."), std::string::npos);
    EXPECT_NE(text.find("answer Allow"), std::string::npos);
    EXPECT_NE(text.find("browser's policy"), std::string::npos);
    EXPECT_NE(PageNeverReachedText(std::chrono::milliseconds(1500)).find("in 1 second."),
              std::string::npos);
    PageWatch watch;
    EXPECT_EQ(watch.wait(), kDefaultPageWait);
}

}  // namespace
