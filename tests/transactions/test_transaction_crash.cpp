// A renewal-like transaction (delete every file of a type, then write the downloaded files) on
// the simulated card, with the card pulled after every number of card commands from 1 to the
// whole transaction and put back each time. Whatever the moment: every chain of the card's
// directory checks out (none leaves the card, loops or shares a sector), the files the
// transaction does not touch are intact, the touched type holds the old files, none, or the new
// ones, and the first request after the card is back tells the server how the interrupted
// transaction ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/SimCardStack.h"
#include "support/SimCardStackTest.h"
#include "renewal/AutoRenewal.h"
#include "support/TestHttpServer.h"
#include "support/PostedMessages.h"
#include "transactions/CardTransaction.h"

namespace {

using namespace keyvio;
using testsupport::TakePostedErrors;
using transtest::json;
using transtest::SimCardStack;

constexpr uint16_t kReaderPort = 21740;
constexpr int kPageSize = 128;  // 32-byte sectors, 4 in a zone: few commands per write
constexpr std::size_t kSector = 32;
constexpr int kDeleted = 73;  // the type the transaction deletes and writes again
constexpr int kAdded = 66;    // a type the transaction only writes

struct StartFile {
    int type;
    std::string data;
};
// Two files of the deleted type between files that the compacted directory moves.
const std::vector<StartFile> kStart{{65, std::string(40, 'a')},
                                    {kDeleted, std::string(50, 'x')},
                                    {67, std::string(30, 'c')},
                                    {kDeleted, std::string(20, 'y')},
                                    {68, std::string(60, 'd')}};

std::string Padded(const std::string& d) {
    return SimCardStack::Padded(d, kSector);
}

// The downloaded files of run `run`: other bytes every run, so that what an earlier run left in
// a free sector never passes for this run's file.
std::string NewRenewal(int run) {
    std::string d(57, '\0');
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>('A' + (run + i) % 26);
    return d;
}
std::string NewAdded(int run) {
    std::string d(40, '\0');
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>('a' + (run + i) % 26);
    return d;
}

std::string TransactionID(int run) {
    return "C" + std::to_string(run);
}

json Scenario(int run) {
    const std::string id = TransactionID(run);
    return {{"transactions",
             json::array({{{"id", id},
                           {"records", json::array({json::array({"BT", "Start"}),
                                                    json::array({"DT", kDeleted, "Deleting"}),
                                                    json::array({"PF", "Saving"}),
                                                    json::array({"ET", "Done"})})}}})},
            {"putFiles",
             {{id, json::array({{{"type", kDeleted},
                                 {"fatIndex", -1},
                                 {"statusMessage", "r"},
                                 {"dataHex", BytesToHex(NewRenewal(run))}},
                                {{"type", kAdded},
                                 {"fatIndex", -1},
                                 {"statusMessage", "n"},
                                 {"dataHex", BytesToHex(NewAdded(run))}}})}}}};
}

class TransactionCrashSafety : public transtest::SimCardStackTest {
protected:
    void SetUp() override {
        SimCardStackTest::SetUp();
        if (IsSkipped()) return;
        json files = json::array();
        for (const auto& f : kStart)
            files.push_back({{"type", f.type}, {"data", BytesToHex(f.data)}});
        ASSERT_NO_FATAL_FAILURE(StartStack(files, json::object(), kReaderPort, kPageSize));
        // The starting bytes of everything a run may write: the directory and the file zones
        // the starting files and the new ones use.
        for (int zone = 0; zone < 4; ++zone) {
            start.push_back(stack.keyvio->readUserZone(zone, kPageSize, stack.sid));
            ASSERT_EQ(start.back().size(), std::size_t(kPageSize)) << "zone " << zone;
        }
    }

    // Writes the starting bytes back through the card and loads the directory afresh.
    bool Restore() {
        for (int zone = 0; zone < 4; ++zone)
            if (!stack.keyvio->writeUserZoneBytes(zone, 0, start[std::size_t(zone)], stack.sid,
                                                  false))
                return false;
        stack.fs->discardFAT();
        return stack.fs->readFAT(false, stack.sid);
    }

    // Checks the card's stored zones after run `run`; counts the outcome seen.
    void CheckCard(int run) {
        SCOPED_TRACE("pulled after " + std::to_string(run) + " commands (0: not pulled)");
        std::vector<std::string> faults;
        const auto files = stack.FilesOnCard(&faults);
        EXPECT_EQ(faults, std::vector<std::string>{});
        std::map<int, std::vector<std::string>> byType;
        for (const auto& f : files) byType[f.type].push_back(f.data);
        for (const auto& f : kStart) {
            if (f.type == kDeleted) continue;
            EXPECT_EQ(byType[f.type], std::vector<std::string>{Padded(f.data)}) << f.type;
            byType.erase(f.type);
        }
        const std::vector<std::string> old{Padded(kStart[1].data), Padded(kStart[3].data)};
        const std::vector<std::string> renewed{Padded(NewRenewal(run))};
        const std::vector<std::string> deleted = byType[kDeleted];
        EXPECT_TRUE(deleted.empty() || deleted == old || deleted == renewed)
            << "files of the deleted type: " << deleted.size();
        const std::vector<std::string> added = byType[kAdded];
        EXPECT_TRUE(added.empty() || added == std::vector<std::string>{Padded(NewAdded(run))});
        EXPECT_TRUE(added.empty() || deleted == renewed) << "the files are written in order";
        byType.erase(kDeleted);
        byType.erase(kAdded);
        EXPECT_TRUE(byType.empty()) << "a file of another type appeared";
        if (deleted == old)
            ++keptOld;
        else if (deleted.empty())
            ++cleared;
        else if (!added.empty())
            ++complete;

        // The program's own chain check agrees.
        GlobalMessageQueue().clear();
        stack.fs->discardFAT();
        EXPECT_TRUE(stack.fs->readFAT(true, stack.sid));
        EXPECT_EQ(TakePostedErrors(), std::vector<std::string>{});
    }

    // The request after the one that handed out the run's transaction: made by the thread
    // itself, carrying the completed transaction, when the pull came after the commit and before
    // that request; otherwise it is the first one of the card object made after the card is
    // back, which carries no outcome at all. A failed transaction is never reported.
    void CheckOutcomeReported(int run, bool failed, std::size_t runStart) {
        ASSERT_TRUE(stack.server.Put("/_sim/scenario", json::object().dump()));
        ASSERT_TRUE(StartCardTransactionThread("", true, stack.sid));
        SimCardStack::WaitIdle();
        const json requests = stack.State()["transactions"]["requests"];
        ASSERT_GT(requests.size(), runStart + 1);
        const json& next = requests[runStart + 1];
        EXPECT_EQ(next["failed"], "") << next.dump();
        if (next["completed"] == TransactionID(run)) {
            EXPECT_FALSE(failed) << next.dump();
        } else {
            EXPECT_EQ(next["completed"], "") << next.dump();
            EXPECT_TRUE(next["newTrans"].get<bool>()) << next.dump();
        }
    }

    std::vector<std::string> start;
    int keptOld = 0, cleared = 0, complete = 0;
};

TEST_F(TransactionCrashSafety, CardPulledAfterEveryCommandOfADeleteAndWriteTransaction) {
    // The whole transaction, not pulled, counts its commands.
    ASSERT_TRUE(Restore());
    ASSERT_TRUE(stack.server.Put("/_sim/scenario", Scenario(0).dump()));
    const int before = stack.Apdus();
    ASSERT_TRUE(StartCardTransactionThread("", true, stack.sid));
    SimCardStack::WaitIdle();
    const int total = stack.Apdus() - before;
    ASSERT_EQ(stack.keyvio->lastCompletedTransactionID, TransactionID(0));
    ASSERT_GT(total, 0);
    CheckCard(0);
    ASSERT_EQ(complete, 1);
    complete = 0;

    for (int n = 1; n <= total; ++n) {
        ASSERT_TRUE(Restore()) << "run " << n;
        ASSERT_TRUE(stack.server.Put("/_sim/scenario", Scenario(n).dump()));
        const std::size_t runStart = stack.State()["transactions"]["requests"].size();
        ASSERT_EQ(stack.Control("fault remove-after " + std::to_string(n)), "ok");
        GlobalMessageQueue().clear();
        ASSERT_TRUE(StartCardTransactionThread("", true, stack.sid));
        // The removal flow drops the card's objects while the thread may still use them.
        ASSERT_TRUE(stack.Removed()) << "run " << n << ": the card was not pulled";
        SimCardStack::WaitIdle();
        const std::vector<std::string> errors = TakePostedErrors();
        const bool failed = std::find(errors.begin(), errors.end(),
                                      "Failed to process card transaction.") != errors.end();
        ASSERT_TRUE(stack.PutBack());
        std::string why;
        ASSERT_TRUE(stack.Inserted(why)) << why;
        const int completeBefore = complete;
        CheckCard(n);
        // Reported done only when the card holds everything the transaction wrote.
        if (!failed) {
            EXPECT_EQ(complete, completeBefore + 1) << "run " << n;
        }
        CheckOutcomeReported(n, failed, runStart);
        if (HasFailure()) return;
    }
    RecordProperty("commands", total);
    EXPECT_GT(keptOld, 0);
    EXPECT_GT(cleared, 0);
    EXPECT_GT(complete, 0);
}

}  // namespace
