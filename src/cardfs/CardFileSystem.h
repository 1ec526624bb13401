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

// The one lock of the cached card file directory, process-wide: every TCardFileSystem
// operation that reads or changes the directory (its entries, sector lists, free-space map and
// the held copy of the card's bytes) holds it for its whole run, and so does any other code that
// looks at the cached entries. Taken before the card I/O lock, on the user-interface thread with
// UiAwareLock. Re-entrant: operations call one another (a write maps free space, a load with
// mapping reads sectors).
std::recursive_mutex& DirectoryLock();

// The directory image of `fat` (TFat::toString) taken under DirectoryLock.
std::string DirectoryImage(const TFat& fat);

// The standard directory geometry for a card page size.
struct TFatGeometry {
    int32_t endOfDirectoryZoneOffset;
    int32_t bytesPerSector;
    int32_t zoneInfo;
};
// The geometry for 128-, 1024- and 2048-byte pages; nothing for any other page size.
std::optional<TFatGeometry> StandardFatGeometry(int32_t pageSize);

// True when the directory's load ran to the end (valid header, every entry decoded). A cached
// directory that failed its checks has no entries and is never written over the card's copy.
bool IsCompletelyLoaded(const TFat& fat);
// True when the directory's header was read and failed its checks: the header is all the card
// holds that reads as a directory (a card that only clearing can repair).
bool HasDamagedHeader(const TFat& fat);

// Fixed points of the directory operations at which DirectoryLock must be held (the deletions
// made and not yet written, the compacted entries not yet written, the sectors handed out and
// not yet written ...). A test installs a hook to act there; nullptr: none. The hook runs on the
// operation's thread.
using DirectoryCheckpointHook = void (*)(const char* point);
void SetDirectoryCheckpointHook(DirectoryCheckpointHook hook);
// Called by the directory operations at those points.
void DirectoryCheckpoint(const char* point);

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
    // The held directory (entries, free-space map, the held copy of the card's bytes) may differ
    // from the card's: the next operation that starts reads it back before it decides anything.
    // Called on every failure that may leave them apart (card/HeldState.h states the rule).
    void markDirectoryUnknown();

    // Loads the directory from zone 0 unless one is cached and known to be the card's; a held
    // directory that is unknown (see markDirectoryUnknown, and raw commands) is read back. True
    // only when this call loaded it (and, when asked, mapped its free space).
    bool readFAT(bool mapFreeSpace, const std::string& sessionID);
    // Checks the files of the cached directory (link bytes only), drops the broken and
    // cross-linked ones from the cached copy and builds the free-space map. A card read that
    // fails during the check deletes nothing: the mapping fails and no map is made.
    bool mapFreeSpace(const std::string& sessionID);
    // Writes the cached directory back (with `defrag`, files moved to the front first). Only
    // changed 16-byte blocks are written, one at a time and in an order that leaves a valid
    // directory after each; when the card's copy is not known (an earlier write failed) it is
    // read back first. True when the card holds the current directory.
    bool writeFAT(const std::string& sessionID, bool defrag);
    // Writes an empty directory of the standard geometry for the card's page size.
    bool initCardFileSystem(const std::string& sessionID, bool clearFat);

    // Reads one file by following its chain from `fatEntry` (or the first file of `fileType`
    // when no entry is given). Replaces the entry's sector list once the whole chain was read (a
    // walk that fails leaves it as it was). With `mapOnly` only the link
    // bytes are read and the file comes back empty. nullptr on failure.
    std::unique_ptr<TCardFile> getCryptoFile(int32_t fileType, TFatEntry* fatEntry,
                                             const std::string& sessionID, bool mapOnly);
    // Every file of `fileType` (or of any of `fileTypes`) in directory order, full contents;
    // files that cannot be read are left out. nullptr (not an empty list) when none was read.
    // `mapOnly` is accepted for the callers' sake and not used.
    std::unique_ptr<TCardFiles> getCryptoFiles(int32_t fileType, const std::string& sessionID,
                                               bool mapOnly);
    std::unique_ptr<TCardFiles> getCryptoFilesByTypes(const TCardFileTypes& fileTypes,
                                                      const std::string& sessionID, bool mapOnly);

    // Writes `data` (padded with 0xFF to whole sector payloads) as a file of `fileType` into
    // `fatEntry` (nullptr: the first empty entry). With `update`, contents identical to the
    // entry's file are not written again, and with `writeFAT` a file needing as many sectors as
    // the entry's is rewritten in place; otherwise it goes to newly allocated sectors, never
    // those of the file it replaces. The entry is cleared on the card (with `writeFAT`) before
    // any sector is written and set again by one last directory write (compacted, so the files
    // stand at the front in their order), so an interrupted write leaves the old file, the entry
    // empty or the new file, never a half-written file in use. The entry written, or nullptr.
    TFatEntry* putCryptoFile(int32_t fileType, TFatEntry* fatEntry, const std::string& data,
                             bool update, const std::string& sessionID, bool writeFAT);
    // The same with the entry chosen by index: -1 the first file of `fileType` (replaced), -2 a
    // new entry, 0.. that directory entry.
    TFatEntry* putCryptoFile(int32_t fileType, int32_t fatEntryIndex, const std::string& data,
                             const std::string& sessionID, bool writeFAT);
    // Writes the files the server sent, in order, each with the directory written; stops at the
    // first failure.
    bool putDownloadedFiles(const TDownloadFiles* downloadedFiles, const std::string& sessionID);

    // Empties a directory entry (its sectors become free at the next mapping).
    bool deleteFATFile(TFatEntry* fatEntry, const std::string& sessionID, bool bWriteFat);
    // Deletes the first file of `fileType`; true also when there is none.
    bool deleteFATFile(int32_t fileType, const std::string& sessionID, bool bWriteFAT);
    // Deletes every file of `fileType` and writes the directory once.
    bool deleteFATFiles(int32_t fileType, const std::string& sessionID, bool bWriteFAT);
    // Marks an entry empty on the card while keeping its sector list in memory, so its sectors
    // stay in use until the entry is reset and free space mapped again.
    bool clearFATFile(TFatEntry* fatEntry, const std::string& sessionID, bool bWriteFat);

    // The configuration zone answer and the first page of user zone 0; failed reads leave the
    // field empty.
    std::unique_ptr<TCardDump> getCardDump(const std::string& sessionID);

    // The card status text the card-manager page polls; any thread.
    std::string cardStatus() const { return io_.cardStatus(); }
    void setCardStatus(const std::string& status) { io_.setCardStatus(status); }

private:
    // One directory operation: DirectoryLock for its whole run. The outermost operation of a
    // thread's call chain first drops a held directory that is unknown, so everything the
    // operation decides comes from the card's directory; nested operations work on what the
    // outer one holds.
    class Operation {
    public:
        explicit Operation(TCardFileSystem& fs);
        ~Operation();
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;

    private:
        TCardFileSystem& fs_;
        std::unique_lock<std::recursive_mutex> lock_;
    };
    // Drops the cached directory when it is not known to be the card's.
    void dropUnknownDirectory();

    // How a walk along a file's chain ended: the whole chain read, a chain that is really broken
    // (a link outside the file zones or back into itself), or a card exchange that failed.
    enum class TChainWalk { cwRead, cwBroken, cwReadFailed };
    // Follows the chain of an in-use entry. The entry's sector list is replaced only when the
    // whole chain was read; a looped chain marks the entry cross-linked.
    TChainWalk walkChain(const TFat& fat, TFatEntry& entry, const std::string& sessionID,
                         bool mapOnly, std::string& contents);
    // Writes `image` over the card's directory `previous` so that every state the card can be
    // left in by an interrupted write is a valid directory; see writeFAT.
    bool writeDirectorySteps(const std::string& image, const std::string& previous,
                             const std::string& sessionID);
    void setFat(std::shared_ptr<TFat> fat);
    // readFAT(false) and the directory now cached: nullptr when there is none or when only its
    // header could be read.
    std::shared_ptr<TFat> ensureFat(const std::string& sessionID);
    // Raises a "card full" condition: error raised on the server, short status, card status.
    void raiseFull(const std::string& error, const std::string& status);

    ICardZoneIO& io_;
    mutable std::mutex cacheLock_;  // guards fat_ only; never held across card access
    std::shared_ptr<TFat> fat_;
    // Under DirectoryLock: operations of this file system in progress on the holding thread; the
    // held directory is marked unknown; the held-state generation it was read at.
    int operations_ = 0;
    bool directoryUnknown_ = false;
    uint64_t readGeneration_ = 0;
};

}  // namespace keyvio
