// Release signatures: a release item (the new program folder, or a single file) is signed with
// the project's Ed25519 release key; the signature travels beside it as "<item>.sig", a short
// text naming the release's version and the signature:
//     version 1.2.3
//     ed25519 <128 hexadecimal digits>
// What is signed is the item's manifest: the version, then every folder and file under the item
// by relative path, in byte order, each file with its size and SHA-256. So the version cannot be
// changed without the key, and a release can be refused for being older than the running one.
// Links and special files are never part of a release.
#pragma once

#include <optional>
#include <string>

namespace keyvio {

inline constexpr const char* kReleasePublicKeyKey = "ReleasePublicKey";
inline constexpr const char* kSignatureSuffix = ".sig";

// The manifest of `path` as release `version`; nullopt with the reason in `why` for a link, a
// special file, a name with a line feed, or an unreadable file.
std::optional<std::string> ReleaseManifest(const std::string& path, const std::string& version,
                                           std::string& why);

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

// The contents of a signature file.
struct TReleaseSignature {
    std::string version;
    std::string signature;  // 64 bytes
};
std::string FormatReleaseSignature(const TReleaseSignature& s);
std::optional<TReleaseSignature> ParseReleaseSignature(const std::string& text, std::string& why);

// Signs the item at `path` as release `version` into `path` + ".sig".
bool SignReleaseItem(const std::string& path, const std::string& version,
                     const std::string& privatePem, std::string& why);
// Checks the item at `path` against the signature file's text; the signed version in `version`.
bool VerifyReleaseItem(const std::string& path, const std::string& signatureText,
                       const std::string& publicHex, std::string& version, std::string& why);

// What both the program (before it closes) and the relaunch helper (before it swaps) check:
// `path` + ".sig" exists, the item matches it under the key `publicHex`, and the signed version
// is newer than `runningVersion`. The signed version in `version`; the reason in `why`.
bool CheckReleaseItem(const std::string& path, const std::string& publicHex,
                      const std::string& runningVersion, std::string& version, std::string& why);

}  // namespace keyvio
