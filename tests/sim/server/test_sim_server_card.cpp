// The simulated server and the simulated card together, relayed the way the program relays:
// the server's authentication records must pass the card's verify-crypto commands, its
// encrypted writes must be accepted with their checksums, and what the card returns encrypted
// must come back clear from the server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "SimCard.h"
#include "common/CardProfile.h"
#include "common/SimCrypto.h"
#include "server/Forms.h"
#include "server/SimServer.h"

using sim::Bytes;
using sim::server::kRS;
using sim::server::kUS;
using sim::server::Split;

namespace {

// A bad hex string fails the running test but does not stop it, because EXPECT_TRUE is non-fatal;
// the caller still gets whatever the decoder left in b.
Bytes H(const std::string& hex) {
    Bytes b;
    EXPECT_TRUE(sim::FromHex(hex, b)) << hex;
    return b;
}

// The test parameter is the page size in bytes. Card and server never talk directly: the fixture
// carries each reply across, and both start from the same profile file contents.
class CardAndServer : public ::testing::TestWithParam<int> {
protected:
    // Order matters here: the profile must be on disk before the server is started with its path,
    // and the server must be running before the client can use its port.
    void SetUp() override {
        char tmpl[] = "/tmp/simserver-card-XXXXXX";
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a string literal.
        dir = mkdtemp(tmpl);
        profilePath = (dir / "card.json").string();
        sim::CardProfile p = sim::DefaultCardProfile();
        p.pageSize = GetParam();
        p.zones.fill(Bytes(static_cast<std::size_t>(p.pageSize), '\xFF'));
        p.zones[0] = sim::EmptyDirectoryZone(p.pageSize);
        p.keyIndex[4] = 3;
        std::string error;
        ASSERT_TRUE(sim::SaveCardProfile(profilePath, p, error)) << error;
        // The card reports a changed profile through this callback, which writes it to the path
        // the server was given. The lambda uses profilePath through this, so that member is
        // declared before card and outlives it.
        card = std::make_unique<sim::SimCard>(p, [this](const sim::CardProfile& changed) {
            std::string e;
            sim::SaveCardProfile(profilePath, changed, e);
        });
        sim::server::ServerOptions opt;
        opt.profilePath = profilePath;
        server = std::make_unique<sim::server::SimServer>(opt);
        ASSERT_TRUE(server->start(error)) << error;
        http = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char day[64];
        // Local time as a count of days, with the time of day as the fraction: a clock reading of
        // 43200 seconds at zero offset gives 0.5 + 25569 = 25569.5. Ten significant digits leave
        // five decimals, a step of just under one second.
        std::snprintf(
            day, sizeof day, "%.10g",
            (static_cast<double>(now) + static_cast<double>(tm.tm_gmtoff)) / 86400.0 + 25569.0);
        // sid is still empty at this point, so Post sends this request without a SID; later
        // requests carry the one taken from the first field.
        auto f = Split(Post("/lbs/sc/startsession",
                            "CardSN=K000000007&CardIssuerCode=" + sim::ToHex(p.issuer) +
                                "&CardCMCCode=" + sim::ToHex(p.cmc) +
                                "&CardUtil3HTTPPort=8080&CardUtilVersion=4.0.19&Time=" + day),
                       kUS);
        ASSERT_GE(f.size(), 4u);
        sid = f[0];
    }
    void TearDown() override {
        // The relay here sends only well-formed requests: the strict peer refuses none.
        if (server) {
            const auto refusals = server->state()["refusals"];
            EXPECT_TRUE(refusals.empty()) << refusals;
        }
        std::filesystem::remove_all(dir);
    }

    // A failed transfer yields an empty string, which callers cannot tell from an empty body.
    std::string Post(const std::string& path, const std::string& body) {
        auto res = http->Post((path + (sid.empty() ? "" : "?SID=" + sid)).c_str(), body,
                              "application/x-www-form-urlencoded");
        return res ? res->body : "";
    }
    Bytes Card(const Bytes& apdu) { return card->Process(apdu).value_or(Bytes()); }
    // Each head value is cut to one byte and no length is added, so the caller must put the data
    // length in the head itself.
    static Bytes Apdu(std::initializer_list<int> head, const Bytes& data = {}) {
        Bytes a;
        for (int b : head) a.push_back(static_cast<char>(b));
        return a + data;
    }

    // fullAuth as the program does it; true when both stages are answered 90 00.
    bool Authenticate(int zone) {
        int k =
            std::stoi(Post("/lbs/sc/keyindex", "Zone=" + std::to_string(zone) + "&AccessMode=1"));
        // The key number selects the offset in steps of 16: k = 3 gives 0x50 + 48 = 0x80. A good
        // answer is eight bytes plus the two status bytes, hence the size of 10.
        Bytes ci = Card(Apdu({0x00, 0xB6, 0x00, 0x50 + 16 * k, 0x08}));
        if (ci.size() != 10) return false;
        std::string reply =
            Post("/lbs/sc/fullauth", "Zone=" + std::to_string(zone) + "&AccessMode=1&Index=" +
                                         std::to_string(k) + "&Ci=" + sim::ToHex(ci.substr(0, 8)));
        auto recs = Split(reply, kRS);
        if (recs.size() != 2) return false;
        for (int stage = 0; stage < 2; ++stage) {
            auto f = Split(recs[static_cast<std::size_t>(stage)], kUS);
            Bytes data = H(f.at(0)) + H(f.at(1));
            // Bit 0x10 marks the second stage, so k = 3 sends 0x03 and then 0x13. The first
            // refusal ends the exchange.
            Bytes sw = Card(Apdu(
                {0x00, 0xB8, k | (stage ? 0x10 : 0), 0x00, static_cast<int>(data.size())}, data));
            if (sw != H("9000")) return false;
        }
        return true;
    }

    // The card goes first; if it refuses the zone, the server is not told, so its selection does
    // not move ahead of the card's.
    bool SelectZone(int zone) {
        return Card(Apdu({0x00, 0xB4, 0x03, zone})) == H("9000") &&
               Post("/lbs/sc/setuserzone", "UserZone=" + std::to_string(zone)) == "SetUserZoneOK";
    }

    std::string BigPage() const { return GetParam() >= 1024 ? "True" : "False"; }

    std::filesystem::path dir;
    std::string profilePath, sid;
    std::unique_ptr<sim::SimCard> card;
    std::unique_ptr<sim::server::SimServer> server;
    std::unique_ptr<httplib::Client> http;
};

TEST_P(CardAndServer, WriteThroughTheServerAndReadBackInClear) {
    const int zone = 4, address = 10;
    ASSERT_TRUE(Authenticate(zone));
    ASSERT_TRUE(SelectZone(zone));

    Bytes plain;
    // Values wrap at 256 (i = 85 gives 0), yet all 100 bytes differ, so a shifted or swapped byte
    // shows up in the comparisons.
    for (int i = 0; i < 100; ++i) plain.push_back(static_cast<char>(i * 3 + 1));
    std::string reply =
        Post("/lbs/sc/encryptstring",
             "AntiTearing=False&Data=" + sim::ToHex(plain) + "&BigPage=" + BigPage() +
                 "&NeedChkSum=True&PageAddress=" + std::to_string(address));
    auto recs = Split(reply, kRS);
    ASSERT_FALSE(recs.empty()) << reply;
    for (const auto& r : recs) {
        auto f = Split(r, kUS);
        ASSERT_EQ(f.size(), 3u);
        int a = std::stoi(f[0], nullptr, 16);
        Bytes cipher = H(f[1]);
        // The data write is expected to answer 62 00, and only the checksum sent next brings 90
        // 00. Each record's pair must therefore finish before the next record begins.
        ASSERT_EQ(
            Card(Apdu({0x00, 0xB0, a >> 8, a & 0xFF, static_cast<int>(cipher.size())}, cipher)),
            H("6200"));
        ASSERT_EQ(Card(Apdu({0x00, 0xB4, 0x02, 0x00, 0x02}, H(f[2]))), H("9000")) << f[0];
    }
    EXPECT_EQ(card->profile().zones[zone].substr(address, plain.size()), plain);

    // Read back in blocks of at most 128 bytes, each decrypted by the server.
    Bytes back;
    // The 100 bytes take two passes: 64 from address 10, then 36 from address 74.
    for (std::size_t pos = 0; pos < plain.size();) {
        int a = address + static_cast<int>(pos);
        int n = static_cast<int>(std::min<std::size_t>(plain.size() - pos, 64));
        Bytes resp = Card(Apdu({0x00, 0xB2, a >> 8, a & 0xFF, n}));
        ASSERT_EQ(resp.size(), static_cast<std::size_t>(n) + 2);
        std::string clear =
            Post("/lbs/sc/decryptstring",
                 "LowerAddress=" + std::to_string(a & 0xFF) +
                     "&UpperAddress=" + std::to_string(a >> 8) + "&BigPage=" + BigPage() +
                     "&Data=" + sim::ToHex(resp.substr(0, static_cast<std::size_t>(n))));
        back += H(clear);
        pos += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(back, plain);

    // A second authentication starts from the card's new cryptogram and passes again.
    EXPECT_TRUE(Authenticate(zone));
}

// 128 is the case that sends BigPage=False; the other two send True. The write covers bytes 10 to
// 109, so it fits even the smallest page.
INSTANTIATE_TEST_SUITE_P(PageSizes, CardAndServer, ::testing::Values(128, 1024, 2048));

}  // namespace
