/*
 * Reads a card profile's bytes back into a serial number, a directory image and file contents.
 * ReadHeader checks the four header bytes of zone 0 first, and both directory walks rely on the
 * bounds it sets. ReadCardFiles then follows the sector chains of the entries in use through the
 * other zones, and ReadCardFile searches its result. Nothing here changes the profile.
 */
#include "CardFiles.h"

#include <cctype>
#include <cstdio>
#include <set>

namespace sim {

namespace {

unsigned char At(const Bytes& b, std::size_t i) {
    return static_cast<unsigned char>(b[i]);
}

struct Directory {
    unsigned e = 0, bytesPerSector = 0, sectorsPerZone = 0, last = 0;
};

bool ReadHeader(const Bytes& zone0, Directory& d) {
    if (zone0.size() < 4) return false;
    d.e = At(zone0, 0);
    d.bytesPerSector = At(zone0, 1);
    d.sectorsPerZone = (At(zone0, 2) & 0x0F) + 1u;
    d.last = At(zone0, 3);
    // The bound e < zone0.size() lets the entry loops index up to byte e without a further check.
    // A sector needs at least 2 bytes: one for the link and one of payload.
    return d.e < 255 && d.e < zone0.size() && d.bytesPerSector >= 2 && d.bytesPerSector <= 128 &&
           (At(zone0, 2) >> 4) == 15 && d.last <= d.e + 1;
}

}  // namespace

std::string SerialAsRead(const CardProfile& p) {
    Bytes id = SerialToIdentification(p.serial);
    if (id.size() != 7) return {};
    unsigned long n = 0;
    // The number sits in bytes 3 to 6, lowest byte first, so the loop starts at the top: 07 00 00
    // 00 gives 7, printed as 000000007.
    for (int i = 3; i >= 0; --i) n = (n << 8) | At(id, 3 + static_cast<std::size_t>(i));
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lu", n);
    std::string raw = std::string(1, id[0]) + digits, out;
    for (char c : raw) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7F) continue;
        out.push_back(static_cast<char>(std::toupper(u)));
    }
    return out;
}

Bytes DirectoryImage(const Bytes& zone0) {
    Directory d;
    if (!ReadHeader(zone0, d)) return {};
    Bytes image = zone0.substr(0, 4);
    for (unsigned i = 0; 5 + 2 * i <= d.e; ++i) {
        unsigned pos = 5 + 2 * i;  // 1-based position of the entry's type byte
        unsigned char loc = At(zone0, 4 + 2 * i), type = At(zone0, 5 + 2 * i);
        if (pos < d.last && type != 0xFF) {
            image.push_back(static_cast<char>(loc));
            image.push_back(static_cast<char>(type));
        } else {
            image += "\xFF\xFF";
        }
    }
    return image;
}

namespace {

// The payloads of the sector chain starting at `link`; nothing when the chain is broken.
std::optional<Bytes> ReadChain(const CardProfile& p, const Directory& d, unsigned char link) {
    Bytes data;
    std::set<unsigned> seen;
    while (link != 0xFF) {
        unsigned zone = link >> 4, sector = link & 0x0F;
        // Zone 15 is refused because zones[zone + 1] ends at index 15. A link seen twice means a
        // loop, which would otherwise never end.
        if (zone >= 15 || sector >= d.sectorsPerZone || !seen.insert(link).second)
            return std::nullopt;
        const Bytes& z = p.zones[zone + 1];
        std::size_t at = static_cast<std::size_t>(sector) * d.bytesPerSector;
        if (at + d.bytesPerSector > z.size()) return std::nullopt;
        data += z.substr(at + 1, d.bytesPerSector - 1);
        link = At(z, at);
    }
    return data;
}

}  // namespace

std::vector<StoredFile> ReadCardFiles(const CardProfile& p) {
    std::vector<StoredFile> files;
    const Bytes& zone0 = p.zones[0];
    Directory d;
    if (!ReadHeader(zone0, d)) return files;
    for (unsigned i = 0; 5 + 2 * i <= d.e; ++i) {
        // With last = 6, entry 0 can be in use (5 < 6) and entry 1 cannot (7 >= 6).
        if (5 + 2 * i >= d.last || At(zone0, 5 + 2 * i) == 0xFF) continue;
        StoredFile f;
        f.index = static_cast<int>(i);
        f.type = At(zone0, 5 + 2 * i);
        f.data = ReadChain(p, d, At(zone0, 4 + 2 * i));
        files.push_back(std::move(f));
    }
    return files;
}

std::optional<Bytes> ReadCardFile(const CardProfile& p, int type) {
    for (const StoredFile& f : ReadCardFiles(p))
        if (f.type == type) return f.data;
    return std::nullopt;
}

}  // namespace sim
