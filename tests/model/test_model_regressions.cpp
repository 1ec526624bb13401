// Every case the model search once found failing, replayed on the real card stack against the
// reference model (the text form is described in CardModel.h). A new case is added as it was
// printed by the failing search.
#include <cstdlib>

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
    // The same held deletion read back: a file upload of the entry sends another file.
    {"AFailedDeletionIsNotCommittedToAnUpload",
     "start 3/4\ntrans PF.12/4/new\ntrans DF.0 ! refuse\ntrans GF.0",
     "the server refused a request: {\"path\":\"/lbs/sc/getfile\",\"reason\":\"the GF record asks "
     "for the file of directory entry 0 (type 3), not what was sent\",\"seq\":2662}; reported "
     "failed [Server returned: ERROR: the GF record asks for the file of directory entry 0 (type "
     "3), not what was sent for send card file. | Card transaction aborted. Failed to upload card "
     "file to server. | Failed to process card transaction.]"},
    // A failed directory write leaves the held copy unknown, so the next directory write reads
    // zone 0 back first; after a raw crypto reset that read is taken as encrypted, and the
    // blocks written from the garbage (pulled before the last) cross-link the chains. Written
    // from the search's words by hand.
    {"AReadBackAfterACryptoResetIsNotTakenAsEncrypted",
     "start 3/10 5/10 12/10 66/10 69/10 3/20 5/20 12/20 66/20\ncompact ! refuse\n"
     "trans GF.0 RC.reset DF.4 ! pull 14",
     "the card's chains are broken: entry 6 sector 18 also belongs to entry 5; reported failed, "
     "card pulled [Failed to write user zone bytes: 0 Addr: 16. Failed checksum. Card error. | "
     "Write card file directory failed. ...]"},
    // A deletion of the first file of a type reads the directory when none is held; when that
    // read fails (the card pulled), no file of the type is found and the deletion is reported
    // done, the file still on the card.
    {"ADeletionWhoseDirectoryCannotBeReadIsNotReportedDone", "start 12/4\ndelete 12 ! pull 2",
     "[extra] the card holds {12:4D0001(31)} after a step reported done, card pulled [Failed to "
     "read card user zone: 0. Card error. | Failed to read card file directory. Empty bytes "
     "returned for card file directory.]; allowed: {}"},
    // The server cannot send the files of a PF record (503 until the retries run out): the
    // record was passed over and the transaction reported done, its file never written.
    {"APutFileTheServerCouldNotSendIsNotReportedDone", "start 5/4\ntrans PF.5/4/new ! server putfile",
     "[lost] the card holds {5:4D0001(31)} after a step reported done [Failed to post to server: "
     "HTTP/1.1 503 Service Unavailable | ... | Server returned empty response for get files.]; "
     "allowed: {5:4D0001(31), 5:4D0002(31)}"},
    {"APutFileAfterDeletionsTheServerCouldNotSendIsNotReportedDone",
     "start 5/4\ntrans DF.0 SD DF.0 PF.66/4/new ! server putfile",
     "[lost] the card holds {} after a step reported done [... | Server returned empty response "
     "for get files.]; allowed: {66:4D0002(31)}"},
    // A card dump whose zone-0 read fails (the server cannot set the user zone) is still sent,
    // with a zone 0 that is not the card's, and the transaction reported done.
    {"ADumpWhoseZoneZeroCannotBeReadIsNotSentAsTheCards",
     "start 5/4\ntrans RC.reset\ntrans SD ! server setuserzone",
     "the card dump sent a zone 0 that is not the card's: ... for 7F20F3060005FFFF...; reported "
     "done [... | Failed to read card user zone: 0. Failed set user zone.]"},
    // A compaction pulled between its directory blocks leaves a moved file named by its new and
    // its old entry, which the program's load takes as one file; the check counted it as a
    // cross-link. Found as below; the second is the same fault after a plain deletion.
    {"AFileTwoEntriesNameAfterAPulledCompactionIsOneFile",
     "start 69/4 12/4 69/4 69/4 3/4\ntrans RW.12/4\ntrans RW.66/4 DT.69 ! pull 14",
     "the card's chains are broken: entry 6 sector 18 also belongs to entry 3; reported failed, "
     "card pulled [Failed to write user zone bytes: 0 Addr: 16. Failed checksum. Card error. | "
     "Write card file directory failed. Write user zone 0 failed. | ...]"},
    {"AFileTwoEntriesNameAfterAPulledDeletionIsOneFile",
     "start 3/4 5/4 12/4 66/4 69/4 3/4 5/4 12/4\ntrans DF.0 ! pull 10",
     "the card's chains are broken: entry 6 sector 18 also belongs to entry 5; reported failed, "
     "card pulled [Failed to write user zone bytes: 0 Addr: 16. Failed checksum. | ...]"},
    // A write after a failed deletion maps the deleted file's sectors as free and writes there
    // before its directory write: pulled meanwhile, the card names the old file with the new
    // file's bytes.
    {"AWriteAfterAFailedDeletionLeavesTheOldFileIntactWhenPulled",
     "start 69/4\ndelete 69 ! cipher\nreplace 66/4 ! pull 2",
     "the card holds {69:4D0002(31)} after a step reported failed, card pulled [Failed to write "
     "user zone: 1:0. Failed checksum. Card error. | Failed to write card file. Failed to write "
     "sector: 1:0.]; allowed: {69:4D0001(31)} {66:4D0002(31), 69:4D0001(31)}"},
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

// A case printed by a search, replayed from the file KEYVIO_MODEL_CASE_FILE names (skipped
// without it): the way to look at a new finding before it is added to the table.
class GivenCase : public ModelTest {};

TEST_F(GivenCase, Replays) {
    const char* path = std::getenv("KEYVIO_MODEL_CASE_FILE");
    if (!path || !*path) GTEST_SKIP() << "KEYVIO_MODEL_CASE_FILE names no case";
    const std::string text = testsupport::ReadFile(path);
    const auto c = CaseFromText(text);
    ASSERT_TRUE(c) << "not a case: " << text;
    EXPECT_EQ(runner.Replay(*c), "") << ToText(*c);
}

INSTANTIATE_TEST_SUITE_P(Found, RecordedCase, ::testing::ValuesIn(kRecorded),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
