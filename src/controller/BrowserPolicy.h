// The browsers' own permission for the card server's page to reach this program. Browsers keep
// a page from a public address away from the loopback address unless the user allows it once or
// an administrator's policy does: Chromium-based browsers read managed policies from a folder of
// JSON files (a list of allowed origins), Firefox reads one policies.json (host names that skip
// the check). This is the one place that knows the policy names and where each browser looks:
// the packaging writes the policies from here, and the diagnostics read them back.
#pragma once

#include <string>
#include <vector>

#include "controller/Diagnostics.h"
#include "settings/ServerOrigins.h"

namespace keyvio {

// Policy names understood by Chromium-based browsers for the list of origins allowed to reach
// the loopback address; newer releases know the first, older ones only the second. Both are
// written and either is read.
inline constexpr const char* kChromiumLoopbackPolicy = "LoopbackNetworkAllowedForUrls";
inline constexpr const char* kChromiumLocalNetworkPolicy = "LocalNetworkAccessAllowedForUrls";

// The managed-policy file for Chromium-based browsers allowing the origins (JSON text).
std::string ChromiumPolicyText(const std::vector<std::string>& origins);
// The Firefox preference that keeps pages which are not secure (plain http) from the local
// network, whatever LocalNetworkAccess.SkipDomains lists.
inline constexpr const char* kFirefoxBlockInsecurePreference =
    "network.lna.block_insecure_contexts";
// Firefox's policies.json letting the https pages of the origins' hosts reach this device, and
// no page from plain http (JSON text).
std::string FirefoxPolicyText(const std::vector<std::string>& origins);

// Whether a Chromium URL pattern ("https://host", "[*.]example.com", "*", with an optional port)
// covers the origin.
bool ChromiumPatternAllows(const std::string& pattern, const std::string& origin);
// Whether a Firefox domain entry ("host", ".example.com", "*.example.com") covers the origin.
bool FirefoxDomainAllows(const std::string& domain, const std::string& origin);

// One browser and where its administrator's policies are read from.
struct BrowserPolicyPlace {
    enum class Kind { chromium, firefox };
    std::string name;  // "Chromium"
    Kind kind = Kind::chromium;
    std::vector<std::string> executables;  // names looked up on PATH, or absolute paths
    // Chromium: folders whose *.json files are read; Firefox: policies.json files.
    std::vector<std::string> policyPaths;
};

// The browsers of this system: Chromium, Google Chrome and Firefox (ESR).
std::vector<BrowserPolicyPlace> SystemBrowserPolicyPlaces();

// The policies.json Firefox reads: the first of the place's paths that exists (Firefox reads no
// other); empty when none does.
std::string FirefoxPolicyInUse(const BrowserPolicyPlace& place);

// The origins among `origins` that the browser's policies allow; never a plain-http origin.
std::vector<std::string> AllowedOrigins(const BrowserPolicyPlace& place,
                                        const std::vector<std::string>& origins);

// Title of the policy check of one browser: "Browser policy (Chromium)".
std::string BrowserPolicyTitle(const std::string& browser);

// One check per browser found (by its executable): passes when its policies allow every origin.
// A single skipped check when no browser is found.
std::vector<DiagnosticCheck> CheckBrowserPolicies(const std::vector<BrowserPolicyPlace>& places,
                                                  const std::vector<std::string>& origins);

}  // namespace keyvio
