// Helpers shared by the card-layer tests: hex byte strings, and a
// card object that records every command it sends.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "card/Keyvio.h"

namespace cardtest {

inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Spaces are ignored.
inline std::string Bytes(const std::string& hex) {
    std::string clean;
    for (char c : hex)
        if (c != ' ') clean.push_back(c);
    std::string out;
    for (std::size_t i = 0; i + 1 < clean.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(clean.substr(i, 2), nullptr, 16)));
    return out;
}

// A card object whose commands are recorded (as hex) before they go to the connector.
class RecordingCard : public keyvio::TKeyvio {
public:
    std::string transmit(const std::string& apdu) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            sent_.push_back(Hex(apdu));
        }
        return TKeyvio::transmit(apdu);
    }
    std::vector<std::string> sent() const {
        std::lock_guard<std::mutex> guard(lock_);
        return sent_;
    }
    // Commands sent whose hex starts with `prefix`.
    std::vector<std::string> sentStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& a : sent())
            if (a.rfind(prefix, 0) == 0) out.push_back(a);
        return out;
    }
    void clearSent() {
        std::lock_guard<std::mutex> guard(lock_);
        sent_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> sent_;
};

}  // namespace cardtest
