/*
 * Converts between clock time points and local-time text. Formatting splits a time with
 * localtime_r, while parsing range-checks the fields and passes them to MakeDateTime, so both
 * directions depend on the process's time zone.
 */
#include "DateTime.h"

#include <cstdio>
#include <ctime>

namespace keyvio {

std::string FormatDateTime(TDateTime t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[96];
    // Exactly 00:00:00 prints as the date alone; ParseDateTime reads it back as midnight because
    // its time fields stay 0.
    if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return buf;
}

TDateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::optional<TDateTime> ParseDateTime(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    // tail catches anything after the seconds: "2024-05-01 10:20:30x" fills seven fields, so n is
    // 7 and the text is refused.
    int n = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail);
    if (n == 3) {
        // Only the date: the whole text must be exactly that.
        if (text.size() != 10) return std::nullopt;
    } else if (n != 6) {
        return std::nullopt;
    }
    // The clock counts nanoseconds in 64 bits: years outside about 1678 to 2261 cannot be held
    // and are no date.
    if (y < 1678 || y > 2261 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 59)
        return std::nullopt;
    return MakeDateTime(y, mo, d, h, mi, s);
}

}  // namespace keyvio
