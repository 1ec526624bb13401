/*
 * Posts typed messages to a queue and checks what a MessageProcessor makes of them when drain()
 * applies them, in posting order, to a view, a status log and the prompts. Posting may happen on
 * any thread and even during a drain, while the applying is done by the thread that calls drain().
 * Two tests skip the queue and hand a text straight to the processor with a fixed time, so that
 * the log line can be compared exactly. The date texts used in those log lines are tested on their
 * own first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "messages/DateTime.h"
#include "messages/MessageProcessor.h"
#include "messages/UserPrompts.h"
#include "support/RecordingView.h"
#include "support/ScriptedPrompts.h"

using namespace keyvio;

namespace {

using testsupport::RecordingView;

// proc is built from view, queue and log and goes on using them, so it must stay declared after
// them. prompts is handed to nobody: while it exists, pop-ups end up in it.
struct Fixture : ::testing::Test {
    MessageQueue queue;
    StatusLog log;
    RecordingView view;
    testsupport::ScriptedPrompts prompts;
    MessageProcessor proc{view, queue, log};
    void SetUp() override {
        log.setEchoToStderr(false);
        prompts.answerBoxes({}, mrOk);
    }
};

}  // namespace

TEST(DateTimeText, RoundTripsAndDropsMidnight) {
    TDateTime t = MakeDateTime(2026, 3, 4, 5, 6, 7);
    EXPECT_EQ(FormatDateTime(t), "2026-03-04 05:06:07");
    EXPECT_EQ(ParseDateTime("2026-03-04 05:06:07"), t);
    // A time of exactly midnight is left out of the text, and a text without a time is read back
    // as midnight, so the round trip still holds.
    EXPECT_EQ(FormatDateTime(MakeDateTime(2000, 1, 1)), "2000-01-01");
    EXPECT_EQ(ParseDateTime("2000-01-01"), MakeDateTime(2000, 1, 1));
    // Values out of range, such as month 13 or hour 25, are rejected and not carried over into the
    // next unit. The whole text must be used up, so a valid date followed by "x" fails as well.
    for (const char* bad : {"", "yesterday", "2026-13-01", "2026-01-01 25:00:00", "2026-01-01x",
                            "2026-01-01 10:00:00 junk"})
        EXPECT_FALSE(ParseDateTime(bad).has_value()) << bad;
}

TEST_F(Fixture, StatusFlagsChooseLineAndLog) {
    TDateTime d = MakeDateTime(2026, 1, 2, 3, 4, 5);
    struct Case {
        bool display, log;
        bool barChanged;
        std::size_t logLines;
    } cases[] = {{true, false, true, 0}, {false, true, false, 1}, {true, true, true, 1},
                 {false, false, false, 0}};
    // View and log are new for each case. With a shared view the "Hello" of the first case would
    // still be in the bar in the second, where the bar must stay unchanged.
    for (const auto& c : cases) {
        RecordingView v;
        StatusLog l;
        l.setEchoToStderr(false);
        MessageProcessor p(v, queue, l);
        p.ProcessStatusLog("Hello", c.display, c.log, d);
        EXPECT_EQ(v.lastStatusBar() == "Hello", c.barChanged);
        ASSERT_EQ(l.count(), c.logLines);
        if (c.logLines) {
            EXPECT_EQ(l.lines()[0], "2026-01-02 03:04:05: Hello");
        }
    }
}

// The line break becomes a space where there is room for one line, and the pop-up keeps the text
// as given. The "** " in front sets an error apart from a status line in the log.
TEST_F(Fixture, TwoLineErrorIsOneLineInBarAndLogButTwoInPopup) {
    proc.ProcessErrorLog("first\nsecond", true, false, true, true, MakeDateTime(2026, 1, 2, 3, 4, 5));
    EXPECT_EQ(view.lastStatusBar(), "first second");
    ASSERT_EQ(log.count(), 1u);
    EXPECT_EQ(log.lines()[0], "** 2026-01-02 03:04:05: first second");
    ASSERT_EQ(prompts.boxTexts().size(), 1u);
    EXPECT_EQ(prompts.boxTexts()[0], "first\nsecond");
}

TEST_F(Fixture, RaisedErrorGoesToReporterOnlyWhenSet) {
    PostError("no session", false, true, true, true);
    std::vector<std::string> sent;
    // PostError writes to the global queue, so this test needs a processor on that queue instead
    // of the fixture's proc.
    MessageProcessor p(view, GlobalMessageQueue(), log);
    p.drain();
    EXPECT_TRUE(sent.empty());
    p.setServerErrorReporter([&](const std::string& e) { sent.push_back(e); });
    // This call and the next differ in the second flag, which decides whether the reporter is
    // called. The error drained before the reporter was set is not kept for it, so one report is
    // expected in all.
    PostError("a\nb", false, true, true, true);
    PostError("not raised", false, false, true, true);
    p.drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "a b");
}

TEST_F(Fixture, EveryMessageKindReachesTheView) {
    queue.post(TStatusInfo{"s", true, false, {}});
    queue.post(TShortStatusInfo{"Ready", {}});
    queue.post(TAutoRenewInfo{"Monday", {}});
    queue.post(TAutoRenewTimerInfo{false, 0});
    queue.post(TPCSCTimerInfo{true});
    TUpdateInfo u;
    u.newVersion = "5.0";
    queue.post(u);
    EXPECT_EQ(proc.drain(), "");
    // The view notes its calls in one list, so this compares the order across the kinds as well as
    // the values.
    std::vector<std::string> want = {"bar:s",          "short:Ready", "renew:Monday",
                                     "renewTimer:0,0", "pcscTimer:1", "update:5.0"};
    EXPECT_EQ(view.calls, want);
    EXPECT_EQ(queue.size(), 0u);
}

TEST_F(Fixture, PostingOrderAcrossThreadsIsKept) {
    // Each thread posts a numbered sequence; within one thread the order must survive and the
    // whole set must arrive exactly once.
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                queue.post(TStatusInfo{std::to_string(t) + ":" + std::to_string(i), false, true, {}});
        });
    for (auto& th : threads) th.join();
    proc.drain();
    std::map<int, int> next;
    std::size_t n = 0;
    for (const auto& line : log.lines()) {
        // A line ends in "thread:number" after the time stamp. In "2026-01-02 03:04:05: 2:17" the
        // last colon is at 22 and the one before at 19; skipping that colon and its blank gives
        // "2" as the thread and 17 as the number.
        auto colon = line.rfind(':');
        auto tcolon = line.rfind(':', colon - 1);
        int t = std::stoi(line.substr(tcolon + 2, colon - tcolon - 2));
        int i = std::stoi(line.substr(colon + 1));
        // next starts at 0 for a new thread, so a swapped, repeated or skipped number fails here.
        // Messages lost from the end of a sequence show up in the count of 2000 below.
        EXPECT_EQ(i, next[t]++);
        ++n;
    }
    EXPECT_EQ(n, std::size_t(kThreads * kEach));
}

TEST_F(Fixture, PopupDoesNotBlockPostersAndLaterMessagesFollowInOrder) {
    // While the pop-up is open a worker posts and must return at once; after the pop-up closes
    // its messages are applied in the same drain, after the ones posted before them.
    queue.post(TErrorInfo{"boom", true, false, false, true, {}, false});
    queue.post(TStatusInfo{"queued before", false, true, {}});
    std::atomic<bool> workerDone{false};
    // This runs inside drain(), on the draining thread, while the box is open. The worker is
    // joined before the second post, which fixes the order of the last two log lines.
    prompts.whileBoxOpen = [&] {
        std::thread worker([&] {
            queue.post(TStatusInfo{"posted during popup", false, true, {}});
            workerDone = true;
        });
        worker.join();  // would hang forever if posting waited for the drain
        EXPECT_TRUE(workerDone);
        // Posting from the user-interface thread itself inside the pop-up works too.
        queue.post(TStatusInfo{"ui during popup", false, true, {}});
    };
    proc.drain();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("boom"), std::string::npos);
    EXPECT_NE(lines[1].find("queued before"), std::string::npos);
    EXPECT_NE(lines[2].find("posted during popup"), std::string::npos);
    EXPECT_NE(lines[3].find("ui during popup"), std::string::npos);
}

TEST_F(Fixture, FailingMessageIsDroppedAndTheRestWaitForNextDrain) {
    struct ThrowingView : RecordingView {
        void setShortStatusText(const std::string& t) override {
            // Throwing before the base class is called keeps "bad" out of the recorded calls.
            if (t == "bad") throw std::runtime_error("window gone");
            RecordingView::setShortStatusText(t);
        }
    } v;
    MessageProcessor p(v, queue, log);
    queue.post(TShortStatusInfo{"one", {}});
    queue.post(TShortStatusInfo{"bad", {}});
    queue.post(TShortStatusInfo{"three", {}});
    // drain() catches the exception, returns its text and stops. The failing message is already
    // off the queue, so the next drain goes on with "three" and does not fail on "bad" again.
    EXPECT_EQ(p.drain(), "window gone");
    EXPECT_EQ(v.calls, std::vector<std::string>{"short:one"});
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(p.drain(), "");
    EXPECT_EQ(v.calls, (std::vector<std::string>{"short:one", "short:three"}));
}
