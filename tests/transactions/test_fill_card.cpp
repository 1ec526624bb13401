// Filling the card with copies of its first file, on the simulated card through the real PC/SC
// stack: a fill that fails part-way leaves the card's directory as it was, and nothing of it is
// written by the next directory write.
#include <gtest/gtest.h>

#include <string>

#include "controller/FillCard.h"
#include "support/PostedMessages.h"
#include "support/ScriptedPrompts.h"
#include "support/SimCardStack.h"

namespace {

using namespace keyvio;
using transtest::json;
using transtest::SimCardStack;

constexpr uint16_t kReaderPort = 21860;  // a port of its own, away from the other card tests

// On a 1024-byte card (240 sectors of 63 payload bytes): a first file of 90 sectors, and two
// small files of other types. The first copy fits, the second finds the card full.
const std::string kBig(90 * 63, 'F'), kFive(10, '5'), kSix(10, '6');

class FillCardOnCard : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override { stack.Stop(); }
    SimCardStack stack;
};

TEST_F(FillCardOnCard, AFillThatFailsPartWayLeavesNothingForTheNextWrite) {
    std::string why;
    ASSERT_TRUE(stack.Start(json::array({{{"type", 3}, {"data", BytesToHex(kBig)}},
                                         {{"type", 5}, {"data", BytesToHex(kFive)}},
                                         {{"type", 6}, {"data", BytesToHex(kSix)}}}),
                            json::object(), kReaderPort, why))
        << why;
    testsupport::ScriptedPrompts prompts({}, testsupport::ScriptedPrompts::kCancel);
    testsupport::TakePostedMessages();
    fillCard();
    EXPECT_TRUE(testsupport::HasError(testsupport::TakePostedMessages(), "Failed to write FAT."));
    const auto untouched = stack.FilesOnCard();
    ASSERT_EQ(untouched.size(), 3u);
    EXPECT_EQ(untouched[1].type, 5);

    // The next operation that writes the directory: only its own change reaches the card.
    ASSERT_TRUE(stack.fs->deleteFATFile(6, stack.sid, true));
    std::vector<std::string> faults;
    const auto files = stack.FilesOnCard(&faults);
    EXPECT_EQ(faults, std::vector<std::string>{});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].type, 3);
    EXPECT_TRUE(files[0].data == SimCardStack::Padded(kBig)) << "the first file changed";
    EXPECT_EQ(files[1].type, 5);
    EXPECT_TRUE(files[1].data == SimCardStack::Padded(kFive)) << "the type 5 file changed";
}

}  // namespace
