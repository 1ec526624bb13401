// A test on the simulated card stack (support/SimCardStack.h) with the program's renewal
// scheduler installed, as the program runs: skipped where no private pcscd can run here; at the
// end the stack is stopped and the scheduler taken away again.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "messages/MessageQueue.h"
#include "renewal/AutoRenewal.h"
#include "support/PcscdFixture.h"
#include "support/PostedMessages.h"
#include "support/SimCardStack.h"
#include "transactions/CardTransaction.h"
#include "transactions/TransactionThread.h"

namespace transtest {

class SimCardStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        InstallAutoRenewal();
    }
    void TearDown() override {
        stack.Stop();
        SetAutoRenewalScheduler(nullptr);
    }
    // Starts the stack with `files` and `scenario` on the reader at `readerPort`; a stack that
    // does not start fails the test.
    void StartStack(const json& files, const json& scenario, uint16_t readerPort,
                    int pageSize = 1024) {
        std::string why;
        ASSERT_TRUE(stack.Start(files, scenario, readerPort, why, pageSize)) << why;
    }
    // Runs the transaction thread (for `transactionID`, or the next one the server gives) to its
    // end; the messages it posted.
    std::vector<testsupport::PostedMessage> RunTransactionThread(
        const std::string& transactionID = "") {
        GlobalMessageQueue().clear();
        EXPECT_TRUE(StartCardTransactionThread(transactionID, true, stack.sid));
        SimCardStack::WaitIdle();
        return testsupport::TakePostedMessages();
    }

    SimCardStack stack;
};

}  // namespace transtest
