// Two disciplines of the directory operations on the in-memory card: compaction moves every file
// to the front, the one in the directory's last entry too; and every operation holds the
// directory lock across the points where the held directory is changed and not yet written, so
// no other thread can come between. The second is checked at fixed points of each operation,
// deterministically, not by a sanitizer's luck.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "FakeCard.h"
#include "cardfs/CardFileSystem.h"

namespace keyvio::test {
namespace {

const std::string kSession = "S1";

// ---- compaction reaches the last entry ----

TEST(Compaction, MovesTheFileInTheLastEntryToTheFront) {
    GlobalMessageQueue().clear();
    FakeCard card{2048, 128};
    // 125 entries (E = 254); files in entry 3 and in entry 124, the last one. The last file in
    // use ends at 1-based position 254.
    std::vector<int> bytes(2 * 125, 0xFF);
    bytes[2 * 3] = 0x00, bytes[2 * 3 + 1] = 65;
    bytes[2 * 124] = 0x10, bytes[2 * 124 + 1] = 66;
    card.zones[0].replace(0, 255, Directory(254, 128, 0xFF, 254, bytes));
    card.link(0, 0, 0xFF);
    card.link(1, 0, 0xFF);
    TCardFileSystem fs{card};
    ASSERT_TRUE(fs.readFAT(true, kSession));
    ASSERT_EQ(fs.fat()->entries[124]->fileType, 66);

    EXPECT_TRUE(fs.writeFAT(kSession, true));
    const auto& entries = fs.fat()->entries;
    EXPECT_EQ(entries[0]->fileType, 65);
    EXPECT_EQ(entries[1]->fileType, 66);
    EXPECT_EQ(entries[124]->fileType, 255);
    // On the card: both files at the front, the last-in-use offset after the second, the last
    // entry empty.
    const std::string& z = card.zones[0];
    EXPECT_EQ(z.substr(3, 5), std::string("\x08\x00\x41\x10\x42", 5));
    EXPECT_EQ(z.substr(252, 2), std::string("\xFF\xFF", 2));
    // Read back fresh, the card names the two files and nothing else.
    TCardFileSystem again{card};
    ASSERT_TRUE(again.readFAT(true, kSession));
    std::vector<int> types;
    for (const auto& e : again.fat()->entries)
        if (e->inUse()) types.push_back(e->fileType);
    EXPECT_EQ(types, (std::vector<int>{65, 66}));
    GlobalMessageQueue().clear();
}

// ---- the directory lock at the points where it must be held ----

// What the probe saw: the point reached, and whether another thread could take the lock there.
std::atomic<const char*> wantedPoint{nullptr};
std::atomic<bool> reached{false};
std::atomic<bool> takenByAnother{false};

void Probe(const char* point) {
    const char* wanted = wantedPoint.load();
    if (wanted == nullptr || std::string(point) != wanted || reached.exchange(true)) return;
    std::thread other([] {
        if (DirectoryLock().try_lock()) {
            takenByAnother = true;
            DirectoryLock().unlock();
        }
    });
    other.join();
}

struct LockCase {
    const char* name;  // the operation, and its point
    const char* point;
    std::function<bool(TCardFileSystem&)> run;
};

void PrintTo(const LockCase& c, std::ostream* os) {
    *os << c.name;
}

class DirectoryLockDiscipline : public ::testing::TestWithParam<LockCase> {
protected:
    void SetUp() override {
        GlobalMessageQueue().clear();
        // Files 65 (zone 0, sector 0) and 66 (zone 0, sectors 1 and 2), entry 0 empty.
        card.zones[0].replace(0, 255,
                              Directory(254, 128, 0xFF, 10, {0xFF, 0xFF, 0x00, 65, 0x01, 66}));
        card.link(0, 0, 0xFF);
        card.link(0, 1, 0x02);
        card.link(0, 2, 0xFF);
        reached = false;
        takenByAnother = false;
        SetDirectoryCheckpointHook(&Probe);
    }
    void TearDown() override {
        SetDirectoryCheckpointHook(nullptr);
        wantedPoint = nullptr;
        GlobalMessageQueue().clear();
    }
    FakeCard card{2048, 128};
    TCardFileSystem fs{card};
};

TEST_P(DirectoryLockDiscipline, NoOtherThreadGetsTheLockWhileTheHeldDirectoryIsHalfChanged) {
    const LockCase& c = GetParam();
    wantedPoint = c.point;
    EXPECT_TRUE(c.run(fs));
    ASSERT_TRUE(reached.load()) << "the operation never reached " << c.point;
    EXPECT_FALSE(takenByAnother.load()) << "another thread took the directory lock at " << c.point;
    // Released once the operation has ended.
    std::thread after([] {
        ASSERT_TRUE(DirectoryLock().try_lock());
        DirectoryLock().unlock();
    });
    after.join();
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DirectoryLockDiscipline,
    ::testing::Values(
        LockCase{"DeleteFilesByType", "deleteFATFiles",
                 [](TCardFileSystem& fs) { return fs.deleteFATFiles(66, kSession, true); }},
        LockCase{"DeleteFile", "deleteFATFile",
                 [](TCardFileSystem& fs) { return fs.deleteFATFile(66, kSession, true); }},
        LockCase{"ClearFile", "clearFATFile",
                 [](TCardFileSystem& fs) {
                     fs.readFAT(false, kSession);
                     return fs.clearFATFile(fs.fat()->getFatEntry(65), kSession, true);
                 }},
        LockCase{"WriteFile", "putCryptoFile",
                 [](TCardFileSystem& fs) {
                     return fs.putCryptoFile(67, -2, std::string(200, 'x'), kSession, true) !=
                            nullptr;
                 }},
        LockCase{"CompactDirectory", "writeFAT",
                 [](TCardFileSystem& fs) {
                     fs.readFAT(false, kSession);
                     return fs.writeFAT(kSession, true);
                 }},
        LockCase{"MapFreeSpace", "mapFreeSpace",
                 [](TCardFileSystem& fs) { return fs.mapFreeSpace(kSession); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace keyvio::test
