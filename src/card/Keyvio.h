// TKeyvio: the program's object for the inserted card and its command set. It holds no reader of
// its own: every command goes through the program's one PC/SC connector, and every server step
// through the program's server client.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "card/CardState.h"
#include "messages/Messages.h"

namespace keyvio {

// The three fixed verify passwords (3 bytes each). They are settings so that a card series with
// other values needs no new build; the defaults are built in.
struct CardPasswords {
    std::string terminating;  // one the card rejects: verifying it terminates the card
    std::string first;        // the card's password, first value tried when unterminating
    std::string second;       // the alternative value
};
// From the settings "TerminatePassword", "CardPassword1", "CardPassword2" (hex), else defaults.
CardPasswords CurrentCardPasswords();
inline constexpr const char* kDefaultTerminatePassword = "5A5A5A";
inline constexpr const char* kDefaultCardPassword1 = "3B1F07";
inline constexpr const char* kDefaultCardPassword2 = "A4C2E9";

class TKeyvio {
public:
    TKeyvio() = default;
    virtual ~TKeyvio() = default;
    TKeyvio(const TKeyvio&) = delete;
    TKeyvio& operator=(const TKeyvio&) = delete;

    // Sends one command APDU; returns response data + SW1 SW2, or empty when the exchange failed.
    // Every card command of the program passes here, under the connector's exchange lock.
    virtual std::string transmit(const std::string& apdu);

    std::string getCardATR();
    std::string getCardSN();
    std::string getCardIssuerCode();
    std::string getCMCCode();
    int32_t getCardAccessAttemptCount();
    std::string getCi(int32_t keyIndex);
    bool isTerminated();
    bool setTerminated(bool value);
    bool clearEncryption();
    bool setUserZone(int32_t zone, const std::string& sessionID);
    int32_t getCardPageSize();

    // The card status text that the card-manager page polls.
    std::string cardStatus() const;
    void setCardStatus(const std::string& status);

    std::string lastCompletedTransactionID;
    std::string lastFailedTransactionID;
    bool renewedImmediately = false;
    TDateTime nextRenewalDate{};
    std::string sharedSecret;

protected:
    // Reads `length` bytes of the configuration zone at `address`; empty unless the card answered
    // exactly length + 2 bytes ending in 90 00 (the status word is stripped).
    std::string readConfig(uint8_t address, uint8_t length);

private:
    mutable std::shared_mutex statusLock_;
    std::string FCardStatus;
};

// Formats the identification bytes of the card as its serial number text ("%s%9.9u" of the
// first byte and the little-endian number in bytes 3..6, trimmed and upper-cased).
std::string SerialNumberFromIdentification(const std::string& id7);

}  // namespace keyvio
