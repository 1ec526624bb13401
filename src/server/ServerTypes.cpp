/*
 * Converts between clock times and the day numbers exchanged with the server, and holds the
 * program-wide session, card information and authentication servers of the inserted card.
 * LocalDayNumber splits a time into local calendar fields and counts the days with DaysFromCivil;
 * DateTimeFromLocalDayNumber rebuilds the date and lets mktime apply the time zone. The state is
 * three shared pointers behind one mutex. Readers get their own reference, so an object replaced
 * meanwhile lives until its last user lets go.
 */
#include "ServerTypes.h"
#include "messages/Secrets.h"

#include <cmath>
#include <ctime>
#include <mutex>

namespace keyvio {

namespace {

// Days from 1 January 1970 to the given civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps the month formula free of leap years.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1 January 1970, era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468
    // gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// 30 December 1899 counted from 1 January 1970.
constexpr int64_t kDayNumberEpoch = -25569;

std::mutex stateLock;
std::shared_ptr<TCardSession> currentSession;
std::shared_ptr<TCardInfo> currentInfo;
std::shared_ptr<TAuthInfo> currentAuth;

}  // namespace

double LocalDayNumber(TDateTime t) {
    using namespace std::chrono;
    // Rounds towards the past, so the fraction is not negative even before 1970.
    auto secs = floor<seconds>(t);
    double fraction = duration<double>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(system_clock::time_point(secs));
    std::tm tm{};
    localtime_r(&tt, &tm);
    int64_t days = DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                 static_cast<unsigned>(tm.tm_mday)) -
                   kDayNumberEpoch;
    double secondsOfDay = tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + fraction;
    return static_cast<double>(days) + secondsOfDay / 86400.0;
}

TDateTime DateTimeFromLocalDayNumber(double dayNumber) {
    using namespace std::chrono;
    // Splits -0.25 into day -1 and 0.75 of a day, matching how LocalDayNumber adds the time of
    // day.
    double whole = std::floor(dayNumber);
    double msOfDay = std::round((dayNumber - whole) * 86400000.0);
    // Civil date of the whole day (inverse of DaysFromCivil).
    int64_t z = static_cast<int64_t>(whole) + kDayNumberEpoch + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
    std::tm tm{};
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = static_cast<int>(m) - 1;
    tm.tm_mday = static_cast<int>(d);
    // Lets mktime decide whether daylight saving time applies at that midnight.
    tm.tm_isdst = -1;
    auto midnight = system_clock::from_time_t(std::mktime(&tm));
    return midnight + milliseconds(static_cast<int64_t>(msOfDay));
}

namespace {
template <class T>
std::shared_ptr<T> Load(const std::shared_ptr<T>& slot) {
    std::lock_guard<std::mutex> guard(stateLock);
    return slot;
}

template <class T>
void Store(std::shared_ptr<T>& slot, std::shared_ptr<T> value) {
    std::shared_ptr<T> old;  // released after the lock: its last user frees it
    std::lock_guard<std::mutex> guard(stateLock);
    old.swap(slot);
    slot = std::move(value);
}
}  // namespace

std::shared_ptr<TCardSession> CurrentCardSession() { return Load(currentSession); }
void SetCurrentCardSession(std::shared_ptr<TCardSession> session) {
    // Registered before the session is published, so messages from threads that read it already
    // show the ID shortened.
    if (session) RememberSecret(session->sessionID);
    Store(currentSession, std::move(session));
}
std::shared_ptr<TCardInfo> CurrentCardInfo() { return Load(currentInfo); }
void SetCurrentCardInfo(std::shared_ptr<TCardInfo> info) { Store(currentInfo, std::move(info)); }
std::shared_ptr<TAuthInfo> CurrentAuthInfo() { return Load(currentAuth); }
void SetCurrentAuthInfo(std::shared_ptr<TAuthInfo> info) { Store(currentAuth, std::move(info)); }

}  // namespace keyvio
