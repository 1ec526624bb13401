// The browser policies: the origins taken from the server addresses, the policy files written
// from them, and the diagnostics line per browser that reads policy folders back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "controller/BrowserPolicy.h"
#include "settings/Settings.h"
#include "support/PolicyPlaces.h"
#include "support/TestHome.h"

using namespace keyvio;
namespace fs = std::filesystem;

namespace {

TEST(BrowserPolicy, OriginsOfServerAddresses) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://cards.keyvio.example/lbs", "https://cards.keyvio.example"},
        {"HTTPS://Cards.Keyvio.Example:443/lbs?x=1", "https://cards.keyvio.example"},
        {"https://cards.keyvio.example:8443/lbs", "https://cards.keyvio.example:8443"},
        {"http://cards.keyvio.example:80", "http://cards.keyvio.example"},
        {"http://user:secret@198.51.100.7:8080/lbs", "http://198.51.100.7:8080"},
        {"https://h.example#frag", "https://h.example"},
        {"ftp://cards.keyvio.example/lbs", ""},
        {"cards.keyvio.example/lbs", ""},
        {"https:///lbs", ""},
        {"https://h.example:/lbs", ""},
        {"https://h.example:84x3/lbs", ""},
        {"https://h\".example/lbs", ""},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(OriginOf(url), origin) << url;

    EXPECT_EQ(PolicyOrigins("https://a.example/lbs",
                            {"https://A.example:443/other", "", "https://b.example:8443/lbs",
                             "not a url", "https://b.example:8443/x"}),
              (std::vector<std::string>{"https://a.example", "https://b.example:8443"}));
}

TEST(BrowserPolicy, ChromiumPatternsAndFirefoxDomains) {
    struct Case {
        const char* entry;
        const char* origin;
        bool allowed;
    };
    const Case chromium[] = {
        {"https://cards.keyvio.example", "https://cards.keyvio.example", true},
        {"https://cards.keyvio.example", "https://cards.keyvio.example:8443", true},
        {"https://cards.keyvio.example:8443", "https://cards.keyvio.example", false},
        {"https://cards.keyvio.example:443", "https://cards.keyvio.example", true},
        {"https://cards.keyvio.example/lbs", "https://cards.keyvio.example", true},
        {"http://cards.keyvio.example", "https://cards.keyvio.example", false},
        {"cards.keyvio.example", "https://cards.keyvio.example", true},
        {"[*.]keyvio.example", "https://cards.keyvio.example", true},
        {"https://[*.]keyvio.example", "https://keyvio.example", true},
        {"[*.]keyvio.example", "https://badkeyvio.example", false},
        {"https://cards.keyvio.example", "https://cards.keyvio.example.evil", false},
        {"keyvio.example", "https://cards.keyvio.example", false},
        {"*", "https://anything.example", true},
        {"", "https://cards.keyvio.example", false},
    };
    for (const auto& c : chromium)
        EXPECT_EQ(ChromiumPatternAllows(c.entry, c.origin), c.allowed)
            << c.entry << " " << c.origin;
    const Case firefox[] = {
        {"cards.keyvio.example", "https://cards.keyvio.example", true},
        {"Cards.Keyvio.Example", "https://cards.keyvio.example:8443", true},
        {".keyvio.example", "https://cards.keyvio.example", true},
        {"*.keyvio.example", "https://cards.keyvio.example", true},
        {"*.keyvio.example", "https://cardskeyvio.example", false},
        {"keyvio.example", "https://cards.keyvio.example", false},
        {"https://cards.keyvio.example", "https://cards.keyvio.example", false},
    };
    for (const auto& c : firefox)
        EXPECT_EQ(FirefoxDomainAllows(c.entry, c.origin), c.allowed) << c.entry << " " << c.origin;
}

class BrowserPolicyCheck : public testsupport::PolicyPlacesTest {
protected:
    void SetUp() override { MakeRoot("policy-check", {"bin", "chromium", "firefox"}); }
    // Chromium, Google Chrome (not installed) and Firefox.
    std::vector<BrowserPolicyPlace> Places() {
        return {ChromiumPlace(),
                {"Google Chrome",
                 BrowserPolicyPlace::Kind::chromium,
                 {root + "/bin/google-chrome"},
                 {root + "/chrome"}},
                FirefoxPlace()};
    }
    const std::vector<std::string> origins{"https://cards.keyvio.example",
                                           "https://cards2.keyvio.example:8443"};
};

TEST_F(BrowserPolicyCheck, TheShippedPoliciesAllowEveryBuiltInOrigin) {
    const auto builtIn =
        PolicyOrigins(kDefaultServerURL, ProgramSettings::DefaultFailOverServers());
    ASSERT_EQ(builtIn.size(), 3u);
    Write("chromium/keyvio-utility.json", ChromiumPolicyText(builtIn));
    Write("firefox/policies.json", FirefoxPolicyText(builtIn));
    const auto checks = CheckBrowserPolicies(Places(), builtIn);
    ASSERT_EQ(checks.size(), 2u);  // no Google Chrome here
    for (const auto& c : checks) {
        EXPECT_EQ(c.outcome, CheckOutcome::pass) << c.title << ": " << c.verdict;
        EXPECT_NE(c.verdict.find("https://cards3.keyvio.example"), std::string::npos);
    }
    EXPECT_EQ(checks[0].title, BrowserPolicyTitle("Chromium"));
    EXPECT_EQ(checks[1].title, BrowserPolicyTitle("Firefox"));
}

TEST_F(BrowserPolicyCheck, EachBrowserSaysWhichOriginsNoPolicyAllows) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> chromiumAllowed, firefoxAllowed;
    };
    const Case cases[] = {
        {"no policy at all", {}, {}, {}},
        {"one origin under the older name, another file with the newer",
         {{"chromium/a.json",
           R"({"LocalNetworkAccessAllowedForUrls": ["https://cards.keyvio.example"]})"},
          {"chromium/b.json", R"({"LoopbackNetworkAllowedForUrls": ["[*.]keyvio.example"]})"}},
         {"https://cards.keyvio.example", "https://cards2.keyvio.example:8443"},
         {}},
        {"a broken file and one that is not .json are ignored",
         {{"chromium/broken.json", "{\"LoopbackNetworkAllowedForUrls\": [\"https://cards"},
          {"chromium/other.txt", R"({"LoopbackNetworkAllowedForUrls": ["*"]})"},
          {"chromium/wrong-type.json", R"({"LoopbackNetworkAllowedForUrls": "*"})"}},
         {},
         {}},
        {"Firefox: the first file names one host, the second (never read) the other",
         {{"etc-firefox/policies.json",
           R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["cards.keyvio.example"]}}})"},
          {"firefox/policies.json",
           R"({"policies": {"LocalNetworkAccess": {"SkipDomains": [".keyvio.example"]}, "Other": 1}})"}},
         {},
         {"https://cards.keyvio.example"}},
        {"Firefox: an administrator's file without the entry",
         {{"firefox/policies.json", R"({"policies": {"DisableAppUpdate": true}})"}},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fs::create_directories(root + "/etc-firefox");
        for (const auto& [name, text] : c.files) Write(name, text);
        const auto places = Places();
        EXPECT_EQ(AllowedOrigins(places[0], origins), c.chromiumAllowed);
        EXPECT_EQ(AllowedOrigins(places[2], origins), c.firefoxAllowed);
        const auto checks = CheckBrowserPolicies(places, origins);
        ASSERT_EQ(checks.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& allowed = i == 0 ? c.chromiumAllowed : c.firefoxAllowed;
            const DiagnosticCheck& check = checks[i];
            if (allowed.size() == origins.size()) {
                EXPECT_EQ(check.outcome, CheckOutcome::pass) << check.verdict;
                continue;
            }
            EXPECT_EQ(check.outcome, CheckOutcome::fail) << check.verdict;
            for (const auto& o : origins) {
                const bool missing = std::find(allowed.begin(), allowed.end(), o) == allowed.end();
                EXPECT_EQ(check.verdict.find(o) != std::string::npos, missing) << check.verdict;
            }
            EXPECT_NE(check.advice.find("Allow"), std::string::npos);
            // Firefox: the file it reads, where there is one.
            const std::string file = i == 0 || FirefoxPolicyInUse(places[2]).empty()
                                         ? places[i == 0 ? 0 : 2].policyPaths.front()
                                         : FirefoxPolicyInUse(places[2]);
            EXPECT_NE(check.advice.find(file), std::string::npos) << check.advice;
        }
    }
}

TEST_F(BrowserPolicyCheck, NoBrowserOrNoServerAddressIsSkipped) {
    auto none = CheckBrowserPolicies({}, origins);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].outcome, CheckOutcome::skipped);
    EXPECT_EQ(none[0].verdict, "No browser found.");
    auto noAddress = CheckBrowserPolicies(Places(), {});
    ASSERT_EQ(noAddress.size(), 2u);
    for (const auto& c : noAddress) EXPECT_EQ(c.outcome, CheckOutcome::skipped) << c.title;
}

}  // namespace
