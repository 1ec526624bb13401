// The fixture of every model test: one Runner on the real card stack for the whole test.
#pragma once

#include <gtest/gtest.h>

#include "model/ModelSearch.h"

namespace model {

// Each case runs in namespaces of its own (support/private-ns.sh): the port is the test's alone.
constexpr uint16_t kReaderPort = 21980;

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        std::string why;
        ASSERT_TRUE(runner.Begin(kReaderPort, why)) << why;
    }
    void TearDown() override { runner.End(); }

    // Runs the search and fails the test with the minimal case, in the text form the recorded
    // regression cases take, when it finds a fault.
    void Expect(const SearchOptions& options) {
        const SearchResult r = Search(runner, options);
        RecordProperty("cases", runner.cases);
        RecordProperty("steps", runner.steps);
        std::cout << "model search seed " << options.seed << ": " << runner.cases << " cases ("
                  << r.runs << " runs), " << runner.steps << " steps in " << r.seconds << " s"
                  << (runner.ignoredFaults
                          ? ", " + std::to_string(runner.ignoredFaults) + " faults passed over"
                          : "")
                  << "\n";
        if (r.failed)
            ADD_FAILURE() << r.report << "\nfirst failure after " << r.casesToFirstFailure
                          << " cases, " << r.secondsToFirstFailure << " s\n"
                          << "minimal case (replayable):\n"
                          << r.minimal << "\n";
    }

    Runner runner;
};

}  // namespace model
