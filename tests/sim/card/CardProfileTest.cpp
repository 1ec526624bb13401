/*
 * Checks how a card profile is read from JSON, filled with defaults, written back and laid out in
 * the card's zones. LoadCardProfile creates the file when it is missing, ParseCardProfile works on
 * text and reports failure through its return value and an error string, and a SimCard given a
 * save callback hands it the changed profile. Round trips are compared through CardProfileToJson,
 * so they cover what that function writes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "SimCard.h"
#include "TestHelpers.h"
#include "common/CardProfile.h"

namespace fs = std::filesystem;
using sim::Bytes;
using sim::CardProfile;
using simtest::H;

namespace {

class ProfileFile : public ::testing::Test {
protected:
    // The folder name holds the process id and the test name, so tests running side by side stay
    // apart. Leftovers are deleted first, and the profile file itself is not created, so the first
    // load finds none.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("simcard-profile-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "card.json").string();
    }
    void TearDown() override { fs::remove_all(dir); }
    void Write(const std::string& text) { std::ofstream(path) << text; }

    fs::path dir;
    std::string path;
};

TEST_F(ProfileFile, MissingFileIsCreatedWithAValidDefaultCard) {
    CardProfile p;
    std::string error;
    ASSERT_TRUE(sim::LoadCardProfile(path, p, error)) << error;
    ASSERT_TRUE(fs::exists(path));
    Bytes id = sim::SerialToIdentification(p.serial);
    ASSERT_EQ(id.size(), 7u);
    uint32_t n = 0;
    // The number sits in bytes 3 to 6, low byte first, so the loop starts at the top: 07 00 00 00
    // gives 7. The default serial's number has to be a nonzero multiple of 7.
    for (int i = 6; i >= 3; --i) n = n * 256 + static_cast<unsigned char>(id[i]);
    EXPECT_EQ(n % 7, 0u);
    EXPECT_NE(n, 0u);
    // Zone 0 holds an empty directory of the standard geometry.
    EXPECT_EQ(sim::ToHex(p.zones[0].substr(0, 4)), "FE40FF00");
    EXPECT_EQ(p.zones[0].size(), 1024u);
    // The saved file reads back to the same card.
    CardProfile again;
    ASSERT_TRUE(sim::LoadCardProfile(path, again, error)) << error;
    EXPECT_EQ(sim::CardProfileToJson(again), sim::CardProfileToJson(p));
}

TEST_F(ProfileFile, CardChangesAreWrittenBackAndSurviveANewCard) {
    CardProfile p;
    std::string error;
    ASSERT_TRUE(sim::LoadCardProfile(path, p, error)) << error;
    auto save = [this](const CardProfile& changed) {
        std::string err;
        ASSERT_TRUE(sim::SaveCardProfile(path, changed, err)) << err;
    };
    {
        sim::SimCard card(p, save);
        card.Process(H("00 BA 10 00 03 00 00 00"));  // wrong password: terminated
        Bytes q(8, 'q');
        // The sixteen bytes are q and a challenge that does not match, so the counter of key 2
        // goes from FF to FE.
        card.Process(H("00 B8 02 00 10") + q + Bytes(8, 'x'));  // failed authentication
    }
    // Only the profile file remains in the folder: the temporary file was renamed.
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        ++files;
        EXPECT_EQ(e.path().filename(), "card.json");
    }
    EXPECT_EQ(files, 1);

    CardProfile reread;
    ASSERT_TRUE(sim::LoadCardProfile(path, reread, error)) << error;
    EXPECT_EQ(reread.terminated, 0xFE);
    EXPECT_EQ(reread.counters[2], 0xFE);
    sim::SimCard card(reread);
    EXPECT_EQ(sim::ToHex(card.ConfigZone().substr(0xB4, 1)), "FE");
}

TEST(CardProfileJson, FieldsRoundTripAndDefaultsFillTheRest) {
    std::string error;
    CardProfile p;
    // Counters may be hex text in either case or plain numbers: 254 becomes 0xFE and "ff" becomes
    // 0xFF. The flag true for terminated becomes 0xFE, the same value that one wrong password
    // leaves.
    ASSERT_TRUE(sim::ParseCardProfile(
        R"({"serial":"S123456789","pageSize":128,"counters":["F0",254,"ff","00"],
            "terminated":true,"keyIndex":[0,1,2,3,0,1,2,3,0,1,2,3,0,1,2,3],
            "faults":{"mute":true,"removeAfter":3,"status":[{"prefix":"00b403","sw":"6a82"}]}})",
        p, error))
        << error;
    EXPECT_EQ(p.serial, "S123456789");
    EXPECT_EQ(p.counters[0], 0xF0);
    EXPECT_EQ(p.counters[1], 0xFE);
    EXPECT_EQ(p.counters[2], 0xFF);
    EXPECT_EQ(p.counters[3], 0x00);
    EXPECT_EQ(p.terminated, 0xFE);
    EXPECT_EQ(p.keyIndex[3], 3);
    EXPECT_EQ(p.zones[0].size(), 128u);
    EXPECT_EQ(sim::ToHex(p.zones[0].substr(0, 4)), "7F20F300");
    // The text names no keys, so they come from the default profile.
    EXPECT_EQ(p.keys[0], sim::DefaultCardProfile().keys[0]);
    EXPECT_TRUE(p.faults.mute);
    EXPECT_EQ(p.faults.removeAfter, 3);
    ASSERT_EQ(p.faults.status.size(), 1u);
    EXPECT_EQ(p.faults.status[0].sw, H("6A82"));

    CardProfile back;
    ASSERT_TRUE(sim::ParseCardProfile(sim::CardProfileToJson(p), back, error)) << error;
    EXPECT_EQ(sim::CardProfileToJson(back), sim::CardProfileToJson(p));
}

TEST(CardProfileJson, BadProfilesAreRefusedWithTheField) {
    struct Case {
        const char* json;
        const char* field;
    } cases[] = {
        {"not json", "JSON"},
        {"[1,2]", "object"},
        {R"({"pageSize":512})", "pageSize"},
        {R"({"serial":"123"})", "serial"},
        {R"({"issuer":"0011"})", "issuer"},
        {R"({"keys":["00","01"]})", "keys"},
        {R"({"counters":["FF","FF","FF","100"]})", "counters"},
        {R"({"keyIndex":[4,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]})", "keyIndex"},
        {R"({"pageSize":128,"zones":["00"]})", "zones"},
        {R"({"password":"GG0011"})", "password"},
        {R"({"faults":{"status":[{"prefix":"00","sw":"9"}]}})", "status"},
        {R"({"faults":{"mute":"yes"}})", "type"},
    };
    // The field column is a word the error text must contain, not always a JSON name: the mute row
    // expects "type". Some rows lie just past a limit: "100" is 256 in hex and too big for a byte,
    // and key index 4 is above 3.
    for (const auto& c : cases) {
        CardProfile p;
        std::string error;
        EXPECT_FALSE(sim::ParseCardProfile(c.json, p, error)) << c.json;
        EXPECT_NE(error.find(c.field), std::string::npos) << c.json << " -> " << error;
    }
}

TEST(CardProfileFiles, FilesAreLaidOutAsLinkedSectorChains) {
    CardProfile p;
    std::string error;
    // 128-byte card: 32-byte sectors, 31-byte payloads, 4 sectors per zone.
    std::string big(31 * 5 + 1, 'B');  // 6 sectors: crosses from file zone 0 into file zone 1
    ASSERT_TRUE(sim::ParseCardProfile(
        R"({"pageSize":128,"files":[{"type":3,"data":"414243"},{"type":7,"data":")" +
            sim::ToHex(big) + R"("}]})",
        p, error))
        << error;
    const Bytes& dir = p.zones[0];
    // After four header bytes each entry takes two: where the first sector lies and the file type.
    // 00 03 is file zone 0, sector 0 with type 3, and 01 07 is sector 1 of that zone with type 7.
    EXPECT_EQ(sim::ToHex(dir.substr(0, 8)),
              "7F20F3080003"
              "0107");
    EXPECT_EQ(static_cast<unsigned char>(dir[8]), 0xFF);  // entry 2 empty
    // File 1: one sector (file zone 0, sector 0 = user zone 1 bytes 0..31), padded with FF.
    EXPECT_EQ(sim::ToHex(p.zones[1].substr(0, 5)), "FF414243FF");
    EXPECT_EQ(p.zones[1].substr(4, 28), Bytes(28, static_cast<char>(0xFF)));
    // File 2: sectors (0,1) (0,2) (0,3) (1,0) (1,1) (1,2).
    struct Link {
        // The link byte names the next sector, file zone in the high half and sector in the low
        // half, and FF ends the chain. File zone n is user zone n + 1, so 0x10 leads to user zone
        // 2, sector 0.
        int userZone, sector;
        unsigned char link;
    } chain[] = {{1, 1, 0x02}, {1, 2, 0x03}, {1, 3, 0x10},
                 {2, 0, 0x11}, {2, 1, 0x12}, {2, 2, 0xFF}};
    Bytes contents;
    for (const auto& c : chain) {
        const Bytes sector = p.zones[c.userZone].substr(c.sector * 32, 32);
        EXPECT_EQ(static_cast<unsigned char>(sector[0]), c.link)
            << "zone " << c.userZone << " sector " << c.sector;
        contents += sector.substr(1);
    }
    EXPECT_EQ(contents.substr(0, big.size()), big);
    // Six sectors carry 6 * 31 = 186 bytes; the file has 156, so 30 bytes of FF remain.
    EXPECT_EQ(contents.substr(big.size()), Bytes(contents.size() - big.size(), '\xFF'));

    CardProfile full;
    // Zone 0 is taken by the directory, which leaves 15 zones of 4 sectors; this file is one
    // sector too long.
    std::string tooBig = sim::ToHex(Bytes(31 * 61, 'x'));  // 61 sectors; the card has 60
    EXPECT_FALSE(sim::ParseCardProfile(
        R"({"pageSize":128,"files":[{"type":1,"data":")" + tooBig + R"("}]})", full, error));
    EXPECT_NE(error.find("fit"), std::string::npos);
}

}  // namespace
