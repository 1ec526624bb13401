// Card file types and the layouts of the card files that the utility itself decodes. Every other
// file is carried as opaque bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace keyvio {

// Type codes the utility gives a meaning to.
inline constexpr int32_t kFileTypeEmpty = 255;    // empty directory entry
inline constexpr int32_t kFileTypeRenewal2 = 73;  // auto-renewal settings
inline constexpr int32_t kFileTypeSecurity = 83;  // security file
inline constexpr int32_t kFileTypeNull = -1;      // no type yet

// The "DT_" name of a type code, used in status and error messages. Total: unknown codes give
// "DT_UNKNOWN".
std::string CardFileTypeName(int32_t fileType);

// One card file in memory: its bytes as read (with the 0xFF padding of the last sector).
class TCardFile {
public:
    explicit TCardFile(std::string fileData) : data(std::move(fileData)) {}
    virtual ~TCardFile() = default;

    // The bytes that represent the file (what uploads send).
    virtual std::string toString() const { return data; }

    std::string data;
    int32_t fileType = kFileTypeNull;
};

// Owning list of card files.
using TCardFiles = std::vector<std::unique_ptr<TCardFile>>;

// List of type codes.
using TCardFileTypes = std::vector<int32_t>;

// A type code with its name.
struct TCardFileType {
    int32_t id = kFileTypeNull;
    std::string name;
};

// The security file (type 83): 36 bytes, little-endian integers.
class TSecurityFile : public TCardFile {
public:
    explicit TSecurityFile(std::string fileData);
    std::string toString() const override;

    int64_t regionCardHolderID = 0;
    int64_t cardholderPrimaryRegionCode = 0;
    int64_t PIN = 0;
    int64_t expiringPIN = 0;
    int64_t epochOffset = 0;
    int64_t standardEpochDivisor = 0;
    int64_t carsRenewalEpochDivisor = 0;
    // Flags byte 1, bits 0..7.
    bool watchDogTimerControler = false;
    bool WDTState = false;
    bool unused1 = false;
    bool collectLogFragments = false;
    bool enableIRDAPort = false;
    bool userCanOnlyAccessOwnedBoxes = false;
    bool userMustUseCBSCode = false;
    bool unused2 = false;
    // Flags byte 2, bits 0..7.
    bool overrideATM = false;
    bool unused3 = false;
    bool timeTracking = false;
    bool noShackleRelease = false;
    bool noKeyVaultAccess = false;
    bool universalFirmwareUpdate = false;
    bool storeLowBatteryOnCard = false;
    bool cloneLockboxCard = false;
    std::string unused4;  // 10 raw bytes
    std::string Hash;     // 2 raw bytes
    std::string remainder;
};

// The auto-renewal file (type 73): 57 bytes, little-endian integers.
class TAutoRenewal2File : public TCardFile {
public:
    explicit TAutoRenewal2File(std::string fileData);
    std::string toString() const override;

    std::string secretKey;         // 16 raw bytes
    std::string encodedSecretKey;  // secretKey as upper-case hexadecimal
    std::string hardwareKey;       // lower-case hexadecimal of the 20 key bytes
    int32_t sundayMinutes = 0;
    int32_t mondayMinutes = 0;
    int32_t tuesdayMinutes = 0;
    int32_t wednesdayMinutes = 0;
    int32_t thursdayMinutes = 0;
    int32_t fridayMinutes = 0;
    int32_t saturdayMinutes = 0;
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    int32_t minutes = 0;
    bool autoRenewEnabled = false;
    bool renewImmediately = false;
    bool renewDaily = false;
    bool renewSchedule = false;
};

// Configuration zone answer (240 bytes + status word) and the first page of user zone 0.
struct TCardDump {
    std::string config;
    std::string fat;
};

// One file the server asks to be written.
struct TDownloadFile {
    int32_t fileType = kFileTypeNull;
    // -1 = replace the first file of this type, -2 = always a new entry, 0.. = that entry.
    int32_t fatEntryIndex = -1;
    std::string statusMessage;
    std::string fileData;
};

using TDownloadFiles = std::vector<TDownloadFile>;

}  // namespace keyvio
