// An in-memory card for the card file system tests: sixteen user zones of bytes, every call
// recorded, failures on demand.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cardfs/CardZoneIO.h"
#include "messages/MessageQueue.h"
#include "support/PostedMessages.h"

namespace keyvio::test {

using testsupport::PostedMessage;
using testsupport::TakePostedMessages;

struct ZoneRead {
    int32_t zone;
    int32_t address;
    int32_t length;
    bool operator==(const ZoneRead&) const = default;
};

struct ZoneWrite {
    int32_t zone;
    int32_t address;
    std::string data;
    bool operator==(const ZoneWrite&) const = default;
};

class FakeCard : public ICardZoneIO {
public:
    explicit FakeCard(int32_t pageSize = 2048, int32_t sectorBytes = 128)
        : pageSize(pageSize), bytesPerSector(sectorBytes) {
        for (auto& z : zones) z.assign(static_cast<std::size_t>(pageSize), '\xFF');
    }

    std::string readUserZone(int32_t zone, int32_t bytes, const std::string&) override {
        reads.push_back({zone, 0, bytes});
        if (failReads || zone < 0 || zone > 15 || bytes <= 0) return {};
        return zones[static_cast<std::size_t>(zone)].substr(0, static_cast<std::size_t>(bytes));
    }

    std::string readUserZone(int32_t zone, int32_t sector, const std::string&,
                             bool mapOnly) override {
        const int32_t address = sector * bytesPerSector;
        const int32_t length = mapOnly ? 1 : bytesPerSector;
        reads.push_back({zone, address, length});
        if (sectorReadsBeforeFailure >= 0 && sectorReadsBeforeFailure-- == 0) return {};
        if (failReads || zone < 0 || zone > 15 || address < 0 || address >= pageSize) return {};
        return zones[static_cast<std::size_t>(zone)].substr(static_cast<std::size_t>(address),
                                                            static_cast<std::size_t>(length));
    }

    bool writeUserZone(int32_t zone, int32_t sector, const std::string& data,
                       const std::string& sessionID, bool antiTearing) override {
        return writeUserZoneBytes(zone, sector * bytesPerSector, data, sessionID, antiTearing);
    }

    bool writeUserZone(int32_t zone, const std::string& data, const std::string& sessionID,
                       bool antiTearing) override {
        return writeUserZoneBytes(zone, 0, data, sessionID, antiTearing);
    }

    bool writeUserZoneBytes(int32_t zone, int32_t address, const std::string& data,
                            const std::string&, bool) override {
        writes.push_back({zone, address, data});
        if (failWrites) return false;
        // The server cuts a write into card writes that never cross a 16-byte page; a card
        // pulled part-way keeps the pages written before.
        std::string& z = zones[static_cast<std::size_t>(zone)];
        std::size_t at = static_cast<std::size_t>(address), done = 0;
        while (done < data.size()) {
            const std::size_t n = std::min<std::size_t>(16 - at % 16, data.size() - done);
            // A pulled card answers nothing more, reads included.
            if (writesBeforePull >= 0 && writesBeforePull-- == 0) failWrites = failReads = true;
            if (failWrites) return false;
            ++cardWrites;
            z.replace(at, n, data, done, n);
            at += n;
            done += n;
        }
        z.resize(static_cast<std::size_t>(pageSize), '\xFF');
        return true;
    }

    int32_t cardPageSize() override { return pageSizeKnown ? pageSize : -1; }
    int32_t getCardPageSize() override {
        ++pageSizeReads;
        pageSizeKnown = true;
        return pageSize;
    }

    // Sets the link byte of sector `sector` of file zone `fileZone` (card user zone + 1).
    void link(int32_t fileZone, int32_t sector, uint8_t next) {
        zones[static_cast<std::size_t>(fileZone + 1)]
             [static_cast<std::size_t>(sector * bytesPerSector)] = static_cast<char>(next);
    }

    std::array<std::string, 16> zones;
    int32_t pageSize;
    int32_t bytesPerSector;
    bool pageSizeKnown = true;
    int pageSizeReads = 0;
    bool failReads = false;
    bool failWrites = false;
    // Sector reads that succeed before one fails (once); -1: none fails.
    int sectorReadsBeforeFailure = -1;
    // Card writes (16-byte pages) that succeed before the card is pulled: every later read and
    // write fails; -1: never.
    int writesBeforePull = -1;
    int cardWrites = 0;  // card writes made
    std::vector<ZoneRead> reads;
    std::vector<ZoneWrite> writes;
};

// Zone 0 image: header E, bytes per sector, zone info, L, then the given entry bytes, 0xFF up to
// E + 1 bytes.
inline std::string Directory(int e, int bytesPerSector, int zoneInfo, int l,
                             const std::vector<int>& entryBytes = {}) {
    std::string image{static_cast<char>(e), static_cast<char>(bytesPerSector),
                      static_cast<char>(zoneInfo), static_cast<char>(l)};
    for (int b : entryBytes) image.push_back(static_cast<char>(b));
    if (image.size() < static_cast<std::size_t>(e + 1))
        image.resize(static_cast<std::size_t>(e + 1), '\xFF');
    return image;
}

// A posted message by its kind and text only, "error: text" or "status: text" (other kinds as
// "other: "): what the card-file code reported, without the display flags.
inline std::string KindAndText(const testsupport::PostedMessage& m) {
    if (m.isError()) return "error: " + m.text;
    if (m.isStatus()) return "status: " + m.text;
    return "other: ";
}

inline std::vector<std::string> KindsAndTexts(
    const std::vector<testsupport::PostedMessage>& posted) {
    std::vector<std::string> out;
    for (const auto& m : posted) out.push_back(KindAndText(m));
    return out;
}

}  // namespace keyvio::test
