/*
 * Works on the in-memory card directory: looks entries up, empties them, hands out sectors and
 * turns the directory back into bytes. The free-space map is derived from the entries' sector
 * lists, so the lists must be filled before mapFreeSpace counts their sectors as used. The map
 * object has to exist beforehand, since no method here creates it. Handing out a sector marks only
 * the map; it belongs to a file once an entry lists it.
 */
#include "cardfs/Fat.h"

#include <algorithm>

#include "messages/MessageQueue.h"

namespace keyvio {

namespace {


// Keeps the low eight bits, so -1 and 255 both become the byte 0xFF.
char LowByte(int32_t value) {
    return static_cast<char>(value & 0xFF);
}

}  // namespace

bool TSectorList::sectorExists(int32_t zone, int32_t sector) const {
    return std::any_of(items.begin(), items.end(), [&](const TSectorListItem& item) {
        return item.zone == zone && item.sector == sector;
    });
}

void TFatEntry::Delete() {
    fileType = 255;
    zone = kChainEnd;
    sector = kChainEnd;
    sectorList = TSectorList{};
    crossLinked = false;
}

TFatEntry* TFat::getFatEntry(int32_t fileType) const {
    for (const auto& entry : entries)
        if (entry->fileType == fileType) return entry.get();
    return nullptr;
}

int32_t TFat::getFatEntryFileType(int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return -1;
    return entries[static_cast<std::size_t>(index)]->fileType;
}

std::unique_ptr<TFatEntriesList> TFat::getFatEntries(int32_t fileType) const {
    std::unique_ptr<TFatEntriesList> list;
    for (const auto& entry : entries) {
        if (entry->fileType != fileType) continue;
        // Created at the first match, so a type with no entries leaves the pointer null.
        if (!list) list = std::make_unique<TFatEntriesList>();
        list->push_back(entry.get());
    }
    return list;
}

TFatEntry* TFat::getAvailableFatEntry() const {
    return getFatEntry(255);
}

std::optional<TSectorListItem> TFat::getAvailableSector() {
    if (!freeSpaceMap) {
        PostLoggedError("Failed to get available sector. Missing free space map.");
        return std::nullopt;
    }
    auto& zones = freeSpaceMap->entries;
    for (std::size_t z = 0; z < zones.size(); ++z) {
        for (std::size_t s = 0; s < zones[z].size(); ++s) {
            if (zones[z][s] != fsFree) continue;
            // Marked at once, so the next call moves on to another sector although no entry lists
            // this one yet.
            zones[z][s] = fsHandedOut;
            return TSectorListItem{static_cast<int32_t>(z), static_cast<int32_t>(s)};
        }
    }
    return std::nullopt;
}

void TFat::mapFreeSpace() {
    if (!freeSpaceMap) {
        PostLoggedError("Unable to generate free space map. Free space map object doesn't exist.");
        return;
    }
    // Geometry still at -1 counts as 0 and gives an empty map; cast unclamped, it would become an
    // enormous size.
    const int32_t zoneCount = std::max(maxZones, 0);
    const int32_t sectorCount = std::max(sectorsPerZone, 0);
    // Every cell starts free again, including those handed out; a handed-out sector that no entry
    // lists yet becomes available once more.
    freeSpaceMap->entries.assign(static_cast<std::size_t>(zoneCount),
                                 TFreeSpaceZone(static_cast<std::size_t>(sectorCount), fsFree));
    for (const auto& entry : entries) {
        for (const auto& item : entry->sectorList.items) {
            if (item.zone < 0 || item.sector < 0) continue;
            if (item.zone < zoneCount && item.sector < sectorCount)
                freeSpaceMap->entries[static_cast<std::size_t>(item.zone)]
                                     [static_cast<std::size_t>(item.sector)] = fsUsed;
        }
    }
}

void TFat::markListedSectors() {
    if (!freeSpaceMap) return;
    auto& zones = freeSpaceMap->entries;
    for (const auto& entry : entries) {
        for (const auto& item : entry->sectorList.items) {
            if (item.zone < 0 || item.sector < 0) continue;
            const auto z = static_cast<std::size_t>(item.zone);
            const auto s = static_cast<std::size_t>(item.sector);
            // Only free cells change, so a handed-out cell keeps its own mark. The bounds come
            // from the map itself, not from the geometry fields.
            if (z < zones.size() && s < zones[z].size() && zones[z][s] == fsFree)
                zones[z][s] = fsUsed;
        }
    }
}

std::size_t TFat::freeSectorCount() const {
    if (!freeSpaceMap) return 0;
    std::size_t count = 0;
    for (const auto& zone : freeSpaceMap->entries)
        count += static_cast<std::size_t>(std::count(zone.begin(), zone.end(), fsFree));
    return count;
}

int32_t TFat::indexOf(const TFatEntry* entry) const {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].get() == entry) return static_cast<int32_t>(i);
    return -1;
}

bool TFat::deleteEntry(TFatEntry* entry) {
    // The pointer is compared with the owned entries before it is used, so null or an entry of
    // another directory changes nothing.
    if (entry == nullptr || indexOf(entry) < 0) return false;
    entry->Delete();
    // The emptied entry has lost its sector list, so the rebuild frees its sectors, unless another
    // entry lists them too.
    if (freeSpaceMap) mapFreeSpace();
    return true;
}

std::string TFat::toString() const {
    std::string image;
    image.reserve(4 + 2 * entries.size());
    image.push_back(LowByte(endOfDirectoryZoneOffset));
    image.push_back(LowByte(bytesPerSector));
    image.push_back(LowByte(zoneInfo));
    image.push_back(LowByte(lastFileInUseOffset));
    for (const auto& entry : entries) {
        // Zone 2, sector 5 gives (2 << 4) | 5 = 0x25. An empty entry writes 0xFF here and, its
        // type being 255, 0xFF again below.
        image.push_back(entry->inUse() ? LowByte((entry->zone << 4) | entry->sector)
                                       : static_cast<char>(0xFF));
        image.push_back(LowByte(entry->fileType));
    }
    return image;
}

}  // namespace keyvio
