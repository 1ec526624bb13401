// The held directory after a directory operation that the card refused, on the simulated card
// through the real PC/SC stack: the next operation decides from the directory the card holds,
// never from the change that failed.
#include <gtest/gtest.h>

#include "messages/MessageQueue.h"
#include "server/Bytes.h"
#include "support/PostedMessages.h"
#include "support/SimCardStack.h"

namespace {

using namespace keyvio;
using testsupport::TakePostedErrors;
using transtest::json;
using transtest::SimCardStack;

constexpr uint16_t kReaderPort = 21770;

const std::string kA(70, 'a'), kB(90, 'b'), kC(40, 'c'), kNew(100, 'n');

class HeldDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        json files = json::array({{{"type", 65}, {"data", BytesToHex(kA)}},
                                  {{"type", 66}, {"data", BytesToHex(kB)}},
                                  {{"type", 67}, {"data", BytesToHex(kC)}}});
        std::string why;
        ASSERT_TRUE(stack.Start(files, json::object(), kReaderPort, why)) << why;
        ASSERT_TRUE(stack.fs->readFAT(true, stack.sid));
    }
    void TearDown() override { stack.Stop(); }

    // The card's files by type, each with its bytes; a chain that leaves the card, loops or
    // shares a sector fails the test.
    std::map<int, std::string> CardFiles() {
        std::vector<std::string> faults;
        std::map<int, std::string> out;
        for (const auto& f : stack.FilesOnCard(&faults)) out[f.type] = f.data;
        EXPECT_EQ(faults, std::vector<std::string>{});
        return out;
    }

    SimCardStack stack;
};

// Every card write refused: the deletion fails and says so. The write that follows must neither
// reuse the sectors of the file the card still names nor commit the deletion with its own
// directory write.
TEST_F(HeldDirectory, WriteAfterARefusedDeletionKeepsTheFileTheCardStillNames) {
    ASSERT_EQ(stack.Control("fault status 00B0 6A80"), "ok");
    GlobalMessageQueue().clear();
    EXPECT_FALSE(stack.fs->deleteFATFile(66, stack.sid, true));
    EXPECT_FALSE(TakePostedErrors().empty());
    ASSERT_EQ(stack.Control("fault clear"), "ok");

    EXPECT_NE(stack.fs->putCryptoFile(69, -2, kNew, stack.sid, true), nullptr);
    EXPECT_EQ(TakePostedErrors(), std::vector<std::string>{});
    const auto files = CardFiles();
    EXPECT_EQ(files, (std::map<int, std::string>{{65, SimCardStack::Padded(kA)},
                                                 {66, SimCardStack::Padded(kB)},
                                                 {67, SimCardStack::Padded(kC)},
                                                 {69, SimCardStack::Padded(kNew)}}));
    // The held copy is the card's again.
    const auto fat = stack.fs->fat();
    ASSERT_NE(fat, nullptr);
    EXPECT_NE(fat->getFatEntry(66), nullptr);
}

// The write after the refused deletion, with the card pulled after every number of its card
// commands and put back: whatever the moment, the card still names the file whose deletion
// failed and holds its bytes; the new file is there whole or not at all.
TEST_F(HeldDirectory, CardPulledDuringTheWriteAfterARefusedDeletionNeverLosesTheFile) {
    // The directory and the file zone every file here uses, as they are before each run.
    std::vector<std::string> start;
    for (int zone = 0; zone < 2; ++zone) {
        start.push_back(stack.keyvio->readUserZone(zone, 1024, stack.sid));
        ASSERT_EQ(start.back().size(), 1024u);
    }
    const auto refusedDeletion = [this, &start]() {
        for (int zone = 0; zone < 2; ++zone)
            if (!stack.keyvio->writeUserZoneBytes(zone, 0, start[std::size_t(zone)], stack.sid,
                                                  false))
                return false;
        // As the insertion flow leaves it: the directory read, no free-space map yet.
        stack.fs->discardFAT();
        if (!stack.fs->readFAT(false, stack.sid)) return false;
        if (stack.Control("fault status 00B0 6A80") != "ok") return false;
        const bool deleted = stack.fs->deleteFATFile(66, stack.sid, true);
        GlobalMessageQueue().clear();
        return stack.Control("fault clear") == "ok" && !deleted;
    };

    ASSERT_TRUE(refusedDeletion());
    const int before = stack.Apdus();
    ASSERT_NE(stack.fs->putCryptoFile(69, -2, kNew, stack.sid, true), nullptr);
    const int total = stack.Apdus() - before;
    ASSERT_GT(total, 0);

    // Pulled after the last command, the write is simply done.
    for (int n = 1; n < total; ++n) {
        SCOPED_TRACE("pulled after " + std::to_string(n) + " of " + std::to_string(total) +
                     " commands");
        ASSERT_TRUE(refusedDeletion());
        ASSERT_EQ(stack.Control("fault remove-after " + std::to_string(n)), "ok");
        const bool done = stack.fs->putCryptoFile(69, -2, kNew, stack.sid, true) != nullptr;
        ASSERT_TRUE(stack.Removed());
        ASSERT_TRUE(stack.PutBack());
        std::string why;
        ASSERT_TRUE(stack.Inserted(why)) << why;
        GlobalMessageQueue().clear();
        auto files = CardFiles();
        EXPECT_EQ(files[65], SimCardStack::Padded(kA));
        EXPECT_EQ(files[66], SimCardStack::Padded(kB));
        EXPECT_EQ(files[67], SimCardStack::Padded(kC));
        if (files.count(69)) {
            EXPECT_EQ(files[69], SimCardStack::Padded(kNew));
        }
        EXPECT_FALSE(done) << "reported written although the card was pulled";
        if (HasFailure()) return;
    }
    RecordProperty("commands", total);
}

// The same with a deletion by type that the card refused part-way through nothing: the next
// deletion of another type removes that type alone.
TEST_F(HeldDirectory, DeletionAfterARefusedDeletionRemovesOnlyItsOwnType) {
    ASSERT_EQ(stack.Control("fault status 00B0 6A80"), "ok");
    GlobalMessageQueue().clear();
    EXPECT_FALSE(stack.fs->deleteFATFiles(66, stack.sid, true));
    ASSERT_EQ(stack.Control("fault clear"), "ok");
    TakePostedErrors();

    EXPECT_TRUE(stack.fs->deleteFATFiles(67, stack.sid, true));
    EXPECT_EQ(TakePostedErrors(), std::vector<std::string>{});
    EXPECT_EQ(CardFiles(), (std::map<int, std::string>{{65, SimCardStack::Padded(kA)},
                                                       {66, SimCardStack::Padded(kB)}}));
}

}  // namespace
