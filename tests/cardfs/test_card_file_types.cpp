/*
 * Checks the names of file type codes and the byte layouts of two card files, auto-renewal and
 * security. Sample builders produce one complete file each; the tests decode it into fields, then
 * encode it again and compare bytes. Further cases feed empty, short and overlong data, because
 * decoding accepts any length while encoding gives a fixed size of 57 or 36 bytes.
 */
#include <gtest/gtest.h>

#include "cardfs/CardFileTypes.h"

namespace keyvio {
namespace {

// Builds the string byte by byte, so zero bytes are kept and values above 127 can be written as
// plain numbers.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// Codes are compared as full 32-bit numbers: -1 and 255 share the low byte 0xFF but have different
// names. Gaps inside the range, such as 69 and 72, give the same name as values outside it.
TEST(CardFileTypeName, NamesEveryCode) {
    const std::vector<std::pair<int32_t, std::string>> cases{
        {65, "DT_AGENT"},    {68, "DT_CARD_ACL"},  {69, "DT_UNKNOWN"},   {70, "DT_UNKNOWN"},
        {72, "DT_UNKNOWN"},  {73, "DT_RENEWAL2"},  {83, "DT_SECURITY"},  {89, "DT_TIMETRACK"},
        {117, "DT_MESSAGE"}, {122, "DT_SETEPOCH"}, {124, "DT_DIAG"},     {127, "DT_DEMO"},
        {128, "DT_FLASH"},   {130, "DT_FLASH3"},   {144, "DT_LOCK_ACL"}, {255, "DT_EMPTY"},
        {-1, "DT_NULL"},     {0, "DT_UNKNOWN"},    {-2, "DT_UNKNOWN"},   {256, "DT_UNKNOWN"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(CardFileTypeName(code), name) << code;
}

TEST(CardFile, CarriesBytesUnchanged) {
    // The length is given because the first byte is zero, and a plain C string would end there.
    const std::string bytes("\x00\xFF\x10", 3);
    TCardFile file(bytes);
    EXPECT_EQ(file.fileType, -1);
    EXPECT_EQ(file.toString(), bytes);
}

// ---- auto-renewal file ----

std::string RenewalFile(int flags) {
    std::string s;
    for (int i = 0; i < 16; ++i) s.push_back(static_cast<char>(0xA0 + i));
    for (int i = 0; i < 20; ++i) s.push_back(static_cast<char>(0xB0 + i));
    s.push_back(static_cast<char>(flags));
    s +=
        Bytes({0x1E, 0x02, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0xFF, 0xFF});
    s += Bytes({0xEA, 0x07, 12, 20, 0x3C, 0x00});
    return s;
}

// Flags 0x05 has bits 0 and 2 set, which are autoRenewEnabled and renewDaily; bits 1 and 3 are
// renewImmediately and renewSchedule. The secret key is kept raw with an upper-case hex copy,
// while hardwareKey holds lower-case hex only, 40 characters for 20 bytes.
TEST(AutoRenewal2File, DecodesLayout) {
    TAutoRenewal2File f(RenewalFile(0x05));
    EXPECT_EQ(f.secretKey, RenewalFile(0).substr(0, 16));
    EXPECT_EQ(f.encodedSecretKey, "A0340E142F4991D7C39F7F2044B543E8");
    EXPECT_EQ(f.hardwareKey, "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3");
    EXPECT_TRUE(f.autoRenewEnabled);
    EXPECT_FALSE(f.renewImmediately);
    EXPECT_TRUE(f.renewDaily);
    EXPECT_FALSE(f.renewSchedule);
    EXPECT_EQ(f.sundayMinutes, 542);
    EXPECT_EQ(f.mondayMinutes, 1);
    EXPECT_EQ(f.thursdayMinutes, 4);
    EXPECT_EQ(f.fridayMinutes, 5);
    EXPECT_EQ(f.saturdayMinutes, 65535);
    EXPECT_EQ(f.year, 2026);
    EXPECT_EQ(f.month, 12);
    EXPECT_EQ(f.day, 20);
    EXPECT_EQ(f.minutes, 60);
}

TEST(AutoRenewal2File, EmptyDataGivesZeroKeys) {
    TAutoRenewal2File f("");
    EXPECT_EQ(f.secretKey, std::string(16, '\0'));
    // Without data this field holds 20 raw zero bytes, not the 40 hex characters it has after
    // decoding, so its length depends on the input.
    EXPECT_EQ(f.hardwareKey, std::string(20, '\0'));
    EXPECT_EQ(f.encodedSecretKey, "");
    EXPECT_EQ(f.sundayMinutes, 0);
    EXPECT_FALSE(f.autoRenewEnabled);
}

TEST(AutoRenewal2File, ShortDataDecodesWhatIsPresent) {
    // Key, part of the hardware key, and the low byte of Sunday missing its high byte.
    std::string data = RenewalFile(0x0F).substr(0, 38);
    TAutoRenewal2File f(data);
    EXPECT_EQ(f.hardwareKey.size(), 40u);
    EXPECT_TRUE(f.renewSchedule);
    // The missing high byte counts as zero, giving 0x001E = 30 instead of 542.
    EXPECT_EQ(f.sundayMinutes, 0x1E);
    EXPECT_EQ(f.mondayMinutes, 0);

    // Ends inside the first field: the key keeps the 10 bytes present without padding, and the
    // hardware key stays empty.
    TAutoRenewal2File tiny(data.substr(0, 10));
    EXPECT_EQ(tiny.secretKey, data.substr(0, 10));
    EXPECT_EQ(tiny.encodedSecretKey, "A0DEC086DF54FE8158BA");
    EXPECT_EQ(tiny.hardwareKey, "");
}

// Shared by the encoding tests of both file types; the name appears only in failure messages.
struct EncodeCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(AutoRenewal2File, ReencodesFiftySevenBytes) {
    const std::string exact = RenewalFile(0x05);
    std::string highBits = exact;
    // Offset 36 is the flags byte. Only its low four bits have fields, so 0xF5 is encoded again as
    // 0x05.
    highBits[36] = static_cast<char>(0xF5);
    const std::vector<EncodeCase> cases{
        {"empty", "", std::string(57, '\0')},
        {"short", exact.substr(0, 10), exact.substr(0, 10) + std::string(47, '\0')},
        {"exact", exact, exact},
        {"flag bits 4-7 dropped", highBits, exact},
        {"long", exact + "trailing", exact},
    };
    for (const auto& c : cases) {
        TAutoRenewal2File f(c.input);
        EXPECT_EQ(f.toString(), c.expected) << c.name;
    }
}

// ---- security file ----

std::string SecurityFile() {
    return Bytes({0x34, 0x12, 0x02, 0x01, 0x56, 0x34, 0x12, 0x01, 0x02, 0x03, 0x78, 0x56,
                  0x34, 0x12, 0x80, 0x51, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x89, 0x60}) +
           "0123456789" + Bytes({0xAB, 0xCD});
}

TEST(SecurityFile, DecodesLayout) {
    TSecurityFile f(SecurityFile());
    EXPECT_EQ(f.regionCardHolderID, 0x1234);
    EXPECT_EQ(f.cardholderPrimaryRegionCode, 0x0102);
    EXPECT_EQ(f.PIN, 0x123456);
    EXPECT_EQ(f.expiringPIN, 0x030201);
    EXPECT_EQ(f.epochOffset, 0x12345678);
    EXPECT_EQ(f.standardEpochDivisor, 86400);
    // Four 0xFF bytes decode as an unsigned value, not as -1, so the field must be wider than 32
    // signed bits.
    EXPECT_EQ(f.carsRenewalEpochDivisor, 4294967295LL);
    // Listed in bit order, lowest first. The first flags byte 0x89 sets positions 0, 3 and 7; the
    // second, 0x60, sets its bits 5 and 6, which are positions 13 and 14.
    const std::vector<bool> flags{f.watchDogTimerControler,
                                  f.WDTState,
                                  f.unused1,
                                  f.collectLogFragments,
                                  f.enableIRDAPort,
                                  f.userCanOnlyAccessOwnedBoxes,
                                  f.userMustUseCBSCode,
                                  f.unused2,
                                  f.overrideATM,
                                  f.unused3,
                                  f.timeTracking,
                                  f.noShackleRelease,
                                  f.noKeyVaultAccess,
                                  f.universalFirmwareUpdate,
                                  f.storeLowBatteryOnCard,
                                  f.cloneLockboxCard};
    const std::vector<bool> expected{true,  false, false, true,  false, false, false, true,
                                     false, false, false, false, false, true,  true,  false};
    EXPECT_EQ(flags, expected);
    EXPECT_EQ(f.unused4, "0123456789");
    EXPECT_EQ(f.Hash, Bytes({0xAB, 0xCD}));
}

TEST(SecurityFile, EmptyDataGivesDefaults) {
    TSecurityFile f("");
    EXPECT_EQ(f.standardEpochDivisor, 86400);
    EXPECT_EQ(f.carsRenewalEpochDivisor, 86400);
    EXPECT_EQ(f.PIN, 0);
    EXPECT_EQ(f.unused4, std::string(10, '\0'));
    EXPECT_EQ(f.Hash, std::string(2, '\0'));
}

TEST(SecurityFile, ReencodesThirtySixBytes) {
    const std::string exact = SecurityFile();
    std::string defaults(36, '\0');
    // Both divisors start at offset 14 and default to 86400, which is 0x00015180. These defaults
    // apply to empty input only: the short case below encodes them as zero.
    defaults.replace(14, 8, Bytes({0x80, 0x51, 0x01, 0x00, 0x80, 0x51, 0x01, 0x00}));
    const std::vector<EncodeCase> cases{
        {"empty", "", defaults},
        // Missing high bytes count as zero: PIN is 0x000056.
        {"short", exact.substr(0, 5), exact.substr(0, 5) + std::string(31, '\0')},
        {"exact", exact, exact},
        {"long", exact + "more", exact},
    };
    for (const auto& c : cases) {
        TSecurityFile f(c.input);
        EXPECT_EQ(f.toString(), c.expected) << c.name;
    }
    // Cutting at 28 leaves 4 of the 10 bytes of unused4, which are kept without padding, and
    // nothing for Hash.
    TSecurityFile cut(exact.substr(0, 28));
    EXPECT_EQ(cut.unused4, "0123");
    EXPECT_EQ(cut.Hash, "");
}

// Encoding must keep each field in its place however large its value. PIN gives only its low three
// bytes, so offset 7, the start of expiringPIN, stays 0. Two of the twelve characters are dropped,
// so Hash at offset 34 is not overwritten.
TEST(SecurityFile, WideValuesAreCutToTheirFieldWidth) {
    TSecurityFile f("");
    f.PIN = 0x7FFFFFFF;
    f.unused4 = std::string(12, 'x');
    const std::string out = f.toString();
    ASSERT_EQ(out.size(), 36u);
    EXPECT_EQ(out.substr(4, 4), Bytes({0xFF, 0xFF, 0xFF, 0x00}));
    EXPECT_EQ(out.substr(24, 12), std::string(10, 'x') + std::string(2, '\0'));
}

}  // namespace
}  // namespace keyvio
