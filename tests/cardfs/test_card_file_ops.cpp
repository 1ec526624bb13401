// Card file reads, writes, clears and deletes on the in-memory card: what reaches the card, in
// which order, and what is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "FakeCard.h"
#include "cardfs/CardFileSystem.h"

namespace keyvio::test {
namespace {

using testsupport::Errors;
using testsupport::ShortStatusTexts;

const std::string kSession = "S1";
constexpr int kPayload = 63;  // 64-byte sectors

// The errors and statuses among `posted`, as "error: text" / "status: text".
std::vector<std::string> ErrorAndStatusTexts(const std::vector<PostedMessage>& posted) {
    std::vector<std::string> out;
    for (const auto& m : posted)
        if (m.isError() || m.isStatus()) out.push_back(KindAndText(m));
    return out;
}

std::string Filled(std::size_t n, char c) {
    return std::string(n, c);
}

// A 1024-byte card with 64-byte sectors and an empty directory of 125 entries.
class FileOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalMessageQueue().clear();
        card.zones[0].replace(0, 255, Directory(254, 64, 0xFF, 0));
    }
    void TearDown() override { GlobalMessageQueue().clear(); }

    // Forgets the cached directory and what the card saw, as at a fresh insertion.
    void Reinsert(bool map) {
        fs.discardFAT();
        ASSERT_TRUE(fs.readFAT(map, kSession));
        card.reads.clear();
        card.writes.clear();
        TakePostedMessages();
    }

    // Writes of file sectors (user zones 1..15) as (file zone, sector).
    std::vector<TSectorListItem> sectorWrites() const {
        std::vector<TSectorListItem> out;
        for (const auto& w : card.writes)
            if (w.zone > 0) out.push_back({w.zone - 1, w.address / 64});
        return out;
    }
    std::size_t directoryWrites() const {
        return static_cast<std::size_t>(
            std::count_if(card.writes.begin(), card.writes.end(),
                          [](const ZoneWrite& w) { return w.zone == 0; }));
    }
    std::string sectorBytes(int fileZone, int sector) const {
        return card.zones[static_cast<std::size_t>(fileZone + 1)].substr(
            static_cast<std::size_t>(sector * 64), 64);
    }
    std::vector<TSectorListItem> sectorsOf(const TFatEntry* entry) const {
        return entry->sectorList.items;
    }

    FakeCard card{1024, 64};
    TCardFileSystem fs{card};
};

TEST_F(FileOpsTest, HundredBytesArePaddedToTwoLinkedSectors) {
    const std::string data = Filled(100, 'A');
    TFatEntry* entry = fs.putCryptoFile(65, -2, data, kSession, true);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->fileType, 65);
    EXPECT_EQ(sectorsOf(entry), (std::vector<TSectorListItem>{{0, 0}, {0, 1}}));
    // Link byte, then the payload; the second sector ends the chain and carries the padding.
    EXPECT_EQ(sectorBytes(0, 0), "\x01" + Filled(63, 'A'));
    EXPECT_EQ(sectorBytes(0, 1), "\xFF" + Filled(37, 'A') + Filled(26, '\xFF'));
    // The directory names the file at (0, 0) and the last entry in use.
    EXPECT_EQ(card.zones[0].substr(0, 8), std::string("\xFE\x40\xFF\x06\x00\x41\xFF\xFF", 8));

    Reinsert(true);
    auto file = fs.getCryptoFile(65, nullptr, kSession, false);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->data, data + Filled(26, '\xFF'));
    EXPECT_TRUE(Errors(TakePostedMessages()).empty());
}

TEST_F(FileOpsTest, RewriteOfAnEntry) {
    struct Case {
        const char* name;
        std::string newData;
        bool skipped;
        std::vector<TSectorListItem> sectorsWritten;
    };
    const std::string old = Filled(100, 'A');
    const std::vector<Case> cases{
        {"identical bytes", old, true, {}},
        {"identical after padding", old + Filled(26, '\xFF'), true, {}},
        {"same sector count", Filled(120, 'B'), false, {{0, 0}, {0, 1}}},
        {"other sector count", Filled(130, 'C'), false, {{0, 2}, {0, 3}, {0, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fs.discardFAT();
        ASSERT_NE(fs.putCryptoFile(65, -2, old, kSession, true), nullptr);
        Reinsert(false);

        TFatEntry* entry = fs.putCryptoFile(65, -1, c.newData, kSession, true);
        ASSERT_NE(entry, nullptr);
        const auto m = TakePostedMessages();
        EXPECT_TRUE(Errors(m).empty());
        EXPECT_EQ(sectorWrites(), c.sectorsWritten);
        if (c.skipped) {
            EXPECT_EQ(ErrorAndStatusTexts(m),
                      std::vector<std::string>{
                          "status: Skipped file write. Already written. No change."});
            EXPECT_TRUE(card.writes.empty());
            continue;
        }
        // The entry is emptied on the card before any sector is written, and written last.
        ASSERT_GE(card.writes.size(), 3u);
        EXPECT_EQ(card.writes.front().zone, 0);
        EXPECT_EQ(card.writes.back().zone, 0);
        EXPECT_EQ(directoryWrites(), 2u);
        EXPECT_EQ(sectorsOf(entry), c.sectorsWritten);

        Reinsert(true);
        auto file = fs.getCryptoFile(65, nullptr, kSession, false);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->data.substr(0, c.newData.size()), c.newData);
        // The replaced file's sectors are free again once the new directory is on the card.
        const auto& zone0 = fs.fat()->freeSpaceMap->entries[0];
        EXPECT_EQ(std::count(zone0.begin(), zone0.begin() + 5, fsUsed),
                  static_cast<long>(c.sectorsWritten.size()));
    }
}

TEST_F(FileOpsTest, ReplacedSectorsStayUsedUntilTheDirectoryIsWritten) {
    ASSERT_NE(fs.putCryptoFile(65, -2, Filled(100, 'A'), kSession, true), nullptr);
    Reinsert(true);
    TFatEntry* entry = fs.putCryptoFile(65, -1, Filled(200, 'B'), kSession, false);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(sectorsOf(entry), (std::vector<TSectorListItem>{{0, 2}, {0, 3}, {0, 4}, {0, 5}}));
    // Without the directory written the old chain may still be the card's file: not yet free.
    EXPECT_EQ(fs.fat()->getAvailableSector(), (TSectorListItem{0, 6}));
    ASSERT_TRUE(fs.writeFAT(kSession, true));
    EXPECT_EQ(fs.fat()->getAvailableSector(), (TSectorListItem{0, 0}));
}

// A replacement in a directory with a gap: [A, empty, B, C], one sector each at sectors 0, 1, 2.
// Whatever is written, the card's directory only ever changes B's entry in place, and the old
// chain is overwritten only while the card's entry no longer names it.
// A replacement that writes the directory itself writes it compacted: the files behind a gap
// move up, so that indices given later in the same transaction name the entries the server
// counts.
TEST_F(FileOpsTest, ReplacementWritesTheDirectoryCompacted) {
    struct Case {
        const char* name;
        std::size_t newBytes;
        bool writeFAT;
        std::vector<TSectorListItem> sectorsWritten;
        std::string entriesAfter;  // zone 0 bytes 4..11 afterwards
    };
    const std::string before("\x00\x41\xFF\xFF\x01\x42\x02\x43", 8);
    const std::vector<Case> cases{
        {"new sectors",
         130,
         true,
         {{0, 3}, {0, 4}, {0, 5}},
         std::string("\x00\x41\x03\x42\x02\x43\xFF\xFF", 8)},
        {"same sector count",
         50,
         true,
         {{0, 1}},
         std::string("\x00\x41\x01\x42\x02\x43\xFF\xFF", 8)},
        // The card's entry still names sector 1 until the caller writes the directory.
        {"same sector count, directory left to the caller", 50, false, {{0, 3}}, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        card.zones[0].replace(
            0, 255, Directory(254, 64, 0xFF, 12, {0x00, 0x41, 0xFF, 0xFF, 0x01, 0x42, 0x02, 0x43}));
        for (int sector = 0; sector < 3; ++sector) {
            card.zones[1].replace(static_cast<std::size_t>(sector * 64), 64,
                                  "\xFF" + Filled(63, static_cast<char>('a' + sector)));
        }
        Reinsert(false);

        TFatEntry* entry =
            fs.putCryptoFile(0x42, -1, Filled(c.newBytes, 'N'), kSession, c.writeFAT);
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(Errors(TakePostedMessages()).empty());
        EXPECT_EQ(sectorWrites(), c.sectorsWritten);
        EXPECT_EQ(card.zones[0].substr(4, 8), c.entriesAfter);
        if (c.writeFAT) {
            // Cleared, then set again: each time one 16-byte span at the start of the directory.
            ASSERT_EQ(directoryWrites(), 2u);
            for (const auto& w : card.writes) {
                if (w.zone != 0) continue;
                EXPECT_EQ(w.address, 0);
                EXPECT_EQ(w.data.size(), 16u);
            }
        } else {
            EXPECT_EQ(directoryWrites(), 0u);
            EXPECT_EQ(sectorBytes(0, 1), "\xFF" + Filled(63, 'b'));
        }
    }
}

TEST_F(FileOpsTest, ReplacingAFileNeverReadStillAvoidsItsSectors) {
    // A directory loaded without mapping knows no sector list; the write follows the old chain
    // first so that the new file does not land on it.
    ASSERT_NE(fs.putCryptoFile(65, -2, Filled(100, 'A'), kSession, true), nullptr);
    Reinsert(false);
    TFatEntry* old = fs.fat()->entries[0].get();
    TFatEntry* entry = fs.putCryptoFile(66, old, Filled(10, 'B'), false, kSession, true);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(sectorsOf(entry), (std::vector<TSectorListItem>{{0, 2}}));
    EXPECT_EQ(sectorBytes(0, 0), "\x01" + Filled(63, 'A'));
}

TEST_F(FileOpsTest, FullConditions) {
    struct Case {
        const char* name;
        bool fillDirectory;
        std::string error;
        std::string cardStatus;
    };
    const std::vector<Case> cases{
        {"directory full", true, "Failed to write card file. Keyvio file directory full.",
         "Failed to write card file. Keyvio file directory is full."},
        {"no free sector", false, "Failed to write card file. Keyvio is full.",
         "Failed to write card file. Keyvio is full."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fs.discardFAT();
        card.setCardStatus("");
        if (c.fillDirectory) {
            // 125 one-sector files fill every entry.
            std::vector<int> entries;
            for (int i = 0; i < 125; ++i)
                entries.insert(entries.end(), {i % 16 + (i / 16) * 16, 65});
            card.zones[0].replace(0, 255, Directory(254, 64, 0xFF, 255, entries));
        } else {
            // One file holding all 240 sectors but one, then a file that needs two.
            ASSERT_NE(fs.putCryptoFile(65, -2, Filled(239 * kPayload, 'A'), kSession, true),
                      nullptr);
        }
        Reinsert(false);
        EXPECT_EQ(fs.putCryptoFile(66, -2, Filled(100, 'B'), kSession, true), nullptr);
        const auto m = TakePostedMessages();
        ASSERT_FALSE(Errors(m).empty());
        EXPECT_EQ(Errors(m).back().text, c.error);
        EXPECT_TRUE(Errors(m).back().raiseOnServer);
        EXPECT_FALSE(Errors(m).back().popup);
        EXPECT_EQ(ShortStatusTexts(m), std::vector<std::string>{"Error"});
        EXPECT_EQ(fs.cardStatus(), c.cardStatus);
        EXPECT_TRUE(sectorWrites().empty());
    }
}

// A replacement needing more sectors than are free fails before anything changes: the old file
// keeps its entry and its sectors, on the card and in the cached directory.
TEST_F(FileOpsTest, ReplacementThatDoesNotFitKeepsTheOldFile) {
    struct Case {
        const char* name;
        std::size_t newSectors;
        bool writeFAT;
        bool fits;
    };
    const std::vector<Case> cases{
        {"100 sectors with 90 free", 100, true, false},
        {"100 sectors with 90 free, directory left to the caller", 100, false, false},
        {"exactly the 90 free sectors", 90, true, true},
    };
    const std::string old = Filled(150 * kPayload, 'A');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fs.discardFAT();
        card.setCardStatus("");
        ASSERT_NE(fs.putCryptoFile(65, -2, old, kSession, true), nullptr);
        Reinsert(true);
        const auto before = card.zones;

        TFatEntry* entry =
            fs.putCryptoFile(65, -1, Filled(c.newSectors * kPayload, 'N'), kSession, c.writeFAT);
        const auto m = TakePostedMessages();
        if (c.fits) {
            ASSERT_NE(entry, nullptr);
            EXPECT_TRUE(Errors(m).empty());
            continue;
        }
        EXPECT_EQ(entry, nullptr);
        ASSERT_FALSE(Errors(m).empty());
        EXPECT_EQ(Errors(m).back().text, "Failed to write card file. Keyvio is full.");
        EXPECT_TRUE(Errors(m).back().raiseOnServer);
        EXPECT_EQ(ShortStatusTexts(m), std::vector<std::string>{"Error"});
        EXPECT_EQ(fs.cardStatus(), "Failed to write card file. Keyvio is full.");
        EXPECT_TRUE(card.writes.empty());
        EXPECT_TRUE(card.zones == before);
        const TFatEntry* kept = fs.fat()->entries[0].get();
        EXPECT_EQ(kept->fileType, 65);
        EXPECT_EQ(kept->sectorList.count(), 150u);

        Reinsert(true);
        auto file = fs.getCryptoFile(65, nullptr, kSession, false);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->data, old);
    }
}

// One card read that fails (the card answers once with nothing) must not cost a file: neither
// the file read nor the one the next write puts next to it, and no later mapping deletes them.
TEST_F(FileOpsTest, OneFailedReadCostsNoFile) {
    struct Case {
        const char* name;
        bool mapped;  // the directory's free space was mapped before the failing read
    };
    const std::string a = Filled(3 * kPayload, 'A');
    const std::string b = Filled(2 * kPayload, 'B');
    const std::string c3 = Filled(3 * kPayload, 'C');
    for (const Case& c : std::vector<Case>{{"file read after mapping", true}, {"mapping", false}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        fs.discardFAT();
        ASSERT_NE(fs.putCryptoFile(65, -2, a, kSession, true), nullptr);
        ASSERT_NE(fs.putCryptoFile(66, -2, b, kSession, true), nullptr);
        Reinsert(c.mapped);

        // The second sector of A cannot be read.
        card.sectorReadsBeforeFailure = 1;
        if (c.mapped) {
            EXPECT_EQ(fs.getCryptoFile(65, nullptr, kSession, false), nullptr);
            // The chain stays as it was known: all three sectors.
            EXPECT_EQ(fs.fat()->entries[0]->sectorList.count(), 3u);
        } else {
            EXPECT_FALSE(fs.mapFreeSpace(kSession));
            EXPECT_EQ(fs.fat()->freeSpaceMap, nullptr);
        }
        EXPECT_EQ(fs.fat()->entries[0]->fileType, 65);
        for (const auto& t : ErrorAndStatusTexts(TakePostedMessages()))
            EXPECT_EQ(t.find("Deleted"), std::string::npos) << t;

        // The next file goes next to A and B, not over A's unread tail.
        TFatEntry* written = fs.putCryptoFile(67, -2, c3, kSession, true);
        ASSERT_NE(written, nullptr);
        EXPECT_EQ(sectorsOf(written), (std::vector<TSectorListItem>{{0, 5}, {0, 6}, {0, 7}}));

        Reinsert(true);
        EXPECT_TRUE(Errors(TakePostedMessages()).empty());
        for (auto [type, data] :
             std::vector<std::pair<int, std::string>>{{65, a}, {66, b}, {67, c3}}) {
            auto file = fs.getCryptoFile(type, nullptr, kSession, false);
            ASSERT_NE(file, nullptr) << type;
            EXPECT_EQ(file->data, data) << type;
        }
    }
}

TEST_F(FileOpsTest, RefusedArguments) {
    struct Case {
        const char* name;
        int32_t type;
        int32_t index;
        std::string data;
        std::string error;
    };
    const std::vector<Case> cases{
        {"empty type", 255, -2, "x", "Missing card file type sent to write card file function."},
        // The type is one byte on the card: 511 would be written as 255, an empty entry.
        {"type beyond a byte", 511, -2, "x",
         "Missing card file type sent to write card file function."},
        {"type 256", 256, -1, "x", "Missing card file type sent to write card file function."},
        {"negative type", -1, -2, "x", "Missing card file type sent to write card file function."},
        {"no data", 65, -2, "", "Missing card file data sent to write card file function."},
        {"index beyond directory", 65, 125, "x",
         "Failed to write card file. Card file directory index out of range."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs.putCryptoFile(c.type, c.index, c.data, kSession, true), nullptr);
        EXPECT_EQ(ErrorAndStatusTexts(TakePostedMessages()),
                  std::vector<std::string>{"error: " + c.error});
    }
    EXPECT_TRUE(card.writes.empty());
    // The ends of the byte range are file types.
    for (int32_t type : {0, 254}) {
        ASSERT_NE(fs.putCryptoFile(type, -2, "x", kSession, true), nullptr);
        EXPECT_NE(fs.fat()->getFatEntry(type), nullptr);
    }
    Reinsert(true);
    EXPECT_NE(fs.fat()->getFatEntry(0), nullptr);
    EXPECT_NE(fs.fat()->getFatEntry(254), nullptr);

    card.failReads = true;
    fs.discardFAT();
    EXPECT_EQ(fs.putCryptoFile(65, -2, "x", kSession, true), nullptr);
    EXPECT_EQ(ErrorAndStatusTexts(TakePostedMessages()).back(),
              "error: Failed to write card file. Missing card file directory.");
}

// Sector writes fail on demand; directory writes go through.
class SectorFailCard : public FakeCard {
public:
    SectorFailCard() : FakeCard(1024, 64) {}
    bool writeUserZone(int32_t zone, int32_t sector, const std::string& data,
                       const std::string& sessionID, bool antiTearing) override {
        if (zone > 0 && failSectors) return false;
        return FakeCard::writeUserZone(zone, sector, data, sessionID, antiTearing);
    }
    bool failSectors = false;
};

TEST(FileWriteFailure, InterruptedReplacementLeavesTheEntryClearedOnTheCard) {
    GlobalMessageQueue().clear();
    SectorFailCard card;
    card.zones[0].replace(0, 255, Directory(254, 64, 0xFF, 0));
    TCardFileSystem fs(card);
    ASSERT_NE(fs.putCryptoFile(65, -2, Filled(10, 'A'), kSession, true), nullptr);
    fs.discardFAT();

    card.failSectors = true;
    EXPECT_EQ(fs.putCryptoFile(65, -1, Filled(10, 'B'), kSession, true), nullptr);
    EXPECT_EQ(ErrorAndStatusTexts(TakePostedMessages()).back(),
              "error: Failed to write card file. Failed to write sector: 1:0.");
    EXPECT_FALSE(fs.fat()->entries[0]->inUse());

    // The card no longer names the old file, and never a half-written one.
    fs.discardFAT();
    ASSERT_TRUE(fs.readFAT(true, kSession));
    EXPECT_EQ(fs.fat()->getFatEntry(65), nullptr);
    GlobalMessageQueue().clear();
}

TEST_F(FileOpsTest, ClearKeepsTheSectorListAndWritesWithoutCompaction) {
    ASSERT_NE(fs.putCryptoFile(65, -2, Filled(10, 'A'), kSession, true), nullptr);
    ASSERT_NE(fs.putCryptoFile(66, -2, Filled(10, 'B'), kSession, true), nullptr);
    Reinsert(true);
    TFatEntry* first = fs.fat()->entries[0].get();
    ASSERT_TRUE(fs.clearFATFile(first, kSession, true));
    EXPECT_EQ(sectorsOf(first), (std::vector<TSectorListItem>{{0, 0}}));
    // Entry 1 stays where it is: a gap, not a move.
    EXPECT_EQ(card.zones[0].substr(4, 4), std::string("\xFF\xFF\x01\x42", 4));
    EXPECT_EQ(fs.fat()->getAvailableSector(), (TSectorListItem{0, 2}));
}

TEST_F(FileOpsTest, Deletions) {
    for (char c : std::string("ABAAB")) {
        ASSERT_NE(fs.putCryptoFile(c == 'A' ? 65 : 66, -2, std::string(5, c), kSession, true),
                  nullptr);
    }
    Reinsert(true);

    // No file of the type: true, nothing written.
    EXPECT_TRUE(fs.deleteFATFile(70, kSession, true));
    EXPECT_TRUE(fs.deleteFATFiles(70, kSession, true));
    EXPECT_TRUE(card.writes.empty());

    // All three files of type 65 go with one directory write; the others move to the front.
    EXPECT_TRUE(fs.deleteFATFiles(65, kSession, true));
    EXPECT_EQ(directoryWrites(), 1u);
    EXPECT_EQ(card.zones[0].substr(3, 5), std::string("\x08\x01\x42\x04\x42", 5));

    card.writes.clear();
    EXPECT_TRUE(fs.deleteFATFile(66, kSession, true));
    EXPECT_EQ(card.zones[0].substr(3, 5), std::string("\x06\x04\x42\xFF\xFF", 5));

    // Empty entries are no files.
    card.writes.clear();
    EXPECT_TRUE(fs.deleteFATFiles(255, kSession, true));
    EXPECT_TRUE(card.writes.empty());

    const std::vector<std::pair<bool, std::string>> refused{
        {fs.deleteFATFile(-1, kSession, true), "Missing file type for delete card file function."},
        {fs.deleteFATFiles(-1, kSession, true),
         "Missing file type for delete card files function."},
        {fs.deleteFATFile(nullptr, kSession, true),
         "Missing directory entry for delete card file function."},
        {fs.clearFATFile(nullptr, kSession, true),
         "Missing directory entry for clear card file function."},
    };
    const auto m = TakePostedMessages();
    ASSERT_EQ(Errors(m).size(), refused.size());
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_FALSE(refused[i].first);
        EXPECT_EQ(Errors(m)[i].text, refused[i].second);
    }
}

TEST_F(FileOpsTest, FailedDirectoryWriteAfterDeletion) {
    ASSERT_NE(fs.putCryptoFile(65, -2, "a", kSession, true), nullptr);
    Reinsert(true);
    card.failWrites = true;
    EXPECT_FALSE(fs.deleteFATFiles(65, kSession, true));
    EXPECT_EQ(ErrorAndStatusTexts(TakePostedMessages()).back(),
              "error: Failed to delete card files. Failed to update card file directory.");
}

TEST_F(FileOpsTest, ReadingFilesOfTypes) {
    for (auto [type, c] : std::vector<std::pair<int, char>>{{65, 'a'}, {66, 'b'}, {65, 'c'}})
        ASSERT_NE(fs.putCryptoFile(type, -2, std::string(3, c), kSession, true), nullptr);
    Reinsert(false);
    // A broken second file of type 65 is left out.
    card.link(0, 2, 0xF0);

    auto files = fs.getCryptoFiles(65, kSession, true);
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0]->data.substr(0, 3), "aaa");  // full contents although mapOnly was asked

    auto byTypes = fs.getCryptoFilesByTypes({66, 65}, kSession, false);
    ASSERT_NE(byTypes, nullptr);
    ASSERT_EQ(byTypes->size(), 2u);  // directory order, not list order
    EXPECT_EQ((*byTypes)[0]->fileType, 65);
    EXPECT_EQ((*byTypes)[1]->fileType, 66);

    EXPECT_EQ(fs.getCryptoFiles(70, kSession, false), nullptr);

    fs.discardFAT();
    card.failReads = true;
    EXPECT_EQ(fs.getCryptoFiles(65, kSession, false), nullptr);
    EXPECT_EQ(fs.getCryptoFilesByTypes({65}, kSession, false), nullptr);
    const auto texts = ErrorAndStatusTexts(TakePostedMessages());
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "error: Failed to read card files. Missing card file directory."),
              1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "error: Failed to read card files by type. Missing card file directory."),
              1);
}

TEST_F(FileOpsTest, DownloadedFilesAreWrittenInOrderUntilOneFails) {
    const TDownloadFiles files{{73, -1, "Saving renewal", "\x01\x02"},
                               {83, -2, "Saving security", "\x03"},
                               {255, -2, "Never", "\x04"},
                               {65, -2, "Not reached", "\x05"}};
    EXPECT_FALSE(fs.putDownloadedFiles(&files, kSession));
    const auto m = TakePostedMessages();
    const std::vector<std::string> expectedStatuses{"status: Writing file 1 of 4 (DT_RENEWAL2)...",
                                                    "status: Writing file 2 of 4 (DT_SECURITY)...",
                                                    "status: Writing file 3 of 4 (DT_EMPTY)..."};
    std::vector<std::string> statuses;
    for (const auto& t : ErrorAndStatusTexts(m))
        if (t.rfind("status: Writing file", 0) == 0) statuses.push_back(t);
    EXPECT_EQ(statuses, expectedStatuses);
    EXPECT_EQ(ErrorAndStatusTexts(m).back(),
              "error: Failed to write card file: 255:-2. Failed to write downloaded files.");
    EXPECT_EQ(fs.cardStatus(), "Never");
    ASSERT_NE(fs.fat()->getFatEntry(73), nullptr);
    ASSERT_NE(fs.fat()->getFatEntry(83), nullptr);
    EXPECT_EQ(fs.fat()->getFatEntry(65), nullptr);

    const TDownloadFiles none;
    EXPECT_TRUE(fs.putDownloadedFiles(&none, kSession));
    EXPECT_FALSE(fs.putDownloadedFiles(nullptr, kSession));
    EXPECT_EQ(ErrorAndStatusTexts(TakePostedMessages()),
              std::vector<std::string>{
                  "error: Missing downloaded files sent to write downloaded files function."});
}

// Directory writes that move entries (compaction after deletions, a card fill), with the card
// pulled after every number of card writes (16-byte pages). Whatever the moment, the re-read
// directory must name every file the operation keeps exactly once, with its contents, name nothing
// but files of before and after, and need no file deleted by the check.
class PulledDuringDirectoryWrite : public FileOpsTest {
protected:
    struct Start {
        int type;  // -1: an empty entry
        char fill;
    };
    struct Expect {
        int type;
        char fill;
        int least, most;     // how many files of the type the card may name
        char otherFill = 0;  // a replaced file: its old or its new contents
    };
    struct Case {
        const char* name;
        std::vector<Start> start;
        std::function<bool(TCardFileSystem&)> operation;
        std::vector<Expect> expect;  // every type the card may name
    };

    // Lays out one file of 20 bytes per start entry and leaves the gaps empty on the card.
    void Build(const std::vector<Start>& start) {
        SetUp();
        fs.discardFAT();
        for (const Start& e : start)
            ASSERT_NE(
                fs.putCryptoFile(e.type < 0 ? 200 : e.type, -2, Filled(20, e.fill), kSession, true),
                nullptr);
        for (std::size_t i = 0; i < start.size(); ++i) {
            if (start[i].type < 0) {
                ASSERT_TRUE(fs.deleteFATFile(fs.fat()->entries[i].get(), kSession, false));
            }
        }
        ASSERT_TRUE(fs.writeFAT(kSession, false));
        Reinsert(true);
    }

    void Check(const Case& c, int pulledAfter) {
        SCOPED_TRACE("pulled after " + std::to_string(pulledAfter) + " writes");
        card.failWrites = card.failReads = false;
        card.writesBeforePull = -1;
        fs.discardFAT();
        TakePostedMessages();
        ASSERT_TRUE(fs.readFAT(true, kSession));
        EXPECT_TRUE(Errors(TakePostedMessages()).empty());
        std::map<int, int> named;
        for (const auto& e : fs.fat()->entries)
            if (e->inUse()) ++named[e->fileType];
        for (const Expect& x : c.expect) {
            SCOPED_TRACE("type " + std::to_string(x.type));
            EXPECT_GE(named[x.type], x.least);
            EXPECT_LE(named[x.type], x.most);
            if (named[x.type] > 0) {
                auto files = fs.getCryptoFiles(x.type, kSession, false);
                ASSERT_NE(files, nullptr);
                const std::string tail = Filled(kPayload - 20, '\xFF');
                for (const auto& f : *files)
                    EXPECT_TRUE(f->data == Filled(20, x.fill) + tail ||
                                (x.otherFill && f->data == Filled(20, x.otherFill) + tail))
                        << f->data.substr(0, 20);
            }
            named.erase(x.type);
        }
        EXPECT_TRUE(named.empty()) << "a file that was never written";
        TakePostedMessages();
    }

    void Run(const Case& c) {
        SCOPED_TRACE(c.name);
        Build(c.start);
        if (HasFatalFailure()) return;
        const auto start = card.zones;
        card.cardWrites = 0;
        ASSERT_TRUE(c.operation(fs));
        const int total = card.cardWrites;
        Check(c, total);
        for (int n = 0; n < total; ++n) {
            card.zones = start;
            Reinsert(true);
            card.writesBeforePull = n;
            c.operation(fs);
            Check(c, n);
            if (HasFailure()) return;
        }
    }
};

TEST_F(PulledDuringDirectoryWrite, EveryStateIsAValidDirectory) {
    // Twenty files fill the first three blocks of the directory.
    std::vector<Start> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back({70 + i, static_cast<char>('a' + i)});
    std::vector<Expect> allButSecond;
    for (int i = 0; i < 20; ++i)
        allButSecond.push_back({70 + i, static_cast<char>('a' + i), i == 1 ? 0 : 1, 1});

    // Three files of one type among seventeen others, in the first, second and third block.
    std::vector<Start> mixed;
    std::vector<Expect> mixedAfter{{60, 'z', 0, 3}};
    for (int i = 0; i < 20; ++i) {
        const bool doomed = i == 0 || i == 7 || i == 15;
        mixed.push_back({doomed ? 60 : 70 + i, doomed ? 'z' : static_cast<char>('a' + i)});
        if (!doomed) mixedAfter.push_back({70 + i, static_cast<char>('a' + i), 1, 1});
    }

    // A file to copy in entry 0, then gaps and other files: the card fill's directory write.
    std::vector<Start> toFill{{50, 'f'}};
    for (int i = 1; i < 18; ++i) toFill.push_back(i % 3 == 0 ? Start{70 + i, 'o'} : Start{-1, 0});
    std::vector<Expect> filled{{50, 'f', 1, 18}};
    for (int i = 1; i < 18; ++i)
        if (i % 3 == 0) filled.push_back({70 + i, 'o', 0, 1});
    const auto fill = [](TCardFileSystem& f) {
        const auto& entries = f.fat()->entries;
        auto file = f.getCryptoFile(entries[0]->fileType, entries[0].get(), kSession, false);
        if (!file) return false;
        for (std::size_t i = 1; i < 18; ++i)
            if (entries[i]->fileType != file->fileType &&
                !f.putCryptoFile(file->fileType, static_cast<int32_t>(i), file->data, kSession,
                                 false))
                return false;
        return f.writeFAT(kSession, true);
    };

    // A replacement whose directory the caller writes compacted: the files behind a gap move.
    std::vector<Start> gapped = twenty;
    gapped[2] = {-1, 0};
    gapped[9] = {-1, 0};
    std::vector<Expect> replaced;
    for (int i = 0; i < 20; ++i)
        if (i != 2 && i != 9)
            replaced.push_back({70 + i, static_cast<char>('a' + i), 1, 1, i == 12 ? 'N' : '\0'});
    const auto replace = [](TCardFileSystem& f) {
        return f.putCryptoFile(82, -1, Filled(20, 'N'), kSession, false) &&
               f.writeFAT(kSession, true);
    };

    // A deletion whose directory write fails without a pull (the server's encryption, the card
    // refusing it) leaves the card's copy unknown; the next directory write of the same insertion
    // must still go in the safe order, or a header written first drops the files behind it.
    std::vector<Expect> twoDeleted;
    for (int i = 0; i < 20; ++i)
        twoDeleted.push_back({70 + i, static_cast<char>('a' + i), i == 1 || i == 4 ? 0 : 1, 1});
    const auto failedThenDeleted = [this](TCardFileSystem& f) {
        // The pull, when armed, is for the second write.
        const int armed = card.writesBeforePull;
        card.writesBeforePull = -1;
        card.failWrites = true;
        if (f.deleteFATFile(71, kSession, true)) return false;
        card.failWrites = false;
        card.writesBeforePull = armed;
        return f.deleteFATFile(74, kSession, true);
    };

    const std::vector<Case> cases{
        {"deletion after a failed directory write", twenty, failedThenDeleted, twoDeleted},
        {"deletion of an early file", twenty,
         [](TCardFileSystem& f) { return f.deleteFATFile(71, kSession, true); }, allButSecond},
        {"deletion of three files", mixed,
         [](TCardFileSystem& f) { return f.deleteFATFiles(60, kSession, true); }, mixedAfter},
        {"card fill", toFill, fill, filled},
        {"replacement written compacted by the caller", gapped, replace, replaced},
    };
    for (const Case& c : cases) Run(c);
}

class DumpCard : public FakeCard {
public:
    DumpCard() : FakeCard(128, 32) {}
    std::string getResponseFromCard(const std::string& apdu) override {
        commands.push_back(apdu);
        return std::string(240, '\x5A') + "\x90\x00";
    }
    std::vector<std::string> commands;
};

TEST(CardDump, ConfigurationAnswerAndFirstPageOfZoneZero) {
    DumpCard card;
    card.zones[0] = std::string(128, '\x11');
    TCardFileSystem fs(card);
    auto dump = fs.getCardDump(kSession);
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(card.commands, std::vector<std::string>{std::string("\x00\xB6\x00\x00\xF0", 5)});
    EXPECT_EQ(dump->config, std::string(240, '\x5A') + "\x90\x00");
    EXPECT_EQ(dump->fat, std::string(128, '\x11'));

    card.failReads = true;
    EXPECT_EQ(fs.getCardDump(kSession)->fat, "");
    GlobalMessageQueue().clear();
}

}  // namespace
}  // namespace keyvio::test
