/*
 * Signs a release item and checks it again by way of a manifest, a text built from the version and
 * the item's contents. Signing goes from manifest to Ed25519 signature to the small text file
 * beside the item; checking reads that file, rebuilds the manifest with the version it names and
 * verifies the signature over it. Both sides must produce the same manifest byte for byte, so a
 * change to its layout, order or digit case makes existing signatures fail. Failures are reported
 * by an empty or false result with the reason in why.
 */
#include "update/ReleaseSignature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "update/UpdateCheck.h"

namespace keyvio {

namespace {

namespace fs = std::filesystem;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Digits are lower case, and since digests become part of the signed manifest they have to stay
// so. The byte 63 becomes "3f".
std::string Hex(const unsigned char* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Takes both cases: "3F" gives 3 * 16 + 15 = 63. An odd length or a foreign character gives
// nullopt, but empty text gives an empty result, so callers check the length themselves.
std::optional<std::string> FromHex(const std::string& hex) {
    if (hex.size() % 2) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// SHA-256 of a regular file, read without following a link.
std::optional<std::string> FileDigest(const std::string& path, uint64_t& size, std::string& why) {
    // O_NOFOLLOW makes the open fail if the path's last part is a link, even one put there after
    // the caller's lstat.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = "Cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        why = "Cannot compute a digest";
        return std::nullopt;
    }
    // The size counts the bytes that went through the digest, not what lstat reported, so both
    // describe the same content.
    size = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = "Cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        size += static_cast<uint64_t>(n);
        EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The buffer fits the largest digest OpenSSL has; SHA-256 fills 32 bytes of it, which gives 64
    // hexadecimal digits.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return Hex(md, len);
}

PKey PublicKeyFromHex(const std::string& publicHex, std::string& why) {
    auto raw = FromHex(publicHex);
    // An empty key text decodes without error and is caught by the length test: 64 digits make the
    // 32 bytes of an Ed25519 public key.
    if (!raw || raw->size() != 32) {
        why = "The release public key is not 64 hexadecimal digits";
        return PKey(nullptr, EVP_PKEY_free);
    }
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(raw->data()),
                                         raw->size()),
             EVP_PKEY_free);
    if (!key) why = "The release public key is not an Ed25519 key";
    return key;
}

PKey PrivateKeyFromPem(const std::string& pem, std::string& why) {
    // The BIO reads straight from pem's memory without copying it, so pem has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
             EVP_PKEY_free);
    // A PEM with another kind of key, such as RSA, can be read without error, so the type is
    // tested separately.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        why = "The private key is not an Ed25519 key in PEM form";
        return PKey(nullptr, EVP_PKEY_free);
    }
    return key;
}

}  // namespace

std::optional<std::string> ReleaseManifest(const std::string& path, const std::string& version,
                                           std::string& why) {
    // The version becomes a line of the manifest. A line feed inside it could pass for further
    // manifest lines, so line breaks and spaces are refused.
    if (version.empty() || version.find_first_of("\n\r ") != std::string::npos) {
        why = "The release version \"" + version + "\" is not a version text";
        return std::nullopt;
    }
    std::string out = "keyvio-release 2\nversion " + version + "\n";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        why = "Cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISREG(st.st_mode)) {
        uint64_t size = 0;
        auto digest = FileDigest(path, size, why);
        if (!digest) return std::nullopt;
        // A single file's manifest has three lines, the last being "file", the size and the
        // digest. The file's name is not in it, so renaming the file together with its signature
        // keeps the signature valid.
        out += "file " + std::to_string(size) + " " + *digest + "\n";
        return out;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = path + " is neither a file nor a folder";
        return std::nullopt;
    }
    std::vector<std::string> names;
    std::error_code ec;
    // With no options set, the walk does not enter linked folders. The link itself is listed and
    // then refused by the lstat below.
    fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end;
    if (ec) {
        why = "Cannot read " + path + ": " + ec.message();
        return std::nullopt;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            why = "Cannot read " + path + ": " + ec.message();
            return std::nullopt;
        }
        // Lexically: a link must be named as the link, never as what it points to.
        names.push_back(it->path().lexically_relative(path).generic_string());
    }
    // The order of a directory walk is not defined, so the names are sorted to get the same
    // manifest everywhere. std::string compares bytes whatever the locale: "a-b" comes before
    // "a/b" because '-' is 0x2D and '/' is 0x2F.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // The name ends its manifest line, so spaces in it do no harm, but a line feed would make
        // one entry look like two.
        if (name.find('\n') != std::string::npos) {
            why = "A file name in the release has a line feed";
            return std::nullopt;
        }
        const std::string full = path + "/" + name;
        if (::lstat(full.c_str(), &st) != 0) {
            why = "Cannot read " + full + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (S_ISDIR(st.st_mode)) {
            // Folders have lines of their own, so adding or removing an empty folder also breaks
            // the signature.
            out += "d " + name + "\n";
        } else if (S_ISREG(st.st_mode)) {
            uint64_t size = 0;
            auto digest = FileDigest(full, size, why);
            if (!digest) return std::nullopt;
            out += "f " + std::to_string(size) + " " + *digest + " " + name + "\n";
        } else {
            why = full + " is a link or a special file";
            return std::nullopt;
        }
    }
    return out;
}

bool MakeReleaseKeyPair(std::string& privatePem, std::string& publicHex, std::string& why) {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    if (!key) {
        why = "Cannot make an Ed25519 key";
        return false;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher is passed, so the PEM text is not encrypted and the caller must keep it secret.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        why = "Cannot write the private key";
        return false;
    }
    char* data = nullptr;
    // data points into the BIO's own memory, so the text is copied out before the BIO is freed on
    // return.
    long n = BIO_get_mem_data(bio.get(), &data);
    privatePem.assign(data, static_cast<std::size_t>(n));
    // Deriving the public key from the PEM just written also proves that this PEM can be read
    // back. If that fails, privatePem is already filled, so callers must go by the return value.
    auto pub = ReleasePublicKeyOf(privatePem, why);
    if (!pub) return false;
    publicHex = *pub;
    return true;
}

std::optional<std::string> ReleasePublicKeyOf(const std::string& privatePem, std::string& why) {
    PKey key = PrivateKeyFromPem(privatePem, why);
    if (!key) return std::nullopt;
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    // len goes in as the buffer's size and comes back as the number of bytes written.
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != 32) {
        why = "Cannot read the public half of the key";
        return std::nullopt;
    }
    return Hex(raw, len);
}

std::optional<std::string> SignRelease(const std::string& message, const std::string& privatePem,
                                       std::string& why) {
    PKey key = PrivateKeyFromPem(privatePem, why);
    if (!key) return std::nullopt;
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    // Ed25519 does its own hashing, so no digest is named, and OpenSSL offers it only as a single
    // call over the whole message, not in pieces.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        len != 64) {
        why = "Cannot sign";
        return std::nullopt;
    }
    // These are raw bytes that may include zeros, so the length is given explicitly;
    // FormatReleaseSignature turns them into text.
    return std::string(reinterpret_cast<char*>(sig), len);
}

bool VerifyRelease(const std::string& message, const std::string& signature,
                   const std::string& publicHex, std::string& why) {
    PKey key = PublicKeyFromHex(publicHex, why);
    if (!key) return false;
    if (signature.size() != 64) {
        why = "The signature is not 64 bytes long";
        return false;
    }
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        why = "Cannot verify";
        return false;
    }
    // The result is 1 for a match, 0 for a mismatch and possibly negative for an error. Only 1 may
    // pass, so a test for nonzero would be wrong here.
    int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size(),
                              reinterpret_cast<const unsigned char*>(message.data()),
                              message.size());
    if (rc != 1) {
        why = "The signature does not match the release key";
        return false;
    }
    return true;
}

std::string FormatReleaseSignature(const TReleaseSignature& s) {
    return "version " + s.version + "\ned25519 " +
           Hex(reinterpret_cast<const unsigned char*>(s.signature.data()), s.signature.size()) +
           "\n";
}

// The two lines may come in either order, and blank lines are skipped. A repeated or unknown line
// ends the reading, and the result then depends on whether both values were found before it.
std::optional<TReleaseSignature> ParseReleaseSignature(const std::string& text, std::string& why) {
    TReleaseSignature s;
    std::string hex;
    std::size_t pos = 0;
    bool haveVersion = false, haveSignature = false;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a line feed runs to the end of the text; pos then lands one past the
        // end and stops the loop.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("version ", 0) == 0 && !haveVersion) {
            // Both prefixes are 8 characters long. A carriage return stays in the value: in the
            // version it is refused later by ReleaseManifest, and after the digits it makes their
            // count odd.
            s.version = line.substr(8);
            // An empty version does not count as found, so a later version line can still supply
            // it.
            haveVersion = !s.version.empty();
        } else if (line.rfind("ed25519 ", 0) == 0 && !haveSignature) {
            auto raw = FromHex(line.substr(8));
            if (!raw || raw->size() != 64) break;
            s.signature = *raw;
            haveSignature = true;
        } else if (!line.empty()) {
            break;
        }
    }
    if (!haveVersion || !haveSignature) {
        why = "The release signature is not in the form \"version V\" and \"ed25519 HEX\"";
        return std::nullopt;
    }
    return s;
}

bool SignReleaseItem(const std::string& path, const std::string& version,
                     const std::string& privatePem, std::string& why) {
    auto manifest = ReleaseManifest(path, version, why);
    if (!manifest) return false;
    auto signature = SignRelease(*manifest, privatePem, why);
    if (!signature) return false;
    std::string sigPath = path;
    while (sigPath.size() > 1 && sigPath.back() == '/') sigPath.pop_back();
    // With the trailing slashes removed, "/x/app/" gives "/x/app.sig". Inside the folder, the
    // signature file would become part of the item and change the manifest it signs.
    sigPath += kSignatureSuffix;
    std::ofstream out(sigPath, std::ios::binary | std::ios::trunc);
    out << FormatReleaseSignature({version, *signature});
    // Writing out the buffer now lets a full disk show up in the stream's state, which is tested
    // next.
    out.flush();
    if (!out) {
        why = "Cannot write " + sigPath;
        return false;
    }
    return true;
}

bool VerifyReleaseItem(const std::string& path, const std::string& signatureText,
                       const std::string& publicHex, std::string& version, std::string& why) {
    auto parsed = ParseReleaseSignature(signatureText, why);
    if (!parsed) return false;
    // The version is only a claim until the signature is checked. It goes into the rebuilt
    // manifest, so editing it in the signature file changes the message and the check fails.
    auto manifest = ReleaseManifest(path, parsed->version, why);
    if (!manifest) return false;
    if (!VerifyRelease(*manifest, parsed->signature, publicHex, why)) return false;
    // Set only after the signature has matched, so a failed check leaves the caller's value alone.
    version = parsed->version;
    return true;
}

bool CheckReleaseItem(const std::string& path, const std::string& publicHex,
                      const std::string& runningVersion, std::string& version, std::string& why) {
    std::string item = path;
    while (item.size() > 1 && item.back() == '/') item.pop_back();
    const std::string sigPath = item + kSignatureSuffix;
    struct stat st {};
    // A signature for version 1.2.3 takes 14 + 137 = 151 bytes, so 4096 leaves ample room while
    // keeping a huge file from being read into memory. A missing file, a link and an oversized
    // file get the same answer.
    if (::lstat(sigPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) {
        why = "The update carries no release signature.";
        return false;
    }
    std::ifstream in(sigPath, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!VerifyReleaseItem(item, text, publicHex, version, why)) {
        why = "The update is not signed with the release key: " + why + ".";
        return false;
    }
    // The comparison is strict, so the same version is refused as well as an older one. It comes
    // after the signature check, because only then is the version known to be the signed one;
    // version keeps that value even when this test refuses it.
    if (!(ParseVersion(runningVersion) < ParseVersion(version))) {
        why = "The update is version " + version +
              ", which is not newer than the running version " + runningVersion + ".";
        return false;
    }
    return true;
}

}  // namespace keyvio
