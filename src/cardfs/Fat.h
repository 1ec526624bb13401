// The card file directory held in user zone 0, and the in-memory model of it.
//
// Zone 0 layout (single bytes): 0 end-of-directory offset E (the directory is bytes 0..E),
// 1 bytes per sector, 2 zone info (high nibble file-zone count, low nibble sectors per zone - 1),
// 3 last-file-in-use offset L (1-based position of the last byte of the last entry in use), then
// two bytes per entry from offset 4: location ((zone << 4) | sector of the first sector) and the
// file type (0xFF = empty). Only entries whose 1-based position is below L are decoded.
//
// A file is a chain of sectors in the file zones (file zone z is card user zone z + 1); the first
// byte of each sector links to the next one ((zone << 4) | sector), 0xFF ends the chain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace keyvio {

inline constexpr int32_t kChainEnd = 15;  // zone or sector 15 in a link: no further sector

struct TSectorListItem {
    int32_t zone = kChainEnd;
    int32_t sector = kChainEnd;
    bool operator==(const TSectorListItem&) const = default;
};

// The sectors of one file in chain order.
class TSectorList {
public:
    bool sectorExists(int32_t zone, int32_t sector) const;
    void add(int32_t zone, int32_t sector) { items.push_back({zone, sector}); }
    std::size_t count() const { return items.size(); }

    std::vector<TSectorListItem> items;
};

// Cell values of the free-space map.
enum TFreeSpaceCell : int32_t { fsFree = 0, fsUsed = 1, fsHandedOut = 2 };

using TFreeSpaceZone = std::vector<int32_t>;

// Per file zone, per sector: free, used by a file, or handed out since the last mapping.
struct TFreeSpaceMap {
    std::vector<TFreeSpaceZone> entries;
};

class TFatEntry {
public:
    // Back to a new entry: empty, at (15, 15), no sectors, not cross-linked.
    void Delete();
    bool inUse() const { return fileType != 255; }

    int32_t fileType = 255;
    int32_t zone = kChainEnd;
    int32_t sector = kChainEnd;
    TSectorList sectorList;
    bool crossLinked = false;
};

// Owning list of the directory's entries, in directory order.
using TFatEntries = std::vector<std::unique_ptr<TFatEntry>>;
// Entries of the cached directory; the list never owns them.
using TFatEntriesList = std::vector<TFatEntry*>;

class TFat {
public:
    TFat() = default;
    TFat(const TFat&) = delete;
    TFat& operator=(const TFat&) = delete;

    // First entry of that type in directory order; nullptr when none.
    TFatEntry* getFatEntry(int32_t fileType) const;
    // Type of entry number `index`; -1 when there is no such entry.
    int32_t getFatEntryFileType(int32_t index) const;
    // All entries of that type; nullptr (not an empty list) when none.
    std::unique_ptr<TFatEntriesList> getFatEntries(int32_t fileType) const;
    // First empty entry; nullptr when the directory is full.
    TFatEntry* getAvailableFatEntry() const;
    // Lowest free sector (lowest zone first), marked as handed out; nothing when none is free or
    // there is no map.
    std::optional<TSectorListItem> getAvailableSector();
    // Rebuilds the cells of the existing free-space map from every entry's sector list.
    void mapFreeSpace();
    // Marks the sectors of every entry's sector list used in the existing map without freeing
    // any cell: sectors of files the card's directory may still name stay taken until the next
    // full mapping.
    void markListedSectors();
    // Cells of the map that are free; 0 without a map.
    std::size_t freeSectorCount() const;
    // Empties an entry of this directory; false when it is not one of its entries.
    bool deleteEntry(TFatEntry* entry);
    // The directory image as held (header as read, then two bytes per entry).
    std::string toString() const;

    // Position of an entry in `entries`; -1 when absent.
    int32_t indexOf(const TFatEntry* entry) const;

    int32_t endOfDirectoryZoneOffset = -1;
    int32_t bytesPerSector = -1;
    int32_t zoneInfo = -1;
    int32_t maxZones = -1;
    int32_t sectorsPerZone = -1;
    int32_t lastFileInUseOffset = -1;
    TFatEntries entries;
    std::unique_ptr<TFreeSpaceMap> freeSpaceMap;
    std::string lastFAT;  // directory bytes last read from or written to the card
};

}  // namespace keyvio
