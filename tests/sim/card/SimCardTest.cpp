/*
 * Sends raw commands to a SimCard and checks the status words, the data and the state left behind.
 * The tests also play the server: ServerRelay computes both authentication commands from the
 * card's own profile, and PrepareWrite makes an encrypted write and its checksum. Writing to a
 * zone needs both authentication stages with that zone's key and the zone selected; the write is
 * then held until its checksum arrives. The card reports lasting changes through a save callback,
 * which the fixture records in saved and saves.
 */
#include <gtest/gtest.h>

#include "SimCard.h"
#include "TestHelpers.h"

using sim::Bytes;
using sim::CardProfile;
using sim::SimCard;
using simtest::H;
using simtest::Sw;

namespace {

// What the server does with the card's keys: the two verify-crypto commands and the keys
// they lead to.
struct Relay {
    Bytes stage1, stage2, encKey;
};

// Builds both commands at once from the profile as it is now. The first challenge depends on the
// key's counter and cryptogram, and the second on the session key that comes from the next
// cryptogram. An attempt can change the counter or the cryptogram, so a relay has to be computed
// anew for each one. The spoil flags flip one bit of a challenge and leave the rest right.
Relay ServerRelay(const CardProfile& p, int k, bool spoilStage1 = false, bool spoilStage2 = false) {
    Bytes q = sim::RandomBytes(8), q2 = sim::RandomBytes(8);
    const Bytes& g = p.keys[k];
    Bytes ch = sim::Stage1Challenge(g, p.counters[k], p.ci[k], q);
    if (spoilStage1) ch[0] = static_cast<char>(ch[0] ^ 1);
    Bytes s = sim::SessionKey(g, sim::NextCi(g, p.ci[k], q), q);
    Bytes ch2 = sim::Stage2Challenge(s, q2);
    if (spoilStage2) ch2[7] = static_cast<char>(ch2[7] ^ 0x80);
    Relay r;
    r.stage1 = Bytes{0x00, static_cast<char>(0xB8), static_cast<char>(k), 0x00, 0x10} + q + ch;
    // Bit 0x10 in the third byte marks the second stage: key 1 gives 0x01 and then 0x11. The last
    // header byte is the data length, 8 random bytes and 8 of challenge.
    r.stage2 =
        Bytes{0x00, static_cast<char>(0xB8), static_cast<char>(k | 0x10), 0x00, 0x10} + q2 + ch2;
    r.encKey = sim::EncryptionKey(s, q2);
    return r;
}

// The address goes high byte first, so 0x0100 becomes 01 00. The count is cut to one byte, so 256
// would be sent as 00.
Bytes ReadCmd(unsigned addr, unsigned n) {
    return Bytes{0x00, static_cast<char>(0xB2), static_cast<char>(addr >> 8),
                 static_cast<char>(addr & 0xFF), static_cast<char>(n)};
}

class SimCardTest : public ::testing::Test {
protected:
    SimCardTest()
        : card(MakeProfile(), [this](const CardProfile& p) {
              saved = p;
              ++saves;
          }) {}

    static CardProfile MakeProfile() {
        CardProfile p = sim::DefaultCardProfile();
        p.pageSize = 128;
        for (int z = 0; z < CardProfile::kZones; ++z) {
            p.zones[z] = Bytes(128, '\0');
            // Byte i of zone z is z * 16 + i, cut to 8 bits, so the same address differs between
            // zones: byte 40 is 0x28 in zone 0 and 0x58 in zone 3.
            for (int i = 0; i < 128; ++i) p.zones[z][i] = static_cast<char>(z * 16 + i);
        }
        // Gives zone 5 another key than zones 2 and 3, which key 1 opens, for the tests of access
        // under the wrong key.
        p.keyIndex[5] = 2;
        return p;
    }

    Bytes Send(const Bytes& apdu) {
        // A mute card gives no answer; that fails the test here, and the caller gets empty bytes.
        // The mute test calls Process directly for this reason.
        auto r = card.Process(apdu);
        EXPECT_TRUE(r.has_value());
        return r.value_or(Bytes());
    }
    std::string SendSw(const std::string& hex) { return Sw(Send(H(hex))); }

    // Authenticates with key k the way the client relays it; returns E.
    Bytes Authenticate(int k) {
        Relay r = ServerRelay(card.profile(), k);
        EXPECT_EQ(Sw(Send(r.stage1)), "9000");
        EXPECT_EQ(Sw(Send(r.stage2)), "9000");
        return r.encKey;
    }

    // A write as the server prepares it: ciphertext and checksum.
    std::pair<Bytes, Bytes> PrepareWrite(const Bytes& e, unsigned zone, unsigned addr,
                                         const Bytes& plain) {
        // The command carries the address but not the zone, while keystream and checksum depend on
        // both. The caller has to select the same zone first, or the card computes different
        // values.
        Bytes cmd{0x00, static_cast<char>(0xB0), static_cast<char>(addr >> 8),
                  static_cast<char>(addr & 0xFF), static_cast<char>(plain.size())};
        cmd += sim::ApplyKeystream(e, "wr", zone, addr, plain);
        return {cmd, H("00 B4 02 00 02") + sim::WriteChecksum(e, zone, addr, plain)};
    }

    CardProfile saved;
    int saves = 0;
    // Declared after saved and saves, so both exist before the card can call the callback and
    // outlive it.
    SimCard card;
};

TEST_F(SimCardTest, ConfigurationZoneFieldsAtTheirAddresses) {
    struct Case {
        const char* apdu;
        const char* data;
    } cases[] = {
        {"00 B6 00 06 02", "0016"},                              // size indicator, 128-byte page
        {"00 B6 00 0C 02", "4B56"},                              // CMC
        {"00 B6 00 19 07", "4B000007000000"},                    // K000000007
        {"00 B6 00 40 10", "00112233445566778899AABBCCDDEEFF"},  // issuer
        {"00 B6 00 60 01", "FF"},                                // attempt counter of key 1
        {"00 B6 00 60 08", "FF20212223242526"},                  // counter + Ci of key 1
        {"00 B6 00 80 08", "FF40414243444546"},                  // key 3
        {"00 B6 00 B4 01", "FF"},                                // termination byte
    };
    // The identification is the letter, two zero bytes and the number, low byte first. The key
    // blocks are 16 bytes apart, key 1 at 0x60 and key 3 at 0x80, each a counter followed by seven
    // cryptogram bytes.
    for (const auto& c : cases) {
        Bytes r = Send(H(c.apdu));
        ASSERT_EQ(Sw(r), "9000") << c.apdu;
        EXPECT_EQ(sim::ToHex(r.substr(0, r.size() - 2)), c.data) << c.apdu;
    }
    Bytes dump = Send(H("00 B6 00 00 F0"));
    ASSERT_EQ(dump.size(), 242u);
    EXPECT_EQ(dump.substr(0, 240), card.ConfigZone());
}

TEST_F(SimCardTest, SecretsAreNotInTheConfigurationZone) {
    Bytes c = card.ConfigZone();
    for (const auto& g : card.profile().keys) EXPECT_EQ(c.find(g), Bytes::npos);
    EXPECT_EQ(c.find(card.profile().password), Bytes::npos);
}

TEST(SimCardIdentity, SerialAndPageSizeEncoding) {
    struct Case {
        const char* serial;
        int pageSize;
        const char* id;
        const char* indicator;
    } cases[] = {
        {"S123456789", 1024, "53000015CD5B07", "0128"},
        {"A000000001", 2048, "41000001000000", "0256"},
        {"K4294967295", 128, "4B0000FFFFFFFF", "0016"},
    };
    // 123456789 is 0x075BCD15 and is stored as 15 CD 5B 07. Read as decimal digits, the indicator
    // matches the capacity of 16 zones in kilobits: 16 * 1024 * 8 = 131072 bits, or 128.
    for (const auto& c : cases) {
        CardProfile p = sim::DefaultCardProfile();
        p.serial = c.serial;
        p.pageSize = c.pageSize;
        SimCard card(p);
        Bytes cz = card.ConfigZone();
        EXPECT_EQ(sim::ToHex(cz.substr(0x19, 7)), c.id) << c.serial;
        EXPECT_EQ(sim::ToHex(cz.substr(0x06, 2)), c.indicator) << c.serial;
    }
    // 4294967295 is the largest number four bytes hold, so one more is refused with an empty
    // result, as is a serial without its leading letter.
    EXPECT_TRUE(sim::SerialToIdentification("K4294967296").empty());
    EXPECT_TRUE(sim::SerialToIdentification("1234567890").empty());
}

TEST_F(SimCardTest, BadAddressesAndLengths) {
    struct Case {
        const char* apdu;
        const char* sw;
    } cases[] = {
        {"00 B6 00 F0 01", "6B00"},  // past the configuration zone
        {"00 B6 00 EF 02", "6B00"},  // crosses its end
        {"00 B6 00 00", "6700"},     // no length
        {"00 B4 03 10", "6A82"},     // user zone 16
        {"00 B2 00 00 10", "6986"},  // no zone selected yet
        {"00 C0 00 00 00", "6D00"}, {"80 B6 00 00 01", "6E00"},
    };
    // The rows share one card, and the read without a zone relies on the refused selection of zone
    // 16 leaving nothing selected. The last valid configuration address is 0xEF = 239, so two
    // bytes from there cross the end.
    for (const auto& c : cases) EXPECT_EQ(SendSw(c.apdu), c.sw) << c.apdu;
    ASSERT_EQ(SendSw("00 B4 03 00"), "9000");
    EXPECT_EQ(SendSw("00 B2 00 7F 02"), "6B00");  // past the 128-byte zone
    EXPECT_EQ(Sw(Send(ReadCmd(0x0100, 1))), "6B00");
}

TEST_F(SimCardTest, ZoneZeroReadsInClearWithoutAuthenticationOtherZonesDoNot) {
    ASSERT_EQ(SendSw("00 B4 03 00"), "9000");
    Bytes r = Send(ReadCmd(4, 8));
    EXPECT_EQ(r, card.profile().zones[0].substr(4, 8) + H("9000"));
    ASSERT_EQ(SendSw("00 B4 03 01"), "9000");
    EXPECT_EQ(Sw(Send(ReadCmd(0, 8))), "6982");
    EXPECT_EQ(Sw(Send(H("00 B0 00 00 01 AA"))), "6982");
}

TEST_F(SimCardTest, CorrectRelayAuthenticatesAndReadsComeThroughTheKeystream) {
    const Bytes oldCi = card.profile().ci[1];
    Bytes e = Authenticate(1);
    EXPECT_TRUE(card.encryptionActive());
    EXPECT_EQ(card.authenticatedKey(), 1);
    // The cryptogram moved on and was saved, so the server's next relay is computed from it.
    EXPECT_NE(card.profile().ci[1], oldCi);
    EXPECT_EQ(saved.ci[1], card.profile().ci[1]);
    EXPECT_EQ(sim::ToHex(card.ConfigZone().substr(0x61, 7)), sim::ToHex(card.profile().ci[1]));

    // Once encryption is active, zone 0 comes enciphered as well, although it reads in clear
    // without authentication.
    for (unsigned zone : {0u, 3u}) {
        ASSERT_EQ(Sw(Send(Bytes{0x00, static_cast<char>(0xB4), 0x03, static_cast<char>(zone)})),
                  "9000");
        Bytes r = Send(ReadCmd(40, 70));  // more than one 32-byte keystream block
        ASSERT_EQ(Sw(r), "9000");
        Bytes cipher = r.substr(0, 70);
        EXPECT_NE(cipher, card.profile().zones[zone].substr(40, 70));
        // The same function enciphers and deciphers. Direction, zone and address enter the
        // keystream, so "rd", the selected zone and 40 must match the read. The 70 bytes need
        // three blocks: 32 + 32 + 6.
        EXPECT_EQ(sim::ApplyKeystream(e, "rd", zone, 40, cipher),
                  card.profile().zones[zone].substr(40, 70))
            << "zone " << zone;
    }
    // A second authentication works from the new cryptogram.
    Authenticate(1);
}

TEST_F(SimCardTest, AuthenticationOpensOnlyTheZonesOfItsKey) {
    Authenticate(1);
    ASSERT_EQ(SendSw("00 B4 03 05"), "9000");  // zone 5 is guarded by key 2
    EXPECT_EQ(Sw(Send(ReadCmd(0, 4))), "6982");
    // The new authentication replaces the one with key 1 and keeps the selected zone, so zone 5 is
    // readable without another selection.
    Authenticate(2);
    EXPECT_EQ(Sw(Send(ReadCmd(0, 4))), "9000");
    ASSERT_EQ(SendSw("00 B4 03 01"), "9000");
    EXPECT_EQ(Sw(Send(ReadCmd(0, 4))), "6982");
}

TEST_F(SimCardTest, WrongChallengeClearsOneCounterBitAndRightOneRestoresIt) {
    const Bytes oldCi = card.profile().ci[1];
    const char* expected[] = {"FE", "FC", "F8", "F0"};
    for (const char* counter : expected) {
        // The counter is part of the challenge and falls on each turn, so the relay is built
        // inside the loop; the flipped bit is then the one thing wrong.
        Relay bad = ServerRelay(card.profile(), 1, true);
        EXPECT_EQ(Sw(Send(bad.stage1)), "6999");
        EXPECT_EQ(sim::ToHex(Send(H("00 B6 00 60 01")).substr(0, 1)), counter);
        EXPECT_EQ(saved.counters[1], card.profile().counters[1]);
    }
    EXPECT_EQ(card.profile().ci[1], oldCi);
    EXPECT_EQ(card.authenticatedKey(), -1);
    EXPECT_EQ(card.profile().counters[2], 0xFF);  // other keys untouched
    Authenticate(1);
    EXPECT_EQ(card.profile().counters[1], 0xFF);
}

TEST_F(SimCardTest, CounterAtZeroRefusesEvenTheRightChallenge) {
    // Eight wrong tries clear the eight bits of FF. After that a challenge computed correctly for
    // counter 0 is refused as well, so a success can no longer bring the counter back.
    for (int i = 0; i < 8; ++i) Send(ServerRelay(card.profile(), 1, true).stage1);
    ASSERT_EQ(card.profile().counters[1], 0x00);
    Relay good = ServerRelay(card.profile(), 1);
    EXPECT_EQ(Sw(Send(good.stage1)), "6999");
    EXPECT_EQ(card.profile().counters[1], 0x00);
    EXPECT_EQ(card.authenticatedKey(), -1);
}

TEST_F(SimCardTest, SecondStageNeedsTheFirstAndTheRightChallenge) {
    Relay r = ServerRelay(card.profile(), 1);
    EXPECT_EQ(Sw(Send(r.stage2)), "6999");  // no first stage yet
    EXPECT_FALSE(card.encryptionActive());

    Relay spoilt = ServerRelay(card.profile(), 1, false, true);
    EXPECT_EQ(Sw(Send(spoilt.stage1)), "9000");
    // The failure also drops what the first stage gained, but costs no attempt: the counter stays
    // at FF.
    EXPECT_EQ(Sw(Send(spoilt.stage2)), "6999");
    EXPECT_FALSE(card.encryptionActive());
    EXPECT_EQ(card.authenticatedKey(), -1);
    EXPECT_EQ(card.profile().counters[1], 0xFF);

    // Second stage with another key index than the first.
    Relay k1 = ServerRelay(card.profile(), 1);
    EXPECT_EQ(Sw(Send(k1.stage1)), "9000");
    Bytes other = k1.stage2;
    // 0x12 is the second stage for key 2, while the first stage was made with key 1.
    other[2] = 0x12;
    EXPECT_EQ(Sw(Send(other)), "6999");
}

TEST_F(SimCardTest, WriteCommitsOnlyWithTheRightChecksum) {
    Bytes e = Authenticate(1);
    ASSERT_EQ(SendSw("00 B4 03 02"), "9000");
    const Bytes before = card.profile().zones[2];
    const Bytes plain = H("0102030405060708090A0B0C0D0E0F10");

    auto [write, checksum] = PrepareWrite(e, 2, 16, plain);
    Bytes wrongSum = checksum;
    // Index 5 is the first checksum byte, right after the five header bytes.
    wrongSum[5] = static_cast<char>(wrongSum[5] ^ 0xFF);
    // 6200 means that the write is held and still needs its checksum before the zone changes.
    EXPECT_EQ(Sw(Send(write)), "6200");
    EXPECT_EQ(Sw(Send(wrongSum)), "6999");
    EXPECT_EQ(card.profile().zones[2], before);
    EXPECT_EQ(Sw(Send(checksum)), "6985");  // the failed write is gone
    EXPECT_EQ(card.profile().zones[2], before);

    // Another command between write and checksum drops the write.
    EXPECT_EQ(Sw(Send(write)), "6200");
    EXPECT_EQ(SendSw("00 B6 00 60 01"), "9000");
    EXPECT_EQ(Sw(Send(checksum)), "6985");
    EXPECT_EQ(card.profile().zones[2], before);

    const int savesBefore = saves;
    // The same bytes can be sent again, because keystream and checksum depend on the key, zone,
    // address and data and not on earlier attempts.
    EXPECT_EQ(Sw(Send(write)), "6200");
    EXPECT_EQ(Sw(Send(checksum)), "9000");
    EXPECT_EQ(card.profile().zones[2].substr(16, 16), plain);
    EXPECT_EQ(card.profile().zones[2].substr(0, 16), before.substr(0, 16));
    EXPECT_EQ(card.profile().zones[2].substr(32), before.substr(32));
    EXPECT_EQ(saves, savesBefore + 1);
    EXPECT_EQ(saved.zones[2], card.profile().zones[2]);

    Bytes r = Send(ReadCmd(16, 16));
    ASSERT_EQ(Sw(r), "9000");
    EXPECT_EQ(sim::ApplyKeystream(e, "rd", 2, 16, r.substr(0, 16)), plain);
}

TEST_F(SimCardTest, WritesNeedEncryptionUnderTheZonesKey) {
    // First stage only: authenticated, but encryption is not active.
    Relay r = ServerRelay(card.profile(), 1);
    ASSERT_EQ(Sw(Send(r.stage1)), "9000");
    ASSERT_EQ(SendSw("00 B4 03 01"), "9000");
    EXPECT_EQ(SendSw("00 B0 00 00 02 AA BB"), "6982");
    ASSERT_EQ(Sw(Send(r.stage2)), "9000");
    ASSERT_EQ(SendSw("00 B4 03 05"), "9000");  // key 2's zone
    EXPECT_EQ(SendSw("00 B0 00 00 02 AA BB"), "6982");
    // Key 1 still does not open this zone, so 6B00 and 6700 show that address and length are
    // checked before the access right.
    EXPECT_EQ(SendSw("00 B0 00 7F 02 AA BB"), "6B00");  // past the zone
    EXPECT_EQ(SendSw("00 B0 00 00 03 AA BB"), "6700");  // length byte disagrees
}

TEST_F(SimCardTest, ResetCryptoAndEndOfSessionDropTheAuthentication) {
    Authenticate(1);
    EXPECT_EQ(SendSw("00 B8 00 00"), "9000");
    EXPECT_FALSE(card.encryptionActive());
    ASSERT_EQ(SendSw("00 B4 03 00"), "9000");
    EXPECT_EQ(Send(ReadCmd(0, 4)), card.profile().zones[0].substr(0, 4) + H("9000"));

    Authenticate(1);
    card.EndSession();
    EXPECT_FALSE(card.encryptionActive());
    EXPECT_EQ(card.selectedZone(), -1);

    card.faults().resetCrypto6700 = true;
    Authenticate(1);
    // Unlike a replaced status, this knob changes only the answer: the reset itself still takes
    // place.
    EXPECT_EQ(SendSw("00 B8 00 00"), "6700");
    EXPECT_FALSE(card.encryptionActive());
}

TEST_F(SimCardTest, PasswordTerminatesAndRestores) {
    const std::string right = "00 BA 10 00 03 A5 5A 01";
    const std::string wrong = "00 BA 10 00 03 00 00 00";
    auto termination = [&] { return sim::ToHex(Send(H("00 B6 00 B4 01")).substr(0, 1)); };

    EXPECT_EQ(SendSw(right), "9000");
    EXPECT_EQ(termination(), "FF");
    // Each wrong password clears the lowest bit still set, as with the key counters; the right one
    // sets the byte back to FF as long as it has not reached 00.
    EXPECT_EQ(SendSw(wrong), "6900");  // terminate
    EXPECT_EQ(termination(), "FE");
    EXPECT_EQ(saved.terminated, 0xFE);
    EXPECT_EQ(SendSw("00 BA 10 00 03 A5 5A 02"), "6900");  // a first try with another password
    EXPECT_EQ(termination(), "FC");
    EXPECT_EQ(SendSw(right), "9000");  // unterminate
    EXPECT_EQ(termination(), "FF");
    EXPECT_EQ(saved.terminated, 0xFF);

    for (int i = 0; i < 8; ++i) SendSw(wrong);
    EXPECT_EQ(termination(), "00");
    EXPECT_EQ(SendSw(right), "6900");  // locked for good
    EXPECT_EQ(termination(), "00");
    // The length is checked first, so even a locked card answers 6700 here.
    EXPECT_EQ(SendSw("00 BA 10 00 02 A5 5A"), "6700");
}

TEST_F(SimCardTest, CounterCountsDownByTheLowestSetBit) {
    uint8_t c = 0xFF;
    const uint8_t expected[] = {0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x00, 0x00};
    // Each result is fed into the next step. Clearing the lowest set bit turns F0 into E0, and 00
    // has no bit left and stays 00.
    for (uint8_t e : expected) EXPECT_EQ(c = sim::CountDown(c), e);
}

TEST_F(SimCardTest, FaultKnobs) {
    card.faults().status.push_back({H("00 B4 03"), H("6A 82")});
    EXPECT_EQ(SendSw("00 B4 03 01"), "6A82");
    EXPECT_EQ(card.selectedZone(), -1);  // answered, not carried out
    EXPECT_EQ(SendSw("00 B6 00 60 01"), "9000");

    card.faults().atr = H("3B 00");
    EXPECT_EQ(card.Atr(), H("3B 00"));
    card.faults().atr.clear();
    EXPECT_EQ(card.Atr(), H("3B B2 11 00 10 80 00 01"));

    card.faults().mute = true;
    EXPECT_FALSE(card.Process(H("00 B6 00 60 01")).has_value());
}

TEST_F(SimCardTest, CommandsOnlyInTheirExactForms) {
    Authenticate(1);
    ASSERT_EQ(SendSw("00 B4 03 00"), "9000");
    struct Case {
        const char* what;
        std::string apdu;
        const char* sw;
    } cases[] = {
        {"read of 129 bytes", "00 B2 00 00 81", "6700"},
        {"read of 256 bytes (Le 00)", "00 B2 00 00 00", "6700"},
        {"reset crypto with Le", "00 B8 00 00 00", "6A86"},
        {"reset crypto with P1", "00 B8 01 00", "6A86"},
        {"reset crypto with P2", "00 B8 00 01", "6A86"},
        {"verify crypto of 15 bytes", "00 B8 01 00 0F" + std::string(30, '0'), "6A86"},
        {"set user zone with Le", "00 B4 03 01 00", "6700"},
        {"checksum of 3 bytes", "00 B4 02 00 03 01 02 03", "6700"},
        {"write without data", "00 B0 00 00 00", "6700"},
        {"verify password of 2 bytes", "00 BA 10 00 02 A5 5A", "6700"},
        {"verify password with P1 11", "00 BA 11 00 03 A5 5A 01", "6B00"},
        {"configuration read with P1", "00 B6 01 00 01", "6B00"},
    };
    // Authentication and zone are set up beforehand so that a command wrongly carried out would
    // show: a reset with a stray byte, for example, would end the authentication. The thirty zeros
    // are 15 bytes, so the length byte agrees with the data and only the size is wrong.
    for (const auto& c : cases) EXPECT_EQ(SendSw(c.apdu), c.sw) << c.what;
    // None of them was carried out: the authentication and the zone survive; 128 bytes pass.
    EXPECT_EQ(card.authenticatedKey(), 1);
    EXPECT_TRUE(card.encryptionActive());
    EXPECT_EQ(card.selectedZone(), 0);
    EXPECT_EQ(Sw(Send(ReadCmd(0, 128))), "9000");
}

TEST_F(SimCardTest, WriteCompleteKnobAnswers9000AtChosenAddressesOnly) {
    Bytes e = Authenticate(1);
    ASSERT_EQ(SendSw("00 B4 03 02"), "9000");
    card.faults().writeComplete = {32};
    const Bytes plain = H("A1A2A3A4");
    auto [atChosen, unused] = PrepareWrite(e, 2, 32, plain);
    EXPECT_EQ(Sw(Send(atChosen)), "9000");  // committed, no checksum asked for
    EXPECT_EQ(card.profile().zones[2].substr(32, 4), plain);
    EXPECT_EQ(saved.zones[2].substr(32, 4), plain);
    EXPECT_EQ(Sw(Send(unused)), "6985");  // nothing held
    // Address 48 is not in the list, so the normal two steps apply.
    auto [elsewhere, checksum] = PrepareWrite(e, 2, 48, plain);
    EXPECT_EQ(Sw(Send(elsewhere)), "6200");
    EXPECT_EQ(Sw(Send(checksum)), "9000");
}

TEST_F(SimCardTest, ResponseKnobReplacesTheWholeAnswer) {
    struct Case {
        const char* prefix;
        const char* response;
        const char* apdu;
    } cases[] = {
        {"00 B6 00 19", "4B 00 00 07 00 00 90 00", "00 B6 00 19 07"},        // 8-byte serial
        {"00 B6 00 19", "4B 00 00 07 00 00 00 00 90 00", "00 B6 00 19 07"},  // 10 bytes
        {"00 B6 00 06", "05 12 90 00", "00 B6 00 06 02"},                    // indicator 0x0512
        {"00 B4 03", "90 00", "00 B4 03 07"},                                // not carried out
    };
    for (const auto& c : cases) {
        // Each turn replaces the list, so one answer is in force at a time. The serial normally
        // comes with 7 data bytes; the first two rows give 6 and 8.
        card.faults().responses = {{H(c.prefix), H(c.response)}};
        EXPECT_EQ(Send(H(c.apdu)), H(c.response)) << c.apdu;
    }
    EXPECT_EQ(card.selectedZone(), -1);
    card.faults().responses.clear();
    EXPECT_EQ(Send(H("00 B6 00 06 02")), H("00 16 90 00"));
}

}  // namespace
