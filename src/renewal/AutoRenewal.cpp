#include "renewal/AutoRenewal.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "card/CardState.h"
#include "cardfs/CardWiring.h"
#include "messages/DateTime.h"
#include "messages/MessageQueue.h"
#include "messages/UiThread.h"
#include "platform/Platform.h"
#include "renewal/HardwareKey.h"
#include "server/WebClient.h"
#include "settings/Settings.h"
#include "transactions/CardTransaction.h"
#include "transactions/TransactionThread.h"

namespace keyvio {

namespace {

void Status(const std::string& text) {
    PostStatus(text, true, true);
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

namespace {

// The clock counts nanoseconds in 64 bits: only years 1678 to 2261 can be held.
constexpr int kFirstClockYear = 1678;
constexpr int kLastClockYear = 2261;

bool IsLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

struct LocalDate {
    int year, month, day;
};

// The local calendar date `days` days after `date` (any count; months and years carried).
LocalDate AddDays(LocalDate date, int days) {
    std::tm tm{};
    tm.tm_year = date.year - 1900;
    tm.tm_mon = date.month - 1;
    tm.tm_mday = date.day + days;
    tm.tm_hour = 12;  // away from any change of the clock
    tm.tm_isdst = -1;
    std::mktime(&tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Every instant at which the local clock shows `minuteOfDay` on `date`, earliest first: one
// normally, two in the hour that a change back from daylight saving time repeats. A time that a
// change forward skips has none; it is then taken as the instant the clock would show had it
// not been put forward (02:30 becomes 03:30 when 02:00 jumps to 03:00).
std::vector<TDateTime> LocalInstants(const LocalDate& date, int minuteOfDay) {
    // The wall-clock time asked for, with the given daylight-saving assumption for mktime.
    const auto wallClock = [&](int isdst) {
        std::tm tm{};
        tm.tm_year = date.year - 1900;
        tm.tm_mon = date.month - 1;
        tm.tm_mday = date.day;
        tm.tm_hour = minuteOfDay / 60;
        tm.tm_min = minuteOfDay % 60;
        tm.tm_isdst = isdst;
        return tm;
    };
    std::vector<TDateTime> found;
    std::optional<TDateTime> skipped;
    for (int isdst : {1, 0}) {
        std::tm tm = wallClock(isdst);
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) continue;
        std::tm back{};
        localtime_r(&t, &back);
        const TDateTime instant = std::chrono::system_clock::from_time_t(t);
        if (back.tm_year + 1900 == date.year && back.tm_mon + 1 == date.month &&
            back.tm_mday == date.day && back.tm_hour * 60 + back.tm_min == minuteOfDay) {
            if (std::find(found.begin(), found.end(), instant) == found.end())
                found.push_back(instant);
        } else if (back.tm_isdst > 0 && !skipped) {
            skipped = instant;
        }
    }
    if (found.empty()) {
        if (skipped) {
            found.push_back(*skipped);
        } else {
            std::tm tm = wallClock(-1);
            const std::time_t t = std::mktime(&tm);
            if (t != static_cast<std::time_t>(-1))
                found.push_back(std::chrono::system_clock::from_time_t(t));
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The one-time date of the settings; nothing when it is not set, not a real date and time, or
// outside what the clock can hold.
std::optional<TDateTime> OneTimeRenewal(const TAutoRenewal2File& s) {
    if (!s.renewSchedule || s.year == kRenewalUnsetMinutes || s.month == kRenewalUnsetByte ||
        s.day == kRenewalUnsetByte || s.minutes == kRenewalUnsetMinutes)
        return std::nullopt;
    if (s.year < kFirstClockYear || s.year > kLastClockYear || s.month < 1 || s.month > 12 ||
        s.day < 1 || s.day > DaysInMonth(s.year, s.month) || s.minutes < 0 || s.minutes >= 1440)
        return std::nullopt;
    const std::vector<TDateTime> instants = LocalInstants({s.year, s.month, s.day}, s.minutes);
    if (instants.empty()) return std::nullopt;
    return instants.front();
}

}  // namespace

TDateTime NextRenewalTime(const TAutoRenewal2File& s, TDateTime now) {
    TDateTime next{};
    if (const std::optional<TDateTime> once = OneTimeRenewal(s)) next = *once;
    if (s.renewDaily) {
        const std::time_t secs = std::chrono::system_clock::to_time_t(now);
        std::tm today{};
        localtime_r(&secs, &today);
        const LocalDate T{today.tm_year + 1900, today.tm_mon + 1, today.tm_mday};
        const int W = today.tm_wday + 1;  // 1 = Sunday ... 7 = Saturday
        const int N = today.tm_hour * 60 + today.tm_min;
        const int32_t minutes[7] = {s.sundayMinutes,    s.mondayMinutes,   s.tuesdayMinutes,
                                    s.wednesdayMinutes, s.thursdayMinutes, s.fridayMinutes,
                                    s.saturdayMinutes};
        for (int D = 1; D <= 7; ++D) {
            const int32_t M = minutes[D - 1];
            if (M == kRenewalUnsetMinutes || M < 0) continue;
            int days;
            if (D > W)
                days = D - W;
            else if (D < W)
                days = D - W + 7;
            else
                days = M > N ? 0 : 7;
            // That day plus M minutes of local wall-clock time (M may run into later days). The
            // first instant after now that the clock shows it: in the hour that a change back
            // from daylight saving time repeats, a time already passed once comes again; a day
            // whose time has gone by altogether gives way to the same day a week later.
            std::optional<TDateTime> candidate;
            for (int week = 0; week < 2 && !candidate; ++week) {
                const LocalDate day = AddDays(T, days + 7 * week + M / 1440);
                for (TDateTime instant : LocalInstants(day, M % 1440))
                    if (instant > now) {
                        candidate = instant;
                        break;
                    }
            }
            if (!candidate) continue;
            if (next == TDateTime{} || next > *candidate) next = *candidate;
        }
    }
    return next;
}

std::string RenewalTimeText(TDateTime t) {
    return FormatDateTime(t);
}

std::unique_ptr<TAutoRenewal2File> ReadAutoRenewalSettings(TCardFileSystem& fs,
                                                           const std::string& sessionID) {
    std::unique_ptr<TCardFile> file;
    {
        // These reads may run on the user-interface thread while a transaction thread holds the
        // card and waits for a dialog there: both locks are taken serving the interface, in the
        // order the directory load takes them.
        UiAwareLock<std::recursive_mutex> directory(DirectoryLock());
        UiAwareLock<std::recursive_mutex> io(CardIOLock());
        file = fs.getCryptoFile(kFileTypeRenewal2, nullptr, sessionID, false);
    }
    if (!file) return nullptr;
    auto settings = std::make_unique<TAutoRenewal2File>(file->data);
    settings->fileType = kFileTypeRenewal2;
    return settings;
}

std::unique_ptr<TAutoRenewal2File> getAutoRenewalSettings(TKeyvio& card,
                                                          const std::string& sessionID) {
    Status("Reading auto renew settings...");
    const std::shared_ptr<TCardFileSystem> fs = CurrentCardFileSystem();
    if (!fs || CurrentCardFileSystemCard().get() != &card) return nullptr;
    auto settings = ReadAutoRenewalSettings(*fs, sessionID);
    if (!settings) return nullptr;
    Status("Read auto renew settings.");
    return settings;
}

std::shared_ptr<TCardSession> GetRenewalCardSession(TRenewalSessionFailure& failure) {
    failure = TRenewalSessionFailure::rsNone;
    std::shared_ptr<TCardSession> session = CurrentCardSession();
    if (session && !session->sessionID.empty()) {
        Status("Checking card session...");
        const TWebClient::TSessionCheck check =
            WebClient().checkCardSessionState(session->sessionID);
        if (check == TWebClient::TSessionCheck::scValid) return session;
        // A server that did not answer says nothing about the session, and the page's later
        // commands still need it: it is neither dropped nor replaced by a new one (which would
        // leave the page's SID behind); the caller tries again later.
        if (check != TWebClient::TSessionCheck::scInvalid) {
            failure = TRenewalSessionFailure::rsNoAnswer;
            return nullptr;
        }
        // The server no longer knows it: dropped (a newer one set meanwhile stays).
        if (CurrentCardSession() == session) SetCurrentCardSession(nullptr);
    }
    Status("Getting new card session...");
    const CardIdentity id = CurrentCardIdentity();
    std::shared_ptr<TCardSession> fresh =
        WebClient().getCardSession(id.sn, id.issuerCode, id.cmcCode, Settings().serverPort());
    if (!fresh) {
        failure = TRenewalSessionFailure::rsNoSession;
        return nullptr;
    }
    if (fresh->sessionID.empty()) {
        failure = TRenewalSessionFailure::rsEmptyID;
        return nullptr;
    }
    SetCurrentCardSession(fresh);
    // The new session knows no zone selection or authentication of the card.
    CurrentUserZone = -1;
    AuthenticatedZone = -1;
    Status("Got card session: " + fresh->sessionID);
    return fresh;
}

namespace {

// What the program keeps of the inserted card object's renewal besides its fields: the one-time
// date it has renewed for (with the settings that gave it, so that changed settings count
// afresh), the time it has last started a renewal for, and the reschedule waiting for a session
// check that got no answer. A new card object starts with none of it.
struct RenewalMemory {
    std::weak_ptr<TKeyvio> card;
    std::optional<TDateTime> oneTimeScheduled;   // the one-time date the schedule holds now
    std::string oneTimeScheduledFrom;            // ... and the settings file it came from
    std::optional<std::string> oneTimeDoneFrom;  // settings whose one-time date has been renewed
    TDateTime renewedFor{};                      // the time of the last renewal started
    int unansweredChecks = 0;                    // reschedules in a row without an answer
    TDateTime retryAt{};                         // when the waiting reschedule is tried again
};

std::mutex memoryLock;
RenewalMemory memory;

// Calls fn with the memory of `card` under its lock. Only the current card object keeps one;
// any other gets a blank one that is not kept.
template <class Fn>
auto WithMemory(const TKeyvio& card, Fn&& fn) {
    const std::shared_ptr<TKeyvio> current = CurrentCard();
    std::lock_guard<std::mutex> guard(memoryLock);
    if (memory.card.lock().get() != &card) {
        memory = RenewalMemory{};
        if (current.get() == &card) memory.card = current;
    }
    if (memory.card.lock().get() == &card) return fn(memory);
    RenewalMemory blank;
    return fn(blank);
}

// The delays of the reschedules waiting for a session check that got no answer: growing, then
// every five minutes until the server answers.
std::chrono::seconds RetryDelay(int unanswered) {
    static constexpr std::chrono::seconds kDelays[] = {
        std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::minutes(5)};
    constexpr int last = static_cast<int>(std::size(kDelays)) - 1;
    return kDelays[std::clamp(unanswered - 1, 0, last)];
}

std::string SecondsText(std::chrono::seconds s) {
    return std::to_string(s.count()) + " seconds";
}

}  // namespace

bool scheduleAutoRenewal(TKeyvio& card) {
    // The session first: a check that gets no answer tells nothing about the session or the
    // settings, so the schedule stays as it is (a renewal due meanwhile still happens) and the
    // reschedule is tried again on the renewal timer, later each time, until the server
    // answers. Only an answer ("Invalid" included) lets the schedule be cleared.
    TRenewalSessionFailure failure;
    const std::shared_ptr<TCardSession> session = GetRenewalCardSession(failure);
    if (!session && failure == TRenewalSessionFailure::rsNoAnswer) {
        const std::chrono::seconds delay = WithMemory(card, [](RenewalMemory& m) {
            ++m.unansweredChecks;
            const std::chrono::seconds d = RetryDelay(m.unansweredChecks);
            m.retryAt = platform::Clock().now() + d;
            return d;
        });
        PostLoggedError("Failed to schedule auto renew. Failed to get card session.");
        Status(
            "The server did not answer the card session check. Will schedule auto renew "
            "again in " +
            SecondsText(delay) + ".");
        PostAutoRenewTimer(true, kAutoRenewalFirstInterval);
        return false;
    }
    WithMemory(card, [](RenewalMemory& m) {
        m.unansweredChecks = 0;
        m.oneTimeScheduled.reset();
    });

    // Nothing is scheduled until the settings say otherwise.
    TRenewalFields fields = card.renewal();
    fields.sharedSecret.clear();
    fields.nextRenewalDate = TDateTime{};
    card.setRenewal(fields);
    PostAutoRenewTimer(false, kAutoRenewalFirstInterval);

    if (!session) {
        PostLoggedError(failure == TRenewalSessionFailure::rsEmptyID
                            ? "Failed to schedule auto renew. New card session ID is empty."
                            : "Failed to schedule auto renew. Failed to get card session.");
        PostAutoRenewStatus("None");
        return false;
    }
    const std::unique_ptr<TAutoRenewal2File> settings =
        getAutoRenewalSettings(card, session->sessionID);
    if (!settings) {
        Status("Didn't schedule auto renewal. No auto renewal settings to schedule.");
        PostAutoRenewStatus("None");
        return true;
    }
    if (Lower(HardwareKey()) != Lower(settings->hardwareKey)) {
        Status("No auto renewal settings for this machine.");
        PostAutoRenewStatus("None");
        return true;
    }
    Status("Found auto renewal settings for this machine.");
    if (settings->secretKey.empty()) {
        PostLoggedError("Failed to schedule auto renewal. No shared key.");
        PostAutoRenewStatus("None");
        return false;
    }
    fields.sharedSecret = settings->secretKey;

    const TDateTime now = platform::Clock().now();
    if (settings->renewImmediately && !fields.renewedImmediately) {
        fields.nextRenewalDate = now;
        fields.renewedImmediately = true;
        card.setRenewal(fields);
        PostAutoRenewTimer(true, kAutoRenewalFirstInterval);
        Status("Scheduled to auto renew: immediately");
        PostAutoRenewStatus("Now");
        return true;
    }
    // A one-time date whose renewal this card object has had counts as not set until the
    // settings change: a date in the past would otherwise be due again at every tick.
    TAutoRenewal2File effective = *settings;
    const std::optional<TDateTime> once = OneTimeRenewal(*settings);
    if (once && WithMemory(card, [&](RenewalMemory& m) {
            return m.oneTimeDoneFrom && *m.oneTimeDoneFrom == settings->data;
        }))
        effective.renewSchedule = false;
    fields.nextRenewalDate = NextRenewalTime(effective, now);
    if (effective.renewSchedule && once && fields.nextRenewalDate == *once)
        WithMemory(card, [&](RenewalMemory& m) {
            m.oneTimeScheduled = *once;
            m.oneTimeScheduledFrom = settings->data;
        });
    card.setRenewal(fields);
    if (fields.nextRenewalDate > TDateTime{}) {
        PostAutoRenewTimer(true, kAutoRenewalFirstInterval);
        const std::string when = RenewalTimeText(fields.nextRenewalDate);
        Status("Scheduled to auto renew: " + when);
        PostAutoRenewStatus(when);
    } else {
        Status("No auto renewal scheduled.");
        PostAutoRenewStatus("None");
    }
    return true;
}

bool AutoRenewalTimerTick() {
    const std::shared_ptr<TKeyvio> card = CurrentCard();
    if (!card || !card->stillInserted()) return false;
    // A reschedule waiting for the server is tried again once its delay has passed; the timer
    // keeps running while it waits.
    const auto retry = WithMemory(
        *card, [](RenewalMemory& m) { return std::make_pair(m.unansweredChecks > 0, m.retryAt); });
    if (retry.first && platform::Clock().now() >= retry.second) {
        if (!scheduleAutoRenewal(*card)) {
            if (CurrentCard() == card &&
                WithMemory(*card, [](RenewalMemory& m) { return m.unansweredChecks > 0; }))
                return true;
            PostLoggedError("Failed to schedule next auto renew date.");
            return false;
        }
        return false;  // scheduled: the timer is started by the scheduling's own message
    }
    const TRenewalFields renewal = card->renewal();
    if (renewal.sharedSecret.empty() || renewal.nextRenewalDate == TDateTime{}) return retry.first;
    if (platform::Clock().now() < renewal.nextRenewalDate) return true;
    // The renewal of this time has been started already; the schedule after it is still
    // being made.
    if (WithMemory(*card,
                   [&](RenewalMemory& m) { return m.renewedFor == renewal.nextRenewalDate; }))
        return true;

    TRenewalSessionFailure failure;
    const std::shared_ptr<TCardSession> session = GetRenewalCardSession(failure);
    if (!session) {
        PostLoggedError(
            failure == TRenewalSessionFailure::rsEmptyID
                ? "Failed to auto renew. New card session ID is empty. Will try again later."
                : "Failed to auto renew. Failed to get card session. Will try again later.");
        return true;
    }
    const std::string transactionID =
        WebClient().getAutoRenewTransactionID(renewal.sharedSecret, session->sessionID);
    if (transactionID.empty()) {
        PostLoggedError(
            "Failed to auto renew. Failed to get card transaction. Will try again later.");
        return true;
    }
    // Remembered before the transaction starts: its own rescheduling may come first.
    WithMemory(*card, [&](RenewalMemory& m) {
        m.renewedFor = renewal.nextRenewalDate;
        if (m.oneTimeScheduled && *m.oneTimeScheduled == renewal.nextRenewalDate)
            m.oneTimeDoneFrom = m.oneTimeScheduledFrom;
    });
    StartCardTransactionThread(transactionID, true, session->sessionID);

    if (CurrentCard() != card || !card->stillInserted()) {
        PostLoggedError("Card removed.");
        return false;
    }
    if (!scheduleAutoRenewal(*card)) PostLoggedError("Failed to schedule next auto renew date.");
    return false;
}

void InstallAutoRenewal() {
    SetAutoRenewalScheduler([](TKeyvio& card) { return scheduleAutoRenewal(card); });
}

}  // namespace keyvio
