// Helpers shared by the simulated server's tests.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

namespace simtest {

// Percent-encodes every byte that is not a letter or digit, as a form value.
inline std::string FormEncode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace simtest
