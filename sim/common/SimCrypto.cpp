/*
 * Derives the simulated card's values with HMAC-SHA-256 and converts byte strings to and from hex.
 * Each derivation goes through Hmac, which joins its parts and cuts the digest to the length
 * wanted. The values form a chain: the result of NextCi feeds SessionKey, whose result keys both
 * stage 2 functions, and the encryption key from there drives ApplyKeystream and WriteChecksum.
 * Nothing is kept between calls, so counters and cryptograms are the caller's to store.
 */
#include "SimCrypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace sim {

Bytes Hmac(const Bytes& key, std::initializer_list<Bytes> parts, std::size_t n) {
    Bytes msg;
    for (const auto& p : parts) msg += p;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
    // A SHA-256 digest is 32 bytes, so a larger n yields 32 bytes instead of reading past it.
    if (n > len) n = len;
    return Bytes(reinterpret_cast<const char*>(out), n);
}

Bytes U8(unsigned v) { return Bytes(1, static_cast<char>(v & 0xFF)); }
Bytes U16(unsigned v) {
    return Bytes{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

Bytes RandomBytes(std::size_t n) {
    Bytes b(n, '\0');
    // For n = 0 the generator is not called and the result is empty; a failure throws, so the
    // zero-filled buffer is not returned as random.
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return b;
}

Bytes Stage1Challenge(const Bytes& g, uint8_t counter, const Bytes& ci, const Bytes& q) {
    return Hmac(g, {"auth", U8(counter), ci, q}, 8);
}
Bytes NextCi(const Bytes& g, const Bytes& ci, const Bytes& q) { return Hmac(g, {"ci", ci, q}, 7); }
Bytes SessionKey(const Bytes& g, const Bytes& newCi, const Bytes& q) {
    return Hmac(g, {"sk", newCi, q}, 16);
}
Bytes Stage2Challenge(const Bytes& s, const Bytes& q2) { return Hmac(s, {"enc", q2}, 8); }
Bytes EncryptionKey(const Bytes& s, const Bytes& q2) { return Hmac(s, {"key", q2}, 16); }

Bytes ApplyKeystream(const Bytes& e, const char* label, unsigned zone, unsigned address,
                     const Bytes& data) {
    Bytes out = data;
    // A 40-byte input takes two blocks: block 0 covers bytes 0 to 31, block 1 the last 8. XOR
    // undoes itself, so the same call on the result gives the data back.
    for (std::size_t block = 0; block * 32 < data.size(); ++block) {
        Bytes ks = Hmac(e, {label, U8(zone), U16(address), U16(static_cast<unsigned>(block))}, 32);
        for (std::size_t j = 0; j < 32 && block * 32 + j < data.size(); ++j)
            out[block * 32 + j] = static_cast<char>(out[block * 32 + j] ^ ks[j]);
    }
    return out;
}

Bytes WriteChecksum(const Bytes& e, unsigned zone, unsigned address, const Bytes& plain) {
    return Hmac(e, {"mac", U8(zone), U16(address), plain}, 2);
}

std::string ToHex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(b.size() * 2);
    for (unsigned char c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

bool FromHex(const std::string& hex, Bytes& out) {
    if (hex.size() % 2) return false;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // Decoded into a local first, so out is left unchanged when a bad digit turns up.
    Bytes r;
    r.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = val(hex[i]), lo = val(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        r.push_back(static_cast<char>(hi * 16 + lo));
    }
    out = std::move(r);
    return true;
}

}  // namespace sim
