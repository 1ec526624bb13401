/*
 * Cuts byte strings at a separator and converts them to and from hexadecimal text; the second form
 * of SplitAtByte and of HexToBytes only wraps the first, so the rules for empty and invalid input
 * live in one place.
 */
#include "Bytes.h"

namespace keyvio {

namespace {
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

void SplitAtByte(char separator, const std::string& data, std::vector<std::string>& list) {
    if (data.empty()) return;
    std::size_t start = 0;
    for (;;) {
        // With "a,b," and a comma the pieces are "a", "b" and "": after the last separator start
        // equals the size, which find and substr both accept.
        std::size_t pos = data.find(separator, start);
        if (pos == std::string::npos) {
            list.push_back(data.substr(start));
            return;
        }
        list.push_back(data.substr(start, pos - start));
        start = pos + 1;
    }
}

std::vector<std::string> SplitAtByte(char separator, const std::string& data) {
    std::vector<std::string> list;
    SplitAtByte(separator, data, list);
    return list;
}

std::string BytesToHex(const std::string& bytes, bool dollar) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * (dollar ? 3 : 2));
    for (char ch : bytes) {
        // A plain char may be signed; without the cast a byte such as F0 could give a negative
        // index into digits.
        auto b = static_cast<unsigned char>(ch);
        if (dollar) out.push_back('$');
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::optional<std::string> HexToBytes(const std::string& hex) {
    std::string digits;
    digits.reserve(hex.size());
    for (char c : hex) {
        if (c == '$') continue;
        // Refused here so that the -1 of HexValue cannot reach the shift below.
        if (HexValue(c) < 0) return std::nullopt;
        digits.push_back(c);
    }
    // A last single digit has no partner and is dropped.
    std::string out;
    out.reserve(digits.size() / 2);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>((HexValue(digits[i]) << 4) | HexValue(digits[i + 1])));
    return out;
}

bool HexToBytes(const std::string& hex, std::string& out) {
    // Decoded into a separate value first, so out keeps its content on failure and may even be the
    // same string as hex.
    auto bytes = HexToBytes(hex);
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
}

}  // namespace keyvio
