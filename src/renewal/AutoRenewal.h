// Unattended renewal of the inserted card on the schedule stored on the card (the auto-renewal
// file, type 73): reading the settings, working out the next time, and the timer's tick that
// starts the renewal transaction when the time has come.
#pragma once

#include <memory>
#include <string>

#include "card/Keyvio.h"
#include "cardfs/CardFileSystem.h"
#include "cardfs/CardFileTypes.h"
#include "messages/Messages.h"
#include "server/ServerTypes.h"

namespace keyvio {

// Markers of a value that is not set in the settings.
inline constexpr int32_t kRenewalUnsetMinutes = 0xFFFF;  // weekday minutes, year, minutes
inline constexpr int32_t kRenewalUnsetByte = 0xFF;       // month, day

// Interval of the auto-renewal timer: the first check after scheduling, and every later one.
inline constexpr int32_t kAutoRenewalFirstInterval = 1000;
inline constexpr int32_t kAutoRenewalInterval = 5000;

// The next renewal time the settings give at `now`: the one-time date (with renewSchedule) and
// the weekly times (with renewDaily), the earliest winning. TDateTime{} when none is set.
TDateTime NextRenewalTime(const TAutoRenewal2File& settings, TDateTime now);
// The text of a renewal time for the status and the label (the time left out at midnight).
std::string RenewalTimeText(TDateTime t);

// The decoded auto-renewal settings in the first file of type 73 of `fs`, or nullptr.
std::unique_ptr<TAutoRenewal2File> ReadAutoRenewalSettings(TCardFileSystem& fs,
                                                           const std::string& sessionID);
// The decoded auto-renewal settings of `card` (its first file of type 73), or nullptr.
std::unique_ptr<TAutoRenewal2File> getAutoRenewalSettings(TKeyvio& card,
                                                          const std::string& sessionID);

// Why no card session could be had: none could be opened, a new one came without identifier,
// or the check of the current one got no answer (the session is then kept as it is).
enum class TRenewalSessionFailure { rsNone, rsNoSession, rsEmptyID, rsNoAnswer };
// CurrentCardSession when the server still knows it; when the server says it no longer does, a
// new session, which becomes CurrentCardSession. nullptr with `failure` set when none could be
// had, and when the check got no answer.
std::shared_ptr<TCardSession> GetRenewalCardSession(TRenewalSessionFailure& failure);

// Works out and announces the next renewal of `card`. False only when no card session could be
// had or the settings lack a shared secret. When the session check gets no answer the schedule
// is left as it is and the renewal timer tries again after 5 s, 30 s, then every 5 minutes.
// A one-time date this card object has had its renewal for counts as not set until the
// settings change.
bool scheduleAutoRenewal(TKeyvio& card);

// One tick of the auto-renewal timer (the timer itself is stopped and set to 5 s by its owner
// before the call): when the card's renewal is due, asks the server for the renewal transaction,
// starts it on the transaction thread and schedules the next time; a reschedule waiting for an
// answer is tried again when its delay has passed. A time is renewed once. True when the timer
// is to be started again (not yet due, a reschedule waiting, or a failure to retry in 5 s).
bool AutoRenewalTimerTick();

// Makes scheduleAutoRenewal the rescheduling step of committed card transactions.
void InstallAutoRenewal();

}  // namespace keyvio
