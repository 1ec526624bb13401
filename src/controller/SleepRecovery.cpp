/*
 * Carries a card's renewal schedule across a system sleep and rebuilds the reader connection
 * afterwards. PrepareForSleep captures the schedule, Resumed gives it an expiry and runs the
 * reconnection hooks, and CardReady hands it to the card once that is ready again, provided the
 * serial number matches and the time has not run out.
 */
#include "controller/SleepRecovery.h"

#include "card/Keyvio.h"
#include "messages/MessageQueue.h"
#include "renewal/AutoRenewal.h"

namespace keyvio {

SleepRecovery::SleepRecovery(Hooks hooks) : hooks_(std::move(hooks)) {}

std::chrono::steady_clock::time_point SleepRecovery::Now() const {
    return hooks_.now ? hooks_.now() : std::chrono::steady_clock::now();
}

// Yields nothing unless there is a card with a secret, a renewal date and a serial number. The
// expiry stays empty until Resumed sets it.
std::optional<SleepRecovery::CarriedRenewal> SleepRecovery::CaptureRenewal() const {
    const std::shared_ptr<TKeyvio> card = CurrentCard();
    if (!card) return std::nullopt;
    const TRenewalFields renewal = card->renewal();
    if (renewal.sharedSecret.empty() || renewal.nextRenewalDate == TDateTime{})
        return std::nullopt;
    const std::string sn = CurrentCardIdentity().sn;
    if (sn.empty()) return std::nullopt;
    return CarriedRenewal{sn, renewal.sharedSecret, renewal.nextRenewalDate,
                          renewal.renewedImmediately, {}};
}

void SleepRecovery::PrepareForSleep() {
    sleeping_ = true;
    captured_ = CaptureRenewal();
    PostStatus("System going to sleep.", false, true);
}

void SleepRecovery::Resumed() {
    // A resume with no sleep notice before it captures the schedule now, which must happen before
    // dropCard below.
    carry_ = sleeping_ ? captured_ : CaptureRenewal();
    if (carry_) carry_->expires = Now() + kCarryOverLifetime;
    sleeping_ = false;
    captured_.reset();
    PostStatus("System resumed from sleep. Reconnecting to the card reader...", true, true);

    // Read before the connector closes, so the answer describes the state before this teardown.
    const bool present = hooks_.cardPresent && hooks_.cardPresent();
    if (hooks_.closeConnector) hooks_.closeConnector();
    if (present && hooks_.dropCard) hooks_.dropCard();
    if (hooks_.renewContext && !hooks_.renewContext())
        PostStatus("Smart card service not reachable after resume; retrying.", false, true);
    if (hooks_.reconnectReader) hooks_.reconnectReader();
}

void SleepRecovery::CardReady() {
    if (!carry_) return;
    CarriedRenewal carried = *carry_;
    // Cleared before the checks, so the first card to become ready uses up the schedule even if it
    // is a different one.
    carry_.reset();
    if (Now() > carried.expires) return;
    const std::shared_ptr<TKeyvio> card = CurrentCard();
    if (!card || CurrentCardIdentity().sn != carried.cardSN) return;
    // The flow (or the page) may have scheduled the card afresh already: that schedule stands.
    if (!card->adoptRenewal(
            {carried.sharedSecret, carried.nextRenewalDate, carried.renewedImmediately}))
        return;
    const std::string when = RenewalTimeText(carried.nextRenewalDate);
    PostStatus("Auto renew schedule kept after resume: " + when, false, true);
    PostAutoRenewStatus(when);
    // One tick: a time that passed during the sleep runs once, then the next one is worked out.
    PostAutoRenewTimer(true, kAutoRenewalFirstInterval);
}

}  // namespace keyvio
