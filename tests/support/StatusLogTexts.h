// The texts of a status log's lines without their time stamps, as a test compares them.
#pragma once

#include <string>
#include <vector>

#include "messages/StatusLog.h"

namespace testsupport {

// The text of each line of `log` (what follows the time stamp's ": "); only the errors (lines
// marked "** ") when `errorsOnly`.
inline std::vector<std::string> StatusLogTexts(const keyvio::StatusLog& log,
                                               bool errorsOnly = false) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        const bool error = line.rfind("** ", 0) == 0;
        if (errorsOnly && !error) continue;
        const auto colon = line.find(": ");
        out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return out;
}

}  // namespace testsupport
