#include "cardfs/CardWiring.h"

#include <mutex>
#include <optional>
#include <utility>

#include "card/CardContext.h"
#include "card/CardState.h"
#include "card/HeldState.h"
#include "messages/MessageQueue.h"
#include "server/ServerTypes.h"

namespace keyvio {

std::string TKeyvioZoneIO::readUserZone(int32_t zone, int32_t bytes, const std::string& sessionID) {
    return card_.readUserZone(zone, bytes, sessionID);
}

std::string TKeyvioZoneIO::readUserZone(int32_t zone, int32_t sector, const std::string& sessionID,
                                        bool mapOnly) {
    return card_.readUserZone(zone, sector, sessionID, mapOnly);
}

bool TKeyvioZoneIO::writeUserZone(int32_t zone, int32_t sector, const std::string& data,
                                  const std::string& sessionID, bool antiTearing) {
    return card_.writeUserZone(zone, sector, data, sessionID, antiTearing);
}

bool TKeyvioZoneIO::writeUserZone(int32_t zone, const std::string& data,
                                  const std::string& sessionID, bool antiTearing) {
    return card_.writeUserZone(zone, data, sessionID, antiTearing);
}

bool TKeyvioZoneIO::writeUserZoneBytes(int32_t zone, int32_t address, const std::string& data,
                                       const std::string& sessionID, bool antiTearing) {
    return card_.writeUserZoneBytes(zone, address, data, sessionID, antiTearing);
}

int32_t TKeyvioZoneIO::cardPageSize() {
    return CardPageSize.load();
}

int32_t TKeyvioZoneIO::getCardPageSize() {
    return card_.getCardPageSize();
}

std::string TKeyvioZoneIO::getResponseFromCard(const std::string& apdu) {
    return card_.transmit(apdu);
}

uint64_t TKeyvioZoneIO::heldStateGeneration() const {
    return HeldCardState().generation();
}

std::string TKeyvioZoneIO::cardStatus() const {
    return card_.cardStatus();
}

void TKeyvioZoneIO::setCardStatus(const std::string& status) {
    card_.setCardStatus(status);
}

namespace {

// The card, its zone adapter and its file system live and die together.
struct CardFileSystemHolder {
    explicit CardFileSystemHolder(std::shared_ptr<TKeyvio> c)
        : card(std::move(c)), io(*card), fs(io) {}
    std::shared_ptr<TKeyvio> card;
    TKeyvioZoneIO io;
    TCardFileSystem fs;
};

// The one home of the inserted card's file system. It is kept here, above the card layer,
// because it is built on the card object (the card layer cannot know it); yet it belongs to the
// card context's card: made at insertion (CreateCardFileSystem) and dropped by every reset of
// the card context (the drop hook it registers), so it never outlives the card's state. `lock`
// guards `holder` alone and is never held across card access: a step on any thread takes its own
// strong reference and asks again for the next step.
struct CurrentFileSystem {
    std::mutex lock;
    std::shared_ptr<CardFileSystemHolder> holder;
};

CurrentFileSystem& TheCurrentFileSystem() {
    static CurrentFileSystem current;
    return current;
}

std::shared_ptr<CardFileSystemHolder> CurrentHolder() {
    CurrentFileSystem& current = TheCurrentFileSystem();
    std::lock_guard<std::mutex> guard(current.lock);
    return current.holder;
}

// The directory geometry of `card`'s file system, loading the directory when none is cached.
// The cached case takes no lock beyond the cache's own, so a caller that already holds the card
// I/O lock never waits here for a load running on another thread.
std::optional<DirectoryGeometry> LoadGeometry(TKeyvio& card, const std::string& sessionID) {
    const std::shared_ptr<CardFileSystemHolder> holder = CurrentHolder();
    if (!holder || holder->card.get() != &card) return std::nullopt;
    std::shared_ptr<TFat> f = holder->fs.fat();
    if (!f) {
        holder->fs.readFAT(false, sessionID);
        f = holder->fs.fat();
    }
    if (!f) return std::nullopt;
    return DirectoryGeometry{f->bytesPerSector, f->maxZones, f->sectorsPerZone};
}

}  // namespace

std::shared_ptr<TCardFileSystem> CreateCardFileSystem(std::shared_ptr<TKeyvio> card) {
    if (!card) return nullptr;
    // The file system belongs to the card: it goes with every reset of the card's state.
    static std::once_flag registered;
    std::call_once(registered, [] { TheCardContext().addDropHook(&DropCardFileSystem); });
    auto holder = std::make_shared<CardFileSystemHolder>(std::move(card));
    {
        CurrentFileSystem& current = TheCurrentFileSystem();
        std::lock_guard<std::mutex> guard(current.lock);
        current.holder = holder;
    }
    return std::shared_ptr<TCardFileSystem>(holder, &holder->fs);
}

std::shared_ptr<TCardFileSystem> CurrentCardFileSystem() {
    std::shared_ptr<CardFileSystemHolder> holder = CurrentHolder();
    if (!holder) return nullptr;
    return std::shared_ptr<TCardFileSystem>(holder, &holder->fs);
}

std::shared_ptr<TKeyvio> CurrentCardFileSystemCard() {
    std::shared_ptr<CardFileSystemHolder> holder = CurrentHolder();
    return holder ? holder->card : nullptr;
}

void DropCardFileSystem() {
    std::shared_ptr<CardFileSystemHolder> old;
    {
        CurrentFileSystem& current = TheCurrentFileSystem();
        std::lock_guard<std::mutex> guard(current.lock);
        old.swap(current.holder);
    }
    // A step still using it keeps it alive; its directory is no longer the program's.
    if (old) old->fs.discardFAT();
}

void InstallDirectoryLoader() {
    SetDirectoryLoader(&LoadGeometry);
}

}  // namespace keyvio
