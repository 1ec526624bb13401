// Reading, writing, clearing and deleting card files through the cached card file directory.
#include <utility>

#include "cardfs/CardFileSystem.h"
#include "messages/MessageQueue.h"
#include "messages/UiThread.h"

namespace keyvio {

namespace {

constexpr const char* kWriteFailed = "Failed to write card file. ";
constexpr const char* kMissingDirectory = "Failed to write card file. Missing card file directory.";

// The configuration zone read: all 240 bytes from address 0.
const std::string kReadConfigZone("\x00\xB6\x00\x00\xF0", 5);

}  // namespace

std::shared_ptr<TFat> TCardFileSystem::ensureFat(const std::string& sessionID) {
    readFAT(false, sessionID);
    std::shared_ptr<TFat> f = fat();
    // A directory whose entries could not be read (a damaged header, or the card gone while
    // its body was read) is held as its header alone for the launch to upload; it says nothing
    // about which files the card holds, so no file operation may decide anything from it.
    if (f && f->lastFAT.empty()) {
        markDirectoryUnknown();
        return nullptr;
    }
    return f;
}

void TCardFileSystem::raiseFull(const std::string& error, const std::string& status) {
    PostError(error, false, true, true, true);
    PostShortStatus("Error");
    setCardStatus(status);
}

std::unique_ptr<TCardFiles> TCardFileSystem::getCryptoFiles(int32_t fileType,
                                                            const std::string& sessionID, bool) {
    const Operation operation(*this);
    if (!ensureFat(sessionID)) {
        PostLoggedError("Failed to read card files. Missing card file directory.");
        return nullptr;
    }
    return getCryptoFilesByTypes(TCardFileTypes{fileType}, sessionID, false);
}

std::unique_ptr<TCardFiles> TCardFileSystem::getCryptoFilesByTypes(const TCardFileTypes& fileTypes,
                                                                   const std::string& sessionID,
                                                                   bool) {
    const Operation operation(*this);
    const std::shared_ptr<TFat> f = ensureFat(sessionID);
    if (!f) {
        PostLoggedError("Failed to read card files by type. Missing card file directory.");
        return nullptr;
    }
    std::unique_ptr<TCardFiles> files;
    for (const auto& entry : f->entries) {
        bool wanted = false;
        for (int32_t type : fileTypes)
            if (entry->fileType == type) wanted = true;
        if (!wanted) continue;
        auto file = getCryptoFile(entry->fileType, entry.get(), sessionID, false);
        if (!file) continue;
        if (!files) files = std::make_unique<TCardFiles>();
        files->push_back(std::move(file));
    }
    return files;
}

TFatEntry* TCardFileSystem::putCryptoFile(int32_t fileType, int32_t fatEntryIndex,
                                          const std::string& data, const std::string& sessionID,
                                          bool writeFAT) {
    const Operation operation(*this);
    const std::shared_ptr<TFat> f = ensureFat(sessionID);
    if (!f) {
        PostLoggedError(kMissingDirectory);
        return nullptr;
    }
    TFatEntry* entry = nullptr;
    bool update = false;
    if (fatEntryIndex == -1) {
        entry = f->getFatEntry(fileType);
        update = entry != nullptr;
    } else if (fatEntryIndex == -2) {
        entry = nullptr;
    } else if (fatEntryIndex >= 0 && static_cast<std::size_t>(fatEntryIndex) < f->entries.size()) {
        entry = f->entries[static_cast<std::size_t>(fatEntryIndex)].get();
        update = true;
    } else {
        PostLoggedError(std::string(kWriteFailed) + "Card file directory index out of range.");
        return nullptr;
    }
    return putCryptoFile(fileType, entry, data, update, sessionID, writeFAT);
}

TFatEntry* TCardFileSystem::putCryptoFile(int32_t fileType, TFatEntry* fatEntry,
                                          const std::string& data, bool update,
                                          const std::string& sessionID, bool writeFAT) {
    const Operation operation(*this);
    const std::shared_ptr<TFat> f = ensureFat(sessionID);
    // A sector holds its link byte and at least one payload byte.
    if (!f || f->entries.empty() || f->bytesPerSector < 2) {
        PostLoggedError(kMissingDirectory);
        return nullptr;
    }
    // The directory holds the type in one byte, and 255 marks an empty entry.
    if (fileType < 0 || fileType >= kFileTypeEmpty) {
        PostLoggedError("Missing card file type sent to write card file function.");
        return nullptr;
    }
    if (data.empty()) {
        PostLoggedError("Missing card file data sent to write card file function.");
        return nullptr;
    }
    if (fatEntry != nullptr && f->indexOf(fatEntry) < 0) {
        // Only entries of the cached directory can be written (it may have been reloaded).
        PostLoggedError(kMissingDirectory);
        return nullptr;
    }

    const std::size_t payload = static_cast<std::size_t>(f->bytesPerSector - 1);
    std::string padded = data;
    if (padded.size() % payload != 0) padded.append(payload - padded.size() % payload, '\xFF');
    const std::size_t sectorCount = padded.size() / payload;

    // The entry's sector list names the sectors of the file it holds now: either read here or
    // (below) by following its links, so that they count as used while the new file is placed.
    bool chainKnown = false;
    if (update && fatEntry != nullptr) {
        bool readOK = false;
        if (fatEntry->inUse()) {
            const bool sameType = fatEntry->fileType == fileType;
            auto existing = getCryptoFile(fatEntry->fileType, fatEntry, sessionID, !sameType);
            readOK = existing != nullptr;
            chainKnown = true;
            if (readOK && sameType && existing->data == padded) {
                PostStatus("Skipped file write. Already written. No change.", false, true);
                return fatEntry;
            }
        }
        // Sectors are rewritten in place only while the card's directory no longer names them:
        // when the entry is cleared on the card first. Otherwise the card's entry would point at
        // a chain being overwritten, and a card pulled half-way would hold a file of mixed
        // contents; the new file then goes to free sectors like any other.
        update = readOK && fatEntry->sectorList.count() == sectorCount && writeFAT;
    } else {
        update = false;
    }

    if (fatEntry == nullptr) {
        fatEntry = f->getAvailableFatEntry();
        if (fatEntry == nullptr) {
            raiseFull(std::string(kWriteFailed) + "Keyvio file directory full.",
                      "Failed to write card file. Keyvio file directory is full.");
            return nullptr;
        }
    }

    if (f->freeSpaceMap && fatEntry->inUse() && !chainKnown && fatEntry->sectorList.count() == 0)
        getCryptoFile(fatEntry->fileType, fatEntry, sessionID, true);

    // Without update mode the file goes to free sectors. They are counted before anything is
    // changed: a file that does not fit leaves the entry and the file it holds as they are.
    if (!update) {
        if (f->freeSpaceMap)
            // Sectors are only added here: those of files that the card's directory may still
            // name (replaced or deleted since the last directory write) stay taken.
            f->markListedSectors();
        else
            mapFreeSpace(sessionID);
        if (!f->freeSpaceMap) {
            PostLoggedError(std::string(kWriteFailed) + "Failed to map free space.");
            return nullptr;
        }
        if (f->freeSectorCount() < sectorCount) {
            raiseFull(std::string(kWriteFailed) + "Keyvio is full.",
                      "Failed to write card file. Keyvio is full.");
            return nullptr;
        }
    }

    // From here on the held entry and free-space map change before the card does: a write that
    // fails on the way leaves them apart from the card's, and they are read back before the next
    // operation relies on them.
    struct UnknownUnlessDone {
        TCardFileSystem& fs;
        bool done = false;
        ~UnknownUnlessDone() {
            if (!done) fs.markDirectoryUnknown();
        }
    } held{*this};

    if (fatEntry->inUse()) {
        PostStatus("Clearing file...", false, true);
        if (!clearFATFile(fatEntry, sessionID, writeFAT)) {
            PostLoggedError("Failed to clear file.");
            return nullptr;
        }
        PostStatus("Cleared file.", false, true);
    }

    if (!update) {
        PostStatus("Writing to new entry.", false, true);
        // The cells of the replaced file stay marked used until the next mapping, which comes
        // only after the directory naming the new sectors has been written.
        fatEntry->Delete();
        for (std::size_t k = 0; k < sectorCount; ++k) {
            std::optional<TSectorListItem> item = f->getAvailableSector();
            if (!item) {
                fatEntry->Delete();
                raiseFull(std::string(kWriteFailed) + "Keyvio is full.",
                          "Failed to write card file. Keyvio is full.");
                return nullptr;
            }
            fatEntry->sectorList.items.push_back(*item);
        }
    }

    DirectoryCheckpoint("putCryptoFile");
    const auto& items = fatEntry->sectorList.items;
    if (items.empty()) {
        PostLoggedError(std::string(kWriteFailed) + "Failed to map free space.");
        return nullptr;
    }
    if (fatEntry->zone == kChainEnd && fatEntry->sector == kChainEnd) {
        fatEntry->zone = items.front().zone;
        fatEntry->sector = items.front().sector;
    }
    for (std::size_t k = 0; k < items.size(); ++k) {
        const uint8_t link =
            k + 1 < items.size()
                ? static_cast<uint8_t>((items[k + 1].zone << 4) | items[k + 1].sector)
                : uint8_t{0xFF};
        std::string bytes(1, static_cast<char>(link));
        bytes += padded.substr(k * payload, payload);
        if (bytes.size() < static_cast<std::size_t>(f->bytesPerSector))
            bytes.resize(static_cast<std::size_t>(f->bytesPerSector), '\xFF');
        if (!io_.writeUserZone(items[k].zone + 1, items[k].sector, bytes, sessionID, false)) {
            PostLoggedError(std::string(kWriteFailed) +
                            "Failed to write sector: " + std::to_string(items[k].zone + 1) + ":" +
                            std::to_string(items[k].sector) + ".");
            return nullptr;
        }
    }

    fatEntry->fileType = fileType;
    // With compaction, so that the entries stand where the server counts them for the records
    // that follow. The blocks are written in the order that leaves a valid directory at every
    // step; an entry moved to the front may stand twice for a moment, which the next load reads
    // as one file.
    if (writeFAT && !this->writeFAT(sessionID, true)) {
        PostLoggedError(std::string(kWriteFailed) + "Failed to update card file directory.");
        return nullptr;
    }
    held.done = true;
    return fatEntry;
}

bool TCardFileSystem::putDownloadedFiles(const TDownloadFiles* downloadedFiles,
                                         const std::string& sessionID) {
    const Operation operation(*this);
    if (downloadedFiles == nullptr) {
        PostLoggedError("Missing downloaded files sent to write downloaded files function.");
        return false;
    }
    const std::size_t count = downloadedFiles->size();
    for (std::size_t i = 0; i < count; ++i) {
        const TDownloadFile& file = (*downloadedFiles)[i];
        setCardStatus(file.statusMessage);
        PostStatus("Writing file " + std::to_string(i + 1) + " of " + std::to_string(count) + " (" +
                       CardFileTypeName(file.fileType) + ")...",
                   true, true);
        if (!putCryptoFile(file.fileType, file.fatEntryIndex, file.fileData, sessionID, true)) {
            PostLoggedError("Failed to write card file: " + std::to_string(file.fileType) + ":" +
                            std::to_string(file.fatEntryIndex) +
                            ". Failed to write downloaded files.");
            return false;
        }
    }
    return true;
}

bool TCardFileSystem::deleteFATFile(TFatEntry* fatEntry, const std::string& sessionID,
                                    bool bWriteFat) {
    const Operation operation(*this);
    if (fatEntry == nullptr) {
        PostLoggedError("Missing directory entry for delete card file function.");
        return false;
    }
    const std::shared_ptr<TFat> f = ensureFat(sessionID);
    if (!f) {
        PostLoggedError("Missing directory for delete card file function.");
        return false;
    }
    // Only an entry of the directory held now (it may have been read back since the caller
    // looked it up).
    if (f->indexOf(fatEntry) < 0) {
        PostLoggedError("Missing directory entry for delete card file function.");
        return false;
    }
    fatEntry->Delete();
    DirectoryCheckpoint("deleteFATFile");
    if (bWriteFat && !writeFAT(sessionID, true)) {
        PostLoggedError("Failed to delete card file. Failed to update card file directory.");
        return false;
    }
    return true;
}

bool TCardFileSystem::deleteFATFile(int32_t fileType, const std::string& sessionID,
                                    bool bWriteFAT) {
    const Operation operation(*this);
    if (fileType < 0) {
        PostLoggedError("Missing file type for delete card file function.");
        return false;
    }
    const std::shared_ptr<TFat> f = ensureFat(sessionID);
    if (!f) {
        PostLoggedError("Missing directory for delete card file function.");
        return false;
    }
    // Empty entries are not files: there is nothing to delete for type 255.
    TFatEntry* entry = fileType == kFileTypeEmpty ? nullptr : f->getFatEntry(fileType);
    if (entry == nullptr) return true;
    return deleteFATFile(entry, sessionID, bWriteFAT);
}

bool TCardFileSystem::deleteFATFiles(int32_t fileType, const std::string& sessionID,
                                     bool bWriteFAT) {
    const Operation operation(*this);
    if (fileType < 0) {
        PostLoggedError("Missing file type for delete card files function.");
        return false;
    }
    const std::shared_ptr<TFat> f = ensureFat(sessionID);
    if (!f) {
        PostLoggedError("Missing directory for delete card files function.");
        return false;
    }
    bool deleted = false;
    if (fileType != kFileTypeEmpty) {
        while (TFatEntry* entry = f->getFatEntry(fileType)) {
            entry->Delete();
            deleted = true;
        }
    }
    DirectoryCheckpoint("deleteFATFiles");
    if (bWriteFAT && deleted && !writeFAT(sessionID, true)) {
        PostLoggedError("Failed to delete card files. Failed to update card file directory.");
        return false;
    }
    return true;
}

bool TCardFileSystem::clearFATFile(TFatEntry* fatEntry, const std::string& sessionID,
                                   bool bWriteFat) {
    const Operation operation(*this);
    if (fatEntry == nullptr) {
        PostLoggedError("Missing directory entry for clear card file function.");
        return false;
    }
    const std::shared_ptr<TFat> f = ensureFat(sessionID);
    if (!f) {
        PostLoggedError("Missing directory for clear card file function.");
        return false;
    }
    if (f->indexOf(fatEntry) < 0) {
        PostLoggedError("Missing directory entry for clear card file function.");
        return false;
    }
    fatEntry->fileType = kFileTypeEmpty;
    fatEntry->zone = kChainEnd;
    fatEntry->sector = kChainEnd;
    DirectoryCheckpoint("clearFATFile");
    if (bWriteFat && !writeFAT(sessionID, false)) {
        PostLoggedError("Failed to write directory entry.");
        return false;
    }
    return true;
}

std::unique_ptr<TCardDump> TCardFileSystem::getCardDump(const std::string& sessionID) {
    auto dump = std::make_unique<TCardDump>();
    dump->config = io_.getResponseFromCard(kReadConfigZone);
    int32_t pageSize = io_.cardPageSize();
    if (pageSize < 0) pageSize = io_.getCardPageSize();
    if (pageSize > 0) dump->fat = io_.readUserZone(0, pageSize, sessionID);
    return dump;
}

}  // namespace keyvio
