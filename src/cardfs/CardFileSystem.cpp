#include "cardfs/CardFileSystem.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "messages/MessageQueue.h"
#include "messages/UiThread.h"

namespace keyvio {

namespace {

char LowByte(int32_t value) {
    return static_cast<char>(value & 0xFF);
}

uint8_t ByteAt(const std::string& bytes, std::size_t index) {
    return static_cast<uint8_t>(bytes[index]);
}

// Header checks of a loaded directory, in the order they are reported; empty when valid.
std::string HeaderError(const TFat& fat) {
    const std::string prefix = "Failed to read card file directory. ";
    if (fat.maxZones != 15)
        return prefix + "Invalid zone count entry: " + std::to_string(fat.maxZones);
    if (fat.sectorsPerZone >= 17)
        return prefix + "Invalid sectors per zone: " + std::to_string(fat.sectorsPerZone);
    if (fat.endOfDirectoryZoneOffset >= 255)
        return prefix + "Invalid end of directory zone offset: " +
               std::to_string(fat.endOfDirectoryZoneOffset);
    if (fat.bytesPerSector >= 129)
        return prefix + "Invalid bytes per sector: " + std::to_string(fat.bytesPerSector);
    if (fat.endOfDirectoryZoneOffset + 1 < fat.lastFileInUseOffset)
        return prefix +
               "Invalid last file in use offset: " + std::to_string(fat.lastFileInUseOffset);
    return {};
}

// Number of entries a directory ending at offset E holds: one per 1-based position 5, 7, ... <= E.
std::size_t EntryCount(int32_t endOfDirectoryZoneOffset) {
    return endOfDirectoryZoneOffset < 5
               ? 0
               : static_cast<std::size_t>(endOfDirectoryZoneOffset - 3) / 2;
}

// A directory whose load ran to the end: a cached directory that failed its checks or whose
// body could not be read has no entries and must never be written over the card's copy.
bool CompletelyLoaded(const TFat& fat) {
    return fat.endOfDirectoryZoneOffset >= 0 && fat.bytesPerSector >= 0 &&
           fat.lastFileInUseOffset >= 0 && HeaderError(fat).empty() &&
           fat.entries.size() == EntryCount(fat.endOfDirectoryZoneOffset);
}

std::atomic<DirectoryCheckpointHook> checkpointHook{nullptr};

}  // namespace

void DirectoryCheckpoint(const char* point) {
    if (const DirectoryCheckpointHook hook = checkpointHook.load()) hook(point);
}

bool IsCompletelyLoaded(const TFat& fat) {
    return CompletelyLoaded(fat);
}

bool HasDamagedHeader(const TFat& fat) {
    return fat.endOfDirectoryZoneOffset >= 0 && !HeaderError(fat).empty();
}

void SetDirectoryCheckpointHook(DirectoryCheckpointHook hook) {
    checkpointHook.store(hook);
}

TCardFileSystem::Operation::Operation(TCardFileSystem& fs) : fs_(fs) {
    // The loader holds the lock across card reads, which may wait for a dialog on the
    // user-interface thread; that thread therefore keeps serving while it waits here.
    LockServingUi(DirectoryLock());
    lock_ = std::unique_lock<std::recursive_mutex>(DirectoryLock(), std::adopt_lock);
    if (fs_.operations_++ == 0) fs_.dropUnknownDirectory();
}

TCardFileSystem::Operation::~Operation() {
    --fs_.operations_;
}

void TCardFileSystem::dropUnknownDirectory() {
    if (!fat()) return;
    if (directoryUnknown_ || io_.heldStateGeneration() != readGeneration_) {
        PostStatus(
            "Reading card file directory again: the held copy is not known to be the card's.",
            false, true);
        setFat(nullptr);
    }
    directoryUnknown_ = false;
}

void TCardFileSystem::markDirectoryUnknown() {
    const Operation operation(*this);
    directoryUnknown_ = true;
}

std::recursive_mutex& DirectoryLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::string DirectoryImage(const TFat& fat) {
    const UiAwareLock<std::recursive_mutex> directoryGuard(DirectoryLock());
    return fat.toString();
}

std::optional<TFatGeometry> StandardFatGeometry(int32_t pageSize) {
    switch (pageSize) {
        case 128:
            return TFatGeometry{127, 32, 0xF3};
        case 1024:
            return TFatGeometry{254, 64, 0xFF};
        case 2048:
            return TFatGeometry{254, 128, 0xFF};
        default:
            return std::nullopt;
    }
}

std::shared_ptr<TFat> TCardFileSystem::fat() const {
    std::lock_guard<std::mutex> guard(cacheLock_);
    return fat_;
}

void TCardFileSystem::setFat(std::shared_ptr<TFat> fat) {
    std::lock_guard<std::mutex> guard(cacheLock_);
    fat_ = std::move(fat);
}

void TCardFileSystem::discardFAT() {
    setFat(nullptr);
}

bool TCardFileSystem::readFAT(bool mapFreeSpace, const std::string& sessionID) {
    const Operation operation(*this);
    if (fat()) return false;
    // What is read from here on is the card's directory as of this generation.
    readGeneration_ = io_.heldStateGeneration();
    directoryUnknown_ = false;

    const std::string header = io_.readUserZone(0, 4, sessionID);
    if (header.size() < 4) {
        PostLoggedError(
            "Failed to read card file directory. Empty bytes returned for card file directory "
            "header.");
        return false;
    }

    auto f = std::make_shared<TFat>();
    f->endOfDirectoryZoneOffset = ByteAt(header, 0);
    f->bytesPerSector = ByteAt(header, 1);
    f->zoneInfo = ByteAt(header, 2);
    f->maxZones = ByteAt(header, 2) >> 4;
    f->sectorsPerZone = (ByteAt(header, 2) & 0x0F) + 1;
    f->lastFileInUseOffset = ByteAt(header, 3);

    // From here on the directory stays cached even when it fails, without entries.
    const std::string error = HeaderError(*f);
    if (!error.empty()) {
        setFat(f);
        PostLoggedError(error);
        return false;
    }

    const int32_t end = f->endOfDirectoryZoneOffset;
    const std::string body = io_.readUserZone(0, end + 1, sessionID);
    if (body.empty()) {
        setFat(f);
        PostLoggedError(
            "Failed to read card file directory. Empty bytes returned for card file directory.");
        return false;
    }
    f->lastFAT = body;

    // Entry i sits at 1-based position p = 5 + 2i (location byte), type at p + 1.
    for (int32_t p = 5; p <= end; p += 2) {
        auto entry = std::make_unique<TFatEntry>();
        const auto typeIndex = static_cast<std::size_t>(p);  // 0-based index of the type byte
        if (p < f->lastFileInUseOffset && typeIndex < body.size()) {
            const uint8_t location = ByteAt(body, typeIndex - 1);
            entry->zone = location >> 4;
            entry->sector = location & 0x0F;
            entry->fileType = ByteAt(body, typeIndex);
        }
        f->entries.push_back(std::move(entry));
    }
    // A file named by two entries (same first sector, same type) is what a directory write
    // leaves when the card is pulled while it moves an entry to the front: the entry is written
    // at its new place before its old place is emptied. Both name the same chain, so the later
    // one is dropped here; the next directory write empties it on the card too.
    for (std::size_t i = 0; i < f->entries.size(); ++i) {
        TFatEntry& later = *f->entries[i];
        if (!later.inUse()) continue;
        for (std::size_t j = 0; j < i; ++j) {
            const TFatEntry& earlier = *f->entries[j];
            if (earlier.inUse() && earlier.zone == later.zone && earlier.sector == later.sector &&
                earlier.fileType == later.fileType) {
                PostStatus(
                    "Dropped second directory entry of file: " + CardFileTypeName(later.fileType),
                    false, true);
                later.Delete();
                break;
            }
        }
    }
    setFat(f);

    if (mapFreeSpace) return this->mapFreeSpace(sessionID);
    return true;
}

bool TCardFileSystem::mapFreeSpace(const std::string& sessionID) {
    const Operation operation(*this);
    readFAT(false, sessionID);
    const std::shared_ptr<TFat> f = fat();
    if (!f) {
        PostLoggedError("Failed to map free space. Missing card file directory.");
        return false;
    }
    if (f->freeSpaceMap) return true;

    // Every file must start inside the file zones and have a readable, loop-free chain.
    for (const auto& entry : f->entries) {
        if (!entry->inUse()) continue;
        const std::string name = CardFileTypeName(entry->fileType);
        if (entry->zone < 0 || entry->zone > f->maxZones - 1) {
            PostLoggedError("Invalid zone. Deleted file: " + name);
            entry->Delete();
        } else if (entry->sector < 0 || entry->sector > f->sectorsPerZone - 1) {
            PostLoggedError("Invalid sector. Deleted file: " + name);
            entry->Delete();
        } else {
            std::string ignored;
            const TChainWalk walk = walkChain(*f, *entry, sessionID, true, ignored);
            if (walk == TChainWalk::cwReadFailed) {
                // A failed exchange says nothing about the file: keep it, and make no map from
                // chains that are not all known. Files dropped before it were dropped from the
                // held copy only: it is read back before it is used again.
                PostLoggedError("Failed to map free space. Failed to read file: " + name);
                markDirectoryUnknown();
                return false;
            }
            if (walk == TChainWalk::cwBroken) {
                PostLoggedError("Failed to read file. Deleted file: " + name);
                entry->Delete();
            }
        }
    }

    // Two files sharing a sector are both unusable. Positions with zone or sector 15 are link
    // markers, not sectors, and are not compared.
    const std::size_t count = f->entries.size();
    for (std::size_t a = 0; a + 1 < count; ++a) {
        TFatEntry& first = *f->entries[a];
        if (!first.inUse()) continue;
        for (const auto& item : first.sectorList.items) {
            if (item.zone == kChainEnd || item.sector == kChainEnd) continue;
            for (std::size_t b = a + 1; b < count; ++b) {
                TFatEntry& later = *f->entries[b];
                if (later.sectorList.sectorExists(item.zone, item.sector)) {
                    first.crossLinked = true;
                    later.crossLinked = true;
                }
            }
        }
    }
    for (const auto& entry : f->entries) {
        if (!entry->crossLinked) continue;
        PostLoggedError("Deleted cross linked file: " + CardFileTypeName(entry->fileType));
        entry->Delete();
    }

    DirectoryCheckpoint("mapFreeSpace");
    f->freeSpaceMap = std::make_unique<TFreeSpaceMap>();
    f->mapFreeSpace();
    return true;
}

std::unique_ptr<TCardFile> TCardFileSystem::getCryptoFile(int32_t fileType, TFatEntry* fatEntry,
                                                          const std::string& sessionID,
                                                          bool mapOnly) {
    const Operation operation(*this);
    readFAT(false, sessionID);
    const std::shared_ptr<TFat> f = fat();
    if (!f) {
        PostLoggedError("Failed to read card file. Missing card file directory.");
        return nullptr;
    }
    if (fatEntry == nullptr) {
        fatEntry = f->getFatEntry(fileType);
        if (fatEntry == nullptr) {
            PostStatus("Get file aborted. File not found.", true, true);
            return nullptr;
        }
    }
    if (!fatEntry->inUse()) {
        PostStatus("Get file aborted. Attempted to read empty file.", true, true);
        return nullptr;
    }

    std::string contents;
    if (walkChain(*f, *fatEntry, sessionID, mapOnly, contents) != TChainWalk::cwRead)
        return nullptr;
    auto file = std::make_unique<TCardFile>(std::move(contents));
    file->fileType = fatEntry->fileType;
    return file;
}

TCardFileSystem::TChainWalk TCardFileSystem::walkChain(const TFat& f, TFatEntry& entry,
                                                       const std::string& sessionID, bool mapOnly,
                                                       std::string& contents) {
    // The chain is built aside: a walk that stops early must not leave the entry with a cut
    // list, whose unread tail the next mapping would count as free.
    TSectorList chain;
    int32_t zone = entry.zone;
    int32_t sector = entry.sector;
    contents.clear();
    for (;;) {
        if (zone == kChainEnd && sector == kChainEnd) {
            entry.sectorList = std::move(chain);
            return TChainWalk::cwRead;
        }
        chain.add(zone, sector);
        if (zone < 0 || zone > f.maxZones - 1) {
            PostLoggedError("Failed to read card file. Invalid zone.");
            return TChainWalk::cwBroken;
        }
        if (sector < 0 || sector > f.sectorsPerZone - 1) {
            PostLoggedError("Failed to read card file. Invalid sector.");
            return TChainWalk::cwBroken;
        }
        const std::string bytes = io_.readUserZone(zone + 1, sector, sessionID, mapOnly);
        if (bytes.empty()) {
            PostLoggedError("Failed to read card file. Card read empty bytes.");
            return TChainWalk::cwReadFailed;
        }
        const uint8_t link = ByteAt(bytes, 0);
        const int32_t nextZone = link >> 4;
        const int32_t nextSector = link & 0x0F;
        if (chain.sectorExists(nextZone, nextSector)) {
            entry.crossLinked = true;
            PostLoggedError("Get file aborted. Card file looped.");
            return TChainWalk::cwBroken;
        }
        if (!mapOnly) contents.append(bytes, 1, std::string::npos);
        zone = nextZone;
        sector = nextSector;
    }
}

bool TCardFileSystem::writeFAT(const std::string& sessionID, bool defrag) {
    const Operation operation(*this);
    readFAT(false, sessionID);
    const std::shared_ptr<TFat> f = fat();
    if (!f || !CompletelyLoaded(*f)) {
        PostLoggedError("Write card file directory failed. Missing card file directory.");
        return false;
    }

    auto& entries = f->entries;
    if (defrag) {
        // Files move to the front in their order; empty entries end up behind them.
        std::size_t next = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i]->inUse()) continue;
            if (i > next) std::swap(entries[i], entries[next]);
            ++next;
        }
    }
    DirectoryCheckpoint("writeFAT");

    std::string body;
    body.reserve(2 * entries.size());
    int32_t lastInUse = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TFatEntry& entry = *entries[i];
        if (!entry.inUse()) {
            body += "\xFF\xFF";
            continue;
        }
        body.push_back(LowByte(entry.zone * 16 + entry.sector));
        body.push_back(LowByte(entry.fileType));
        lastInUse = static_cast<int32_t>(i);
    }
    std::string image;
    image.push_back(LowByte(f->endOfDirectoryZoneOffset));
    image.push_back(LowByte(f->bytesPerSector));
    image.push_back(LowByte(f->maxZones * 16 + f->sectorsPerZone - 1));
    image.push_back(LowByte(std::min(2 * lastInUse + 6, f->endOfDirectoryZoneOffset + 1)));
    image += body;

    if (f->lastFAT.size() < image.size()) {
        // The card's copy is unknown (an earlier directory write failed part-way): it is read
        // back, so that this write, too, goes block by block in the order that leaves a valid
        // directory at every step. A header written first over the old entries would cut off or
        // misname files that this write does not touch.
        std::string onCard = io_.readUserZone(0, f->endOfDirectoryZoneOffset + 1, sessionID);
        if (onCard.size() < image.size()) {
            PostLoggedError(
                "Write card file directory failed. Unable to read card file directory.");
            markDirectoryUnknown();
            return false;
        }
        f->lastFAT = std::move(onCard);
    }
    if (f->lastFAT.compare(0, image.size(), image) == 0) {
        PostStatus("Write FAT aborted. No changes to write.", false, true);
        return true;
    }
    const std::string previous = f->lastFAT;
    // A write that stops part-way leaves the card's copy unknown: it is read back next time.
    f->lastFAT.clear();
    const bool written = writeDirectorySteps(image, previous, sessionID);
    if (!written) {
        // The card holds the old directory, the new one or a valid one in between; the held
        // entries (compacted, changed) are read back before the next operation relies on them.
        PostLoggedError("Write card file directory failed. Write user zone 0 failed.");
        markDirectoryUnknown();
        return false;
    }
    if (f->freeSpaceMap) f->mapFreeSpace();
    f->lastFAT = image;
    // The held header stays as it was read: the directory image sent to the server (toString)
    // carries the header read from the card and the entries as they are now.
    return true;
}

// The card takes the directory in 16-byte blocks, each one card write; a card pulled during the
// directory write holds some blocks new and the rest as they were. The blocks are therefore
// written one at a time, lowest first, with the card's last-in-use offset kept until the end,
// and that offset is written last:
//  - a file kept by the write never moves to a later entry (compaction only moves files to the
//    front), so until its new block is written its old entry is still there and still counted;
//    in between both entries may name it, and readFAT takes that as one file;
//  - entries beyond the old offset are not counted until every block is written, so whatever
//    old bytes lie there never pass for a file, and entries cut off by a smaller offset are
//    empty by then.
// Every state in between therefore names each kept file, and nothing but files of the old or
// the new directory.
bool TCardFileSystem::writeDirectorySteps(const std::string& image, const std::string& previous,
                                          const std::string& sessionID) {
    constexpr std::size_t kBlock = 16;
    std::string card = previous.substr(0, image.size());
    // A change within one block is one card write: nothing can come between.
    std::size_t changedBlocks = 0, firstChanged = 0;
    for (std::size_t from = 0; from < image.size(); from += kBlock) {
        const std::size_t length = std::min(kBlock, image.size() - from);
        if (card.compare(from, length, image, from, length) == 0) continue;
        if (changedBlocks++ == 0) firstChanged = from;
    }
    if (changedBlocks == 1) {
        const std::size_t length = std::min(kBlock, image.size() - firstChanged);
        return io_.writeUserZoneBytes(0, static_cast<int32_t>(firstChanged),
                                      image.substr(firstChanged, length), sessionID, false);
    }
    std::string interim = image;
    interim[3] = card[3];
    const auto writeBlocks = [&](const std::string& target) {
        for (std::size_t from = 0; from < target.size(); from += kBlock) {
            const std::size_t length = std::min(kBlock, target.size() - from);
            if (card.compare(from, length, target, from, length) == 0) continue;
            if (!io_.writeUserZoneBytes(0, static_cast<int32_t>(from), target.substr(from, length),
                                        sessionID, false))
                return false;
            card.replace(from, length, target, from, length);
        }
        return true;
    };
    return writeBlocks(interim) && writeBlocks(image);
}

bool TCardFileSystem::initCardFileSystem(const std::string& sessionID, bool clearFat) {
    const Operation operation(*this);
    int32_t pageSize = io_.cardPageSize();
    if (pageSize < 0) pageSize = io_.getCardPageSize();
    const std::optional<TFatGeometry> geometry = StandardFatGeometry(pageSize);
    if (!geometry) {
        PostLoggedError("Failed to clear card. Invalid card page size: " +
                        std::to_string(pageSize));
        return false;
    }
    // Header with no entry in use, then empty entries; the last three bytes stay as they are.
    std::string directory;
    directory.push_back(LowByte(geometry->endOfDirectoryZoneOffset));
    directory.push_back(LowByte(geometry->bytesPerSector));
    directory.push_back(LowByte(geometry->zoneInfo));
    directory.push_back('\0');
    directory.append(static_cast<std::size_t>(geometry->endOfDirectoryZoneOffset - 6), '\xFF');
    if (!io_.writeUserZone(0, directory, sessionID, false)) {
        PostLoggedError("Failed to clear card. Unable to initialize card file directory.");
        markDirectoryUnknown();
        return false;
    }
    // The held directory is no longer the card's: dropped, or read back by the next operation.
    if (clearFat)
        discardFAT();
    else
        markDirectoryUnknown();
    return true;
}

}  // namespace keyvio
