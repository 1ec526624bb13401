// The simulated card cryptography, shared by the simulated card and the simulated server
// (nothing of it is in the client, which only relays). All values are byte strings.
//
//   H(key, parts...)[0:n]   first n bytes of HMAC-SHA-256 over the concatenated parts.
//   Integers inside H: zone and counter as 1 byte, address and block index as 2 bytes big-endian.
//
//   Stage 1 (verify crypto, key k): Ch = H(G_k, "auth", counter_k, Ci_k, Q)[0:8]
//       on success: Ci_k' = H(G_k, "ci", Ci_k, Q)[0:7]; S = H(G_k, "sk", Ci_k', Q)[0:16]
//   Stage 2: Ch' = H(S, "enc", Q')[0:8]; encryption key E = H(S, "key", Q')[0:16]
//   Read of n bytes at address a of zone z: data XOR keystream H(E, "rd", z, a, i), i = 0, 1, ...
//       (32 bytes per block i, counted from the start of the read)
//   Write: ciphertext = data XOR keystream H(E, "wr", z, a, i); checksum H(E, "mac", z, a, data)[0:2]
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace sim {

using Bytes = std::string;

Bytes Hmac(const Bytes& key, std::initializer_list<Bytes> parts, std::size_t n);
Bytes U8(unsigned v);
Bytes U16(unsigned v);
Bytes RandomBytes(std::size_t n);

Bytes Stage1Challenge(const Bytes& g, uint8_t counter, const Bytes& ci, const Bytes& q);
Bytes NextCi(const Bytes& g, const Bytes& ci, const Bytes& q);
Bytes SessionKey(const Bytes& g, const Bytes& newCi, const Bytes& q);
Bytes Stage2Challenge(const Bytes& s, const Bytes& q2);
Bytes EncryptionKey(const Bytes& s, const Bytes& q2);

// XORs data with the "rd" or "wr" keystream for zone z, address a.
Bytes ApplyKeystream(const Bytes& e, const char* label, unsigned zone, unsigned address,
                     const Bytes& data);
Bytes WriteChecksum(const Bytes& e, unsigned zone, unsigned address, const Bytes& plain);

// Generic hex helpers (upper-case digits; decoding accepts either case, returns false on bad input).
std::string ToHex(const Bytes& b);
bool FromHex(const std::string& hex, Bytes& out);

}  // namespace sim
