// The simulated Keyvio card: its configuration zone, sixteen user zones, keys, counters and
// the command APDU set, with the session state (authentication, encryption, selected zone,
// a write waiting for its checksum) that lives only while the card is powered.
#pragma once

#include <functional>
#include <optional>

#include "common/CardProfile.h"

namespace sim {

class SimCard {
public:
    static constexpr std::size_t kConfigSize = 240;

    // onChange is called after every command that changed the persistent state (the profile).
    explicit SimCard(CardProfile profile, std::function<void(const CardProfile&)> onChange = {});

    // The answer-to-reset (the fault's when one is set).
    Bytes Atr() const;

    // Power off, power on and reset all end the session.
    void EndSession();

    // Carries out one command APDU. Returns the response APDU (data + SW1 SW2), or nothing when
    // the card is mute.
    std::optional<Bytes> Process(const Bytes& apdu);

    // The 240-byte configuration zone as the card shows it.
    Bytes ConfigZone() const;

    const CardProfile& profile() const { return profile_; }
    CardFaults& faults() { return faults_; }
    const CardFaults& faults() const { return faults_; }
    // A test knob, set on the control socket only: a write in class 80 (`80 B0 hi lo n data`,
    // which no card command of the program uses) is taken in clear and committed at once
    // (90 00, no checksum) in the selected zone. It stands for the raw writes a server encrypts
    // under its session key, so that a test can script raw commands that write the card without
    // computing the card's ciphers. Off: class 80 is refused as any other class.
    bool clearWrites = false;

    // Session state, for inspection.
    int selectedZone() const { return zone_; }
    int authenticatedKey() const { return authKey_; }
    bool encryptionActive() const { return encrypted_; }

private:
    struct HeldWrite {
        int zone;
        unsigned address;
        Bytes plain;
    };

    Bytes Execute(const Bytes& apdu);
    Bytes ReadConfig(const Bytes& apdu);
    Bytes SetUserZone(const Bytes& apdu);
    Bytes ReadUserZone(const Bytes& apdu);
    Bytes WriteUserZone(const Bytes& apdu);
    Bytes SendChecksum(const Bytes& apdu);
    Bytes ClearWrite(const Bytes& apdu);
    Bytes VerifyCrypto(const Bytes& apdu);
    Bytes VerifyPassword(const Bytes& apdu);
    bool ZoneOpen(int zone) const;
    void DropAuthentication();
    void Changed();

    CardProfile profile_;
    CardFaults faults_;  // the running faults: the profile's, changed at run time
    std::function<void(const CardProfile&)> onChange_;

    int zone_ = -1;     // selected user zone
    int authKey_ = -1;  // key of the passed stage 1
    bool encrypted_ = false;
    Bytes sessionKey_;  // S
    Bytes encKey_;      // E
    std::optional<HeldWrite> held_;
};

// Clears the lowest set bit of an attempt counter (FF, FE, FC ... 00).
uint8_t CountDown(uint8_t counter);

}  // namespace sim
