// Release signatures: a release item (the new program folder, or a single file) is signed with
// the project's Ed25519 release key; the signature travels beside it as "<item>.sig" (64 raw
// bytes). What is signed is the item's manifest: every folder and file under it by relative
// path, in byte order, each file with its size and SHA-256. Links and special files are never
// part of a release.
#pragma once

#include <optional>
#include <string>

namespace keyvio {

inline constexpr const char* kReleasePublicKeyKey = "ReleasePublicKey";
inline constexpr const char* kSignatureSuffix = ".sig";

// The built-in release public key: 64 hexadecimal digits (the raw 32-byte Ed25519 key).
std::string BuiltInReleasePublicKey();

// The manifest of `path`; nullopt with the reason in `why` for a link, a special file, a name
// with a line feed, or an unreadable file.
std::optional<std::string> ReleaseManifest(const std::string& path, std::string& why);

// A new Ed25519 key pair: the private key as PKCS#8 PEM, the public key as 64 hex digits.
bool MakeReleaseKeyPair(std::string& privatePem, std::string& publicHex, std::string& why);
// The public key (64 hex digits) of a private key in PEM.
std::optional<std::string> ReleasePublicKeyOf(const std::string& privatePem, std::string& why);

// The 64-byte signature of `message`.
std::optional<std::string> SignRelease(const std::string& message, const std::string& privatePem,
                                       std::string& why);
// True when `signature` is a valid signature of `message` by the key `publicHex`.
bool VerifyRelease(const std::string& message, const std::string& signature,
                   const std::string& publicHex, std::string& why);

// Signs the item at `path` into `path` + ".sig"; verifies it with the key.
bool SignReleaseItem(const std::string& path, const std::string& privatePem, std::string& why);
bool VerifyReleaseItem(const std::string& path, const std::string& signature,
                       const std::string& publicHex, std::string& why);

}  // namespace keyvio
