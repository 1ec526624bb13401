// The page behind a one-time open address, for tests that record the browser's start instead
// of starting it.
#pragma once

#include <string>
#include <vector>

#include "localserver/PageAccess.h"

namespace testsupport {

// The page `address` ("http://127.0.0.1:PORT/open/<token>") leads to, redeeming its token as
// the browser would; a text saying what is wrong otherwise.
inline std::string PageBehind(const std::string& address) {
    const std::string prefix = "http://127.0.0.1:";
    const std::size_t at = address.find(keyvio::kOpenPathPrefix);
    if (address.rfind(prefix, 0) != 0 || at == std::string::npos)
        return "<not an open address: " + address + ">";
    const auto page =
        keyvio::TheOpenTokens().redeem(address.substr(at + keyvio::kOpenPathPrefix.size()));
    return page ? *page : "<unknown token: " + address + ">";
}

inline std::vector<std::string> PagesBehind(const std::vector<std::string>& addresses) {
    std::vector<std::string> pages;
    for (const auto& a : addresses) pages.push_back(PageBehind(a));
    return pages;
}

}  // namespace testsupport
