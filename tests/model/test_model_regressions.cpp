// Every case the model search once found failing, replayed on the real card stack against the
// reference model (the text form is described in CardModel.h). A new case is added as it was
// printed by the failing search.
#include "model/ModelFixture.h"

namespace {

using namespace model;

struct Recorded {
    const char* name;
    const char* text;   // the case, as the search printed it (or shortened by hand, still failing)
    const char* found;  // what the search reported on the code it was found on
};

const Recorded kRecorded[] = {
    // A raw command leaves the access mode "write" with no zone: a later zone-0 read is taken
    // as encrypted while the card's encryption was reset, and the directory reads as garbage.
    {"CryptoResetByARawCommandLeavesTheDirectoryReadable", "start 69/4\ntrans RC.reset",
     "the program cannot read the card's directory: Failed to read card file directory. Invalid "
     "zone count entry: 2; the step was reported done"},
    // Raw commands write a file and the directory block naming it; the held directory is not
    // marked unknown, and the next directory write (a deletion, a file write) drops the entry.
    {"ARawDirectoryWriteSurvivesTheNextDeletion", "start 69/4\ntrans RW.12/4\ndelete 69",
     "the card holds {} after a step reported done; allowed: {12:4D0002(31)}"},
    {"ARawDirectoryWriteSurvivesAFileWriteOfTheSameTransaction",
     "start 69/4\ntrans RW.12/4 PF.3/4/new",
     "the card holds {3:4D0003(31), 69:4D0001(31)} after a step reported done; allowed: "
     "{3:4D0003(31), 12:4D0002(31), 69:4D0001(31)}"},
    // A deletion whose directory write is refused is reported failed, but the held directory
    // keeps the entry deleted: the next write commits the deletion (and may reuse its sectors).
    {"AFailedDeletionIsNotCommittedByTheNextWrite",
     "start 69/4\ntrans DF.0 ! refuse\ntrans PF.3/4/new",
     "the card holds {3:4D0002(31)} after a step reported done; allowed: {3:4D0002(31), "
     "69:4D0001(31)}"},
    {"AFailedDeletionIsNotCommittedByTheNextFileWrite",
     "start 66/40\ndelete 66 ! refuse\nput 69/40",
     "the card holds {69:4D0002(62)} after a step reported done; allowed: {66:4D0001(62), "
     "69:4D0002(62)}"},
};

void PrintTo(const Recorded& r, std::ostream* os) {
    *os << r.name;
}

class RecordedCase : public ModelTest, public ::testing::WithParamInterface<Recorded> {};

TEST_P(RecordedCase, Replays) {
    const auto c = CaseFromText(GetParam().text);
    ASSERT_TRUE(c) << "not a case: " << GetParam().text;
    EXPECT_EQ(ToText(*c), GetParam().text) << "the text form reads back as it was written";
    const std::string fault = runner.Replay(*c);
    EXPECT_EQ(fault, "") << GetParam().text << "\nfound as: " << GetParam().found;
}

INSTANTIATE_TEST_SUITE_P(Found, RecordedCase, ::testing::ValuesIn(kRecorded),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
