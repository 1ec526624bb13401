// The card file system of the inserted card: a TCardFileSystem over the card's user-zone
// operations, created at insertion and dropped at removal, and the directory loader the card
// layer asks for the directory geometry.
#pragma once

#include <memory>
#include <string>

#include "card/Keyvio.h"
#include "cardfs/CardFileSystem.h"
#include "cardfs/CardZoneIO.h"

namespace keyvio {

// ICardZoneIO over a TKeyvio: every call goes to the card object (which authenticates, selects
// the zone and relays through the server itself); the card status is the card object's.
class TKeyvioZoneIO : public ICardZoneIO {
public:
    explicit TKeyvioZoneIO(TKeyvio& card) : card_(card) {}

    std::string readUserZone(int32_t zone, int32_t bytes, const std::string& sessionID) override;
    std::string readUserZone(int32_t zone, int32_t sector, const std::string& sessionID,
                             bool mapOnly) override;
    bool writeUserZone(int32_t zone, int32_t sector, const std::string& data,
                       const std::string& sessionID, bool antiTearing) override;
    bool writeUserZone(int32_t zone, const std::string& data, const std::string& sessionID,
                       bool antiTearing) override;
    bool writeUserZoneBytes(int32_t zone, int32_t address, const std::string& data,
                            const std::string& sessionID, bool antiTearing) override;
    int32_t cardPageSize() override;
    int32_t getCardPageSize() override;
    std::string getResponseFromCard(const std::string& apdu) override;
    uint64_t heldStateGeneration() const override;
    std::string cardStatus() const override;
    void setCardStatus(const std::string& status) override;

private:
    TKeyvio& card_;
};

// Makes the file system of `card` the program's current one (replacing any earlier one, whose
// cached directory goes with it) and returns it. Called at card insertion.
std::shared_ptr<TCardFileSystem> CreateCardFileSystem(std::shared_ptr<TKeyvio> card);
// The current file system; nullptr while no card is inserted. Callers keep the returned
// reference for one step and ask again for the next.
std::shared_ptr<TCardFileSystem> CurrentCardFileSystem();
// The card the current file system belongs to; nullptr when none.
std::shared_ptr<TKeyvio> CurrentCardFileSystemCard();
// Drops the current file system and its cached directory. Called at card removal.
void DropCardFileSystem();

// Hands the card layer the loader of the current card's directory geometry (SetDirectoryLoader).
void InstallDirectoryLoader();

}  // namespace keyvio
