// The key of this machine that a card's auto-renewal settings must name.
#pragma once

#include <string>

namespace keyvio {

// 40 lower-case hexadecimal digits: SHA-1 of `hostName` followed directly by `loginName`, one
// byte per character (a character above 255 counts as "?"). The names are UTF-8 text.
std::string HardwareKeyOf(const std::string& hostName, const std::string& loginName);
// The key of this machine: its host name and the login name of the user.
std::string HardwareKey();

}  // namespace keyvio
