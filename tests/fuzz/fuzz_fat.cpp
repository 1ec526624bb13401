// Fuzzes loading, checking and rewriting the card file directory over arbitrary card contents.
// Input: the first 256 bytes are user zone 0, the rest fills the file zones in order; the last
// byte's low bit chooses compaction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FakeCard.h"
#include "cardfs/CardFileSystem.h"

using namespace keyvio;

namespace {

struct Located {
    int32_t zone, sector, type;
    bool operator==(const Located&) const = default;
};

std::vector<Located> InUse(const TFat& fat) {
    std::vector<Located> out;
    for (const auto& e : fat.entries)
        if (e->inUse()) out.push_back({e->zone, e->sector, e->fileType});
    return out;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    GlobalMessageQueue().clear();
    const std::string input(reinterpret_cast<const char*>(data), size);
    test::FakeCard card{2048, 128};
    card.zones[0].replace(0, std::min<std::size_t>(256, input.size()), input.substr(0, 256));
    if (input.size() > 256) {
        const std::string rest = input.substr(256);
        for (std::size_t z = 1; z < 16 && (z - 1) * 2048 < rest.size(); ++z) {
            const std::string part = rest.substr((z - 1) * 2048, 2048);
            card.zones[z].replace(0, part.size(), part);
        }
    }
    card.bytesPerSector = input.size() > 1 ? static_cast<uint8_t>(input[1]) : 0;
    const bool defrag = !input.empty() && (static_cast<uint8_t>(input.back()) & 1);

    TCardFileSystem fs{card};
    const bool loaded = fs.readFAT(true, "fuzz");
    std::shared_ptr<TFat> fat = fs.fat();
    if (fat) {
        (void)fat->toString();
        while (fat->getAvailableSector()) {
        }
    }
    if (!loaded || !fat) {
        GlobalMessageQueue().clear();
        return 0;
    }

    // Every file's sector chain is followed to its end (or refused) without reading outside the
    // card.
    for (const auto& e : fat->entries) {
        if (!e->inUse()) continue;
        auto file = fs.getCryptoFile(e->fileType, e.get(), "fuzz", false);
        (void)file;
    }
    GlobalMessageQueue().clear();

    const std::vector<Located> before = InUse(*fat);
    if (fs.writeFAT("fuzz", defrag)) {
        // The card now holds the image, and reading it back gives the same files in order.
        Check(card.zones[0].compare(0, fat->lastFAT.size(), fat->lastFAT) == 0);
        Check(InUse(*fat) == before);
        test::FakeCard copy(card.pageSize, card.bytesPerSector);
        copy.zones = card.zones;
        TCardFileSystem again{copy};
        Check(again.readFAT(false, "fuzz"));
        Check(InUse(*again.fat()) == InUse(*fat));
        // A second write has nothing to do.
        card.writes.clear();
        Check(fs.writeFAT("fuzz", defrag));
        Check(card.writes.empty());
    }
    GlobalMessageQueue().clear();
    return 0;
}
