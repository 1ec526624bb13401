// The card layer over the real PC/SC stack: a private pcscd with a vpcd reader, the simulated
// card in it, and the simulated server doing the cryptography from the same card profile.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "CardTestSupport.h"
#include "card/CardState.h"
#include "card/Keyvio.h"
#include "pcsc/PCSCConnector.h"
#include "server/WebClient.h"
#include "support/CardReset.h"
#include "support/PcscdFixture.h"
#include "support/PostedMessages.h"
#include "support/SimServerProcess.h"
#include "support/SimStackParts.h"

using cardtest::Bytes;
using cardtest::Hex;
using nlohmann::json;
using testsupport::Errors;
using testsupport::HasError;
using testsupport::TakePostedErrors;
using testsupport::TakePostedMessages;

namespace {

// Starts the stack; a test that cannot run here is skipped.
#define START(...)                                    \
    do {                                              \
        Start(__VA_ARGS__);                           \
        if (IsSkipped() || HasFatalFailure()) return; \
    } while (0)

// Runs the card class against a simulated card and server, and checks the effect in three places:
// the commands recorded on the way to the card, the requests the server recorded, and the profile
// file the simulator saves. Start has to come first in a test: it writes the profile, inserts the
// card, starts the server, connects, and opens the session whose ID goes into the later calls. It
// ends with Forget, so counts in a test cover only what the test itself caused. The current card,
// connector and authenticated zone are global state, which TearDown resets for the next test.
class CardStackTest : public ::testing::Test, protected testsupport::SimStackParts {
protected:
    // Starts daemon, card and server with `profile` (fields of the card profile file) and
    // `scenario` (the server's), connects the connector and opens a card session.
    void Start(json profile = json::object(), json scenario = json::object()) {
        // GTEST_SKIP returns from Start only, not from the test body. That is why tests call Start
        // through the START macro, which checks IsSkipped afterwards.
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_NO_FATAL_FAILURE(StartService("Keyvio Card Test", 21830));
        if (!profile.contains("zones")) {
            // Written out so that the test can compare with the card's contents from the start.
            json zones = json::array();
            // Two hex digits make a byte: the 4-byte header plus 2040 digits (1020 bytes) gives
            // 1024 bytes, the same as the 2048 digits of the other zones and the page size checked
            // at the end of Start.
            zones.push_back("FE40FF00" + std::string(2040, 'F'));
            for (int z = 1; z < 16; ++z) zones.push_back(std::string(2048, 'F'));
            profile["zones"] = zones;
        }
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before the card is inserted.
        std::ofstream(profilePath) << profile.dump(2);

        ASSERT_TRUE(pcscd->InsertCard(cardProcess)) << cardProcess.Error();

        ASSERT_NO_FATAL_FAILURE(StartServer(scenario));

        connector = std::make_unique<keyvio::TPCSCConnector>();
        ASSERT_TRUE(connector->Init());
        connector->SetUseReaderNum(0);
        // Connecting is retried until it succeeds or the wait runs out, because the card may not
        // be reachable at the first try.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return connector->Connect(SCARD_SHARE_SHARED); }))
            << pcscd->Log();
        keyvio::SetCurrentPCSCConnector(connector.get());
        // The reset comes before the card-present flag, reader name and card are set below, so
        // that it cannot undo them.
        testsupport::ResetCardState();
        keyvio::CardPresent = true;
        keyvio::SetCurrentReaderName(pcscd->ReaderName(0, 0));
        card = std::make_shared<cardtest::RecordingCard>();
        keyvio::SetCurrentCard(card);
        // A fixed geometry stands in for reading the directory from the card. With 64-byte
        // sectors, sector 2 starts at address 128, and 16 sectors fill a 1024-byte zone.
        keyvio::SetDirectoryLoader([](keyvio::TKeyvio&, const std::string&) {
            return std::optional<keyvio::DirectoryGeometry>({64, 15, 16});
        });
        keyvio::SetCurrentServerURL(server.Base());

        std::string sn = card->getCardSN();
        ASSERT_FALSE(sn.empty());
        auto session = keyvio::WebClient().getCardSession(sn, card->getCardIssuerCode(),
                                                          card->getCMCCode(), 8080);
        ASSERT_TRUE(session) << testing::PrintToString(TakePostedErrors());
        sid = session->sessionID;
        ASSERT_EQ(card->getCardPageSize(), 1024);
        // Drops the serial number, page size and session traffic caused by the setup, which would
        // otherwise count in the tests.
        Forget();
    }

    void TearDown() override {
        keyvio::SetDirectoryLoader(nullptr);
        testsupport::ResetCardState();
        // The global holds a plain pointer to the connector, so it is cleared before the connector
        // is destroyed.
        keyvio::SetCurrentPCSCConnector(nullptr);
        connector.reset();
        cardProcess.Remove();
        StopServerAndService();
        keyvio::GlobalMessageQueue().clear();
    }

    // Forgets what was recorded so far: server requests, card commands, posted messages.
    void Forget() {
        inspect->Delete("/_sim/requests");
        card->clearSent();
        keyvio::GlobalMessageQueue().clear();
    }

    // The requests the server received for the endpoint `path` (below the base path).
    std::vector<json> Requests(const std::string& path) {
        std::vector<json> out;
        auto res = inspect->Get("/_sim/requests");
        if (!res || res->status != 200) {
            // A non-fatal failure is recorded before returning the empty list. Otherwise a test
            // that expects no requests would pass when the record could not be fetched.
            ADD_FAILURE() << "no request record";
            return out;
        }
        for (const json& r : json::parse(res->body))
            if (r.value("path", "") == "/lbs" + path) out.push_back(r);
        return out;
    }
    static std::string Form(const json& request, const std::string& name) {
        // The form is a list of name and value pairs. The first match is returned, and a field
        // that is absent yields a marker that shows up in the failed comparison.
        for (const json& f : request["form"])
            if (f[0] == name) return f[1];
        return "<missing>";
    }

    // The card's state as the simulator saved it.
    json Profile() { return json::parse(testsupport::ReadFile(profilePath)); }
    // Bytes [offset, offset + n) of user zone `zone` as stored on the simulated card.
    std::string ZoneBytes(int zone, std::size_t offset, std::size_t n) {
        // Offsets are in bytes but the profile stores hex, hence the doubling: 100 bytes at offset
        // 128 are the 200 digits from digit 256 on.
        std::string hex = Profile()["zones"][zone];
        return Bytes(hex.substr(offset * 2, n * 2));
    }

    std::unique_ptr<keyvio::TPCSCConnector> connector;
    std::shared_ptr<cardtest::RecordingCard> card;
    std::string sid;
};

// ---------------------------------------------------------------- authentication

TEST_F(CardStackTest, AuthenticatesOncePerZone) {
    START();
    ASSERT_TRUE(card->fullAuth(3, keyvio::amRead, "", sid, false))
        << testing::PrintToString(TakePostedErrors());
    EXPECT_EQ(keyvio::AuthenticatedZone.load(), 3);
    // Read access was asked for, yet the zone is authenticated for write. This is what lets the
    // write request for the same zone further down succeed without another exchange.
    EXPECT_EQ(keyvio::AuthenticatedAccessMode.load(), keyvio::amWrite);
    auto auth = Requests("/sc/fullauth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(Form(auth[0], "Zone"), "3");
    EXPECT_EQ(Form(auth[0], "AccessMode"), "1");
    EXPECT_EQ(Form(auth[0], "Index"), "1");
    // Default key index 1: the stages are P1 01 and 11.
    EXPECT_EQ(card->sentStartingWith("00B80100").size(), 1u);
    EXPECT_EQ(card->sentStartingWith("00B81100").size(), 1u);

    Forget();
    EXPECT_TRUE(card->fullAuth(3, keyvio::amRead, "", sid, false));
    EXPECT_TRUE(card->fullAuth(3, keyvio::amWrite, "", sid, false));
    // The same zone is answered from the held authentication state: neither the card nor the
    // server is contacted, not even for the key index.
    EXPECT_TRUE(card->sent().empty());
    EXPECT_TRUE(Requests("/sc/fullauth").empty());
    EXPECT_TRUE(Requests("/sc/keyindex").empty());

    EXPECT_TRUE(card->fullAuth(4, keyvio::amRead, "", sid, false));
    EXPECT_EQ(Requests("/sc/fullauth").size(), 1u);
    EXPECT_EQ(keyvio::AuthenticatedZone.load(), 4);
    EXPECT_TRUE(Errors(TakePostedMessages()).empty());
}

TEST_F(CardStackTest, KeyIndexOfTheZoneNamesBothStages) {
    json keyIndex = json::array();
    // Only zone 5 uses key 2, so a lookup that ignored the zone would end up with index 1 and fail
    // the checks below.
    for (int z = 0; z < 16; ++z) keyIndex.push_back(z == 5 ? 2 : 1);
    START({{"keyIndex", keyIndex}});
    ASSERT_TRUE(card->fullAuth(5, keyvio::amWrite, "", sid, false))
        << testing::PrintToString(TakePostedErrors());
    auto auth = Requests("/sc/fullauth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(Form(auth[0], "Index"), "2");
    // Key 2's cryptogram (its counter, then Ci) went to the server.
    EXPECT_EQ(card->sentStartingWith("00B6007008").size(), 1u);
    // Eight bytes: the counter FF, then the seven bytes of Ci, which are the ASCII digits 0 to 6.
    EXPECT_EQ(Form(auth[0], "Ci"), "FF30313233343536");
    auto stages = card->sentStartingWith("00B8");
    ASSERT_EQ(stages.size(), 2u);
    // P1 is the key index for the first stage and the index plus hex 10 for the second, so key 2
    // gives 02 and 12. The final 10 is the data length, 16 bytes.
    EXPECT_EQ(stages[0].substr(0, 10), "00B8020010");
    EXPECT_EQ(stages[1].substr(0, 10), "00B8120010");
}

TEST_F(CardStackTest, WrongRelayFailsTheFirstStageAndCostsAnAttempt) {
    START();
    // The server computes with another key than the card holds.
    json other = {
        {"keys", {"A0A1A2A3A4A5A6A7", "0000000000000000", "C0C1C2C3C4C5C6C7", "D0D1D2D3D4D5D6D7"}}};
    std::string otherPath = pcscd->Folder() + "/server-side.json";
    std::ofstream(otherPath) << other.dump();
    // The server is switched to the other keys only now, after Start has opened the session with
    // the matching profile.
    auto res =
        inspect->Put("/_sim/scenario", json({{"profile", otherPath}}).dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200);

    EXPECT_FALSE(card->fullAuth(3, keyvio::amRead, "", sid, false));
    EXPECT_TRUE(HasError(TakePostedMessages(), "Card authentication failed first stage."));
    EXPECT_EQ(card->sentStartingWith("00B8").size(), 1u) << "no second stage after a refusal";
    EXPECT_EQ(keyvio::AuthenticatedZone.load(), -1);
    // Each failed attempt clears one bit of the counter and the attempts left are the bits still
    // set: FF is 8, FE is 7.
    EXPECT_EQ(Profile()["counters"][1], "FE");
    EXPECT_EQ(card->getCardAccessAttemptCount(), 7);
}

TEST_F(CardStackTest, LowAttemptCounterNeedsTheOneTimePermission) {
    // Counter 1 belongs to the default key index 1. F0 has four bits set, hence the count of 4
    // below.
    START({{"counters", {"FF", "F0", "FF", "FF"}}});
    ASSERT_EQ(card->getCardAccessAttemptCount(), 4);
    EXPECT_FALSE(card->fullAuth(3, keyvio::amRead, "", sid, false));
    EXPECT_TRUE(HasError(TakePostedMessages(), "Card access attempt counter beyond safety limit."));
    EXPECT_EQ(card->cardStatus(), "Card access attempt counter beyond safety limit.");
    // The refusal comes before the server is asked and before a stage is sent, so it does not use
    // up one of the remaining attempts.
    EXPECT_TRUE(Requests("/sc/fullauth").empty());
    EXPECT_TRUE(card->sentStartingWith("00B8").empty());

    keyvio::AllowLowCounterAuth = true;
    EXPECT_TRUE(card->fullAuth(3, keyvio::amRead, "", sid, false))
        << testing::PrintToString(TakePostedErrors());
    // The permission is consumed by the authentication it allowed, so a later low counter is
    // refused again.
    EXPECT_FALSE(keyvio::AllowLowCounterAuth.load());
    // A good authentication restores the card's counter.
    EXPECT_EQ(card->getCardAccessAttemptCount(), 8);
}

// The built-in verify passwords fit the card: terminating costs a password attempt, the
// card's password gives it back.
TEST_F(CardStackTest, TerminatesAndUnterminatesTheCard) {
    START();
    ASSERT_FALSE(card->isTerminated());
    EXPECT_TRUE(card->setTerminated(true));
    EXPECT_TRUE(card->isTerminated());
    EXPECT_EQ(Profile()["terminated"], "FE");
    // Terminating a card that is already terminated returns false and sends nothing: the command
    // list below holds only the first termination and the reversal.
    EXPECT_FALSE(card->setTerminated(true));
    EXPECT_TRUE(card->setTerminated(false));
    EXPECT_FALSE(card->isTerminated());
    EXPECT_EQ(Profile()["terminated"], "FF");
    // After the header and the length 03 come the three password bytes. The card refuses 000000,
    // which takes its byte from FF to FE, and accepts A55A01, which restores FF.
    EXPECT_EQ(card->sentStartingWith("00BA100003"),
              (std::vector<std::string>{"00BA100003000000", "00BA100003A55A01"}));
    EXPECT_TRUE(Errors(TakePostedMessages()).empty());
}

// ---------------------------------------------------------------- user-zone reads and writes

TEST_F(CardStackTest, WrittenBytesReadBackThroughTheServersEncryption) {
    START();
    std::string data;
    // Since 7 and 256 share no factor, the 100 byte values all differ, and a shifted or swapped
    // part would show.
    for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>(i * 7 + 3));
    ASSERT_TRUE(card->writeUserZone(5, 2, data, sid, false))
        << testing::PrintToString(TakePostedErrors());
    // The card holds the clear bytes at sector 2 (address 128); what travelled was encrypted.
    EXPECT_EQ(Hex(ZoneBytes(5, 128, data.size())), Hex(data));
    for (const auto& w : card->sentStartingWith("00B0"))
        EXPECT_EQ(w.find(Hex(data.substr(0, 16))), std::string::npos);
    // The data spans two 64-byte sectors but is encrypted in a single request.
    ASSERT_EQ(Requests("/sc/encryptstring").size(), 1u);

    // Read back under a fresh authentication.
    keyvio::AuthenticatedZone = -1;
    // With both the authenticated and the selected zone forgotten, the read cannot rely on state
    // left by the write.
    keyvio::CurrentUserZone = -1;
    std::string sector2 = card->readUserZone(5, 2, sid, false);
    std::string sector3 = card->readUserZone(5, 3, sid, false);
    // Each sector read returns 64 bytes, so the 128 bytes are cut to the 100 written. With the
    // last argument true, the next check gets only the sector's first byte.
    EXPECT_EQ(Hex((sector2 + sector3).substr(0, data.size())), Hex(data));
    EXPECT_EQ(Hex(card->readUserZone(5, 2, sid, true)), Hex(data.substr(0, 1)));
    EXPECT_TRUE(Errors(TakePostedMessages()).empty());
}

TEST_F(CardStackTest, RefusedChecksumLeavesTheZoneUnchanged) {
    START();
    std::string before = ZoneBytes(5, 0, 64);
    // Makes the simulated card answer the checksum command with status 6999.
    ASSERT_EQ(Control({"fault", "status", "00B402", "6999"}).substr(0, 2), "ok");
    EXPECT_FALSE(card->writeUserZone(5, 0, std::string(20, 'Z'), sid, false));
    EXPECT_TRUE(HasError(TakePostedMessages(), "Failed to write user zone: 5:0. Failed checksum."));
    // Twenty bytes do not fit one 16-byte page, so a full write would need a second command.
    EXPECT_EQ(card->sentStartingWith("00B0").size(), 1u) << "stops at the first refusal";
    EXPECT_EQ(Hex(ZoneBytes(5, 0, 64)), Hex(before));
}

TEST_F(CardStackTest, EmptyEncryptReplyWritesNothing) {
    json scenario = {{"force", {{{"path", "/sc/encryptstring"}, {"kind", "empty"}}}}};
    START(json::object(), scenario);
    std::string before = ZoneBytes(5, 0, 64);
    EXPECT_FALSE(card->writeUserZone(5, 0, std::string(20, 'Z'), sid, false));
    EXPECT_TRUE(
        HasError(TakePostedMessages(),
                 "Failed to write user zone: 5:0. Empty card encryption reponse from server."));
    // The request was made exactly once: an empty reply is not retried.
    EXPECT_EQ(Requests("/sc/encryptstring").size(), 1u);
    EXPECT_TRUE(card->sentStartingWith("00B0").empty());
    EXPECT_EQ(Hex(ZoneBytes(5, 0, 64)), Hex(before));
}

TEST_F(CardStackTest, ZoneReadIsCutIntoBlocksOf128) {
    json zones = json::array();
    std::string zone3;
    // The pattern repeats every 251 bytes, which does not line up with 128-byte blocks, so a block
    // read from the wrong address would differ.
    for (int i = 0; i < 1024; ++i) zone3.push_back(static_cast<char>(i % 251));
    zones.push_back("FE40FF00" + std::string(2040, 'F'));
    for (int z = 1; z < 16; ++z) zones.push_back(z == 3 ? Hex(zone3) : std::string(2048, 'F'));
    START({{"zones", zones}});
    EXPECT_EQ(Hex(card->readUserZone(3, 300, sid)), Hex(zone3.substr(0, 300)))
        << testing::PrintToString(TakePostedErrors());
    auto reads = card->sentStartingWith("00B2");
    // The address is two bytes, high first, followed by the length: 300 bytes become 128 at 0000,
    // 128 at 0080 and 44 (hex 2C) at 0100.
    EXPECT_EQ(reads, (std::vector<std::string>{"00B2000080", "00B2008080", "00B201002C"}));
    auto decrypts = Requests("/sc/decryptstring");
    ASSERT_EQ(decrypts.size(), 3u);
    // Pairs of lower and upper address byte as decimal text: the third block at 256 is lower 0,
    // upper 1.
    const std::vector<std::pair<std::string, std::string>> addresses = {
        {"0", "0"}, {"128", "0"}, {"0", "1"}};
    const std::vector<std::size_t> lengths = {128, 128, 44};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Form(decrypts[i], "LowerAddress"), addresses[i].first);
        EXPECT_EQ(Form(decrypts[i], "UpperAddress"), addresses[i].second);
        EXPECT_EQ(Form(decrypts[i], "BigPage"), "True");
        // The data travels as hex, two digits per byte.
        EXPECT_EQ(Form(decrypts[i], "Data").size(), 2 * lengths[i]);
    }
}

TEST_F(CardStackTest, AfterAnEncryptionResetZoneZeroReadsInClear) {
    START();
    ASSERT_TRUE(card->fullAuth(3, keyvio::amRead, "", sid, false));
    // While the authentication holds, zone 0 comes encrypted and is decrypted by the server.
    EXPECT_EQ(Hex(card->readUserZone(0, 4, sid)), "FE40FF00");
    EXPECT_EQ(Requests("/sc/decryptstring").size(), 1u);

    // Clears the decryption request made above, so that the empty check below speaks only for the
    // read after the reset.
    Forget();
    ASSERT_TRUE(card->clearEncryption());
    EXPECT_EQ(Hex(card->readUserZone(0, 64, sid)), Hex(ZoneBytes(0, 0, 64)));
    EXPECT_TRUE(Requests("/sc/decryptstring").empty());
    EXPECT_TRUE(Errors(TakePostedMessages()).empty());
}

}  // namespace
