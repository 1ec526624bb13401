// Every case the model search once found failing, replayed on the real card stack against the
// reference model (the text form is described in CardModel.h). A new case is added as it was
// printed by the failing search.
#include "model/ModelFixture.h"

namespace {

using namespace model;

struct Recorded {
    const char* name;
    const char* text;
};

const Recorded kRecorded[] = {
    {"Placeholder", "start 66/40\ncompact"},
};

class RecordedCase : public ModelTest, public ::testing::WithParamInterface<Recorded> {};

TEST_P(RecordedCase, Replays) {
    const auto c = CaseFromText(GetParam().text);
    ASSERT_TRUE(c) << "not a case: " << GetParam().text;
    EXPECT_EQ(ToText(*c), GetParam().text) << "the text form reads back as it was written";
    const std::string fault = runner.Replay(*c);
    EXPECT_EQ(fault, "") << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Found, RecordedCase, ::testing::ValuesIn(kRecorded),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
