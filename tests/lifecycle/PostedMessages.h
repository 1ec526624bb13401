// The messages posted to the program-wide queue as their one-line forms (support/PostedMessages.h),
// so that a test can compare whole sequences, flags included.
#pragma once

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "support/PostedMessages.h"

namespace lifecycletest {

// Takes every pending message out of the queue, one line each.
inline std::vector<std::string> TakePosted() {
    return testsupport::Lines(testsupport::TakePostedMessages());
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// True when `wanted` appears in `lines` in this order (other lines may come between).
inline bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    auto at = lines.begin();
    for (const auto& w : wanted) {
        at = std::find(at, lines.end(), w);
        if (at == lines.end()) return false;
        ++at;
    }
    return true;
}

// Lines that are errors.
inline std::vector<std::string> Errors(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind("E[", 0) == 0) out.push_back(l);
    return out;
}

}  // namespace lifecycletest
