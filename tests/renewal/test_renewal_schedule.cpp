// The next renewal time worked out from the settings and the clock, and the machine key.
#include <gtest/gtest.h>

#include "support/RenewalFile.h"
#include "messages/DateTime.h"
#include "renewal/AutoRenewal.h"
#include "renewal/HardwareKey.h"

namespace {

using namespace keyvio;
using renewaltest::RenewalSettings;

enum Day { Sun, Mon, Tue, Wed, Thu, Fri, Sat };

struct ScheduleCase {
    const char* name;
    RenewalSettings settings;
    TDateTime now;
    TDateTime next;  // TDateTime{}: nothing scheduled
    std::string label;
};

void PrintTo(const ScheduleCase& c, std::ostream* os) {
    *os << c.name;
}

RenewalSettings Weekly(std::initializer_list<std::pair<Day, int>> times) {
    RenewalSettings s;
    s.daily = true;
    for (auto [d, m] : times) s.weekday[d] = m;
    return s;
}

RenewalSettings OneTime(int y, int mo, int d, int minutes) {
    RenewalSettings s;
    s.schedule = true;
    s.year = y;
    s.month = mo;
    s.day = d;
    s.minutes = minutes;
    return s;
}

RenewalSettings Both(RenewalSettings weekly, const RenewalSettings& once) {
    weekly.schedule = true;
    weekly.year = once.year;
    weekly.month = once.month;
    weekly.day = once.day;
    weekly.minutes = once.minutes;
    return weekly;
}

RenewalSettings Without(RenewalSettings s, bool daily, bool schedule) {
    s.daily = daily;
    s.schedule = schedule;
    return s;
}

// 2026-12-21 is a Monday, 2026-12-19 a Saturday.
const TDateTime kMonday0859 = MakeDateTime(2026, 12, 21, 8, 59, 30);
const TDateTime kMonday0900 = MakeDateTime(2026, 12, 21, 9, 0, 0);
const TDateTime kMondayNoon = MakeDateTime(2026, 12, 21, 12, 0, 0);
const TDateTime kSaturday2300 = MakeDateTime(2026, 12, 19, 23, 0, 0);

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, Schedule,
    ::testing::Values(
        ScheduleCase{"MondayBeforeTheTime", Weekly({{Mon, 540}}), kMonday0859,
                     MakeDateTime(2026, 12, 21, 9, 0), "2026-12-21 09:00:00"},
        ScheduleCase{"MondayAtTheTime", Weekly({{Mon, 540}}), kMonday0900,
                     MakeDateTime(2026, 12, 28, 9, 0), "2026-12-28 09:00:00"},
        ScheduleCase{"SundayFromSaturdayNight", Weekly({{Sun, 60}}), kSaturday2300,
                     MakeDateTime(2026, 12, 20, 1, 0), "2026-12-20 01:00:00"},
        ScheduleCase{"EarliestOfTuesdayAndFriday", Weekly({{Tue, 600}, {Fri, 600}}), kMondayNoon,
                     MakeDateTime(2026, 12, 22, 10, 0), "2026-12-22 10:00:00"},
        ScheduleCase{"AcrossTheMonthAndYear", Weekly({{Fri, 600}}), MakeDateTime(2026, 12, 30, 8, 0),
                     MakeDateTime(2027, 1, 1, 10, 0), "2027-01-01 10:00:00"},
        ScheduleCase{"MidnightLabelHasNoTime", Weekly({{Tue, 0}}), kMondayNoon,
                     MakeDateTime(2026, 12, 22, 0, 0), "2026-12-22"},
        ScheduleCase{"OneTimeDate", OneTime(2030, 5, 4, 570), kMondayNoon,
                     MakeDateTime(2030, 5, 4, 9, 30), "2030-05-04 09:30:00"},
        ScheduleCase{"OneTimeDateInThePastKept", OneTime(2020, 1, 2, 60), kMondayNoon,
                     MakeDateTime(2020, 1, 2, 1, 0), "2020-01-02 01:00:00"},
        ScheduleCase{"WeeklyEarlierThanOneTime",
                     Both(Weekly({{Wed, 480}}), OneTime(2030, 5, 4, 570)), kMondayNoon,
                     MakeDateTime(2026, 12, 23, 8, 0), "2026-12-23 08:00:00"},
        ScheduleCase{"OneTimeEarlierThanWeekly",
                     Both(Weekly({{Wed, 480}}), OneTime(2026, 12, 22, 30)), kMondayNoon,
                     MakeDateTime(2026, 12, 22, 0, 30), "2026-12-22 00:30:00"},
        ScheduleCase{"OneTimeWithoutItsDayIgnored", OneTime(2030, 5, 0xFF, 570), kMondayNoon,
                     TDateTime{}, ""},
        ScheduleCase{"WeeklyTimesWithoutTheirFlag", Without(Weekly({{Tue, 600}}), false, false),
                     kMondayNoon, TDateTime{}, ""},
        ScheduleCase{"OneTimeWithoutItsFlag", Without(OneTime(2030, 5, 4, 570), false, false),
                     kMondayNoon, TDateTime{}, ""},
        ScheduleCase{"NothingSet", Weekly({}), kMondayNoon, TDateTime{}, ""}));

TEST_P(Schedule, NextTimeAndLabel) {
    const ScheduleCase& c = GetParam();
    const TAutoRenewal2File settings(renewaltest::RenewalFileBytes(c.settings));
    const TDateTime next = NextRenewalTime(settings, c.now);
    EXPECT_EQ(FormatDateTime(next), FormatDateTime(c.next));
    EXPECT_EQ(next, c.next);
    if (!c.label.empty()) {
        EXPECT_EQ(RenewalTimeText(next), c.label);
    }
}

TEST(HardwareKeyDigest, LowerCaseSha1OfHostAndLoginName) {
    EXPECT_EQ(HardwareKeyOf("keyvio-host", "agent"), "9603a9abc276ca45a52fd0b1b0f0b8aea378ec1a");
    // One byte per character: "é" is the byte E9, a character above 255 becomes "?".
    EXPECT_EQ(HardwareKeyOf("h\xC3\xA9", "x"), "77f6f51a4d929d1e8937d2141e57a68a95fc60bb");
    EXPECT_EQ(HardwareKeyOf("h\xE2\x82\xAC", "x"), "5ac119c391664f89230d71f762ca9315aaf82370");
    const std::string key = HardwareKey();
    EXPECT_EQ(key.size(), 40u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
