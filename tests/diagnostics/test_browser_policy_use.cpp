// The browser-policy check of the diagnostics tells what the browser really does: Firefox reads
// only the first policies.json that exists, so a policy in a later one counts for nothing and
// the advice names the file Firefox reads (never a new file that would switch it off); a page
// from plain http is let through by no policy, and the advice for it is the https address,
// not a policy the browser would not honour.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "controller/BrowserPolicy.h"
#include "support/PolicyPlaces.h"
#include "support/TestHome.h"

using namespace keyvio;
namespace fs = std::filesystem;

namespace {

class BrowserPolicyInUse : public testsupport::PolicyPlacesTest {
protected:
    void SetUp() override {
        MakeRoot("policy-in-use", {"bin", "chromium", "etc-firefox", "firefox"});
    }
    std::vector<BrowserPolicyPlace> Places() { return {ChromiumPlace(), FirefoxPlace()}; }
    DiagnosticCheck Firefox(const std::vector<std::string>& origins) {
        const auto checks = CheckBrowserPolicies(Places(), origins);
        EXPECT_EQ(checks.size(), 2u);
        return checks.at(1);
    }
};

const char* kSkip =
    R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["cards.keyvio.example"]}}})";
const char* kAdmin = R"({"policies": {"DisableTelemetry": true}})";

TEST_F(BrowserPolicyInUse, FirefoxReadsOnlyTheFirstPolicyFileThatExists) {
    const std::vector<std::string> origins{"https://cards.keyvio.example"};
    struct Case {
        const char* name;
        const char* etc;           // /etc/firefox/policies/policies.json, or null
        const char* distribution;  // the installation's distribution/policies.json, or null
        bool passes;
        const char* adviceNames;  // the file the advice names
    } cases[] = {
        {"the entry in the installation's file, which Firefox reads", nullptr, kSkip, true, ""},
        {"the entry only in the installation's file, shadowed by an /etc file", kAdmin, kSkip,
         false, "etc-firefox/policies.json"},
        {"an administrator's installation file without the entry", nullptr, kAdmin, false,
         "firefox/policies.json, the only"},
        {"no file at all", nullptr, nullptr, false, "etc-firefox/policies.json (a new file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.etc) Write("etc-firefox/policies.json", c.etc);
        if (c.distribution) Write("firefox/policies.json", c.distribution);
        const DiagnosticCheck check = Firefox(origins);
        EXPECT_EQ(check.outcome, c.passes ? CheckOutcome::pass : CheckOutcome::fail)
            << check.verdict;
        if (c.passes) continue;
        EXPECT_NE(check.advice.find(root + "/" + c.adviceNames), std::string::npos) << check.advice;
        if (c.etc == nullptr && c.distribution != nullptr) {
            EXPECT_EQ(check.advice.find("etc-firefox"), std::string::npos)
                << "a new /etc file would switch the administrator's off: " << check.advice;
        }
    }
}

TEST_F(BrowserPolicyInUse, APlainHttpServerIsLetThroughByNoPolicy) {
    const std::vector<std::string> origins{"http://cards.keyvio.example"};
    Write("chromium/keyvio-utility.json",
          R"({"LoopbackNetworkAllowedForUrls": ["http://cards.keyvio.example", "*"],
              "LocalNetworkAccessAllowedForUrls": ["http://cards.keyvio.example"]})");
    Write("etc-firefox/policies.json", kSkip);
    const auto places = Places();
    EXPECT_TRUE(AllowedOrigins(places[0], origins).empty());
    EXPECT_TRUE(AllowedOrigins(places[1], origins).empty());
    const auto checks = CheckBrowserPolicies(places, origins);
    ASSERT_EQ(checks.size(), 2u);
    for (const auto& check : checks) {
        SCOPED_TRACE(check.title);
        EXPECT_EQ(check.outcome, CheckOutcome::fail);
        EXPECT_NE(check.verdict.find("plain http"), std::string::npos) << check.verdict;
        EXPECT_NE(check.advice.find("https://"), std::string::npos) << check.advice;
        EXPECT_EQ(check.advice.find(kChromiumLoopbackPolicy), std::string::npos) << check.advice;
        EXPECT_EQ(check.advice.find("SkipDomains"), std::string::npos) << check.advice;
    }
    // Beside an https server that no policy names, the advice covers both.
    Write("chromium/keyvio-utility.json",
          R"({"LoopbackNetworkAllowedForUrls": ["http://cards.keyvio.example"]})");
    const auto mixed = CheckBrowserPolicies(
        places, {"https://cards2.keyvio.example", "http://cards.keyvio.example"});
    EXPECT_NE(mixed[0].advice.find(kChromiumLoopbackPolicy), std::string::npos);
    EXPECT_NE(mixed[0].advice.find("https:// address"), std::string::npos);
}

}  // namespace
