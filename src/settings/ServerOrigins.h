// The web origins of the card server: where its pages come from. The browsers' policies allow
// these origins to reach the loopback server, and the loopback server answers pages from them
// only.
#pragma once

#include <string>
#include <vector>

namespace keyvio {

// The origin of a URL: scheme "://" host, and ":" port when it is not the scheme's default
// ("https://cards.keyvio.example"); empty for anything that is not an http or https URL with a
// host. Scheme and host are lower-cased.
std::string OriginOf(const std::string& url);
// The origins of the server URL and the fail-over servers, each once, in that order.
std::vector<std::string> PolicyOrigins(const std::string& serverURL,
                                       const std::vector<std::string>& failOverServers);

// The card server's origins as this run knows them (the list the browsers' policies carry):
// the built-in server and fail-over servers, then ServerURL and the fail-over servers of the
// settings, each once. All built-in ones are HTTPS; a plain-http origin is here only when the
// settings name a plain-http server, whose pages then travel unprotected anyway.
std::vector<std::string> CardServerOrigins();

}  // namespace keyvio
