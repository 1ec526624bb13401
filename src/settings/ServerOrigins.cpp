#include "settings/ServerOrigins.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "settings/Settings.h"

namespace keyvio {

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

int DefaultPort(const std::string& scheme) {
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return -1;
}

}  // namespace

std::string OriginOf(const std::string& url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string::npos) return {};
    const std::string scheme = Lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return {};
    std::string authority = url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - (sep + 3));
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    std::string host = authority;
    std::string port;
    if (const std::size_t colon = authority.rfind(':');
        colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
            port.size() > 5)
            return {};
    }
    host = Lower(host);
    if (host.empty() || host.find_first_of(" \t\"\\") != std::string::npos) return {};
    std::string origin = scheme + "://" + host;
    if (!port.empty() && std::atoi(port.c_str()) != DefaultPort(scheme))
        origin += ":" + std::to_string(std::atoi(port.c_str()));
    return origin;
}

std::vector<std::string> PolicyOrigins(const std::string& serverURL,
                                       const std::vector<std::string>& failOverServers) {
    std::vector<std::string> origins;
    auto add = [&](const std::string& url) {
        const std::string o = OriginOf(url);
        if (!o.empty() && std::find(origins.begin(), origins.end(), o) == origins.end())
            origins.push_back(o);
    };
    add(serverURL);
    for (const auto& f : failOverServers) add(f);
    return origins;
}

std::vector<std::string> CardServerOrigins() {
    std::vector<std::string> urls = {kDefaultServerURL};
    for (const auto& f : ProgramSettings::DefaultFailOverServers()) urls.push_back(f);
    urls.push_back(Settings().serverURL());
    for (const auto& f : Settings().failOverServers()) urls.push_back(f);
    return PolicyOrigins(urls.front(), {urls.begin() + 1, urls.end()});
}

}  // namespace keyvio
