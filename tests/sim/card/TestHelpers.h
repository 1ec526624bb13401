/*
 * Turns spaced hex text into bytes, throwing on a bad digit, and gives a response's last two bytes
 * as hex, or an empty string when it is shorter.
 */
#pragma once

#include <string>

#include "common/SimCrypto.h"

namespace simtest {

// "00 B6 00 06 02" -> bytes; spaces are ignored.
inline sim::Bytes H(const std::string& spaced) {
    std::string hex;
    for (char c : spaced)
        if (c != ' ') hex.push_back(c);
    sim::Bytes b;
    if (!sim::FromHex(hex, b)) throw std::invalid_argument("bad hex in test: " + spaced);
    return b;
}

inline std::string Sw(const sim::Bytes& response) {
    return response.size() < 2 ? "" : sim::ToHex(response.substr(response.size() - 2));
}

}  // namespace simtest
