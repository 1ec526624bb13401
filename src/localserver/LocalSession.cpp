/*
 * Draws random characters from OpenSSL and hashes 16 of them into the identifier that every later
 * call in this run returns.
 */
#include "localserver/LocalSession.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>
#include <stdexcept>

#include "messages/Secrets.h"
#include "server/Bytes.h"

namespace keyvio {

std::string RandomCharacters(std::size_t count) {
    std::string out;
    out.reserve(count);
    unsigned char buf[64];
    // One draw of 64 bytes normally covers a request for 16; rejected bytes or a larger count
    // cause another.
    while (out.size() < count) {
        if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random bytes");
        // Codes 0 to 254: a byte of 255 is drawn again, which keeps the others equally likely.
        for (unsigned char b : buf)
            if (b != 255 && out.size() < count) out.push_back(static_cast<char>(b));
    }
    return out;
}

std::string Sha1HexUpper(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return BytesToHex(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string getLocalSessionID() {
    static std::mutex lock;
    static std::string id;
    std::lock_guard<std::mutex> guard(lock);
    // If drawing throws, the identifier stays empty and the next call starts afresh.
    if (id.empty()) {
        id = Sha1HexUpper(RandomCharacters(16));
        // Registered under the lock, before any caller can receive the identifier.
        RememberSecret(id);
    }
    return id;
}

}  // namespace keyvio
