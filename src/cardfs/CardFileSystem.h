// The card file directory of the inserted card: loading and checking it, mapping free space,
// rewriting it and creating an empty one. All card access goes through ICardZoneIO.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cardfs/CardFileTypes.h"
#include "cardfs/CardZoneIO.h"
#include "cardfs/Fat.h"

namespace keyvio {

// Serialises the loading of the card file directory, process-wide. Re-entrant, because loading
// with free-space mapping reads sectors whose reads themselves make sure a directory is loaded.
std::recursive_mutex& DirectoryLock();

// The standard directory geometry for a card page size.
struct TFatGeometry {
    int32_t endOfDirectoryZoneOffset;
    int32_t bytesPerSector;
    int32_t zoneInfo;
};
// The geometry for 128-, 1024- and 2048-byte pages; nothing for any other page size.
std::optional<TFatGeometry> StandardFatGeometry(int32_t pageSize);

class TCardFileSystem {
public:
    explicit TCardFileSystem(ICardZoneIO& io) : io_(io) {}
    TCardFileSystem(const TCardFileSystem&) = delete;
    TCardFileSystem& operator=(const TCardFileSystem&) = delete;

    // The cached directory; nullptr when none is loaded. Callers keep the returned reference for
    // the duration of one step.
    std::shared_ptr<TFat> fat() const;
    // Drops the cached directory (card inserted or removed); the next readFAT loads it afresh.
    void discardFAT();

    // Loads the directory from zone 0 unless one is cached. True only when this call loaded it
    // (and, when asked, mapped its free space).
    bool readFAT(bool mapFreeSpace, const std::string& sessionID);
    // Checks the files of the cached directory (link bytes only), drops the broken and
    // cross-linked ones from the cached copy and builds the free-space map.
    bool mapFreeSpace(const std::string& sessionID);
    // Writes the cached directory back, only the changed 16-byte span once the card's copy is
    // known. True when the card holds the current directory.
    bool writeFAT(const std::string& sessionID, bool defrag);
    // Writes an empty directory of the standard geometry for the card's page size.
    bool initCardFileSystem(const std::string& sessionID, bool clearFat);

    // Reads one file by following its chain from `fatEntry` (or the first file of `fileType`
    // when no entry is given). Rebuilds the entry's sector list. With `mapOnly` only the link
    // bytes are read and the file comes back empty. nullptr on failure.
    std::unique_ptr<TCardFile> getCryptoFile(int32_t fileType, TFatEntry* fatEntry,
                                             const std::string& sessionID, bool mapOnly);

private:
    void setFat(std::shared_ptr<TFat> fat);

    ICardZoneIO& io_;
    mutable std::mutex cacheLock_;  // guards fat_ only; never held across card access
    std::shared_ptr<TFat> fat_;
};

}  // namespace keyvio
