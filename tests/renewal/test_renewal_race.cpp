// The auto-renewal tick reading the card's renewal settings on the user-interface thread while a
// renewal transaction deletes and writes those settings on the transaction thread, both over one
// card file system. Meant for the ThreadSanitizer build (scripts/tsan.sh): every access to the
// cached directory and to the card's renewal fields must be ordered by their locks. The ordinary
// build checks what each side sees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../cardfs/FakeCard.h"
#include "support/RenewalFile.h"
#include "card/CardState.h"
#include "card/Keyvio.h"
#include "cardfs/CardFileSystem.h"
#include "messages/MessageQueue.h"
#include "renewal/AutoRenewal.h"

namespace {

using namespace keyvio;

const std::string kSession = "S1";

// The in-memory card with its own card I/O lock taken around every exchange, as the card layer
// takes it around each of its exchanges.
class LockedCard : public test::FakeCard {
public:
    LockedCard() : FakeCard(1024, 64) {}
    std::string readUserZone(int32_t zone, int32_t bytes, const std::string& sid) override {
        std::lock_guard<std::recursive_mutex> io(CardIOLock());
        return FakeCard::readUserZone(zone, bytes, sid);
    }
    std::string readUserZone(int32_t zone, int32_t sector, const std::string& sid,
                             bool mapOnly) override {
        std::lock_guard<std::recursive_mutex> io(CardIOLock());
        return FakeCard::readUserZone(zone, sector, sid, mapOnly);
    }
    bool writeUserZoneBytes(int32_t zone, int32_t address, const std::string& data,
                            const std::string& sid, bool antiTearing) override {
        std::lock_guard<std::recursive_mutex> io(CardIOLock());
        return FakeCard::writeUserZoneBytes(zone, address, data, sid, antiTearing);
    }
};

TEST(RenewalRace, TickReadsTheSettingsWhileTheRenewalTransactionRewritesThem) {
    LockedCard card;
    card.zones[0].replace(0, 255, test::Directory(254, 64, 0xFF, 0));
    TCardFileSystem fs(card);
    renewaltest::RenewalSettings settings;
    const std::string bytes = renewaltest::RenewalFileBytes(settings);
    ASSERT_NE(fs.putCryptoFile(kFileTypeRenewal2, -2, bytes, kSession, true), nullptr);
    ASSERT_NE(fs.putCryptoFile(3, -2, std::string(40, 'x'), kSession, true), nullptr);

    TKeyvio keyvio(0);
    // The transaction runs at least kRounds rounds, and on until the tick has read the settings
    // a few times: on a loaded machine the tick may get no turn in the first rounds at all, and a
    // fixed round count would then test nothing (and fail the count below). The time bound only
    // keeps a tick that never reads them from hanging the test.
    constexpr int kRounds = 150;
    constexpr int kReadsWanted = 5;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::atomic<bool> done{false};
    std::atomic<int> settingsSeen{0};
    std::thread worker([&] {
        // The renewal transaction: DT 73, PF 73, then the rescheduling of the card's renewal.
        for (int i = 0; i < kRounds ||
                        (settingsSeen < kReadsWanted && std::chrono::steady_clock::now() < giveUp);
             ++i) {
            fs.deleteFATFiles(kFileTypeRenewal2, kSession, true);
            renewaltest::RenewalSettings next = settings;
            next.secret[0] = static_cast<char>('a' + i % 26);
            fs.putCryptoFile(kFileTypeRenewal2, -1, renewaltest::RenewalFileBytes(next), kSession,
                             true);
            TRenewalFields fields;
            fields.sharedSecret = next.secret;
            fields.nextRenewalDate = TDateTime{} + std::chrono::hours(i + 1);
            keyvio.setRenewal(fields);
        }
        done = true;
    });
    // The tick: the renewal fields, and the settings file read from the card.
    while (!done) {
        const TRenewalFields fields = keyvio.renewal();
        EXPECT_EQ(fields.sharedSecret.empty(), fields.nextRenewalDate == TDateTime{});
        if (auto read = ReadAutoRenewalSettings(fs, kSession)) {
            ++settingsSeen;
            EXPECT_EQ(read->secretKey.substr(1), settings.secret.substr(1));
        }
    }
    worker.join();
    GlobalMessageQueue().clear();
    EXPECT_GE(settingsSeen, kReadsWanted);
    // Afterwards the card holds one renewal file beside the other file, and both read back.
    fs.discardFAT();
    ASSERT_TRUE(fs.readFAT(true, kSession));
    auto files = fs.getCryptoFiles(kFileTypeRenewal2, kSession, false);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->size(), 1u);
    EXPECT_NE(fs.getCryptoFile(3, nullptr, kSession, false), nullptr);
    GlobalMessageQueue().clear();
}

}  // namespace
