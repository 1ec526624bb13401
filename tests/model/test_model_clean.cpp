// The model search without faults and without raw commands: generated file operations and card
// transactions that all go through, on the real card stack, against the reference model. Shows
// that the harness and the model agree with the program where nothing goes wrong.
#include "model/ModelFixture.h"

namespace {

using namespace model;

class CardDataClean : public ModelTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(CardDataClean, HoldsWhatTheOperationsReported) {
    SearchOptions options;
    options.seed = GetParam();
    options.cases = 5;
    options.space.faults = false;
    options.space.rawCommands = false;
    Expect(options);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CardDataClean, ::testing::Values(11, 22),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

}  // namespace
