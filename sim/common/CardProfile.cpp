/*
 * Builds, parses, prints and stores the card state, and lays files out in its zones.
 * LoadCardProfile reads the text and hands it to ParseCardProfile, which starts from
 * DefaultCardProfile and overrides the fields present. SaveCardProfile writes the text from
 * CardProfileToJson to a temporary file and renames it. Zone contents come either from raw hex or
 * from LayOutFiles, which builds the directory and the sector chains. The page size must be
 * settled before either, since it fixes the zone length and the geometry. Failures come back as
 * false with a message in error.
 */
#include "CardProfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sim {

using nlohmann::json;

namespace {

// Header values for a zone 0 directory: e and bytesPerSector are written as they stand, and the
// low nibble of zoneInfo is the number of sectors per zone minus one.
struct Geometry {
    int e, bytesPerSector, zoneInfo;
};

// In each case the sectors fill the page exactly: 4 * 32 = 128, 16 * 64 = 1024 and 16 * 128 =
// 2048. A size added here is also needed in SizeIndicator, which ParseCardProfile uses to accept a
// page size.
bool StandardGeometry(int pageSize, Geometry& g) {
    switch (pageSize) {
        case 128:
            g = {127, 32, 0xF3};
            return true;
        case 1024:
            g = {254, 64, 0xFF};
            return true;
        case 2048:
            g = {254, 128, 0xFF};
            return true;
        default:
            return false;
    }
}

Bytes Fill(std::size_t n, unsigned char v = 0xFF) {
    return Bytes(n, static_cast<char>(v));
}

// A hex field of an exact length (0 = any length).
bool GetHex(const json& j, const char* name, std::size_t len, Bytes& out, std::string& error) {
    // A missing field counts as success and leaves out as it was, which is how defaults survive
    // parsing. Callers that require the field must check the result themselves.
    if (!j.contains(name)) return true;
    const json& v = j.at(name);
    Bytes b;
    if (!v.is_string() || !FromHex(v.get<std::string>(), b) || (len && b.size() != len)) {
        error = std::string("profile field \"") + name + "\" must be a hex string" +
                (len ? " of " + std::to_string(len) + " bytes" : "");
        return false;
    }
    out = b;
    return true;
}

bool ByteValue(const json& v, uint8_t& out) {
    if (v.is_number_integer()) {
        auto n = v.get<long long>();
        if (n < 0 || n > 255) return false;
        out = static_cast<uint8_t>(n);
        return true;
    }
    Bytes b;
    if (v.is_string() && FromHex(v.get<std::string>(), b) && b.size() == 1) {
        out = static_cast<uint8_t>(b[0]);
        return true;
    }
    return false;
}

template <std::size_t N>
bool GetHexArray(const json& j, const char* name, std::size_t len, std::array<Bytes, N>& out,
                 std::string& error) {
    if (!j.contains(name)) return true;
    const json& v = j.at(name);
    if (!v.is_array() || v.size() != N) {
        error = std::string("profile field \"") + name + "\" must be an array of " +
                std::to_string(N) + " hex strings";
        return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
        Bytes b;
        if (!v[i].is_string() || !FromHex(v[i].get<std::string>(), b) || (len && b.size() != len)) {
            error = std::string("profile field \"") + name + "\"[" + std::to_string(i) +
                    "] must be a hex string of " + std::to_string(len) + " bytes";
            return false;
        }
        out[i] = b;
    }
    return true;
}

std::string HexByte(uint8_t b) {
    return ToHex(Bytes(1, static_cast<char>(b)));
}

}  // namespace

unsigned SizeIndicator(int pageSize) {
    switch (pageSize) {
        case 128:
            return 0x0016;
        case 1024:
            return 0x0128;
        case 2048:
            return 0x0256;
        default:
            return 0;
    }
}

Bytes SerialToIdentification(const std::string& serial) {
    // One letter and at most ten digits, so n stays below 10^10 and cannot overflow 64 bits; the
    // 32-bit limit is checked after the loop. For example, 4294967295 passes and 4294967296 does
    // not.
    if (serial.size() < 2 || serial.size() > 11) return {};
    unsigned char letter = static_cast<unsigned char>(serial[0]);
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return {};
    unsigned long long n = 0;
    for (std::size_t i = 1; i < serial.size(); ++i) {
        if (serial[i] < '0' || serial[i] > '9') return {};
        n = n * 10 + static_cast<unsigned>(serial[i] - '0');
    }
    if (n > 0xFFFFFFFFull) return {};
    Bytes id;
    id.push_back(static_cast<char>(letter));
    id.push_back('\0');
    id.push_back('\0');
    for (int i = 0; i < 4; ++i) id.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return id;
}

Bytes EmptyDirectoryZone(int pageSize) {
    Geometry g;
    if (!StandardGeometry(pageSize, g)) return {};
    Bytes z = Fill(static_cast<std::size_t>(pageSize));
    z[0] = static_cast<char>(g.e);
    z[1] = static_cast<char>(g.bytesPerSector);
    z[2] = static_cast<char>(g.zoneInfo);
    // A last-in-use offset of 0 lies before the first entry, so no entry counts as in use; the FF
    // fill marks the type bytes of the entries as free as well.
    z[3] = 0;
    return z;
}

// Replaces all zones, then gives the files consecutive cells in list order, where a cell is one
// sector numbered across zones 1 to 15. When the files run out of room the zones are already
// partly rewritten, so a caller should drop p on false, as ParseCardProfile does.
bool LayOutFiles(CardProfile& p, const std::vector<CardFile>& files, std::string& error) {
    Geometry g;
    if (!StandardGeometry(p.pageSize, g)) {
        error = "unsupported page size " + std::to_string(p.pageSize);
        return false;
    }
    const int sectors = (g.zoneInfo & 0x0F) + 1;
    const int fileZones = 15;
    const int payload = g.bytesPerSector - 1;
    // Entries start at byte 4 and the last type byte must not pass e: e = 254 allows 125 entries,
    // the last at bytes 252 and 253.
    const int maxEntries = (g.e - 3) / 2;
    if (static_cast<int>(files.size()) > maxEntries) {
        error = "too many files for the card file directory";
        return false;
    }
    p.zones[0] = EmptyDirectoryZone(p.pageSize);
    for (int z = 1; z < CardProfile::kZones; ++z)
        p.zones[z] = Fill(static_cast<std::size_t>(p.pageSize));
    std::vector<bool> used(static_cast<std::size_t>(fileZones * sectors), false);
    int next = 0;  // lowest free cell: zone-major, as allocation on the card goes
    for (std::size_t i = 0; i < files.size(); ++i) {
        Bytes data = files[i].data;
        // Rounds up to whole sectors, and an empty file still takes one so that its entry has a
        // start cell. With 64-byte sectors, one byte is the link and 63 are payload, so 100 bytes
        // need (100 + 62) / 63 = 2 sectors and are padded with FF to 126. The true length is not
        // stored, so ReadCardFile returns the padding too.
        std::size_t count = data.empty() ? 1 : (data.size() + payload - 1) / payload;
        data.resize(count * payload, static_cast<char>(0xFF));
        std::vector<int> cells;
        for (; next < fileZones * sectors && cells.size() < count; ++next)
            if (!used[static_cast<std::size_t>(next)]) cells.push_back(next);
        if (cells.size() < count) {
            error = "files do not fit on the card";
            return false;
        }
        for (std::size_t c = 0; c < count; ++c) {
            int zone = cells[c] / sectors, sector = cells[c] % sectors;
            used[static_cast<std::size_t>(cells[c])] = true;
            // The link packs zone and sector into one byte: with 1024-byte pages, cell 17 is zone
            // 1, sector 1, so its link is 0x11 and it lies at byte 64 of zones[2]. The zone part
            // stops at 14, so a real link is at most 0xEF and cannot be mistaken for the end mark
            // 0xFF.
            unsigned char link = c + 1 < count
                                     ? static_cast<unsigned char>(((cells[c + 1] / sectors) << 4) |
                                                                  (cells[c + 1] % sectors))
                                     : 0xFF;
            Bytes& target = p.zones[static_cast<std::size_t>(zone + 1)];
            std::size_t at = static_cast<std::size_t>(sector * g.bytesPerSector);
            target[at] = static_cast<char>(link);
            target.replace(at + 1, static_cast<std::size_t>(payload),
                           data.substr(c * payload, static_cast<std::size_t>(payload)));
        }
        std::size_t entry = 4 + 2 * i;
        p.zones[0][entry] = static_cast<char>(((cells[0] / sectors) << 4) | (cells[0] % sectors));
        p.zones[0][entry + 1] = static_cast<char>(files[i].type & 0xFF);
        // One past the type byte of entry i: 6 after the first file, 8 after the second.
        // ReadCardFiles skips entries whose type offset is not below it. With 125 files it reaches
        // 254, which still fits a byte.
        p.zones[0][3] = static_cast<char>(2 * i + 6);
    }
    return true;
}

CardProfile DefaultCardProfile() {
    CardProfile p;
    FromHex("3BB2110010800001", p.atr);
    p.serial = "K000000007";
    FromHex("00112233445566778899AABBCCDDEEFF", p.issuer);
    FromHex("4B56", p.cmc);
    p.pageSize = 1024;
    const char* keys[] = {"A0A1A2A3A4A5A6A7", "B0B1B2B3B4B5B6B7", "C0C1C2C3C4C5C6C7",
                          "D0D1D2D3D4D5D6D7"};
    const char* ci[] = {"10111213141516", "20212223242526", "30313233343536", "40414243444546"};
    for (int k = 0; k < CardProfile::kKeys; ++k) {
        FromHex(keys[k], p.keys[k]);
        FromHex(ci[k], p.ci[k]);
        p.counters[k] = 0xFF;
    }
    FromHex("A55A01", p.password);
    p.terminated = 0xFF;
    p.keyIndex.fill(1);
    p.zones[0] = EmptyDirectoryZone(p.pageSize);
    for (int z = 1; z < CardProfile::kZones; ++z)
        p.zones[z] = Fill(static_cast<std::size_t>(p.pageSize));
    return p;
}

bool ParseCardProfile(const std::string& text, CardProfile& out, std::string& error) {
    json j;
    try {
        j = json::parse(text);
    } catch (const std::exception& e) {
        error = std::string("profile is not valid JSON: ") + e.what();
        return false;
    }
    if (!j.is_object()) {
        error = "profile must be a JSON object";
        return false;
    }
    // Fields are parsed into a copy of the defaults and moved to out at the end, so a failed parse
    // leaves out unchanged.
    CardProfile p = DefaultCardProfile();
    try {
        if (!GetHex(j, "atr", 0, p.atr, error) || !GetHex(j, "issuer", 16, p.issuer, error) ||
            !GetHex(j, "cmc", 2, p.cmc, error) || !GetHex(j, "password", 3, p.password, error) ||
            !GetHexArray(j, "keys", 8, p.keys, error) || !GetHexArray(j, "ci", 7, p.ci, error))
            return false;
        if (p.atr.empty() || p.atr.size() > 33) {
            error = "profile field \"atr\" must hold 1 to 33 bytes";
            return false;
        }
        if (j.contains("serial")) {
            if (!j["serial"].is_string() ||
                SerialToIdentification(j["serial"].get<std::string>()).empty()) {
                error = "profile field \"serial\" must be a letter followed by a number";
                return false;
            }
            p.serial = j["serial"].get<std::string>();
        }
        // Must come before zones and files: the zone length check and LayOutFiles both use
        // p.pageSize.
        if (j.contains("pageSize")) {
            if (!j["pageSize"].is_number_integer() ||
                SizeIndicator(j["pageSize"].get<int>()) == 0) {
                error = "profile field \"pageSize\" must be 128, 1024 or 2048";
                return false;
            }
            p.pageSize = j["pageSize"].get<int>();
        }
        if (j.contains("counters")) {
            const json& c = j["counters"];
            // The size check also keeps the indexing below in range, since a const json array does
            // not check its bounds.
            if (!c.is_array() || c.size() != CardProfile::kKeys) {
                error = "profile field \"counters\" must be an array of 4 bytes";
                return false;
            }
            for (int k = 0; k < CardProfile::kKeys; ++k)
                if (!ByteValue(c[k], p.counters[k])) {
                    error = "profile field \"counters\"[" + std::to_string(k) + "] is not a byte";
                    return false;
                }
        }
        if (j.contains("terminated")) {
            const json& t = j["terminated"];
            // True becomes FE and false FF, the not-terminated value. A number or hex byte is kept
            // exactly, and hex is the form a saved profile uses.
            if (t.is_boolean())
                p.terminated = t.get<bool>() ? 0xFE : 0xFF;
            else if (!ByteValue(t, p.terminated)) {
                error = "profile field \"terminated\" must be a byte or true/false";
                return false;
            }
        }
        if (j.contains("keyIndex")) {
            const json& k = j["keyIndex"];
            if (!k.is_array() || k.size() != CardProfile::kZones) {
                error = "profile field \"keyIndex\" must be an array of 16 numbers";
                return false;
            }
            for (int z = 0; z < CardProfile::kZones; ++z) {
                if (!k[z].is_number_integer() || k[z].get<int>() < 0 ||
                    k[z].get<int>() >= CardProfile::kKeys) {
                    error = "profile field \"keyIndex\"[" + std::to_string(z) + "] must be 0..3";
                    return false;
                }
                p.keyIndex[z] = k[z].get<int>();
            }
        }
        // Raw zones win over files, which are then not looked at. Without zones the layout runs
        // even for an empty list, because the default zones are 1024 bytes long and p.pageSize may
        // have changed.
        if (j.contains("zones")) {
            if (!GetHexArray(j, "zones", static_cast<std::size_t>(p.pageSize), p.zones, error))
                return false;
        } else {
            std::vector<CardFile> files;
            if (j.contains("files")) {
                const json& f = j["files"];
                if (!f.is_array()) {
                    error = "profile field \"files\" must be an array";
                    return false;
                }
                for (const auto& item : f) {
                    CardFile file;
                    if (!item.is_object() || !item.contains("type") ||
                        !item["type"].is_number_integer() ||
                        !GetHex(item, "data", 0, file.data, error)) {
                        error = "each of \"files\" needs a numeric \"type\" and hex \"data\"";
                        return false;
                    }
                    file.type = item["type"].get<int>();
                    files.push_back(file);
                }
            }
            if (!LayOutFiles(p, files, error)) return false;
        }
        if (j.contains("faults")) {
            const json& f = j["faults"];
            if (!f.is_object()) {
                error = "profile field \"faults\" must be an object";
                return false;
            }
            // value() gives the default for an absent key but throws on a wrong type; the catch at
            // the end turns that into an error message.
            p.faults.mute = f.value("mute", false);
            p.faults.resetCrypto6700 = f.value("resetCrypto6700", false);
            p.faults.removeAfter = f.value("removeAfter", -1);
            if (!GetHex(f, "atr", 0, p.faults.atr, error)) return false;
            if (f.contains("status")) {
                for (const auto& s : f["status"]) {
                    StatusOverride o;
                    // GetHex accepts a missing sw, so the size test is what makes the field
                    // mandatory. A missing prefix stays empty and passes.
                    if (!GetHex(s, "prefix", 0, o.prefix, error) ||
                        !GetHex(s, "sw", 2, o.sw, error) || o.sw.size() != 2) {
                        error =
                            "each of \"faults\".\"status\" needs hex \"prefix\" and 2-byte \"sw\"";
                        return false;
                    }
                    p.faults.status.push_back(o);
                }
            }
            if (f.contains("responses")) {
                for (const auto& s : f["responses"]) {
                    ResponseOverride o;
                    if (!GetHex(s, "prefix", 0, o.prefix, error) ||
                        !GetHex(s, "response", 0, o.response, error) || o.response.size() < 2) {
                        error =
                            "each of \"faults\".\"responses\" needs hex \"prefix\" and a "
                            "hex \"response\" of at least 2 bytes";
                        return false;
                    }
                    p.faults.responses.push_back(o);
                }
            }
            if (f.contains("writeComplete")) {
                for (const auto& a : f["writeComplete"]) {
                    // The JSON parser stores non-negative integers as unsigned, so this one test
                    // rejects negative numbers, fractions and strings.
                    if (!a.is_number_unsigned() || a.get<unsigned>() > 0xFFFF) {
                        error = "\"faults\".\"writeComplete\" holds addresses 0 to 65535";
                        return false;
                    }
                    p.faults.writeComplete.push_back(a.get<unsigned>());
                }
            }
        }
    } catch (const std::exception& e) {
        error = std::string("profile has a field of the wrong type: ") + e.what();
        return false;
    }
    out = std::move(p);
    return true;
}

// Prints what ParseCardProfile reads back. Byte strings go out as hex, because JSON text must be
// valid UTF-8 and raw card bytes need not be. Files laid out from a files list are saved as zones,
// so the list itself does not come back after a save.
std::string CardProfileToJson(const CardProfile& p) {
    json j;
    j["atr"] = ToHex(p.atr);
    j["serial"] = p.serial;
    j["issuer"] = ToHex(p.issuer);
    j["cmc"] = ToHex(p.cmc);
    j["pageSize"] = p.pageSize;
    json keys = json::array(), counters = json::array(), ci = json::array();
    for (int k = 0; k < CardProfile::kKeys; ++k) {
        keys.push_back(ToHex(p.keys[k]));
        counters.push_back(HexByte(p.counters[k]));
        ci.push_back(ToHex(p.ci[k]));
    }
    j["keys"] = keys;
    j["counters"] = counters;
    j["ci"] = ci;
    j["password"] = ToHex(p.password);
    j["terminated"] = HexByte(p.terminated);
    j["keyIndex"] = p.keyIndex;
    json zones = json::array();
    for (const auto& z : p.zones) zones.push_back(ToHex(z));
    j["zones"] = zones;
    const CardFaults& f = p.faults;
    if (f.mute || !f.atr.empty() || f.removeAfter >= 0 || f.resetCrypto6700 || !f.status.empty() ||
        !f.responses.empty() || !f.writeComplete.empty()) {
        json fj = json::object();
        if (f.mute) fj["mute"] = true;
        if (!f.atr.empty()) fj["atr"] = ToHex(f.atr);
        if (f.removeAfter >= 0) fj["removeAfter"] = f.removeAfter;
        if (f.resetCrypto6700) fj["resetCrypto6700"] = true;
        if (!f.status.empty()) {
            json s = json::array();
            for (const auto& o : f.status)
                s.push_back({{"prefix", ToHex(o.prefix)}, {"sw", ToHex(o.sw)}});
            fj["status"] = s;
        }
        if (!f.responses.empty()) {
            json r = json::array();
            for (const auto& o : f.responses)
                r.push_back({{"prefix", ToHex(o.prefix)}, {"response", ToHex(o.response)}});
            fj["responses"] = r;
        }
        if (!f.writeComplete.empty()) fj["writeComplete"] = f.writeComplete;
        j["faults"] = fj;
    }
    return j.dump(2) + "\n";
}

bool LoadCardProfile(const std::string& path, CardProfile& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Only ENOENT leads to a new file. After other open errors, such as missing permission,
        // writing defaults could replace a card state that exists.
        if (errno != ENOENT) {
            error = "cannot open profile " + path + ": " + std::strerror(errno);
            return false;
        }
        out = DefaultCardProfile();
        return SaveCardProfile(path, out, error);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (!ParseCardProfile(ss.str(), out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool SaveCardProfile(const std::string& path, const CardProfile& p, std::string& error) {
    // The temporary file sits beside the target because rename() is atomic only within one file
    // system; the process id keeps two processes from writing the same temporary file.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    std::string text = CardProfileToJson(p);
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        error = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    // The flush, sync and close below stand left of && so that they run even after an earlier
    // failure; without that, a failed write would leave the stream open. fsync() comes before the
    // rename so that the new name does not point at data still missing from the disk.
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (std::fflush(f) == 0) && ok;
    ok = (::fsync(fileno(f)) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    // A failed write skips the rename, so the old profile stays in place. The message is built
    // before remove(), which may change errno.
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot save profile " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace sim
