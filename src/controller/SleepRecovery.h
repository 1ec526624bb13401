// What the program does around a system suspend: the card connection is suspect after a resume
// (the reader may have been powered down, the smart-card service restarted, the card swapped), so
// the card is dropped as if removed, the PC/SC context is established again and the reader
// reopened, which runs the insertion flow again when the card is still there. A renewal scheduled
// for that card is carried over to it: a renewal time that passed during the sleep runs once,
// at the first tick after the card is ready again.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "messages/Messages.h"

namespace keyvio {

class SleepRecovery {
public:
    struct Hooks {
        std::function<bool()> cardPresent;        // a card is inserted and identified
        std::function<void()> closeConnector;     // drop the card connection, stop the watcher
        std::function<void()> dropCard;           // the removal handling of the card
        std::function<bool()> renewContext;       // a fresh PC/SC context; false: no service
        std::function<void()> reconnectReader;    // (re)start the reader-connection attempts
        // Monotonic "now" for the carry-over's expiry; absent = steady_clock.
        std::function<std::chrono::steady_clock::time_point()> now = nullptr;
    };
    explicit SleepRecovery(Hooks hooks);

    // The system is about to sleep: remembers the inserted card's renewal schedule.
    void PrepareForSleep();
    // The system has resumed. A resume without a sleep notice (the notice was missed) works
    // the same, taking the schedule as it stands now.
    void Resumed();
    // The insertion flow of a card ended with the card ready (session launched). When it is the
    // card that was in the reader before the sleep, its renewal schedule is put back.
    void CardReady();

    // How long after a resume the carried-over schedule waits for its card.
    static constexpr std::chrono::minutes kCarryOverLifetime{5};

    bool Sleeping() const { return sleeping_; }
    bool CarryOverPending() const { return carry_.has_value(); }

private:
    struct CarriedRenewal {
        std::string cardSN;
        std::string sharedSecret;
        TDateTime nextRenewalDate{};
        bool renewedImmediately = false;
        std::chrono::steady_clock::time_point expires{};
    };
    std::optional<CarriedRenewal> CaptureRenewal() const;
    std::chrono::steady_clock::time_point Now() const;

    Hooks hooks_;
    bool sleeping_ = false;
    std::optional<CarriedRenewal> captured_;  // taken at the sleep notice
    std::optional<CarriedRenewal> carry_;     // waiting for its card after the resume
};

}  // namespace keyvio
