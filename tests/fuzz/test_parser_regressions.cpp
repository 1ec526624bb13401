// Inputs the fuzzers found, replayed through the same readers in the ordinary test run.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "card/Keyvio.h"
#include "messages/DateTime.h"
#include "messages/MessageQueue.h"

using namespace keyvio;

namespace {

const std::string FS = "\x1F";
const std::string RS = "\x1E";

std::vector<std::string> TakeErrors() {
    std::vector<std::string> out;
    for (auto& m : GlobalMessageQueue().takeAll())
        if (auto* e = std::get_if<TErrorInfo>(&m)) out.push_back(e->error);
    return out;
}

struct EncryptCase {
    const char* name;
    std::string reply;
    bool accepted;
    std::string error;  // the one error posted when refused
};
// Its name, in test names and failure messages (never its bytes).
inline void PrintTo(const EncryptCase& c, std::ostream* os) { *os << c.name; }

class EncryptReply : public ::testing::TestWithParam<EncryptCase> {};

// A record whose data decodes to no byte at all would be sent as a write of nothing and the
// zone reported written; it is as malformed as a missing data field.
TEST_P(EncryptReply, RecordsWithoutCardBytesAreRefused) {
    const EncryptCase& c = GetParam();
    GlobalMessageQueue().clear();
    auto records = ParseEncryptReply(c.reply, "Failed to write zone: 1:0");
    const auto errors = TakeErrors();
    if (c.accepted) {
        ASSERT_TRUE(records);
        EXPECT_TRUE(errors.empty());
        for (const auto& r : *records) EXPECT_FALSE(r.cipher.empty());
    } else {
        EXPECT_FALSE(records);
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
    }
}

const std::string kEmpty = "Failed to write zone: 1:0. Empty card encryption reponse from server.";

INSTANTIATE_TEST_SUITE_P(
    FuzzFindings, EncryptReply,
    ::testing::Values(
        EncryptCase{"OneRecord", "0080" + FS + "AABB" + FS + "1A2B", true, ""},
        // Found by fuzz_encrypt_reply: "00" FS "b" FS "bbb0" FS "bbb".
        EncryptCase{"SingleDigitData", "00" + FS + "b" + FS + "bbb0" + FS + "bbb", false, kEmpty},
        EncryptCase{"OnlySkippedCharacters", "00" + FS + "$$" + FS + "0001", false, kEmpty},
        EncryptCase{"SecondRecordEmpty",
                    "0" + FS + "AABB" + FS + "0001" + RS + "10" + FS + "F" + FS + "0001", false,
                    kEmpty}),
    [](const auto& info) { return std::string(info.param.name); });

// Found by fuzz_settings_file: "LastUpdateCheck=2488-03-01 12:30:00" overflowed the clock
// (undefined behaviour, and a wrapped date taken as the last update check).
TEST(DateTimeText, DatesTheClockCannotHoldAreNoDate) {
    struct Case {
        const char* text;
        bool valid;
    };
    for (const Case& c :
         {Case{"2488-03-01 12:30:00", false}, Case{"9999-12-31", false}, Case{"0001-01-01", false},
          Case{"1600-06-01 00:00:01", false}, Case{"2261-12-31 23:59:59", true},
          Case{"1970-01-02", true}, Case{"2024-03-01 12:30:00", true}}) {
        const auto t = ParseDateTime(c.text);
        EXPECT_EQ(t.has_value(), c.valid) << c.text;
        if (t) {
            EXPECT_EQ(FormatDateTime(*t), c.text) << c.text;
        }
    }
}

}  // namespace
