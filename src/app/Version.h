// The program's name, version and vendor as it shows and reports them.
#pragma once

#include <string>

namespace keyvio {

inline constexpr const char* kProgramVersion = "4.0.19";
inline constexpr const char* kProgramName = "Keyvio Utility";
inline constexpr const char* kVendorName = "Corvane";
// The user agent of every request to the server and the update site.
inline constexpr const char* kUserAgent = "Corvane Card Utility 4.0.19";

inline std::string GetVersionString() {
    return kProgramVersion;
}

}  // namespace keyvio
