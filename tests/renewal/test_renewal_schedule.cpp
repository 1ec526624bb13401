// The next renewal time worked out from the settings and the clock, and the machine key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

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
        ScheduleCase{"AcrossTheMonthAndYear", Weekly({{Fri, 600}}),
                     MakeDateTime(2026, 12, 30, 8, 0), MakeDateTime(2027, 1, 1, 10, 0),
                     "2027-01-01 10:00:00"},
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

// ---- the schedule in local wall-clock time across changes of the clock ----

// Central European time: the clock goes forward from 02:00 to 03:00 on the last Sunday of March
// and back from 03:00 to 02:00 on the last Sunday of October. A POSIX rule, so no time-zone
// database is needed.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

TDateTime Utc(int y, int mo, int d, int h, int mi, int sec = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

struct LocalCase {
    const char* name;
    RenewalSettings settings;
    TDateTime now;   // as an instant (UTC)
    TDateTime next;  // TDateTime{}: nothing scheduled
};

void PrintTo(const LocalCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalClockSchedule : public ::testing::TestWithParam<LocalCase> {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz) savedTZ = tz;
        hadTZ = tz != nullptr;
        setenv("TZ", kCentralEurope, 1);
        tzset();
    }
    void TearDown() override {
        if (hadTZ)
            setenv("TZ", savedTZ.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string savedTZ;
    bool hadTZ = false;
};

// 2026-10-25 and 2026-03-29 are the Sundays of the changes; 2026-10-24 is a Saturday.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalClockSchedule,
    ::testing::Values(
        // 02:15 the first time (summer time, 00:15 UTC): 02:30 comes 15 minutes later.
        LocalCase{"RepeatedHourFirstPass", Weekly({{Sun, 150}}), Utc(2026, 10, 25, 0, 15),
                  Utc(2026, 10, 25, 0, 30)},
        // 02:15 the second time (winter time, 01:15 UTC): the first 02:30 has passed, the
        // second is 15 minutes ahead - never the one 45 minutes back.
        LocalCase{"RepeatedHourSecondPass", Weekly({{Sun, 150}}), Utc(2026, 10, 25, 1, 15),
                  Utc(2026, 10, 25, 1, 30)},
        // Just after the renewal at the second 02:30: next week, not the same hour again.
        LocalCase{"RepeatedHourAfterTheSecondTime", Weekly({{Sun, 150}}),
                  Utc(2026, 10, 25, 1, 30, 20), Utc(2026, 11, 1, 1, 30)},
        // 02:30 does not exist on the day the clock goes forward: the renewal comes when the
        // clock would have shown it, 03:30 summer time.
        LocalCase{"SkippedHour", Weekly({{Sun, 150}}), Utc(2026, 3, 29, 0, 0),
                  Utc(2026, 3, 29, 1, 30)},
        // Saturday 23:00 before the change back, Sunday 09:00 after it: a day of 25 hours.
        LocalCase{"AcrossTheLongDay", Weekly({{Sun, 540}}), Utc(2026, 10, 24, 21, 0),
                  Utc(2026, 10, 25, 8, 0)},
        // The clock set back a minute after Monday's 09:00 renewal: 09:00 is ahead again.
        LocalCase{"ClockSetBack", Weekly({{Mon, 540}}), Utc(2026, 10, 26, 7, 59, 30),
                  Utc(2026, 10, 26, 8, 0)},
        LocalCase{"OneTimeInTheRepeatedHourIsTheFirst", OneTime(2026, 10, 25, 150),
                  Utc(2026, 10, 1, 0, 0), Utc(2026, 10, 25, 0, 30)},
        LocalCase{"OneTimeLastYearOfTheClock", OneTime(2261, 12, 31, 600), Utc(2026, 10, 1, 0, 0),
                  Utc(2261, 12, 31, 9, 0)},
        LocalCase{"OneTimeBeyondTheClock", OneTime(2262, 6, 1, 0), Utc(2026, 10, 1, 0, 0),
                  TDateTime{}},
        LocalCase{"OneTimeFarBeyondTheClock", OneTime(2600, 1, 1, 0), Utc(2026, 10, 1, 0, 0),
                  TDateTime{}},
        LocalCase{"OneTimeThirtiethOfFebruary", OneTime(2030, 2, 30, 570), Utc(2026, 10, 1, 0, 0),
                  TDateTime{}},
        LocalCase{"OneTimeTwentyNinthOfFebruaryInALeapYear", OneTime(2028, 2, 29, 570),
                  Utc(2026, 10, 1, 0, 0), Utc(2028, 2, 29, 8, 30)},
        LocalCase{"OneTimeMonthThirteen", OneTime(2030, 13, 1, 570), Utc(2026, 10, 1, 0, 0),
                  TDateTime{}},
        LocalCase{"OneTimeMinuteBeyondTheDay", OneTime(2030, 5, 4, 1440), Utc(2026, 10, 1, 0, 0),
                  TDateTime{}},
        // A one-time date that cannot be had leaves the weekly times in charge.
        LocalCase{"WeeklyWhenTheOneTimeDateIsNoDate",
                  Both(Weekly({{Tue, 600}}), OneTime(2030, 2, 30, 570)), Utc(2026, 10, 26, 11, 0),
                  Utc(2026, 10, 27, 9, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(LocalClockSchedule, NextTimeIsTheLocalWallClockTime) {
    const LocalCase& c = GetParam();
    const TAutoRenewal2File settings(renewaltest::RenewalFileBytes(c.settings));
    const TDateTime next = NextRenewalTime(settings, c.now);
    EXPECT_EQ(next.time_since_epoch().count(), c.next.time_since_epoch().count())
        << FormatDateTime(next) << " instead of " << FormatDateTime(c.next);
    if (c.settings.daily && next != TDateTime{}) {
        EXPECT_GT(next, c.now) << "a weekly time in the past";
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
