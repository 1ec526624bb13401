/*
 * Builds the policy texts that let the card server's pages reach this program, and reads installed
 * policies back to report whether they do. CheckBrowserPolicies drives the reading half: for a
 * browser whose executable is found, it calls AllowedOrigins, which gathers the entries of that
 * browser's policy files and tests the https origins against them with the matcher for that
 * browser kind. The text builders and the matchers share SplitOrigin, so both see an origin as the
 * same scheme, host and port. Nothing is cached between calls, so a check reflects the files and
 * PATH at that moment. The builders only return text; storing it is left to the caller.
 */
#include "controller/BrowserPolicy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace keyvio {

namespace {

std::string Lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The port stays -1 when the origin names none and its scheme has no default here.
struct OriginParts {
    std::string scheme, host;
    int port = -1;
};

int DefaultPort(const std::string& scheme) {
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return -1;
}

// "scheme://host[:port]" into its parts; false when it has no scheme or host.
bool SplitOrigin(const std::string& origin, OriginParts& out) {
    const std::size_t sep = origin.find("://");
    if (sep == std::string::npos) return false;
    out.scheme = origin.substr(0, sep);
    std::string rest = origin.substr(sep + 3);
    const std::size_t colon = rest.rfind(':');
    out.port = DefaultPort(out.scheme);
    if (colon != std::string::npos) {
        out.port = std::atoi(rest.c_str() + colon + 1);
        rest.resize(colon);
    }
    out.host = rest;
    return !out.host.empty();
}

// With `subdomains`, the covering name must be a suffix that starts right after a dot. For
// "example.com" (11 characters), "a.example.com" (13) has a dot at index 1 and is covered, while
// "badexample.com" (14) has 'd' at index 2 and is not. The size test comes first because it keeps
// the subtractions from wrapping below zero.
bool HostCovered(const std::string& host, const std::string& covering, bool subdomains) {
    if (host == covering) return true;
    return subdomains && host.size() > covering.size() &&
           host.compare(host.size() - covering.size(), covering.size(), covering) == 0 &&
           host[host.size() - covering.size() - 1] == '.';
}

// Going through the JSON library quotes and escapes each item; an empty list becomes "[]".
std::string JsonList(const std::vector<std::string>& items) {
    return nlohmann::json(items).dump();
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened yields an empty string, which the caller's parser then treats
    // like any other invalid document.
    s << in.rdbuf();
    return s.str();
}

bool IsExecutable(const std::string& path) {
    struct stat st {};
    // Directories usually carry the execute bit too, so the regular-file test is needed beside
    // access. stat follows links, so a link to a program counts as the program.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool Found(const std::string& executable) {
    // A name with a slash is a path and is tested as it stands, without a PATH search.
    if (executable.find('/') != std::string::npos) return IsExecutable(executable);
    const char* path = std::getenv("PATH");
    // The fixed folders apply only when PATH is not set at all; a PATH that is set but empty finds
    // nothing.
    std::stringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && IsExecutable(folder + "/" + executable)) return true;
    return false;
}

// The string lists under `names` in a policy document, added to `out`.
void CollectLists(const nlohmann::json& doc, std::initializer_list<const char*> names,
                  std::vector<std::string>& out) {
    // This also stops the discarded value that a failed parse returns, so a broken policy file
    // adds no entries.
    if (!doc.is_object()) return;
    for (const char* name : names) {
        auto it = doc.find(name);
        if (it == doc.end() || !it->is_array()) continue;
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    }
}

std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

}  // namespace

std::string ChromiumPolicyText(const std::vector<std::string>& origins) {
    const std::string list = JsonList(origins);
    return std::string("{\n  \"") + kChromiumLoopbackPolicy + "\": " + list + ",\n  \"" +
           kChromiumLocalNetworkPolicy + "\": " + list + "\n}\n";
}

std::string FirefoxPolicyText(const std::vector<std::string>& origins) {
    std::vector<std::string> hosts;
    for (const auto& o : origins) {
        OriginParts p;
        if (SplitOrigin(o, p) && std::find(hosts.begin(), hosts.end(), p.host) == hosts.end())
            hosts.push_back(p.host);
    }
    // SkipDomains names hosts, not origins: on its own it would also let a page from plain
    // http on those hosts (which anyone on the network path can forge) reach this device
    // without a question. Firefox keeps pages that are not secure from the local network
    // altogether when network.lna.block_insecure_contexts is set; it is locked on beside the
    // list, so only the https pages of these hosts pass.
    return "{\n  \"policies\": {\n    \"LocalNetworkAccess\": {\n      \"SkipDomains\": " +
           JsonList(hosts) + "\n    },\n    \"Preferences\": {\n      \"" +
           kFirefoxBlockInsecurePreference +
           "\": {\"Value\": true, \"Status\": \"locked\"}\n    }\n  }\n}\n";
}

bool ChromiumPatternAllows(const std::string& patternText, const std::string& origin) {
    OriginParts o;
    if (!SplitOrigin(origin, o)) return false;
    std::string pattern = Lower(patternText);
    if (pattern == "*") return true;
    std::string scheme;
    if (const std::size_t sep = pattern.find("://"); sep != std::string::npos) {
        scheme = pattern.substr(0, sep);
        pattern.erase(0, sep + 3);
    }
    // The scheme must be gone by now, or its slashes would be taken for the start of the path.
    // Without a slash, find returns npos and the whole text is kept.
    pattern = pattern.substr(0, pattern.find('/'));
    std::string port;
    if (const std::size_t colon = pattern.rfind(':'); colon != std::string::npos) {
        port = pattern.substr(colon + 1);
        pattern.resize(colon);
    }
    bool subdomains = false;
    if (pattern.rfind("[*.]", 0) == 0) {
        subdomains = true;
        pattern.erase(0, 4);
    }
    if (!scheme.empty() && scheme != "*" && scheme != o.scheme) return false;
    // A pattern without a port covers every port.
    if (!port.empty() && port != "*" && std::atoi(port.c_str()) != o.port) return false;
    if (pattern == "*") return true;
    return HostCovered(o.host, pattern, subdomains);
}

// Scheme and port play no part here, so callers must rule out plain http themselves, as
// AllowedOrigins does. Both wildcard forms also cover the bare domain: ".example.com" matches
// "example.com" as well as "a.example.com".
bool FirefoxDomainAllows(const std::string& domainText, const std::string& origin) {
    OriginParts o;
    if (!SplitOrigin(origin, o)) return false;
    std::string domain = Lower(domainText);
    if (domain.rfind("*.", 0) == 0) return HostCovered(o.host, domain.substr(2), true);
    if (domain.rfind('.', 0) == 0) return HostCovered(o.host, domain.substr(1), true);
    return o.host == domain;
}

std::vector<BrowserPolicyPlace> SystemBrowserPolicyPlaces() {
    using K = BrowserPolicyPlace::Kind;
    // The order of the Firefox paths matters: the first that exists is the one read, and the very
    // first is suggested for a new file when none does. Each place needs at least one path,
    // because the advice text calls front() on the list.
    return {
        {"Chromium",
         K::chromium,
         {"chromium", "chromium-browser"},
         {"/etc/chromium/policies/managed"}},
        {"Google Chrome",
         K::chromium,
         {"google-chrome", "google-chrome-stable"},
         {"/etc/opt/chrome/policies/managed"}},
        {"Firefox",
         K::firefox,
         {"firefox", "firefox-esr"},
         {"/etc/firefox/policies/policies.json", "/usr/lib/firefox-esr/distribution/policies.json",
          "/usr/lib/firefox/distribution/policies.json"}},
    };
}

std::string FirefoxPolicyInUse(const BrowserPolicyPlace& place) {
    for (const auto& where : place.policyPaths) {
        struct stat st {};
        // lstat looks at the name itself, so even a link whose target is missing ends the search.
        if (::lstat(where.c_str(), &st) == 0) return where;
    }
    return {};
}

std::vector<std::string> AllowedOrigins(const BrowserPolicyPlace& place,
                                        const std::vector<std::string>& origins) {
    std::vector<std::string> files;
    if (place.kind == BrowserPolicyPlace::Kind::chromium) {
        for (const auto& where : place.policyPaths) {
            std::error_code ec;
            // With the error code, a folder that is missing or cannot be opened gives an empty
            // loop instead of an exception.
            for (const auto& e : std::filesystem::directory_iterator(where, ec))
                if (e.path().extension() == ".json") files.push_back(e.path().string());
        }
    } else if (const std::string used = FirefoxPolicyInUse(place); !used.empty()) {
        // Firefox reads the first policies.json that exists and none after it.
        files.push_back(used);
    }
    std::vector<std::string> entries;
    for (const auto& file : files) {
        // The false argument turns off parse exceptions; invalid text gives a discarded value that
        // is not an object, and both branches below pass over it.
        const nlohmann::json doc = nlohmann::json::parse(ReadWhole(file), nullptr, false);
        if (place.kind == BrowserPolicyPlace::Kind::chromium) {
            // Entries of both names and of all files go into one pool, so an origin listed under
            // either name is enough.
            CollectLists(doc, {kChromiumLoopbackPolicy, kChromiumLocalNetworkPolicy}, entries);
        } else if (doc.is_object() && doc.contains("policies") && doc["policies"].is_object() &&
                   doc["policies"].contains("LocalNetworkAccess")) {
            CollectLists(doc["policies"]["LocalNetworkAccess"], {"SkipDomains"}, entries);
        }
    }
    std::vector<std::string> allowed;
    for (const auto& origin : origins) {
        // A page from plain http is never let through: Chromium honours these policies only
        // for secure origins, and a policy that let Firefox skip the question for it would
        // let anyone on the network path speak for the server.
        if (origin.rfind("https://", 0) != 0) continue;
        for (const auto& entry : entries) {
            const bool ok = place.kind == BrowserPolicyPlace::Kind::chromium
                                ? ChromiumPatternAllows(entry, origin)
                                : FirefoxDomainAllows(entry, origin);
            if (ok) {
                allowed.push_back(origin);
                // Stopping at the first match keeps an origin covered by several entries from
                // being added more than once.
                break;
            }
        }
    }
    return allowed;
}

std::string BrowserPolicyTitle(const std::string& browser) {
    return "Browser policy (" + browser + ")";
}

std::vector<DiagnosticCheck> CheckBrowserPolicies(const std::vector<BrowserPolicyPlace>& places,
                                                  const std::vector<std::string>& origins) {
    std::vector<DiagnosticCheck> checks;
    for (const auto& place : places) {
        // One executable found is enough; a browser with none gets no check at all.
        if (std::none_of(place.executables.begin(), place.executables.end(), Found)) continue;
        DiagnosticCheck c;
        c.title = BrowserPolicyTitle(place.name);
        const std::vector<std::string> allowed = AllowedOrigins(place, origins);
        std::vector<std::string> missing;
        for (const auto& o : origins)
            if (std::find(allowed.begin(), allowed.end(), o) == allowed.end()) missing.push_back(o);
        // This has to be tested before `missing`, which is also empty when there are no origins
        // and would report a pass.
        if (origins.empty()) {
            c.outcome = CheckOutcome::skipped;
            c.verdict = "Not checked: no server address is configured.";
            c.advice = "Set the server address (Server Address... in the program's menu).";
        } else if (missing.empty()) {
            c.outcome = CheckOutcome::pass;
            c.verdict = "A policy allows " + Join(origins) + " to reach this program.";
        } else {
            c.outcome = CheckOutcome::fail;
            std::vector<std::string> plain, secure;
            for (const auto& o : missing)
                (o.rfind("https://", 0) == 0 ? secure : plain).push_back(o);
            std::string advice;
            if (!secure.empty()) {
                c.verdict = "No policy allows " + Join(secure) +
                            " to reach this program; the browser asks the user once.";
                if (place.kind == BrowserPolicyPlace::Kind::chromium) {
                    advice = "Answer Allow when the browser asks, or have an administrator add " +
                             Join(secure) + " to " + kChromiumLoopbackPolicy + " and " +
                             kChromiumLocalNetworkPolicy + " in a file in " +
                             place.policyPaths.front() + ".";
                } else {
                    // The advice names the file already in use, since an entry in a later path
                    // would not be read; only when there is none does it propose creating the
                    // first path.
                    const std::string used = FirefoxPolicyInUse(place);
                    std::vector<std::string> hosts;
                    for (const auto& o : secure) {
                        OriginParts p;
                        if (SplitOrigin(o, p) &&
                            std::find(hosts.begin(), hosts.end(), p.host) == hosts.end())
                            hosts.push_back(p.host);
                    }
                    advice = "Answer Allow when the browser asks, or have an administrator add " +
                             Join(hosts) + " to LocalNetworkAccess, SkipDomains in " +
                             (used.empty() ? place.policyPaths.front() + " (a new file)"
                                           : used + ", the only policies.json Firefox reads") +
                             ", with the preference " + kFirefoxBlockInsecurePreference +
                             " locked to true (Preferences) so that no plain-http page of "
                             "those hosts passes.";
                    if (!used.empty())
                        c.verdict += " Firefox reads its policies from " + used + ".";
                }
            }
            // Not an else: with both kinds missing, this text is appended to the verdict and
            // advice above, and the space is added only when there is something before it.
            if (!plain.empty()) {
                c.verdict += std::string(c.verdict.empty() ? "" : " ") + "A page from " +
                             Join(plain) +
                             " (plain http) is not let through to this program by any policy.";
                advice += std::string(advice.empty() ? "" : " ") +
                          "Use the card server's https:// address (Server Address... in the "
                          "program's menu).";
            }
            c.advice = advice;
        }
        checks.push_back(std::move(c));
    }
    // Each browser found adds one check, so an empty list means that none was found; the caller
    // therefore always gets at least one entry.
    if (checks.empty())
        checks.push_back({"Browser policy", CheckOutcome::skipped, "No browser found.",
                          "Install a browser (chromium or firefox-esr)."});
    return checks;
}

}  // namespace keyvio
