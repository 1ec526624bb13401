// The state of one simulated Keyvio card, kept in a JSON profile file (format:
// sim/card/PROFILE.md). The simulated card writes it back after every change; the simulated server
// reads keys, counters and cryptograms from the same file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "SimCrypto.h"

namespace sim {

struct StatusOverride {
    Bytes prefix;  // APDU bytes the command must start with
    Bytes sw;      // the status answered instead of carrying the command out
};

struct ResponseOverride {
    Bytes prefix;    // APDU bytes the command must start with
    Bytes response;  // the whole response (data and SW1 SW2) answered instead
};

struct CardFaults {
    bool mute = false;             // ATR answered, command APDUs never answered
    Bytes atr;                     // another ATR; empty = the profile's
    int removeAfter = -1;          // disconnect after this many more APDUs; -1 = never
    bool resetCrypto6700 = false;  // answer 67 00 to reset crypto
    std::vector<StatusOverride> status;
    std::vector<ResponseOverride> responses;
    // Writes at these addresses (within any zone) are committed at once and answered 90 00:
    // the record is complete, no checksum asked for.
    std::vector<unsigned> writeComplete;
};

struct CardFile {
    int type = 0;
    Bytes data;
};

struct CardProfile {
    static constexpr int kZones = 16;
    static constexpr int kKeys = 4;

    Bytes atr;
    std::string serial;
    Bytes issuer;  // 16 bytes
    Bytes cmc;     // 2 bytes
    int pageSize = 1024;
    std::array<Bytes, kKeys> keys;  // G_k, 8 bytes each
    std::array<uint8_t, kKeys> counters{};
    std::array<Bytes, kKeys> ci;  // 7 bytes each
    Bytes password;               // 3 bytes
    uint8_t terminated = 0xFF;    // password attempt counter; FF = not terminated
    std::array<int, kZones> keyIndex{};
    std::array<Bytes, kZones> zones;  // pageSize bytes each
    CardFaults faults;
};

// The default card: a valid serial number, fresh counters and an empty file directory.
CardProfile DefaultCardProfile();

// Size indicator of a page size (0x0016, 0x0128, 0x0256); 0 for any other size.
unsigned SizeIndicator(int pageSize);

// The 7 identification bytes of a serial number ("K000000007": letter, 00, 00, number LE);
// empty when the serial is not a letter followed by a decimal number that fits 32 bits.
Bytes SerialToIdentification(const std::string& serial);

// User zone 0 holding an empty file directory of the standard geometry for the page size;
// empty for an unsupported page size.
Bytes EmptyDirectoryZone(int pageSize);

// Lays the files out in the zones (directory in zone 0, sector chains in zones 1..15).
// False with a message when they do not fit or the page size is unsupported.
bool LayOutFiles(CardProfile& p, const std::vector<CardFile>& files, std::string& error);

// Parse / produce the JSON text. Parsing fills missing fields with the defaults.
bool ParseCardProfile(const std::string& json, CardProfile& out, std::string& error);
std::string CardProfileToJson(const CardProfile& p);

// Load from a file; a missing file is created with the defaults (and saved).
bool LoadCardProfile(const std::string& path, CardProfile& out, std::string& error);
// Save atomically: a temporary file beside the target, then rename.
bool SaveCardProfile(const std::string& path, const CardProfile& p, std::string& error);

}  // namespace sim
