// Card transactions carried out on the simulated card through the real PC/SC stack and the
// simulated server's relay, each checked afterwards on the card's stored zones and on what the
// server received.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/SimCardStack.h"
#include "support/SimCardStackTest.h"
#include "messages/UiThread.h"
#include "messages/UserPrompts.h"
#include "renewal/AutoRenewal.h"
#include "support/TestHttpServer.h"
#include "support/PostedMessages.h"
#include "support/ScriptedPrompts.h"
#include "support/ServingUiThread.h"
#include "transactions/CardTransaction.h"

namespace {

using namespace keyvio;
using testsupport::Errors;
using testsupport::ErrorTexts;
using testsupport::PostedMessage;
using testsupport::ShortStatusTexts;
using testsupport::StatusTexts;
using testsupport::TakePostedMessages;
using transtest::json;
using transtest::SimCardStack;

constexpr uint16_t kReaderPort = 21730;

std::string Hex(const std::string& bytes) {
    return BytesToHex(bytes);
}

bool Has(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

class CardTransactions : public transtest::SimCardStackTest {
protected:
    void Run(const json& files, const json& scenario) { StartStack(files, scenario, kReaderPort); }
};

const std::string kA(70, 'A'), kB(20, 'B'), kC(30, 'C');

// The stack is started by a helper, whose ASSERT ends only the helper: the test stops here too.
#define START_STACK(...) \
    Run(__VA_ARGS__);    \
    if (HasFatalFailure()) return

TEST_F(CardTransactions, DeleteByTypeRemovesEveryRenewalFileWritesTheDirectoryOnceAndReschedules) {
    START_STACK(json::array({{{"type", 73}, {"data", Hex(kA)}},
                             {{"type", 3}, {"data", Hex(kB)}},
                             {{"type", 73}, {"data", Hex(kC)}}}),
                {{"transactions",
                  json::array({{{"id", "7"},
                                {"records", json::array({json::array({"BT", "Start"}),
                                                         json::array({"DT", 73, "Deleting"}),
                                                         json::array({"ET", "Done"})})}}})}});
    stack.fs->readFAT(false, stack.sid);  // as the insertion flow leaves it: directory cached
    stack.server.ClearRequests();
    const auto posted = RunTransactionThread();
    EXPECT_TRUE(Errors(posted).empty()) << ErrorTexts(posted)[0];
    const auto files = stack.FilesOnCard();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].type, 3);
    EXPECT_EQ(files[0].data, SimCardStack::Padded(kB));
    // Deleting only touches the directory: one zone write, and the rescheduling reads nothing
    // more than the directory already cached.
    EXPECT_EQ(stack.server.Requests("/sc/encryptstring").size(), 1u);
    const auto texts = StatusTexts(posted);
    EXPECT_TRUE(Has(texts, "Deleting card files DT_RENEWAL2..."));
    EXPECT_TRUE(Has(texts, "Auto renewal settings may have changed. Rescheduling auto renewal..."));
    EXPECT_TRUE(Has(texts, "Didn't schedule auto renewal. No auto renewal settings to schedule."));
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Ready.");
    EXPECT_EQ(stack.keyvio->cardStatus(), "Connected.");
    const json requests = stack.State()["transactions"]["requests"];
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["completed"], "7");
    EXPECT_TRUE(requests[1]["fat"].get<bool>());
}

TEST_F(CardTransactions, DeleteOutsideTheDirectoryAbortsWithoutRescheduling) {
    START_STACK(json::array({{{"type", 73}, {"data", Hex(kA)}}}),
                {{"transactions",
                  json::array({{{"id", "8"},
                                {"records", json::array({json::array({"BT", "Start"}),
                                                         json::array({"DF", 200, "Deleting"}),
                                                         json::array({"ET", "Done"})})}}})}});
    const auto posted = RunTransactionThread();
    EXPECT_EQ(ErrorTexts(posted),
              (std::vector<std::string>{
                  "Card transaction aborted. Delete file failed. File directory entry out of "
                  "range.",
                  "Failed to process card transaction."}));
    const auto texts = StatusTexts(posted);
    EXPECT_FALSE(
        Has(texts, "Auto renewal settings may have changed. Rescheduling auto renewal..."));
    EXPECT_FALSE(Has(texts, "Finished card transaction..."));
    EXPECT_EQ(stack.keyvio->lastFailedTransactionID, "8");
    EXPECT_EQ(stack.keyvio->lastCompletedTransactionID, "");
    ASSERT_FALSE(ShortStatusTexts(posted).empty());
    EXPECT_EQ(ShortStatusTexts(posted).back(), "Error");
    EXPECT_EQ(stack.State()["transactions"]["requests"].size(), 1u);  // the thread stopped
    EXPECT_TRUE(stack.server.Requests("/sc/encryptstring").empty());  // nothing written
}

TEST_F(CardTransactions, PutFilesWritesTheDownloadedFiles) {
    START_STACK(
        json::array({{{"type", 66}, {"data", Hex(kA)}}, {{"type", 3}, {"data", Hex(kB)}}}),
        {{"transactions", json::array({{{"id", "9"},
                                        {"records", json::array({json::array({"BT", "Start"}),
                                                                 json::array({"PF", "Saving"}),
                                                                 json::array({"ET", "Done"})})}}})},
         {"putFiles",
          {{"9", json::array(
                     {{{"type", 66}, {"fatIndex", -1}, {"statusMessage", "a"}, {"dataHex", "0102"}},
                      {{"type", 66}, {"fatIndex", -2}, {"statusMessage", "b"}, {"dataHex", "0304"}},
                      {{"type", 12},
                       {"fatIndex", 5},
                       {"statusMessage", "c"},
                       {"dataHex", "0506"}}})}}}});
    const auto posted = RunTransactionThread();
    EXPECT_TRUE(Errors(posted).empty()) << ErrorTexts(posted)[0];
    std::map<int, std::pair<int, std::string>> byIndex;
    for (const auto& f : stack.FilesOnCard()) byIndex[f.index] = {f.type, f.data};
    ASSERT_EQ(byIndex.size(), 4u);
    EXPECT_EQ(byIndex[0], std::make_pair(66, SimCardStack::Padded("\x01\x02")));
    EXPECT_EQ(byIndex[1], std::make_pair(3, SimCardStack::Padded(kB)));
    // The new entry of type 66 is the first empty one; the file written at index 5 moves up to
    // the next entry, as a file write's directory write is compacted.
    EXPECT_EQ(byIndex[2], std::make_pair(66, SimCardStack::Padded("\x03\x04")));
    EXPECT_EQ(byIndex[3], std::make_pair(12, SimCardStack::Padded("\x05\x06")));
    EXPECT_TRUE(Has(StatusTexts(posted), "Saving card files..."));
}

TEST_F(CardTransactions, GetFilesUploadExactlyTheCardsBytes) {
    START_STACK(
        json::array({{{"type", 3}, {"data", Hex(kA)}},
                     {{"type", 12}, {"data", Hex(kB)}},
                     {{"type", 12}, {"data", Hex(kC)}}}),
        {{"transactions",
          json::array({{{"id", "10"},
                        {"records",
                         json::array({json::array({"BT", "Start"}), json::array({"GF", 0, "One"}),
                                      json::array({"GF", 200, "Outside"}),
                                      json::array({"GF", 7, "Empty entry"}),
                                      json::array({"GT", "12", "Types", "{{base}}/own/upload"}),
                                      json::array({"ET", "Done"})})}}})}});
    const auto posted = RunTransactionThread();
    // Out of range and empty entries are passed over; only the out-of-range one says so.
    EXPECT_EQ(ErrorTexts(posted), std::vector<std::string>{"Failed to read card file. Card file "
                                                           "directory index out of range."});
    EXPECT_EQ(stack.keyvio->lastCompletedTransactionID, "10");
    const json uploads = stack.State()["uploads"];
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0]["path"], "/lbs/sc/getfile");
    ASSERT_EQ(uploads[0]["files"].size(), 1u);
    EXPECT_EQ(uploads[0]["files"][0]["type"], 3);
    EXPECT_EQ(uploads[0]["files"][0]["hex"], Hex(SimCardStack::Padded(kA)));
    EXPECT_EQ(uploads[1]["path"], "/lbs/own/upload");
    ASSERT_EQ(uploads[1]["files"].size(), 2u);
    EXPECT_EQ(uploads[1]["files"][0]["hex"], Hex(SimCardStack::Padded(kB)));
    EXPECT_EQ(uploads[1]["files"][1]["hex"], Hex(SimCardStack::Padded(kC)));
    const auto texts = StatusTexts(posted);
    EXPECT_TRUE(Has(texts, "Uploading card file DT_UNKNOWN at index 0...") ||
                std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
                    return t.rfind("Uploading card file ", 0) == 0 &&
                           t.find(" at index 0...") != std::string::npos;
                }));
}

TEST_F(CardTransactions, DumpRawCommandAndClear) {
    START_STACK(
        json::array({{{"type", 73}, {"data", Hex(kA)}}}),
        {{"transactions",
          json::array(
              {{{"id", "11"},
                {"records",
                 json::array({json::array({"BT", "Start"}), json::array({"SD", "Dump"}),
                              json::array({"RC", "00B6000010", "", "Raw"}),
                              json::array({"CC", "Clear"}), json::array({"ET", "Done"})})}}})}});
    const auto posted = RunTransactionThread();
    EXPECT_TRUE(Errors(posted).empty()) << ErrorTexts(posted)[0];
    const json state = stack.State();
    ASSERT_EQ(state["cardDumps"].size(), 1u);
    const std::string config = state["cardDumps"][0]["config"];
    // 240 configuration bytes and the status word; the size indicator of a 1024-byte card at 6.
    EXPECT_EQ(config.size(), 2u * 242u);
    EXPECT_EQ(config.substr(12, 4), "0128");
    EXPECT_EQ(config.substr(480), "9000");
    // Zone 0 as it was: the directory with the one renewal file in entry 0.
    const std::string fat = state["cardDumps"][0]["fat"];
    EXPECT_EQ(fat.size(), 2u * 1024u);
    EXPECT_EQ(fat.substr(0, 12), "FE40FF060049");
    EXPECT_EQ(state["cardDumps"][0]["transactionID"], "11");
    ASSERT_EQ(state["rawResults"].size(), 1u);
    EXPECT_EQ(state["rawResults"][0]["apduResult"], "9000" + config.substr(0, 32));
    // Cleared: no file left, the standard empty directory.
    EXPECT_TRUE(stack.FilesOnCard().empty());
    EXPECT_EQ(Hex(stack.Zones()[0].substr(0, 4)), "FE40FF00");
    const auto texts = StatusTexts(posted);
    EXPECT_TRUE(Has(texts, "Clearing card..."));
    EXPECT_TRUE(Has(texts, "Auto renewal settings may have changed. Rescheduling auto renewal..."));
}

// The transaction thread's zone read fails and waits for the try-again dialog on the
// user-interface thread, while that thread runs the auto-renewal timer, which wants the same
// server and card locks. The dialog must appear, and both must finish.
TEST_F(CardTransactions, RenewalTimerAndTransactionWaitingForTheDialogBothFinish) {
    // The card has no renewal file: the server holds the secret the tick's key is made from.
    START_STACK(
        json::array({{{"type", 3}, {"data", Hex(kA)}}}),
        {{"autoRenew", {{"secretHex", Hex(std::string(16, 'k'))}, {"transactionID", "AR1"}}},
         {"force", json::array({{{"path", "/sc/decryptstring"},
                                 {"kind", "status"},
                                 {"status", 503},
                                 {"delayMs", 400},
                                 {"times", 1}}})},
         {"transactions",
          json::array({{{"id", "12"},
                        {"records",
                         json::array({json::array({"BT", "Start"}), json::array({"GF", 0, "Read"}),
                                      json::array({"ET", "Done"})})}}})}});
    testsupport::ServingUiThread ui;
    testsupport::ScriptedPrompts prompts({testsupport::ScriptedPrompts::kTryAgain},
                                         testsupport::ScriptedPrompts::kTimerRanOut);
    SetPrompts(&prompts);
    stack.keyvio->setRenewal(
        {std::string(16, 'k'), std::chrono::system_clock::now() - std::chrono::minutes(1), false});
    GlobalMessageQueue().clear();
    ASSERT_TRUE(StartCardTransactionThread("", true, stack.sid));
    // Let the thread reach its delayed, failing read.
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return !stack.server.Requests("/sc/fullauth").empty(); }));
    std::atomic<bool> tickDone{false};
    bool again = true;
    std::thread watchdog(
        [&] { testsupport::WaitUntil([&] { return tickDone.load(); }, std::chrono::seconds(60)); });
    again = AutoRenewalTimerTick();
    tickDone = true;
    watchdog.join();
    // The thread finishes too, with the user-interface thread serving its dialog meanwhile.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            ui.processEvents();
            return CardTransactionThreadIdle();
        },
        std::chrono::seconds(60)));
    SetPrompts(nullptr);
    EXPECT_FALSE(again);
    ASSERT_EQ(prompts.tryAgainTexts().size(), 1u);
    EXPECT_EQ(prompts.tryAgains()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(stack.keyvio->lastCompletedTransactionID, "12");
    const json state = stack.State();
    ASSERT_EQ(state["autoRenewRequests"].size(), 1u);
    EXPECT_EQ(state["uploads"].size(), 1u);
}

// The card is pulled while the transaction thread reads it. The thread finishes the step it is
// in against the objects it holds (the removal drops them meanwhile), sees the card gone and
// stops. The card back in is a new card object: its first request carries no outcome
// ("NewTrans=true"); the server knows which transaction it handed out and never saw completed.
TEST_F(CardTransactions, CardPulledDuringATransactionStopsTheThreadAndTheNextCardObjectIsNew) {
    START_STACK(json::array({{{"type", 3}, {"data", Hex(kA)}}, {{"type", 12}, {"data", Hex(kB)}}}),
        {{"transactions",
          json::array(
              {{{"id", "20"},
                {"records",
                 json::array({json::array({"BT", "Start"}), json::array({"DT", 12, "Deleting"}),
                              json::array({"GF", 0, "One"}), json::array({"ET", "Done"})})}}})}});
    stack.fs->readFAT(false, stack.sid);
    GlobalMessageQueue().clear();
    // A few commands into the directory write of the deletion.
    ASSERT_EQ(stack.Control("fault remove-after 3"), "ok");
    ASSERT_TRUE(StartCardTransactionThread("", true, stack.sid));
    // The removal flow drops the card's objects while the thread may still be in its step.
    ASSERT_TRUE(stack.Removed());
    SimCardStack::WaitIdle();
    const auto posted = TakePostedMessages();
    const auto errors = ErrorTexts(posted);
    EXPECT_TRUE(Has(errors, "Failed to process card transaction."))
        << ::testing::PrintToString(errors) << ::testing::PrintToString(stack.pcscErrors);
    EXPECT_FALSE(Has(StatusTexts(posted), "Finished card transaction..."));
    EXPECT_TRUE(stack.State()["uploads"].empty());
    EXPECT_EQ(stack.State()["transactions"]["requests"].size(), 1u);

    std::string why;
    ASSERT_TRUE(stack.PutBack());
    ASSERT_TRUE(stack.Inserted(why)) << why;
    EXPECT_EQ(stack.keyvio->lastFailedTransactionID, "");
    RunTransactionThread();
    const json requests = stack.State()["transactions"]["requests"];
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["failed"], "");
    EXPECT_EQ(requests[1]["completed"], "");
    EXPECT_TRUE(requests[1]["newTrans"].get<bool>());
}

// An interrupted transaction is reported neither by another card inserted next nor by the same
// card once it is back: every new card object starts with both outcomes empty.
TEST_F(CardTransactions, AnInterruptedOutcomeIsReportedByNoLaterCardObject) {
    START_STACK(json::array({{{"type", 3}, {"data", Hex(kA)}}}),
                {{"transactions",
                  json::array({{{"id", "22"},
                                {"records", json::array({json::array({"BT", "Start"}),
                                                         json::array({"DT", 3, "Deleting"}),
                                                         json::array({"ET", "Done"})})}}})}});
    stack.fs->readFAT(false, stack.sid);
    ASSERT_EQ(stack.Control("fault remove-after 3"), "ok");
    ASSERT_TRUE(StartCardTransactionThread("", true, stack.sid));
    ASSERT_TRUE(stack.Removed());
    SimCardStack::WaitIdle();
    std::string why;
    ASSERT_TRUE(stack.PutBack());
    ASSERT_TRUE(stack.Inserted(why)) << why;
    CardIdentity other = CurrentCardIdentity();
    other.sn = "K000000014";
    SetCurrentCardIdentity(other);
    RunTransactionThread();
    ASSERT_TRUE(stack.Reinsert(why)) << why;  // the first card again
    RunTransactionThread();
    const json requests = stack.State()["transactions"]["requests"];
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_TRUE(requests[i]["newTrans"].get<bool>());
        EXPECT_EQ(requests[i]["failed"], "");
        EXPECT_EQ(requests[i]["completed"], "");
    }
}

// The card is swapped (pulled and put back: a new insertion) while the thread waits for the
// server in the middle of a file read, before the user-interface thread has seen either event.
// Not one command of the old card's transaction reaches the card now in the reader, and the
// transaction is not reported as done.
TEST_F(CardTransactions, ASwappedCardGetsNoCommandOfTheOldCardsTransaction) {
    json scenario = {
        {"transactions",
         json::array(
             {{{"id", "21"},
               {"records", json::array({json::array({"BT", "Start"}), json::array({"GF", 0, "One"}),
                                        json::array({"GF", 1, "Two"}), json::array({"SD", "Dump"}),
                                        json::array({"ET", "Done"})})}}})}};
    START_STACK(json::array({{{"type", 3}, {"data", Hex(kA)}}, {{"type", 12}, {"data", Hex(kB)}}}),
                scenario);
    stack.fs->readFAT(false, stack.sid);
    // From now on the first decryption keeps the thread waiting, right after its card read.
    scenario["force"] = json::array(
        {{{"path", "/sc/decryptstring"}, {"kind", "delay"}, {"delayMs", 3000}, {"times", 1}}});
    ASSERT_TRUE(stack.server.Put("/_sim/scenario", scenario.dump()));
    stack.server.ClearRequests();
    GlobalMessageQueue().clear();
    ASSERT_TRUE(StartCardTransactionThread("", true, stack.sid));
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return !stack.server.Requests("/sc/fullauth").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_FALSE(CardTransactionThreadIdle());
    ASSERT_EQ(stack.Control("remove"), "ok");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return stack.removals > stack.seenRemovals; }));
    stack.seenRemovals = stack.removals;
    ASSERT_TRUE(stack.PutBack());
    const int apdusAtSwap = stack.Apdus();
    ASSERT_FALSE(CardTransactionThreadIdle()) << "the swap came too late to test anything";
    SimCardStack::WaitIdle();
    EXPECT_EQ(stack.Apdus(), apdusAtSwap);
    EXPECT_EQ(stack.keyvio->lastFailedTransactionID, "21");
    EXPECT_EQ(stack.keyvio->lastCompletedTransactionID, "");
    const json state = stack.State();
    EXPECT_TRUE(state["cardDumps"].empty());
    EXPECT_EQ(state["transactions"]["requests"].size(), 1u);
    const auto posted = TakePostedMessages();
    EXPECT_TRUE(Has(ErrorTexts(posted), "Failed to process card transaction."));
    EXPECT_FALSE(Has(StatusTexts(posted), "Finished card transaction..."));
}

// A record whose server exchange fails aborts the transaction with its own text: the records
// after it (the end record included) are not carried out, the transaction is reported failed,
// and the card holds what it held before.
TEST_F(CardTransactions, AFailedRecordAbortsWithItsTextAndLeavesTheCardAsItWas) {
    struct Row {
        const char* name;
        json record;
        const char* failingPath;
        const char* abortText;
    };
    const std::vector<Row> rows{
        {"card dump upload", json::array({"SD", "Dump"}), "/sc/carddump",
         "Card transaction aborted. Failed to upload card dump to server."},
        {"file upload", json::array({"GF", 0, "One"}), "/sc/getfile",
         "Card transaction aborted. Failed to upload card file to server."},
        {"files upload", json::array({"GT", "3", "Types"}), "/sc/getfile",
         "Card transaction aborted. Failed to upload card files to server."},
        {"downloaded file write", json::array({"PF", "Saving"}), "/sc/encryptstring",
         "Card transaction aborted. Failed to write downloaded files to card."},
        {"deletion by type", json::array({"DT", 3, "Deleting"}), "/sc/encryptstring",
         "Card transaction aborted. Failed to delete card files from card."},
        {"clear", json::array({"CC", "Clear"}), "/sc/encryptstring",
         "Card transaction aborted. Failed to clear card."},
    };
    START_STACK(json::array({{{"type", 3}, {"data", Hex(kA)}}, {{"type", 12}, {"data", Hex(kB)}}}),
        json::object());
    // Nobody at the desk: every try-again countdown is closed.
    testsupport::ScriptedPrompts prompts({}, testsupport::ScriptedPrompts::kCancel);
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = "A" + std::to_string(++n);
        ASSERT_TRUE(stack.server.SetScenario(
            {{"transactions",
              json::array({{{"id", id},
                            {"records", json::array({json::array({"BT", "Start"}), row.record,
                                                     json::array({"ET", "Done"})})}}})},
             {"putFiles",
              {{id, json::array({{{"type", 66},
                                  {"fatIndex", -2},
                                  {"statusMessage", "New"},
                                  {"dataHex", Hex(kC)}}})}}},
             {"force", json::array({{{"path", row.failingPath}, {"kind", "status"},
                                     {"status", 503}}})}}));
        stack.fs->discardFAT();
        const auto posted = RunTransactionThread();
        const auto errors = ErrorTexts(posted);
        EXPECT_TRUE(Has(errors, row.abortText)) << ::testing::PrintToString(errors);
        EXPECT_TRUE(Has(errors, "Failed to process card transaction."));
        EXPECT_FALSE(Has(StatusTexts(posted), "Finished card transaction..."));
        EXPECT_EQ(stack.keyvio->lastFailedTransactionID, id);
        EXPECT_NE(stack.keyvio->lastCompletedTransactionID, id);
        // The simulated card stores its zones once it has been written to; until then it holds
        // the files it was made with.
        if (!stack.Zones().empty()) {
            const auto after = stack.FilesOnCard();
            ASSERT_EQ(after.size(), 2u) << "the card changed";
            EXPECT_EQ(after[0].type, 3);
            EXPECT_EQ(after[0].data, SimCardStack::Padded(kA));
            EXPECT_EQ(after[1].type, 12);
            EXPECT_EQ(after[1].data, SimCardStack::Padded(kB));
        }
    }
}

}  // namespace
