// Version order where it decides what is installed: the update check (which entry of the update
// document applies, and whether its version is newer) and the relaunch helper's check of a
// downloaded release. Every row is one whose order as text is the other way round (4.0.9 sorts
// above 4.0.19 as text, 4.0.100 below 4.0.99), so comparing the texts fails it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/UpdateTestSupport.h"
#include "update/ReleaseSignature.h"
#include "update/UpdateCheck.h"

using namespace keyvio;
using namespace updatetest;

namespace {

struct Order {
    const char* running;
    const char* offered;
    bool newer;  // offered is newer than running
};

// Each row's texts compare the other way round.
const Order kOrders[] = {
    {"4.0.19", "4.0.9", false},   {"4.0.9", "4.0.19", true},    {"4.0.99", "4.0.100", true},
    {"4.0.100", "4.0.99", false}, {"4.9.0", "4.10.0", true},    {"10.0.0", "9.0.0", false},
    {"4.0.19", "4.0.100", true},  {"4.0.100", "4.0.100", false},
};

std::string Document(const std::string& target, const std::string& version) {
    return "<?xml version=\"1.0\"?><updates><Linux><update><target mandatory=\"false\" string=\"" +
           target + "\"/><version string=\"" + version +
           "\"/><file filesize=\"10\" url=\"https://u/a.zip\" filename=\"App\"/></update>"
           "</Linux></updates>";
}

TEST(VersionOrder, TheRowsDisagreeWithTextOrder) {
    for (const Order& o : kOrders) {
        if (std::string(o.running) == o.offered) continue;
        EXPECT_NE(std::string(o.running) < std::string(o.offered), o.newer)
            << o.running << " / " << o.offered << " is no row that text order gets wrong";
        EXPECT_EQ(ParseVersion(o.running) < ParseVersion(o.offered), o.newer)
            << o.running << " / " << o.offered;
    }
}

TEST(VersionOrder, TheUpdateCheckOffersOnlyANewerVersion) {
    for (const Order& o : kOrders) {
        SCOPED_TRACE(std::string(o.running) + " running, " + o.offered + " offered");
        std::string why;
        auto f = ReadUpdateDocument(Document("1.0.0", o.offered), o.running, "Linux", why);
        ASSERT_TRUE(f) << why;
        EXPECT_EQ(f->updateAvailable, o.newer);
        EXPECT_EQ(f->newVersion, o.newer ? o.offered : "");
    }
}

TEST(VersionOrder, TheUpdateCheckAppliesAnEntryFromItsTargetVersionOn) {
    // An entry is for the versions from its target on: one for 4.0.9 and later applies to
    // 4.0.19; one for 4.0.100 and later does not apply to 4.0.99.
    const struct {
        const char* target;
        const char* running;
        bool applies;
    } cases[] = {
        {"4.0.9", "4.0.19", true},
        {"4.0.100", "4.0.99", false},
        {"4.0.99", "4.0.100", true},
        {"4.0.19", "4.0.9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("target ") + c.target + ", running " + c.running);
        std::string why;
        auto f = ReadUpdateDocument(Document(c.target, "9.0.0"), c.running, "Linux", why);
        ASSERT_TRUE(f) << why;
        EXPECT_EQ(f->updateAvailable, c.applies);
    }
}

TEST(VersionOrder, TheRelaunchHelperInstallsOnlyANewerRelease) {
    std::string pem, pub, why;
    ASSERT_TRUE(MakeReleaseKeyPair(pem, pub, why)) << why;
    for (const Order& o : kOrders) {
        SCOPED_TRACE(std::string(o.running) + " installed, " + o.offered + " downloaded");
        TempFolder dir;
        const std::string item = dir / "App";
        WriteFile(item + "/keyvio-utility", "program", 0755);
        ASSERT_TRUE(SignReleaseItem(item, o.offered, pem, why)) << why;
        std::string version;
        why.clear();
        EXPECT_EQ(CheckReleaseItem(item, pub, o.running, version, why), o.newer) << why;
        EXPECT_EQ(version, o.offered);
        if (!o.newer) {
            EXPECT_NE(why.find("not newer than the running version"), std::string::npos) << why;
        }
    }
}

}  // namespace
