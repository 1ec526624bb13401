// The search for faults in the card's data: generated sequences of file operations and card
// transactions with faults, on the real card stack, against the reference model (CardModel.h).
// CI runs a few fixed seeds, each a CTest test of its own; scripts/model.sh runs it for longer
// (KEYVIO_MODEL_MINUTES: new seeds until the time is up, KEYVIO_MODEL_SEED: the first one).
#include <chrono>
#include <cstdlib>

#include "model/ModelFixture.h"

namespace {

using namespace model;

class CardDataSearch : public ModelTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(CardDataSearch, LosesNoFileUnderGeneratedOperationsAndFaults) {
    SearchOptions options;
    options.seed = GetParam();
    options.cases = 6;
    const char* minutes = std::getenv("KEYVIO_MODEL_MINUTES");
    if (!minutes || !*minutes) {
        Expect(options);
        return;
    }
    // The long run: new seeds until the time is up or a fault is found.
    if (const char* seed = std::getenv("KEYVIO_MODEL_SEED"); seed && *seed)
        options.seed = std::strtoull(seed, nullptr, 10);
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration<double, std::ratio<60>>(std::atof(minutes));
    while (std::chrono::steady_clock::now() < end && !HasFailure()) {
        Expect(options);
        options.seed += 1000;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CardDataSearch, ::testing::Values(101, 202, 303, 404),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

}  // namespace
