/*
 * Checks TCardFileSystem against an in-memory card: loading the directory from zone 0, walking
 * sector chains, marking free space, writing the directory back and creating an empty one. Cases
 * prepare bytes in card.zones, run an operation, then compare the recorded card reads and writes,
 * the held directory and the posted messages. Messages go to a queue shared by the whole process,
 * so the fixture empties it around each case. The held directory also keeps lastFAT, the image
 * last known to be on the card, and many cases turn on when it is compared, refreshed or cleared.
 * The final case checks waiting for the directory lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "FakeCard.h"
#include "cardfs/CardFileSystem.h"
#include "messages/UiThread.h"
#include "support/ServingUiThread.h"

namespace keyvio::test {
namespace {

const std::string kSession = "S1";

class CardFileSystemTest : public ::testing::Test {
protected:
    // The queue outlives each test, so a message left by one case would otherwise show up in the
    // exact comparisons of the next.
    void SetUp() override { GlobalMessageQueue().clear(); }
    void TearDown() override { GlobalMessageQueue().clear(); }

    // Loads the given zone 0 image on a card with 128-byte sectors (15 zones x 16 sectors).
    void load(const std::string& zone0, bool map) {
        // Overwrites only the front of zone 0. Link bytes and payloads live in the other zones, so
        // a test may set them before or after building the image, but before this call when map is
        // true, because mapping follows the chains during the load.
        card.zones[0].replace(0, zone0.size(), zone0);
        loaded = fs.readFAT(map, kSession);
    }

    // Page size first, then sector size. The card is declared before fs because members are built
    // in declaration order and fs is constructed from it.
    FakeCard card{2048, 128};
    TCardFileSystem fs{card};
    bool loaded = false;
};

// ---- loading the directory ----

struct HeaderCase {
    // Becomes part of the generated test name, so it may hold only letters, digits and underscores
    // and must differ from the other cases.
    const char* name;
    std::string zone0;
    bool result;
    std::vector<std::string> messages;
    std::size_t entries;
    // Expected card reads in order, each as user zone, byte offset and byte count.
    std::vector<ZoneRead> reads;
};
// Its name, in test names and failure messages (never its bytes).
inline void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class ReadFatHeaderTest : public CardFileSystemTest,
                          public ::testing::WithParamInterface<HeaderCase> {};

// Loads with map off, so the only card traffic is the four header bytes and then the directory.
// The second read starts at offset 0 again and takes the end offset plus one bytes: 127 gives 128.
// A refused header ends the load after the first read.
TEST_P(ReadFatHeaderTest, ChecksHeaderAndReadsHeaderThenDirectory) {
    const HeaderCase& c = GetParam();
    load(c.zone0, false);
    EXPECT_EQ(loaded, c.result);
    EXPECT_EQ(KindsAndTexts(TakePostedMessages()), c.messages);
    ASSERT_NE(fs.fat(), nullptr);  // a failed check leaves the directory cached, without entries
    EXPECT_EQ(fs.fat()->entries.size(), c.entries);
    EXPECT_EQ(card.reads, c.reads);
}

const std::string kFail = "error: Failed to read card file directory. ";

// Header bytes are end offset, bytes per sector, geometry and last-in-use offset. The entry count
// is (end offset - 3) / 2 rounded down: 254 gives 125, 127 gives 62 and 10 gives 3. The high half
// of the geometry byte is the zone count, so 0xE3 is refused as 14. The last-in-use offset may
// reach the end offset plus one, so with 127 the value 128 passes and 129 does not.
INSTANTIATE_TEST_SUITE_P(
    Images, ReadFatHeaderTest,
    ::testing::Values(
        HeaderCase{"Large",
                   Directory(254, 128, 0xFF, 8, {0x00, 65, 0x10, 66}),
                   true,
                   {},
                   125,
                   {{0, 0, 4}, {0, 0, 255}}},
        HeaderCase{"Small", Directory(127, 32, 0xF3, 6), true, {}, 62, {{0, 0, 4}, {0, 0, 128}}},
        HeaderCase{"FourteenZones",
                   Directory(127, 32, 0xE3, 6),
                   false,
                   {kFail + "Invalid zone count entry: 14"},
                   0,
                   {{0, 0, 4}}},
        HeaderCase{"EndOffset255",
                   Directory(255, 32, 0xF3, 6),
                   false,
                   {kFail + "Invalid end of directory zone offset: 255"},
                   0,
                   {{0, 0, 4}}},
        HeaderCase{"LastInUseBeyondEnd",
                   Directory(127, 32, 0xF3, 129),
                   false,
                   {kFail + "Invalid last file in use offset: 129"},
                   0,
                   {{0, 0, 4}}},
        HeaderCase{"LastInUseAtEnd",
                   Directory(127, 32, 0xF3, 128),
                   true,
                   {},
                   62,
                   {{0, 0, 4}, {0, 0, 128}}},
        HeaderCase{
            "Sector128", Directory(127, 128, 0xF3, 6), true, {}, 62, {{0, 0, 4}, {0, 0, 128}}},
        HeaderCase{"Sector129",
                   Directory(127, 129, 0xF3, 6),
                   false,
                   {kFail + "Invalid bytes per sector: 129"},
                   0,
                   {{0, 0, 4}}},
        // Zone count is checked before the other fields.
        HeaderCase{"SeveralFaultsFirstReported",
                   Directory(255, 200, 0x13, 255),
                   false,
                   {kFail + "Invalid zone count entry: 1"},
                   0,
                   {{0, 0, 4}}},
        // The last byte of an even-sized directory belongs to no entry.
        HeaderCase{
            "TinyOddTail", Directory(10, 32, 0xF3, 11), true, {}, 3, {{0, 0, 4}, {0, 0, 11}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardFileSystemTest, ErrorsAreDisplayedAndLoggedOnly) {
    load(Directory(127, 32, 0xE3, 6), false);
    const auto posted = TakePostedMessages();
    // The assertion stops the test before posted[0] is touched if nothing was posted.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_FALSE(posted[0].popup);
    EXPECT_FALSE(posted[0].raiseOnServer);
    EXPECT_TRUE(posted[0].display);
    EXPECT_TRUE(posted[0].log);
}

// Offsets here count from 1: the header takes positions 1 to 4, entry 0 takes 5 and 6. An entry is
// decoded only when both of its bytes lie within the last-in-use offset.
TEST_F(CardFileSystemTest, OnlyEntriesBeforeLastInUseOffsetAreDecoded) {
    // L = 6 and L = 7 both end within entry 1 (positions 7..8): only entry 0 is decoded.
    for (int l : {6, 7}) {
        // Without this the second round would find a directory already held, and readFAT would
        // return false without looking at the new image.
        fs.discardFAT();
        // The location byte holds the zone in its high half and the sector in its low half, so
        // 0x12 is zone 1, sector 2. Three entries are supplied so that the skipped ones differ
        // visibly from empty ones.
        load(Directory(127, 32, 0xF3, l, {0x12, 65, 0x21, 66, 0x03, 67}), false);
        ASSERT_TRUE(loaded) << l;
        const auto& entries = fs.fat()->entries;
        EXPECT_EQ(entries[0]->fileType, 65);
        EXPECT_EQ(entries[0]->zone, 1);
        EXPECT_EQ(entries[0]->sector, 2);
        // An entry that is not decoded looks like one read from two 0xFF bytes: type 255, zone 15,
        // sector 15.
        for (std::size_t i = 1; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i]->fileType, 255) << l << " entry " << i;
            EXPECT_EQ(entries[i]->zone, 15) << l << " entry " << i;
            EXPECT_EQ(entries[i]->sector, 15) << l << " entry " << i;
        }
        EXPECT_EQ(fs.fat()->maxZones, 15);
        // The low half of the geometry byte is the highest sector number, so 0xF3 means 3 + 1 = 4
        // sectors per zone.
        EXPECT_EQ(fs.fat()->sectorsPerZone, 4);
        // lastFAT keeps the raw bytes of the card, including the entries that were not decoded.
        // Later writes are compared with it.
        EXPECT_EQ(fs.fat()->lastFAT, card.zones[0].substr(0, 128));
    }
}

TEST_F(CardFileSystemTest, EmptyReadsReportWhichPartFailed) {
    card.failReads = true;
    EXPECT_FALSE(fs.readFAT(false, kSession));
    EXPECT_EQ(
        KindsAndTexts(TakePostedMessages()),
        std::vector<std::string>{kFail + "Empty bytes returned for card file directory header."});
    // With no header there is nothing to build a directory from, so none is held. The second half
    // of this test differs: there the header was accepted first.
    EXPECT_EQ(fs.fat(), nullptr);

    // Header readable, directory not: a directory without entries stays cached.
    struct HeaderOnlyCard : FakeCard {
        // Tells the two reads apart by size, since only the header asks for 4 bytes. Overriding
        // one overload hides any others of the same name in the base, which the using declaration
        // brings back.
        std::string readUserZone(int32_t zone, int32_t bytes, const std::string& s) override {
            return bytes == 4 ? FakeCard::readUserZone(zone, bytes, s) : std::string{};
        }
        using FakeCard::readUserZone;
    } headerOnly;
    headerOnly.zones[0].replace(0, 4, Directory(127, 32, 0xF3, 6).substr(0, 4));
    TCardFileSystem other{headerOnly};
    EXPECT_FALSE(other.readFAT(false, kSession));
    EXPECT_EQ(KindsAndTexts(TakePostedMessages()),
              std::vector<std::string>{kFail + "Empty bytes returned for card file directory."});
    ASSERT_NE(other.fat(), nullptr);
    EXPECT_TRUE(other.fat()->entries.empty());
}

// A false result from readFAT does not have to mean failure: it is also returned when a directory
// is already held. The map flag is then ignored as well, so asking for a map on a held directory
// leaves freeSpaceMap null.
TEST_F(CardFileSystemTest, CachedDirectoryIsNotReloaded) {
    load(Directory(127, 32, 0xF3, 6), false);
    ASSERT_TRUE(loaded);
    // Drops the reads of the first load so that the check below sees only the second call.
    card.reads.clear();
    EXPECT_FALSE(fs.readFAT(true, kSession));
    EXPECT_TRUE(card.reads.empty());
    EXPECT_EQ(fs.fat()->freeSpaceMap, nullptr);

    fs.discardFAT();
    EXPECT_TRUE(fs.readFAT(false, kSession));
}

// The end offset 10 gives 4 header bytes plus 3 entries of 2 bytes. The last-in-use offset 8
// covers entries 0 and 1, so 0x56, 67 comes out as two 0xFF bytes although the card holds other
// values there.
TEST_F(CardFileSystemTest, ToStringGivesHeaderAsReadAndTwoBytesPerEntry) {
    load(Directory(10, 32, 0xF3, 8, {0x12, 65, 0x34, 66, 0x56, 67}), false);
    ASSERT_TRUE(loaded);
    // The third entry lies at or beyond L and is therefore empty.
    EXPECT_EQ(fs.fat()->toString(), std::string("\x0A\x20\xF3\x08\x12\x41\x34\x42\xFF\xFF", 10));
}

// ---- checking files and mapping free space ----

struct MapCase {
    const char* name;
    // Pairs of location byte and type byte, in directory order.
    std::vector<int> entryBytes;
    std::vector<std::vector<int>> links;  // {file zone, sector, link byte}
    // Compared as a whole and in order, so an extra message fails the case too.
    std::vector<std::string> messages;
    std::vector<int> typesAfter;  // types of the first entries after mapping
    // File zone and sector of the cells expected to be marked, without duplicates, because the
    // number of marked cells is compared with the size of this list.
    std::vector<std::pair<int, int>> used;
};
// Its name, in test names and failure messages (never its bytes).
inline void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class MapFreeSpaceTest : public CardFileSystemTest,
                         public ::testing::WithParamInterface<MapCase> {};

// Mapping walks the chain of each file in use, deletes from the held directory those whose chain
// or start is invalid, and marks the sectors of the remaining ones. The load still returns true
// when files were dropped, so callers learn of it from the messages and the changed entries.
TEST_P(MapFreeSpaceTest, DropsBrokenFilesAndMarksTheRest) {
    const MapCase& c = GetParam();
    for (const auto& l : c.links) card.link(l[0], l[1], static_cast<uint8_t>(l[2]));
    // The four header bytes plus the entry bytes put the last-in-use offset on the final byte
    // supplied: two entries give 4 + 4 = 8.
    const int l = static_cast<int>(c.entryBytes.size()) + 4;
    load(Directory(254, 128, 0xFF, l, c.entryBytes), true);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(KindsAndTexts(TakePostedMessages()), c.messages);
    const auto fat = fs.fat();
    for (std::size_t i = 0; i < c.typesAfter.size(); ++i)
        EXPECT_EQ(fat->entries[i]->fileType, c.typesAfter[i]) << "entry " << i;

    ASSERT_NE(fat->freeSpaceMap, nullptr);
    const auto& cells = fat->freeSpaceMap->entries;
    ASSERT_EQ(cells.size(), 15u);
    int usedCount = 0;
    for (const auto& zone : cells) {
        ASSERT_EQ(zone.size(), 16u);
        // Counts marks over the whole 15 by 16 grid. Together with the lookup of each expected
        // cell this proves that no other cell is marked, such as one belonging to a deleted file.
        for (int cell : zone) usedCount += cell == fsUsed;
    }
    EXPECT_EQ(usedCount, static_cast<int>(c.used.size()));
    for (auto [z, s] : c.used) EXPECT_EQ(cells[z][s], fsUsed) << z << ":" << s;
    EXPECT_TRUE(card.writes.empty());  // deletions stay in the cached copy
}

// A link byte has the same form as a location byte, and 0xFF ends the chain. In HealthyFiles, 0x00
// starts at (0,0), whose link 0x01 leads to (0,1), where 0xFF stops. A fault met during the walk
// posts two messages, the reason and then the deletion, while a bad starting position posts just
// the deletion.
INSTANTIATE_TEST_SUITE_P(
    Directories, MapFreeSpaceTest,
    ::testing::Values(
        MapCase{"HealthyFiles",
                {0x00, 65, 0x21, 66},
                {{0, 0, 0x01}, {0, 1, 0xFF}, {2, 1, 0xFF}},
                {},
                {65, 66},
                {{0, 0}, {0, 1}, {2, 1}}},
        // A: (1,3) -> (2,3); B: (0,0) -> (2,3); C: (4,0) alone.
        MapCase{"CrossLinkedPairBothDeleted",
                {0x13, 65, 0x00, 66, 0x40, 67},
                {{1, 3, 0x23}, {2, 3, 0xFF}, {0, 0, 0x23}, {4, 0, 0xFF}},
                {"error: Deleted cross linked file: DT_AGENT",
                 "error: Deleted cross linked file: DT_STATUS"},
                {255, 255, 67},
                {{4, 0}}},
        // Both chains pass through sector 15 of file zone 1: such positions are never compared.
        MapCase{"SharedSector15NotDetected",
                {0x1F, 65, 0x20, 66},
                {{1, 15, 0xFF}, {2, 0, 0x1F}},
                {},
                {65, 66},
                {{1, 15}, {2, 0}}},
        // (3,0) -> (3,1) -> (3,2) -> (3,0).
        MapCase{"LoopingChain",
                {0x30, 65, 0x50, 66},
                {{3, 0, 0x31}, {3, 1, 0x32}, {3, 2, 0x30}, {5, 0, 0xFF}},
                {"error: Get file aborted. Card file looped.",
                 "error: Failed to read file. Deleted file: DT_AGENT"},
                {255, 66},
                {{5, 0}}},
        MapCase{"StartInZone15",
                {0xF0, 83},
                {},
                {"error: Invalid zone. Deleted file: DT_SECURITY"},
                {255},
                {}},
        // The link of the last sector names zone 15 but not sector 15.
        MapCase{"LinkOutsideFileZones",
                {0x00, 73},
                {{0, 0, 0xF3}},
                {"error: Failed to read card file. Invalid zone.",
                 "error: Failed to read file. Deleted file: DT_RENEWAL2"},
                {255},
                {}},
        // Empty entries are not checked.
        MapCase{"EmptyEntriesIgnored",
                {0xFF, 0xFF, 0x70, 70},
                {{7, 0, 0xFF}},
                {},
                {255, 70},
                {{7, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The geometry byte 0xF3 allows sectors 0 to 3, so the starting byte 0x05, zone 0 sector 5, is
// refused here although it would be valid on the 16-sector card.
TEST_F(CardFileSystemTest, InvalidSectorForGeometry) {
    FakeCard small{128, 32};
    TCardFileSystem smallFs{small};
    small.zones[0] = Directory(127, 32, 0xF3, 6, {0x05, 65});  // 4 sectors per zone
    // The directory read takes 127 + 1 = 128 bytes, so zone 0 must be that long. Any bytes added
    // are 0xFF, the same as empty entries.
    small.zones[0].resize(128, '\xFF');
    EXPECT_TRUE(smallFs.readFAT(true, kSession));
    EXPECT_EQ(KindsAndTexts(TakePostedMessages()),
              std::vector<std::string>{"error: Invalid sector. Deleted file: DT_AGENT"});
    EXPECT_EQ(smallFs.fat()->entries[0]->fileType, 255);
}

// The directory occupies user zone 0, so file zone n lies in user zone n + 1. Sector (1,3) is
// therefore read at user zone 2, offset 3 * 128 = 384, and its link 0x24 leads to (2,4) in user
// zone 3. One byte per sector is enough to follow a chain, and the walk leaves the sector list on
// the entry.
TEST_F(CardFileSystemTest, ChecksReadOnlyTheLinkByteOfEachSector) {
    card.link(1, 3, 0x24);
    card.link(2, 4, 0xFF);
    load(Directory(254, 128, 0xFF, 6, {0x13, 65}), true);
    ASSERT_TRUE(loaded);
    const std::vector<ZoneRead> expected{{0, 0, 4}, {0, 0, 255}, {2, 3 * 128, 1}, {3, 4 * 128, 1}};
    EXPECT_EQ(card.reads, expected);
    const auto& list = fs.fat()->entries[0]->sectorList;
    EXPECT_EQ(list.items, (std::vector<TSectorListItem>{{1, 3}, {2, 4}}));
}

TEST_F(CardFileSystemTest, ChainWalkCollectsPayloadsInChainOrder) {
    // The literal is split because a hex escape takes every hex digit that follows; in one piece,
    // a, b and c would be read as part of the escape.
    card.zones[2].replace(0, 4,
                          std::string("\x15"
                                      "abc",
                                      4));  // (1,0) -> (1,5)
    card.zones[2].replace(5 * 128, 4,
                          std::string("\xFF"
                                      "def",
                                      4));
    // Loaded without a map, so reading a file does not depend on the chains having been checked
    // beforehand.
    load(Directory(254, 128, 0xFF, 6, {0x10, 65}), false);
    auto file = fs.getCryptoFile(65, nullptr, kSession, false);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fileType, 65);
    // Each 128-byte sector gives 127 payload bytes after its link byte. The data keeps whole
    // sectors, so the second payload starts at 127 and the padding after each text stays in.
    ASSERT_EQ(file->data.size(), 2u * 127);
    EXPECT_EQ(file->data.substr(0, 3), "abc");
    EXPECT_EQ(file->data.substr(127, 3), "def");

    // A missing type is reported as a status, not an error. Since it is the sole message in the
    // queue, the successful read before it posted nothing.
    EXPECT_EQ(fs.getCryptoFile(66, nullptr, kSession, false), nullptr);
    EXPECT_EQ(KindsAndTexts(TakePostedMessages()),
              std::vector<std::string>{"status: Get file aborted. File not found."});
}

TEST_F(CardFileSystemTest, MapWithoutDirectoryFails) {
    card.failReads = true;
    EXPECT_FALSE(fs.mapFreeSpace(kSession));
    // The last message is the one compared because the failed load may post its own reason first.
    EXPECT_EQ(KindsAndTexts(TakePostedMessages()).back(),
              "error: Failed to map free space. Missing card file directory.");
}

// ---- writing the directory ----

// Twelve files in zone/sector order (L = 28) on a large card.
std::string TwelveFiles() {
    std::vector<int> bytes;
    for (int i = 0; i < 12; ++i) {
        bytes.push_back(i);  // zone 0, sector i
        bytes.push_back(65 + i);
    }
    return Directory(254, 128, 0xFF, 28, bytes);
}

// The files already stand at the front, so compacting moves nothing and the new image equals the
// one read. The write then succeeds without touching the card and leaves a status that is logged
// but not displayed.
TEST_F(CardFileSystemTest, UnchangedDirectoryIsNotWritten) {
    load(TwelveFiles(), false);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(fs.writeFAT(kSession, true));
    EXPECT_TRUE(card.writes.empty());
    const auto posted = TakePostedMessages();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(posted[0].isStatus());
    EXPECT_EQ(posted[0].text, "Write FAT aborted. No changes to write.");
    EXPECT_FALSE(posted[0].display);
    EXPECT_TRUE(posted[0].log);
}

TEST_F(CardFileSystemTest, OneChangedTypeRewritesItsSixteenByteBlock) {
    load(TwelveFiles(), false);
    ASSERT_TRUE(loaded);
    const std::string before = card.zones[0];
    // Entry 10 starts at 4 + 20 = 24, so its type is byte 25, inside the block of bytes 16 to 31.
    // The block sent is the 9 old bytes before it, the new value 90, which is Z, and the 6 old
    // bytes after it.
    fs.fat()->entries[10]->fileType = 90;  // type byte at offset 25
    EXPECT_TRUE(fs.writeFAT(kSession, false));
    ASSERT_EQ(card.writes.size(), 1u);
    EXPECT_EQ(card.writes[0].zone, 0);
    EXPECT_EQ(card.writes[0].address, 16);
    EXPECT_EQ(card.writes[0].data, before.substr(16, 9) + "Z" + before.substr(26, 6));
    // lastFAT must follow a successful write; otherwise the next write would send the same block
    // again.
    EXPECT_EQ(fs.fat()->lastFAT.substr(0, 32), card.zones[0].substr(0, 32));

    // And a second write of the same state sends nothing.
    EXPECT_TRUE(fs.writeFAT(kSession, false));
    EXPECT_EQ(card.writes.size(), 1u);
}

// Entries 0 and 2 are empty and the files stand in 1 and 3. Compacting keeps the order of the
// files, and the offset written to the card shrinks from 12 to 4 + 2 * 2 = 8. All changed bytes
// lie in the first block, hence a single write of 16 bytes.
TEST_F(CardFileSystemTest, DefragMovesFilesToTheFront) {
    load(Directory(254, 128, 0xFF, 12, {0xFF, 0xFF, 0x00, 65, 0xFF, 0xFF, 0x10, 66}), false);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(fs.writeFAT(kSession, true));
    const std::string expected("\xFE\x80\xFF\x08\x00\x41\x10\x42\xFF\xFF\xFF\xFF", 12);
    EXPECT_EQ(card.zones[0].substr(0, 12), expected);
    ASSERT_EQ(card.writes.size(), 1u);
    EXPECT_EQ(card.writes[0].address, 0);
    EXPECT_EQ(card.writes[0].data.size(), 16u);
    const auto& entries = fs.fat()->entries;
    EXPECT_EQ(entries[0]->fileType, 65);
    EXPECT_EQ(entries[1]->fileType, 66);
    EXPECT_EQ(entries[2]->fileType, 255);
    EXPECT_EQ(entries[3]->fileType, 255);
    // The object keeps the header it was read with, so the image the server is sent carries the
    // last-in-use offset as read (12) and the entries as written.
    EXPECT_EQ(fs.fat()->lastFileInUseOffset, 12);
    EXPECT_EQ(fs.fat()->toString().substr(0, 12),
              std::string("\xFE\x80\xFF\x0C\x00\x41\x10\x42\xFF\xFF\xFF\xFF", 12));
}

TEST_F(CardFileSystemTest, AfterAFailedWriteTheCardsDirectoryIsReadBack) {
    load(TwelveFiles(), false);
    ASSERT_TRUE(loaded);
    fs.fat()->entries[0]->fileType = 90;
    card.failWrites = true;
    EXPECT_FALSE(fs.writeFAT(kSession, false));
    EXPECT_EQ(KindsAndTexts(TakePostedMessages()),
              std::vector<std::string>{
                  "error: Write card file directory failed. Write user zone 0 failed."});
    // After a failed write the content of the card is uncertain. An empty lastFAT records this and
    // makes the next operation read the directory again.
    EXPECT_TRUE(fs.fat()->lastFAT.empty());

    // The next operation reads the directory back: the change the card refused is not held any
    // more, and a change made on the copy read back is written alone.
    card.failWrites = false;
    card.writes.clear();
    card.reads.clear();
    // Returns true without discardFAT, unlike a load on an intact held directory: the cleared
    // lastFAT is what lets the read go ahead.
    EXPECT_TRUE(fs.readFAT(false, kSession));
    EXPECT_EQ(card.reads, (std::vector<ZoneRead>{{0, 0, 4}, {0, 0, 255}}));
    EXPECT_EQ(fs.fat()->entries[0]->fileType, 65);
    // The type of entry 11 is at 4 + 22 + 1 = 27. Had the refused change to entry 0 survived, the
    // block at 0 would be written as well.
    fs.fat()->entries[11]->fileType = 91;  // offset 27, the second block
    EXPECT_TRUE(fs.writeFAT(kSession, false));
    ASSERT_EQ(card.writes.size(), 1u);
    EXPECT_EQ(card.writes[0].address, 16);
    EXPECT_EQ(card.writes[0].data.size(), 16u);
    EXPECT_EQ(card.zones[0].substr(0, 254), fs.fat()->toString());
    EXPECT_EQ(fs.fat()->lastFAT, fs.fat()->toString());
}

// With lastFAT cleared, writeFAT first has to read the directory back. When that fails too, it
// drops the held copy and returns false before any write, since there is no known image to compare
// with.
TEST_F(CardFileSystemTest, UnknownCopyThatCannotBeReadBackIsNotWritten) {
    load(TwelveFiles(), false);
    ASSERT_TRUE(loaded);
    fs.fat()->entries[0]->fileType = 90;
    card.failWrites = true;
    EXPECT_FALSE(fs.writeFAT(kSession, false));
    card.failWrites = false;
    card.failReads = true;
    card.writes.clear();
    // Removes the report of the first failure, so the messages examined below come from the second
    // attempt.
    TakePostedMessages();
    EXPECT_FALSE(fs.writeFAT(kSession, false));
    EXPECT_TRUE(card.writes.empty());
    EXPECT_EQ(fs.fat(), nullptr);
    const auto texts = KindsAndTexts(TakePostedMessages());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "error: Write card file directory failed. Missing card file directory.");
}

// A refused header leaves a directory object without entries. An image built from it would name no
// files, so writeFAT treats it like a missing directory.
TEST_F(CardFileSystemTest, DirectoryThatFailedToLoadIsNeverWritten) {
    load(Directory(127, 32, 0xE3, 6, {0x00, 65}), false);
    ASSERT_FALSE(loaded);
    TakePostedMessages();
    EXPECT_FALSE(fs.writeFAT(kSession, true));
    EXPECT_TRUE(card.writes.empty());
    EXPECT_EQ(KindsAndTexts(TakePostedMessages()),
              std::vector<std::string>{
                  "error: Write card file directory failed. Missing card file directory."});
}

// getAvailableSector takes the sector it returns, which is why two calls give (0,1) and then
// (0,2). A write rebuilds the map from the files in the directory, so sectors handed out but not
// linked to a file become available again.
TEST_F(CardFileSystemTest, WriteRebuildsTheFreeSpaceMap) {
    card.link(0, 0, 0xFF);
    load(Directory(254, 128, 0xFF, 6, {0x00, 65}), true);
    ASSERT_TRUE(loaded);
    auto fat = fs.fat();
    auto first = fat->getAvailableSector();
    auto second = fat->getAvailableSector();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (TSectorListItem{0, 1}));
    EXPECT_EQ(*second, (TSectorListItem{0, 2}));
    // Gives the write something to send; an unchanged directory ends the write early.
    fat->entries[0]->fileType = 66;
    EXPECT_TRUE(fs.writeFAT(kSession, true));
    EXPECT_EQ(*fat->getAvailableSector(), (TSectorListItem{0, 1}));
}

// ---- creating an empty directory ----

struct InitCase {
    int32_t pageSize;
    std::string header;
    // Number of 0xFF bytes after the four header bytes, all sent in one write at offset 0.
    std::size_t fill;
};
// The page size, in test names and failure messages (never its bytes).
inline void PrintTo(const InitCase& c, std::ostream* os) { *os << "Page" << c.pageSize; }

class InitCardFileSystemTest : public CardFileSystemTest,
                               public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitCardFileSystemTest, WritesStandardGeometry) {
    const InitCase& c = GetParam();
    FakeCard sized{c.pageSize, 32};
    // Makes initialization fetch the page size from the card, and the count checked below shows
    // that it does so once.
    sized.pageSizeKnown = false;
    TCardFileSystem sizedFs{sized};
    EXPECT_TRUE(sizedFs.initCardFileSystem(kSession, true));
    EXPECT_EQ(sized.pageSizeReads, 1);
    ASSERT_EQ(sized.writes.size(), 1u);
    EXPECT_EQ(sized.writes[0], (ZoneWrite{0, 0, c.header + std::string(c.fill, '\xFF')}));
    EXPECT_TRUE(KindsAndTexts(TakePostedMessages()).empty());
}

// Sectors per zone times sector size fills the page in each row: 4 * 32 = 128, 16 * 64 = 1024 and
// 16 * 128 = 2048. The last header byte is 0 because no file is in use yet.
INSTANTIATE_TEST_SUITE_P(PageSizes, InitCardFileSystemTest,
                         ::testing::Values(InitCase{128, std::string("\x7F\x20\xF3\x00", 4), 121},
                                           InitCase{1024, std::string("\xFE\x40\xFF\x00", 4), 248},
                                           InitCase{2048, std::string("\xFE\x80\xFF\x00", 4),
                                                    248}));

// The page size selects the geometry, so a size without one is refused before anything is written.
TEST_F(CardFileSystemTest, InitRefusesOtherPageSizes) {
    FakeCard odd{512, 32};
    TCardFileSystem oddFs{odd};
    EXPECT_FALSE(oddFs.initCardFileSystem(kSession, true));
    EXPECT_TRUE(odd.writes.empty());
    EXPECT_EQ(KindsAndTexts(TakePostedMessages()),
              std::vector<std::string>{"error: Failed to clear card. Invalid card page size: 512"});
}

// The second argument decides whether the held directory is dropped after the card is cleared.
// With false the caller goes on seeing the old files until it discards them; with true the next
// readFAT loads the empty directory.
TEST_F(CardFileSystemTest, InitReplacesCachedDirectoryOnlyWhenAsked) {
    load(TwelveFiles(), false);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(fs.initCardFileSystem(kSession, false));
    EXPECT_EQ(fs.fat()->getFatEntry(65)->zone, 0);  // stale copy kept

    EXPECT_TRUE(fs.initCardFileSystem(kSession, true));
    EXPECT_EQ(fs.fat(), nullptr);
    EXPECT_TRUE(fs.readFAT(true, kSession));
    EXPECT_EQ(fs.fat()->getAvailableFatEntry(), fs.fat()->entries[0].get());
    EXPECT_EQ(fs.fat()->getFatEntry(65), nullptr);

    card.failWrites = true;
    TakePostedMessages();
    EXPECT_FALSE(fs.initCardFileSystem(kSession, true));
    EXPECT_EQ(KindsAndTexts(TakePostedMessages()),
              std::vector<std::string>{
                  "error: Failed to clear card. Unable to initialize card file directory."});
    // The held directory is given up only after the card accepted the write, so a failure leaves
    // it in place even though replacement was asked for.
    EXPECT_NE(fs.fat(), nullptr);
}

}  // namespace
}  // namespace keyvio::test

namespace keyvio::test {
namespace {

// The worker holds the directory lock until the interface thread has been served, while readFAT on
// this thread waits for that lock. If the wait did not serve the interface, the worker would sit
// out its five seconds and the served count would stay 0.
TEST(DirectoryLock, UserInterfaceThreadKeepsServingWhileALoadIsInProgress) {
    GlobalMessageQueue().clear();
    testsupport::ServingUiThread ui;
    std::atomic<bool> held{false};
    std::thread worker([&] {
        std::lock_guard<std::recursive_mutex> loading(DirectoryLock());
        held = true;
        // Stands for a load that waits for a dialog: it ends once the interface was served.
        ui.WaitServed(std::chrono::seconds(5));
    });
    while (!held) std::this_thread::yield();

    FakeCard card{2048, 128};
    card.zones[0].replace(0, 8, Directory(127, 32, 0xF3, 6).substr(0, 8));
    TCardFileSystem fs{card};
    // An expectation rather than an assertion: returning early would destroy a thread that was not
    // joined, which ends the program. The worker also refers to ui and held on this stack.
    EXPECT_TRUE(fs.readFAT(false, "S1"));
    worker.join();
    EXPECT_GT(ui.served.load(), 0);
}

}  // namespace
}  // namespace keyvio::test
