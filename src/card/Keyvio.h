// TKeyvio: the program's object for the inserted card and its command set. It holds no reader of
// its own: every command goes through the program's one PC/SC connector, and every server step
// through the program's server client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "card/CardState.h"
#include "messages/Messages.h"
#include "server/ServerTypes.h"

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
inline constexpr const char* kDefaultTerminatePassword = "000000";
inline constexpr const char* kDefaultCardPassword1 = "A55A01";
inline constexpr const char* kDefaultCardPassword2 = "A55A02";

// What the program keeps of a card's auto-renewal: the shared secret of its renewal settings
// (empty: nothing scheduled), the next renewal time (TDateTime{}: none) and whether the
// "renew immediately" setting has already been acted on for this card.
struct TRenewalFields {
    std::string sharedSecret;
    TDateTime nextRenewalDate{};
    bool renewedImmediately = false;
};

class TKeyvio {
public:
    TKeyvio() = default;
    // A card object bound to one card connection of the connector (its insertion): none of its
    // commands is ever sent once that card has been pulled or replaced.
    explicit TKeyvio(uint64_t insertion) : insertion_(insertion) {}
    virtual ~TKeyvio() = default;
    TKeyvio(const TKeyvio&) = delete;
    TKeyvio& operator=(const TKeyvio&) = delete;

    // Sends one command APDU; returns response data + SW1 SW2, or empty when the exchange failed
    // or the card of this object's insertion is no longer the one in the reader.
    // Every card command of the program passes here, under the connector's exchange lock.
    virtual std::string transmit(const std::string& apdu);
    // The card connection this object belongs to; 0 = not bound (commands go to whatever card
    // is connected).
    uint64_t insertion() const { return insertion_; }
    // False once the card of this object's insertion has been pulled or replaced.
    virtual bool stillInserted() const;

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

    // Authenticates the card for `zone` through the server (url empty = CurrentServerURL); with
    // thirdParty the authentication is for an outside server and is not remembered.
    bool fullAuth(int32_t zone, TAccessMode accessMode, const std::string& url,
                  const std::string& sessionID, bool thirdParty);
    // Authenticates with every outside server of authInfo that gives a session, and tells each
    // the outcome. True when none failed.
    bool authenticate(TAuthInfo* authInfo, const std::string& cardSN,
                      const std::string& cardIssuerCode, const std::string& cmcCode);
    // Tells every outside server the card authenticated with that it has gone.
    bool unauthenticate(TAuthInfo* authInfo, const std::string& cardSN);

    // User-zone reads and writes through the server's decryption and encryption.
    std::string readUserZone(int32_t zone, int32_t sector, const std::string& sessionID,
                             bool mapOnly);
    std::string readUserZone(int32_t zone, int32_t bytes, const std::string& sessionID);
    bool writeUserZone(int32_t zone, int32_t sector, const std::string& data,
                       const std::string& sessionID, bool antiTearing);
    bool writeUserZone(int32_t zone, const std::string& data, const std::string& sessionID,
                       bool antiTearing);
    bool writeUserZoneBytes(int32_t zone, int32_t address, const std::string& data,
                            const std::string& sessionID, bool antiTearing);

    // The card status text that the card-manager page polls.
    std::string cardStatus() const;
    void setCardStatus(const std::string& status);

    // The card's auto-renewal schedule, read and written as one piece under its own lock: the
    // renewal tick (user-interface thread), the rescheduling after a transaction (transaction
    // thread) and a resume all touch it.
    TRenewalFields renewal() const;
    void setRenewal(const TRenewalFields& fields);
    // Sets `fields` unless a renewal is scheduled (a shared secret and a time); false when one
    // is, which then stays.
    bool adoptRenewal(const TRenewalFields& fields);

    std::string lastCompletedTransactionID;
    std::string lastFailedTransactionID;

protected:
    // Reads `length` bytes of the configuration zone at `address`; empty unless the card answered
    // exactly length + 2 bytes ending in 90 00 (the status word is stripped).
    std::string readConfig(uint8_t address, uint8_t length);

private:
    const uint64_t insertion_ = 0;
    mutable std::shared_mutex statusLock_;
    std::string FCardStatus;
    mutable std::mutex renewalLock_;
    TRenewalFields renewal_;
};

// Geometry of the card file directory that the sector-based zone operations need.
struct DirectoryGeometry {
    int32_t bytesPerSector = 0;
    int32_t maxZones = 0;
    int32_t sectorsPerZone = 0;
};
// Loads (or returns the cached) card file directory of `card`; nullopt when there is none. The
// file-system layer installs it.
using DirectoryLoader =
    std::function<std::optional<DirectoryGeometry>(TKeyvio& card, const std::string& sessionID)>;
void SetDirectoryLoader(DirectoryLoader loader);

// The inserted card. Created and dropped only on the user-interface thread; other threads take a
// strong reference for one step and check again before the next, so a removal never frees an
// object that a step is using.
std::shared_ptr<TKeyvio> CurrentCard();
void SetCurrentCard(std::shared_ptr<TKeyvio> card);

CardIdentity CurrentCardIdentity();
void SetCurrentCardIdentity(const CardIdentity& id);

// Formats the identification bytes of the card as its serial number text ("%s%9.9u" of the
// first byte and the little-endian number in bytes 3..6, trimmed and upper-cased).
std::string SerialNumberFromIdentification(const std::string& id7);

// One record of a "/sc/encryptstring" reply: where to write, the encrypted bytes and the
// two-byte checksum the card may ask for after the write.
struct TEncryptedRecord {
    int32_t address;
    std::string cipher;
    std::string checksum;
};
// Reads the whole reply before anything is written. A malformed record posts its error (each
// text prefixed by `prefix`) and gives nullopt.
std::optional<std::vector<TEncryptedRecord>> ParseEncryptReply(const std::string& reply,
                                                               const std::string& prefix);

}  // namespace keyvio
