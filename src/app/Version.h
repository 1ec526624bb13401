// The program's name, version and vendor as it shows and reports them.
#pragma once

#include <string>

#include "platform/BuildInfo.h"

namespace keyvio {

inline constexpr const char* kProgramName = "Keyvio Utility";
inline constexpr const char* kVendorName = "Corvane";

inline std::string GetVersionString() {
    return kProgramVersion;
}

}  // namespace keyvio
