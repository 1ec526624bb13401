#include <gtest/gtest.h>

#include "FakeCard.h"
#include "cardfs/Fat.h"

namespace keyvio::test {
namespace {

class FatModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalMessageQueue().clear();
        fat.maxZones = 2;
        fat.sectorsPerZone = 2;
        for (int type : {65, 255, 66, 65}) {
            auto e = std::make_unique<TFatEntry>();
            e->fileType = type;
            fat.entries.push_back(std::move(e));
        }
    }
    TFatEntry& entry(int i) { return *fat.entries[static_cast<std::size_t>(i)]; }
    TFat fat;
};

TEST_F(FatModelTest, LooksUpEntriesByType) {
    EXPECT_EQ(fat.getFatEntry(65), &entry(0));
    EXPECT_EQ(fat.getFatEntry(67), nullptr);
    EXPECT_EQ(fat.getAvailableFatEntry(), &entry(1));
    EXPECT_EQ(fat.getFatEntryFileType(2), 66);
    EXPECT_EQ(fat.getFatEntryFileType(4), -1);
    auto list = fat.getFatEntries(65);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(*list, (TFatEntriesList{&entry(0), &entry(3)}));
    EXPECT_EQ(fat.getFatEntries(67), nullptr);
}

TEST_F(FatModelTest, DeleteReturnsEntryToNewState) {
    entry(0).zone = 1;
    entry(0).sector = 0;
    entry(0).sectorList.add(1, 0);
    entry(0).crossLinked = true;
    fat.freeSpaceMap = std::make_unique<TFreeSpaceMap>();
    fat.mapFreeSpace();
    EXPECT_EQ(fat.freeSpaceMap->entries[1][0], fsUsed);

    EXPECT_TRUE(fat.deleteEntry(&entry(0)));
    EXPECT_EQ(entry(0).fileType, 255);
    EXPECT_EQ(entry(0).zone, 15);
    EXPECT_EQ(entry(0).sector, 15);
    EXPECT_EQ(entry(0).sectorList.count(), 0u);
    EXPECT_FALSE(entry(0).crossLinked);
    EXPECT_EQ(fat.freeSpaceMap->entries[1][0], fsFree);  // remapped

    TFatEntry stranger;
    stranger.fileType = 65;
    EXPECT_FALSE(fat.deleteEntry(&stranger));
    EXPECT_EQ(stranger.fileType, 65);
}

TEST_F(FatModelTest, AllocatesLowestFreeSectorOnce) {
    EXPECT_FALSE(fat.getAvailableSector().has_value());
    fat.mapFreeSpace();
    EXPECT_EQ(
        KindsAndTexts(TakePostedMessages()),
        (std::vector<std::string>{
            "error: Failed to get available sector. Missing free space map.",
            "error: Unable to generate free space map. Free space map object doesn't exist."}));

    // A cleared entry (type 255) still holds its sectors; items outside the map are ignored.
    entry(1).sectorList.add(0, 0);
    entry(2).sectorList.add(1, 0);
    entry(2).sectorList.add(5, 9);
    fat.freeSpaceMap = std::make_unique<TFreeSpaceMap>();
    fat.mapFreeSpace();
    EXPECT_EQ(fat.getAvailableSector(), (TSectorListItem{0, 1}));
    EXPECT_EQ(fat.getAvailableSector(), (TSectorListItem{1, 1}));
    EXPECT_FALSE(fat.getAvailableSector().has_value());
    EXPECT_TRUE(KindsAndTexts(TakePostedMessages()).empty());

    fat.mapFreeSpace();  // handed-out sectors become free again
    EXPECT_EQ(fat.getAvailableSector(), (TSectorListItem{0, 1}));
}

TEST(SectorList, FindsBothValues) {
    TSectorList list;
    list.add(1, 2);
    EXPECT_TRUE(list.sectorExists(1, 2));
    EXPECT_FALSE(list.sectorExists(2, 1));
}

TEST(Fat, NewObjectHasNothingKnown) {
    TFat fat;
    EXPECT_EQ(fat.endOfDirectoryZoneOffset, -1);
    EXPECT_EQ(fat.lastFileInUseOffset, -1);
    EXPECT_TRUE(fat.entries.empty());
    EXPECT_EQ(fat.freeSpaceMap, nullptr);
    EXPECT_TRUE(fat.lastFAT.empty());
}

}  // namespace
}  // namespace keyvio::test
