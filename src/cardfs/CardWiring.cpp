#include "cardfs/CardWiring.h"

#include <mutex>
#include <optional>
#include <utility>

#include "card/CardState.h"
#include "messages/MessageQueue.h"
#include "messages/UserPrompts.h"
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

std::mutex currentLock;  // guards current only; never held across card access
std::shared_ptr<CardFileSystemHolder> current;

std::shared_ptr<CardFileSystemHolder> CurrentHolder() {
    std::lock_guard<std::mutex> guard(currentLock);
    return current;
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

void ErrorDialog(const std::string& text) {
    Prompts().CustomMessageDlg(text, TMsgDlgType::mtError, mbOK, mbOK, "");
}

}  // namespace

std::shared_ptr<TCardFileSystem> CreateCardFileSystem(std::shared_ptr<TKeyvio> card) {
    if (!card) return nullptr;
    auto holder = std::make_shared<CardFileSystemHolder>(std::move(card));
    {
        std::lock_guard<std::mutex> guard(currentLock);
        current = holder;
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
        std::lock_guard<std::mutex> guard(currentLock);
        old.swap(current);
    }
    // A step still using it keeps it alive; its directory is no longer the program's.
    if (old) old->fs.discardFAT();
}

void InstallDirectoryLoader() {
    SetDirectoryLoader(&LoadGeometry);
}

bool fillCard() {
    const std::shared_ptr<TKeyvio> card = CurrentCard();
    if (!card) {
        ErrorDialog("Requires Keyvio");
        return false;
    }
    const std::shared_ptr<TCardSession> session = CurrentCardSession();
    if (!session) {
        ErrorDialog("Requires Card Session");
        return false;
    }
    const std::shared_ptr<TCardFileSystem> fs = CurrentCardFileSystem();
    const std::string& sid = session->sessionID;
    if (fs) fs->readFAT(true, sid);
    const std::shared_ptr<TFat> f = fs ? fs->fat() : nullptr;
    if (!f) {
        ErrorDialog("Unabled to read FAT.");
        return false;
    }
    if (f->entries.empty() || !f->entries[0]->inUse()) {
        ErrorDialog("Requires file to duplicate.");
        return false;
    }
    const auto file = fs->getCryptoFile(f->entries[0]->fileType, f->entries[0].get(), sid, false);
    if (!file) {
        ErrorDialog("Unable to read card file at entry 0.");
        return false;
    }
    const std::size_t count = f->entries.size();
    const std::string total = std::to_string(count);
    for (std::size_t i = 1; i < count; ++i) {
        const std::string number = std::to_string(i + 1);
        PostStatus("Processing file " + number + " of " + total, true, true);
        if (f->entries[i]->fileType == file->fileType) continue;
        PostStatus("Copying file " + number + " of " + total, true, true);
        if (!fs->putCryptoFile(file->fileType, static_cast<int32_t>(i), file->data, sid, false)) {
            PostError("Failed to write FAT.", true, false, true, true);
            return false;
        }
    }
    PostStatus("Writing FAT.", true, true);
    if (fs->writeFAT(sid, true))
        PostStatus("Filled Card.", true, true);
    else
        PostError("Failed to write FAT.", true, false, true, true);
    return false;
}

}  // namespace keyvio
