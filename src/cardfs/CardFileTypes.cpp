/*
 * Turns type codes into names and converts two kinds of card file between raw bytes and separate
 * fields. Each file constructor hands the bytes to the base class and then reads fields from fixed
 * offsets; the matching toString writes the fields back in the same order and widths. The two
 * sides have to be changed together, since only their matching offsets tie them. Reads past the
 * end of a short file give zeros or shorter strings instead of failing. An object built from no
 * bytes gets defaults, so it can be filled in and then encoded.
 */
#include "cardfs/CardFileTypes.h"

#include <initializer_list>
#include <utility>

namespace keyvio {

namespace {

struct TypeName {
    int32_t code;
    const char* name;
};

// Searched from the front, so the first entry would win if a code were listed twice. -1 is an
// ordinary entry, so a file with no type yet still gets a name of its own rather than DT_UNKNOWN.
constexpr TypeName kTypeNames[] = {
    {65, "DT_AGENT"},       {66, "DT_STATUS"},    {67, "DT_CARDLOG"},  {68, "DT_CARD_ACL"},
    {71, "DT_ASSIGNED"},    {73, "DT_RENEWAL2"},  {74, "DT_REGLIST2"}, {75, "DT_AUTORENEW"},
    {76, "DT_AUDITLOG"},    {77, "DT_MLS_TOKEN"}, {78, "DT_CLONE"},    {79, "DT_REGLIST"},
    {80, "DT_LOGFRAGMENT"}, {81, "DT_REGAUTH"},   {82, "DT_REGION"},   {83, "DT_SECURITY"},
    {84, "DT_ALIAS"},       {85, "DT_CUSTOM"},    {86, "DT_LOG"},      {87, "DT_LBCUSTOM"},
    {88, "DT_XFER"},        {89, "DT_TIMETRACK"}, {117, "DT_MESSAGE"}, {122, "DT_SETEPOCH"},
    {124, "DT_DIAG"},       {127, "DT_DEMO"},     {128, "DT_FLASH"},   {129, "DT_FLASH2"},
    {130, "DT_FLASH3"},     {144, "DT_LOCK_ACL"}, {255, "DT_EMPTY"},   {-1, "DT_NULL"},
};

// Bytes [offset, offset + width) of data, as far as they are present.
std::string Field(const std::string& data, std::size_t offset, std::size_t width) {
    // substr throws when the offset lies beyond the end, so that case is answered first; a range
    // that only partly fits is cut by substr itself.
    if (offset >= data.size()) return {};
    return data.substr(offset, width);
}

// Unsigned little-endian integer of up to `width` bytes; missing bytes count as zero.
int64_t LittleEndian(const std::string& data, std::size_t offset, std::size_t width) {
    int64_t value = 0;
    // The lowest byte comes first: 80 51 01 00 gives 0x00015180, which is 86400. The cast to
    // uint8_t keeps bytes from 0x80 up from being sign-extended over the higher bits.
    for (std::size_t i = 0; i < width && offset + i < data.size(); ++i)
        value |= static_cast<int64_t>(static_cast<uint8_t>(data[offset + i])) << (8 * i);
    return value;
}

uint8_t ByteAt(const std::string& data, std::size_t offset) {
    return offset < data.size() ? static_cast<uint8_t>(data[offset]) : 0;
}

// Inverse of LittleEndian for non-negative values that fit the width. Higher bits are dropped
// without notice: 65541 written in 2 bytes comes out as 05 00.
void AppendLittleEndian(std::string& out, int64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF));
}

// Exactly `width` bytes: cut, or padded with zero bytes.
std::string Fixed(std::string bytes, std::size_t width) {
    bytes.resize(width, '\0');
    return bytes;
}

bool Bit(uint8_t byte, int n) {
    return ((byte >> n) & 1) != 0;
}

// The first flag in the list becomes bit 0, so {true, false, false, true} gives 0x09. A list of
// four leaves the upper four bits zero.
uint8_t Bits(std::initializer_list<bool> bits) {
    uint8_t byte = 0;
    int n = 0;
    for (bool b : bits) {
        if (b) byte |= static_cast<uint8_t>(1u << n);
        ++n;
    }
    return byte;
}

std::string ToHex(const std::string& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would index outside the digit table.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes hexadecimal text; false when it is not an even number of hex digits.
bool FromHex(const std::string& text, std::string& out) {
    // Empty text has an even length, so it succeeds and yields no bytes.
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = HexDigit(text[i]);
        int lo = HexDigit(text[i + 1]);
        // The output may already hold the bytes before the bad digit, so it must not be used after
        // false.
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return true;
}

constexpr int64_t kDefaultEpochDivisor = 86400;
constexpr std::size_t kSecretKeyLength = 16;
constexpr std::size_t kHardwareKeyLength = 20;

}  // namespace

std::string CardFileTypeName(int32_t fileType) {
    for (const auto& t : kTypeNames)
        if (t.code == fileType) return t.name;
    return "DT_UNKNOWN";
}

TSecurityFile::TSecurityFile(std::string fileData) : TCardFile(std::move(fileData)) {
    // The parameter was moved into the base class, so only the data member holds the bytes from
    // here on. A file that is merely short does not take this branch: its missing numbers read as
    // zero, divisors included.
    if (data.empty()) {
        standardEpochDivisor = kDefaultEpochDivisor;
        carsRenewalEpochDivisor = kDefaultEpochDivisor;
        unused4.assign(10, '\0');
        Hash.assign(2, '\0');
        return;
    }
    regionCardHolderID = LittleEndian(data, 0, 2);
    cardholderPrimaryRegionCode = LittleEndian(data, 2, 2);
    PIN = LittleEndian(data, 4, 3);
    expiringPIN = LittleEndian(data, 7, 3);
    epochOffset = LittleEndian(data, 10, 4);
    standardEpochDivisor = LittleEndian(data, 14, 4);
    carsRenewalEpochDivisor = LittleEndian(data, 18, 4);
    // The bit numbers of both flag bytes must match the order in which toString lists the flags.
    // The unused bits are kept too, so they survive a read and rewrite.
    const uint8_t f1 = ByteAt(data, 22);
    watchDogTimerControler = Bit(f1, 0);
    WDTState = Bit(f1, 1);
    unused1 = Bit(f1, 2);
    collectLogFragments = Bit(f1, 3);
    enableIRDAPort = Bit(f1, 4);
    userCanOnlyAccessOwnedBoxes = Bit(f1, 5);
    userMustUseCBSCode = Bit(f1, 6);
    unused2 = Bit(f1, 7);
    const uint8_t f2 = ByteAt(data, 23);
    overrideATM = Bit(f2, 0);
    unused3 = Bit(f2, 1);
    timeTracking = Bit(f2, 2);
    noShackleRelease = Bit(f2, 3);
    noKeyVaultAccess = Bit(f2, 4);
    universalFirmwareUpdate = Bit(f2, 5);
    storeLowBatteryOnCard = Bit(f2, 6);
    cloneLockboxCard = Bit(f2, 7);
    unused4 = Field(data, 24, 10);
    Hash = Field(data, 34, 2);
}

// Builds the file from the fields and not from data, so edited fields take effect while data keeps
// the bytes first read. The result is always 36 bytes, so sector padding after the last field is
// not carried over.
std::string TSecurityFile::toString() const {
    std::string out;
    out.reserve(36);
    AppendLittleEndian(out, regionCardHolderID, 2);
    AppendLittleEndian(out, cardholderPrimaryRegionCode, 2);
    AppendLittleEndian(out, PIN, 3);
    AppendLittleEndian(out, expiringPIN, 3);
    AppendLittleEndian(out, epochOffset, 4);
    AppendLittleEndian(out, standardEpochDivisor, 4);
    AppendLittleEndian(out, carsRenewalEpochDivisor, 4);
    out.push_back(static_cast<char>(
        Bits({watchDogTimerControler, WDTState, unused1, collectLogFragments, enableIRDAPort,
              userCanOnlyAccessOwnedBoxes, userMustUseCBSCode, unused2})));
    out.push_back(static_cast<char>(
        Bits({overrideATM, unused3, timeTracking, noShackleRelease, noKeyVaultAccess,
              universalFirmwareUpdate, storeLowBatteryOnCard, cloneLockboxCard})));
    // Resized so that a shorter or longer string cannot move the Hash bytes away from offset 34.
    out += Fixed(unused4, 10);
    out += Fixed(Hash, 2);
    return out;
}

TAutoRenewal2File::TAutoRenewal2File(std::string fileData) : TCardFile(std::move(fileData)) {
    if (data.empty()) {
        // Both keys are raw zero bytes here, although the hardware key is hex text after a decode.
        // The upper-case copy of the secret key stays empty.
        secretKey.assign(kSecretKeyLength, '\0');
        hardwareKey.assign(kHardwareKeyLength, '\0');
        return;
    }
    secretKey = Field(data, 0, kSecretKeyLength);
    encodedSecretKey = ToHex(secretKey, true);
    // The 20 bytes at offsets 16 to 35 become 40 characters of text.
    hardwareKey = ToHex(Field(data, 16, kHardwareKeyLength), false);
    const uint8_t flags = ByteAt(data, 36);
    autoRenewEnabled = Bit(flags, 0);
    renewImmediately = Bit(flags, 1);
    renewDaily = Bit(flags, 2);
    renewSchedule = Bit(flags, 3);
    sundayMinutes = static_cast<int32_t>(LittleEndian(data, 37, 2));
    mondayMinutes = static_cast<int32_t>(LittleEndian(data, 39, 2));
    tuesdayMinutes = static_cast<int32_t>(LittleEndian(data, 41, 2));
    wednesdayMinutes = static_cast<int32_t>(LittleEndian(data, 43, 2));
    thursdayMinutes = static_cast<int32_t>(LittleEndian(data, 45, 2));
    fridayMinutes = static_cast<int32_t>(LittleEndian(data, 47, 2));
    saturdayMinutes = static_cast<int32_t>(LittleEndian(data, 49, 2));
    year = static_cast<int32_t>(LittleEndian(data, 51, 2));
    month = static_cast<int32_t>(LittleEndian(data, 53, 1));
    day = static_cast<int32_t>(LittleEndian(data, 54, 1));
    minutes = static_cast<int32_t>(LittleEndian(data, 55, 2));
}

std::string TAutoRenewal2File::toString() const {
    std::string out;
    out.reserve(57);
    // encodedSecretKey is only a copy made while decoding: a change to it does not reach the
    // encoded file, a change to secretKey does.
    out += Fixed(secretKey, kSecretKeyLength);
    // The key is held as hex text once decoded from card bytes; an object made from no data
    // holds the 20 raw zero bytes instead, which are written as they are.
    std::string keyBytes;
    // A zero byte is no hex digit, so the default key fails the decode and is taken raw. An
    // assigned key must be hex text, as raw bytes that all happen to be hex digits would be
    // decoded to half their length.
    if (!FromHex(hardwareKey, keyBytes)) keyBytes = hardwareKey;
    out += Fixed(keyBytes, kHardwareKeyLength);
    out.push_back(
        static_cast<char>(Bits({autoRenewEnabled, renewImmediately, renewDaily, renewSchedule})));
    // The list order is the layout: seven weekday values at offsets 37 to 50, then the year at 51.
    for (int32_t v : {sundayMinutes, mondayMinutes, tuesdayMinutes, wednesdayMinutes,
                      thursdayMinutes, fridayMinutes, saturdayMinutes, year})
        AppendLittleEndian(out, v, 2);
    AppendLittleEndian(out, month, 1);
    AppendLittleEndian(out, day, 1);
    AppendLittleEndian(out, minutes, 2);
    return out;
}

}  // namespace keyvio
