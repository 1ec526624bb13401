/*
 * Derives a machine key by reducing the host name and login name to one byte per character,
 * joining them, hashing the result with SHA-1 and writing the digest as hexadecimal text;
 * HardwareKey feeds the platform's own names into the same path.
 */
#include "renewal/HardwareKey.h"

#include <openssl/evp.h>

#include <cstdint>

#include "platform/Platform.h"

namespace keyvio {

namespace {

// One byte per character of UTF-8 `text`; characters above 255 become "?". Bytes that do not
// form UTF-8 are taken one by one as they are.
std::string OneBytePerCharacter(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        std::size_t length = 0;
        uint32_t cp = 0;
        if (b < 0x80) {
            length = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            length = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4;
            cp = b & 0x07;
        }
        // Fails for a stray continuation byte, which leaves length at 0, and for a sequence cut
        // off by the end of the text, so the loop below cannot read past it.
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto c = static_cast<uint8_t>(text[i + k]);
            if ((c & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!valid) {
            out.push_back(text[i]);
            // Only one byte is passed over, so the next one is tried afresh as the start of a
            // character.
            ++i;
            continue;
        }
        // The bytes C3 A9 give (3 << 6) | 29 hex = E9, a single byte; E2 82 AC give 20AC, which is
        // above FF and becomes "?".
        out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
        i += length;
    }
    return out;
}

}  // namespace

std::string HardwareKeyOf(const std::string& hostName, const std::string& loginName) {
    const std::string data = OneBytePerCharacter(hostName) + OneBytePerCharacter(loginName);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest gives an empty key, not a partial one.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 0x0F]);
    }
    return hex;
}

std::string HardwareKey() {
    return HardwareKeyOf(platform::HostName(), platform::LoginName());
}

}  // namespace keyvio
