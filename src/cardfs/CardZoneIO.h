// What the card file system needs from the card: the encrypted user-zone reads and writes and the
// card's page size. The card command layer implements it; every call authenticates and selects
// the zone itself and reports its own failures.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace keyvio {

class ICardZoneIO {
public:
    virtual ~ICardZoneIO() = default;

    // The first `bytes` bytes of user zone `zone` in clear; empty on any failure.
    virtual std::string readUserZone(int32_t zone, int32_t bytes, const std::string& sessionID) = 0;
    // Sector `sector` of user zone `zone` in clear (only its first, link byte when `mapOnly`);
    // empty on any failure.
    virtual std::string readUserZone(int32_t zone, int32_t sector, const std::string& sessionID,
                                     bool mapOnly) = 0;
    // Writes `data` from the start of sector `sector` of user zone `zone`.
    virtual bool writeUserZone(int32_t zone, int32_t sector, const std::string& data,
                               const std::string& sessionID, bool antiTearing) = 0;
    // Writes `data` from byte 0 of user zone `zone`.
    virtual bool writeUserZone(int32_t zone, const std::string& data, const std::string& sessionID,
                               bool antiTearing) = 0;
    // Writes `data` from byte `address` of user zone `zone`.
    virtual bool writeUserZoneBytes(int32_t zone, int32_t address, const std::string& data,
                                    const std::string& sessionID, bool antiTearing) = 0;

    // The page size already known for the inserted card; -1 while unknown.
    virtual int32_t cardPageSize() = 0;
    // Reads the page size from the card (and remembers it); -1 on failure.
    virtual int32_t getCardPageSize() = 0;

    // Sends one command to the card through the reader connection; the card's whole answer
    // (data and status word), empty when the exchange failed.
    virtual std::string getResponseFromCard(const std::string& apdu) {
        (void)apdu;
        return {};
    }

    // How many times the card may have been changed behind the program's back (raw commands):
    // a directory read at an earlier count is not known to be the card's (card/HeldState.h).
    virtual uint64_t heldStateGeneration() const { return 0; }

    // The card status text that the card-manager page polls, read from other threads. The card
    // layer keeps its own; this default holds it here.
    virtual std::string cardStatus() const {
        std::shared_lock<std::shared_mutex> guard(statusLock_);
        return status_;
    }
    virtual void setCardStatus(const std::string& status) {
        std::unique_lock<std::shared_mutex> guard(statusLock_);
        status_ = status;
    }

private:
    mutable std::shared_mutex statusLock_;
    std::string status_;
};

}  // namespace keyvio
