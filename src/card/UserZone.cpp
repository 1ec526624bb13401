// User-zone reads and writes. The program cannot encrypt or decrypt: while an authentication is in
// force every block read is decrypted by the server, and data to be written is encrypted by the
// server, which also cuts it into card writes, each with its checksum.
#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "card/HeldState.h"
#include "card/Keyvio.h"
#include "messages/MessageQueue.h"
#include "messages/UiThread.h"
#include "pcsc/PCSCConnector.h"
#include "server/Bytes.h"
#include "server/WebClient.h"

namespace keyvio {

namespace {
DirectoryLoader directoryLoader;
std::mutex loaderLock;

std::optional<DirectoryGeometry> LoadDirectory(TKeyvio& card, const std::string& sessionID) {
    DirectoryLoader loader;
    {
        std::lock_guard<std::mutex> guard(loaderLock);
        loader = directoryLoader;
    }
    if (!loader) return std::nullopt;
    return loader(card, sessionID);
}

void Err(const std::string& text) {
    PostLoggedError(text);
}
const char* BigPage() {
    return CardPageSize >= 257 ? "True" : "False";
}
const std::string kOK("\x90\x00", 2);
const std::string kNeedChecksum("\x62\x00", 2);

// The card I/O lock is taken with UiAwareLock everywhere: a worker may hold it across a request
// whose try-again dialog runs on the user-interface thread, so that thread keeps serving its
// events while it waits for the lock.

enum class ReadFailure { none, card, server };

// Reads `length` bytes from `address` of the selected zone in blocks of at most 128 bytes,
// decrypting each block through the server when `encrypted`. Never returns partial data.
std::string ReadBlocks(TKeyvio& card, int32_t address, int32_t length, bool encrypted,
                       const std::string& sessionID, ReadFailure& failure) {
    failure = ReadFailure::none;
    int32_t page = CardPageSize;
    const int32_t blockSize = page > 0 && page < 128 ? page : 128;
    std::string result;
    while (length > 0) {
        int32_t n = std::min(blockSize, length);
        char hi = static_cast<char>((address >> 8) & 0xFF);
        char lo = static_cast<char>(address & 0xFF);
        std::string r = card.transmit(std::string{'\x00', '\xB2', hi, lo, static_cast<char>(n)});
        if (r.size() != std::size_t(n) + 2 || r.compare(n, 2, kOK) != 0) {
            failure = ReadFailure::card;
            return {};
        }
        std::string block = r.substr(0, n);
        if (encrypted) {
            std::string reply =
                WebClient().postURL(CurrentServerURL() + "/sc/decryptstring",
                                    {{"LowerAddress", std::to_string(address & 0xFF)},
                                     {"UpperAddress", std::to_string((address >> 8) & 0xFF)},
                                     {"BigPage", BigPage()},
                                     {"Data", BytesToHex(block)}},
                                    sessionID);
            auto clear = HexToBytes(reply);
            // An empty or undecodable reply is the server's failure; so is a block of another
            // length, which would shift every byte that follows.
            if (reply.empty() || !clear || clear->size() != block.size()) {
                failure = ReadFailure::server;
                return {};
            }
            block = *clear;
        }
        result += block;
        address += n;
        length -= n;
    }
    return result;
}

// Reads `length` bytes from `address` of `zone`, with the card I/O lock held by the caller:
// authenticated as the zone asks, the encryption state known, the zone selected. Posts what failed
// after `p` (`setZoneFailure` when the zone could not be selected) and returns nothing then.
std::string ReadZone(TKeyvio& card, int32_t zone, int32_t address, int32_t length,
                     const std::string& sessionID, const std::string& p,
                     const char* setZoneFailure) {
    // Reading zone 0 needs no authentication, but whether its bytes come encrypted does depend
    // on the card's state: an unknown one is made known before a block is taken either way.
    if (!card.fullAuth(zone, amRead, "", sessionID, false) ||
        !HeldCardState().ensureEncryptionKnown(card)) {
        Err(p + ". Failed card authentication.");
        return {};
    }
    const bool encrypted = AuthenticatedAccessMode != amNull;
    if (!card.setUserZone(zone, sessionID)) {
        Err(p + setZoneFailure);
        return {};
    }
    ReadFailure failure;
    std::string data = ReadBlocks(card, address, length, encrypted, sessionID, failure);
    if (failure == ReadFailure::card) Err(p + ". Card error.");
    if (failure == ReadFailure::server) Err(p + ". Server error.");
    return data;
}

// The address field of an encrypt-reply record: a hexadecimal number of any length (leading zeros
// optional) that fits the card's two address bytes. Nothing for anything else.
std::optional<int32_t> RecordAddress(const std::string& text) {
    if (text.empty()) return std::nullopt;
    int32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return std::nullopt;
        value = value * 16 + digit;
        if (value > 0xFFFF) return std::nullopt;
    }
    return value;
}

// Authenticates, selects the zone, has the server encrypt `data` and writes the records it
// returns. `p` prefixes every message.
bool EncryptAndWrite(TKeyvio& card, int32_t zone, int32_t address, const std::string& data,
                     const std::string& sessionID, bool antiTearing, const std::string& p) {
    UiAwareLock<std::recursive_mutex> io(CardIOLock());
    if (!card.fullAuth(zone, amWrite, "", sessionID, false)) {
        Err(p + ". Card authentication failed.");
        return false;
    }
    if (!card.setUserZone(zone, sessionID)) {
        Err(p + ". Set user zone failed.");
        return false;
    }
    std::string reply = WebClient().postURL(CurrentServerURL() + "/sc/encryptstring",
                                            {{"AntiTearing", antiTearing ? "True" : "False"},
                                             {"Data", BytesToHex(data)},
                                             {"BigPage", BigPage()},
                                             {"NeedChkSum", "True"},
                                             {"PageAddress", std::to_string(address)}},
                                            sessionID);
    // Every record is decoded before the first is written, so a malformed reply never leaves a
    // half-written zone behind.
    const std::optional<std::vector<TEncryptedRecord>> records = ParseEncryptReply(reply, p);
    if (!records) return false;
    // The records must cover exactly the bytes asked for, in order and without a gap or an
    // overlap: a reply for part of the data or for another place is not written at all.
    int64_t expected = address;
    for (const TEncryptedRecord& r : *records) {
        if (r.address != expected) {
            expected = -1;
            break;
        }
        expected += static_cast<int64_t>(r.cipher.size());
    }
    if (expected != static_cast<int64_t>(address) + static_cast<int64_t>(data.size())) {
        Err(p + ". Card encryption reply does not match the data to write.");
        return false;
    }
    TPCSCConnector* pcsc = CurrentPCSCConnector();
    std::recursive_mutex noConnector;
    for (const TEncryptedRecord& r : *records) {
        // A write and its checksum are one unit on the card.
        std::unique_lock<std::recursive_mutex> unit(pcsc ? pcsc->CardExchangeLock() : noConnector);
        std::string apdu{'\x00', '\xB0', static_cast<char>((r.address >> 8) & 0xFF),
                         static_cast<char>(r.address & 0xFF), static_cast<char>(r.cipher.size())};
        std::string answer = card.transmit(apdu + r.cipher);
        if (answer == kOK) continue;
        if (answer != kNeedChecksum) {
            Err(p + ". Failed checksum. Card error.");
            return false;
        }
        if (card.transmit(std::string("\x00\xB4\x02\x00\x02", 5) + r.checksum) != kOK) {
            Err(p + ". Failed checksum.");
            return false;
        }
    }
    return true;
}
}  // namespace

std::optional<std::vector<TEncryptedRecord>> ParseEncryptReply(const std::string& reply,
                                                               const std::string& p) {
    const std::string empty = p + ". Empty card encryption reponse from server.";
    if (reply.empty()) {
        Err(empty);
        return std::nullopt;
    }
    std::vector<TEncryptedRecord> records;
    for (const std::string& rec : SplitAtByte(kRecordSeparator, reply)) {
        std::vector<std::string> f = SplitAtByte(kFieldSeparator, rec);
        if (f.size() < 3 || f[1].empty()) {
            Err(empty);
            return std::nullopt;
        }
        auto addr = RecordAddress(f[0]);
        auto cipher = HexToBytes(f[1]);
        auto sum = HexToBytes(f[2]);
        if (!sum || sum->size() != 2) {
            Err(p + ". Invalid card check sum.");
            return std::nullopt;
        }
        if (!addr || !cipher || cipher->empty() || cipher->size() > 255) {
            Err(empty);
            return std::nullopt;
        }
        records.push_back({*addr, *cipher, *sum});
    }
    return records;
}

void SetDirectoryLoader(DirectoryLoader loader) {
    std::lock_guard<std::mutex> guard(loaderLock);
    directoryLoader = std::move(loader);
}

std::string TKeyvio::readUserZone(int32_t zone, int32_t sector, const std::string& sessionID,
                                  bool mapOnly) {
    const std::string p =
        "Failed to read zone: " + std::to_string(zone) + ":" + std::to_string(sector);
    auto fat = LoadDirectory(*this, sessionID);
    if (!fat) {
        Err(p + ". Missing FAT.");
        return {};
    }
    UiAwareLock<std::recursive_mutex> io(CardIOLock());
    if (CardPageSize < 0) getCardPageSize();
    return ReadZone(*this, zone, sector * fat->bytesPerSector, mapOnly ? 1 : fat->bytesPerSector,
                    sessionID, p, ". Failed to set user zone.");
}

std::string TKeyvio::readUserZone(int32_t zone, int32_t bytes, const std::string& sessionID) {
    const std::string p = "Failed to read card user zone: " + std::to_string(zone);
    if (CardPageSize < 0) getCardPageSize();
    UiAwareLock<std::recursive_mutex> io(CardIOLock());
    return ReadZone(*this, zone, 0, bytes, sessionID, p, ". Failed set user zone.");
}

bool TKeyvio::writeUserZone(int32_t zone, int32_t sector, const std::string& data,
                            const std::string& sessionID, bool antiTearing) {
    const std::string p =
        "Failed to write user zone: " + std::to_string(zone) + ":" + std::to_string(sector);
    auto fat = LoadDirectory(*this, sessionID);
    const char* invalidZone = ". Invalid zone sent to write user zone function.";
    const char* invalidSector = ". Invalid sector sent to write user zone function.";
    const char* check = nullptr;
    if (!fat)
        check = ". Missing card file directory.";
    else if (zone > fat->maxZones)
        check = invalidZone;
    else if (sector > fat->sectorsPerZone)
        check = invalidSector;
    else if (data.empty())
        check = ". Missing file data sent to write user zone function.";
    else if (sector < 0)
        check = invalidSector;
    else if (zone < 0)
        check = invalidZone;
    if (check) {
        Err(p + check);
        return false;
    }
    return EncryptAndWrite(*this, zone, sector * fat->bytesPerSector, data, sessionID, antiTearing,
                           p);
}

bool TKeyvio::writeUserZone(int32_t zone, const std::string& data, const std::string& sessionID,
                            bool antiTearing) {
    return writeUserZone(zone, 0, data, sessionID, antiTearing);
}

bool TKeyvio::writeUserZoneBytes(int32_t zone, int32_t address, const std::string& data,
                                 const std::string& sessionID, bool antiTearing) {
    const std::string za = std::to_string(zone) + " Addr: " + std::to_string(address);
    const std::string p = "Failed to write user zone bytes: " + za;
    auto fat = LoadDirectory(*this, sessionID);
    if (!fat) {
        Err("Failed to write user zone: " + za + ". Missing card file directory.");
        return false;
    }
    const char* invalidAddress = ". Invalid address sent to write user zone bytes function.";
    const char* check = nullptr;
    if (zone > fat->maxZones)
        check = ". Invalid zone sent to write user zone byes function.";
    else if (address > CardPageSize)
        check = invalidAddress;
    else if (data.empty())
        check = ". Missing file data sent to write user zone bytes function.";
    else if (address < 0)
        check = invalidAddress;
    else if (zone < 0)
        check = ". Invalid zone sent to write user zone bytes function.";
    if (check) {
        Err(p + check);
        return false;
    }
    return EncryptAndWrite(*this, zone, address, data, sessionID, antiTearing, p);
}

}  // namespace keyvio
