// The bytes of an auto-renewal file (type 73) as the card stores them, built field by field (the
// renewal and fault tests put it on the simulated card).
#pragma once

#include <cstdint>
#include <string>

namespace renewaltest {

struct RenewalSettings {
    std::string secret = std::string("0123456789abcdef");  // 16 bytes
    std::string hardwareKey = std::string(20, '\0');        // 20 bytes
    bool enabled = true, immediately = false, daily = false, schedule = false;
    int weekday[7] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};  // Sunday first
    int year = 0xFFFF, month = 0xFF, day = 0xFF, minutes = 0xFFFF;
};

inline void Le(std::string& out, int v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string RenewalFileBytes(const RenewalSettings& s) {
    std::string out = s.secret + s.hardwareKey;
    out.push_back(static_cast<char>((s.enabled ? 1 : 0) | (s.immediately ? 2 : 0) |
                                    (s.daily ? 4 : 0) | (s.schedule ? 8 : 0)));
    for (int m : s.weekday) Le(out, m, 2);
    Le(out, s.year, 2);
    Le(out, s.month, 1);
    Le(out, s.day, 1);
    Le(out, s.minutes, 2);
    return out;
}

}  // namespace renewaltest
