// Raw-command records leave the card in a state the program did not make: a crypto reset, a
// write of zone 0, anything. Afterwards nothing the program held about the card may be taken as
// true: the records that follow read zone 0 in the card's real encryption state and decide from
// the directory the card holds. Each case runs on the simulated card through the real PC/SC
// stack and the simulated server's relay, and is checked on the card's stored zones and on what
// the server received.
#include <gtest/gtest.h>

#include <algorithm>

#include "messages/MessageQueue.h"
#include "renewal/AutoRenewal.h"
#include "server/Bytes.h"
#include "support/PostedMessages.h"
#include "support/SimCardStack.h"
#include "support/SimCardStackTest.h"
#include "transactions/CardTransaction.h"

namespace {

using namespace keyvio;
using testsupport::ErrorTexts;
using testsupport::PostedMessage;
using testsupport::TakePostedMessages;
using transtest::json;
using transtest::SimCardStack;

constexpr uint16_t kReaderPort = 21760;
constexpr std::size_t kSector = 64;  // the 1024-byte card's sectors

std::string Hex(const std::string& bytes) {
    return BytesToHex(bytes);
}

json Transaction(const std::string& id, const json& records) {
    return {{"id", id}, {"records", records}};
}

class RawCommandRule : public transtest::SimCardStackTest {
protected:
    void Start(const json& files, const json& scenario = json::object()) {
        StartStack(files, scenario, kReaderPort);
    }
    void Queue(const json& transaction) {
        ASSERT_TRUE(stack.server.SetScenario({{"transactions", json::array({transaction})}}));
    }
    // The zone-0 image the card holds (its first page): as stored, or, while the card has not
    // stored its zones yet, read in clear after a crypto reset.
    std::string ZoneZero() {
        const auto zones = stack.Zones();
        if (!zones.empty()) return zones[0];
        EXPECT_TRUE(stack.keyvio->clearEncryption());
        return stack.keyvio->readUserZone(0, 1024, stack.sid);
    }
};

#define START_STACK(...) \
    Start(__VA_ARGS__);  \
    if (HasFatalFailure()) return

json SmallFiles(int count) {
    json files = json::array();
    for (int i = 0; i < count; ++i)
        files.push_back({{"type", 65 + i}, {"data", Hex(std::string(20, char('a' + i)))}});
    return files;
}

// ---- zone 0 is read in the card's real encryption state ----

struct DumpCase {
    const char* name;
    json records;  // before the dump
};

void PrintTo(const DumpCase& c, std::ostream* os) {
    *os << c.name;
}

class DumpAfterRawCommand : public RawCommandRule,
                            public ::testing::WithParamInterface<DumpCase> {};

TEST_P(DumpAfterRawCommand, SendsTheDirectoryTheCardHolds) {
    START_STACK(SmallFiles(3));
    json records = json::array({json::array({"BT", "Start"})});
    for (const auto& r : GetParam().records) records.push_back(r);
    records.push_back(json::array({"SD", "Dump"}));
    records.push_back(json::array({"ET", "Done"}));
    Queue(Transaction("21", records));
    const auto posted = RunTransactionThread();
    EXPECT_EQ(ErrorTexts(posted), std::vector<std::string>{});
    EXPECT_EQ(stack.keyvio->lastCompletedTransactionID, "21");
    const json dumps = stack.State()["cardDumps"];
    ASSERT_EQ(dumps.size(), 1u);
    // The card reads in clear after the raw command: its bytes are the card's, not the server's
    // "decryption" of clear bytes.
    EXPECT_EQ(dumps[0]["fat"].get<std::string>(), Hex(ZoneZero()));
}

INSTANTIATE_TEST_SUITE_P(
    Records, DumpAfterRawCommand,
    ::testing::Values(
        // Authenticated by the file read, then the raw command resets the card's encryption.
        DumpCase{"CryptoResetAfterAnAuthenticatedRead",
                 json::array({json::array({"GF", 0, "Read"}),
                              json::array({"RC", "00B80000", "", "Reset"})})},
        // Authenticated by the file read, and the raw command leaves the card encrypted: the
        // program cannot tell, and must not take the encrypted bytes as clear either.
        DumpCase{"ConfigurationReadAfterAnAuthenticatedRead",
                 json::array({json::array({"GF", 0, "Read"}),
                              json::array({"RC", "00B6000010", "", "Raw"})})},
        // A card that was never authenticated; the raw command changes nothing at all.
        DumpCase{"ConfigurationReadOnAFreshCard",
                 json::array({json::array({"RC", "00B6000010", "", "Raw"})})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a directory write after a raw crypto reset ----

// The held copy of the directory is unknown after a directory write that the card refused; a
// transaction then reads a file, resets the card's encryption with a raw command and deletes a
// file. The directory must be read back in clear: every zone-0 header written on the way names
// the last file in use of the old or of the new directory (never a byte of a "decryption" of
// clear bytes), and the card ends with exactly the one file deleted, the refused deletion not
// committed.
TEST_F(RawCommandRule, DirectoryReadBackAfterARawCryptoResetIsTakenInClear) {
    constexpr int kFiles = 10;
    START_STACK(SmallFiles(kFiles));
    ASSERT_TRUE(stack.fs->readFAT(false, stack.sid));
    ASSERT_EQ(stack.Control("fault status 00B0 6A80"), "ok");
    TFatEntry* refused = stack.fs->fat()->entries[2].get();
    ASSERT_EQ(refused->fileType, 67);
    EXPECT_FALSE(stack.fs->deleteFATFile(refused, stack.sid, true));
    ASSERT_EQ(stack.Control("fault clear"), "ok");

    stack.server.ClearRequests();
    Queue(Transaction(
        "22", json::array({json::array({"BT", "Start"}), json::array({"GF", 0, "Read"}),
                           json::array({"RC", "00B80000", "", "Reset"}),
                           json::array({"DF", 5, "Deleting"}), json::array({"ET", "Done"})})));
    const auto posted = RunTransactionThread();
    EXPECT_EQ(ErrorTexts(posted), std::vector<std::string>{});
    EXPECT_EQ(stack.keyvio->lastCompletedTransactionID, "22");

    // Every header the transaction sent to be written to zone 0.
    const uint8_t oldLast = 2 * (kFiles - 1) + 6, newLast = 2 * (kFiles - 2) + 6;
    json all = stack.server.Get("/_sim/requests");
    if (all.is_object()) all = all["requests"];
    ASSERT_TRUE(all.is_array());
    int zone = -1, headers = 0;
    for (const auto& r : all) {
        const auto form = testsupport::SimServerProcess::FieldsOf(r["form"]);
        const auto field = [&form](const std::string& name) {
            for (const auto& [k, v] : form)
                if (k == name) return v;
            return std::string();
        };
        const std::string path = r.value("path", "");
        if (path == "/lbs/sc/setuserzone") zone = std::stoi(field("UserZone"));
        if (path != "/lbs/sc/encryptstring" || zone != 0 || field("PageAddress") != "0") continue;
        const std::string data = HexToBytes(field("Data")).value_or("");
        ASSERT_GE(data.size(), 4u);
        const uint8_t last = static_cast<uint8_t>(data[3]);
        EXPECT_TRUE(last == oldLast || last == newLast) << "last-in-use byte " << int(last);
        ++headers;
    }
    EXPECT_GT(headers, 0);

    std::vector<std::string> faults;
    const auto files = stack.FilesOnCard(&faults);
    EXPECT_EQ(faults, std::vector<std::string>{});
    std::vector<int> types;
    for (const auto& f : files) types.push_back(f.type);
    std::vector<int> expected;
    for (int i = 0; i < kFiles; ++i)
        if (i != 5) expected.push_back(65 + i);
    EXPECT_EQ(types, expected);
    for (const auto& f : files)
        EXPECT_EQ(f.data, SimCardStack::Padded(std::string(20, char('a' + f.type - 65)))) << f.type;
}

// ---- raw commands that write the card ----

// The raw records write a file into a free sector and a directory block naming it, exactly as a
// server would send them (encrypted, each write followed by its checksum). A downloaded file
// written next must find the directory the card holds: the raw file keeps its entry and its
// sector.
TEST_F(RawCommandRule, FileWrittenByRawCommandsSurvivesTheNextDownload) {
    const std::string a(20, 'a'), raw(30, 'r'), added(40, 'n');
    START_STACK(json::array({{{"type", 65}, {"data", Hex(a)}}}));
    ASSERT_TRUE(stack.fs->readFAT(false, stack.sid));
    const std::string dir = stack.keyvio->readUserZone(0, 16, stack.sid);
    ASSERT_EQ(Hex(dir.substr(0, 6)), "FE40FF060041");  // file 65 in file zone 0, sector 0

    // The raw file goes to sector 1 of file zone 0: the lowest free one, where the next file
    // would go if the raw file were not seen.
    std::string sector = std::string(1, '\xFF') + raw;
    sector.resize(kSector, '\xFF');
    std::string block = dir.substr(0, 16);
    block[3] = 8;
    block[6] = 0x01;
    block[7] = 66;

    // The server encrypts for the card's current authentication, as it does for its own raw
    // commands; nothing reaches the card between here and the raw records.
    ASSERT_TRUE(stack.keyvio->fullAuth(1, amWrite, "", stack.sid, false));
    const auto encrypt = [&](int zone, int address, const std::string& data) {
        EXPECT_TRUE(stack.keyvio->setUserZone(zone, stack.sid));
        const std::string reply = WebClient().postURL(CurrentServerURL() + "/sc/encryptstring",
                                                      {{"AntiTearing", "False"},
                                                       {"Data", Hex(data)},
                                                       {"BigPage", "True"},
                                                       {"NeedChkSum", "True"},
                                                       {"PageAddress", std::to_string(address)}},
                                                      stack.sid);
        return ParseEncryptReply(reply, "raw").value_or(std::vector<TEncryptedRecord>{});
    };
    const auto sectorRecords = encrypt(1, static_cast<int>(kSector), sector);
    const auto blockRecords = encrypt(0, 0, block);
    ASSERT_FALSE(sectorRecords.empty());
    ASSERT_FALSE(blockRecords.empty());

    json records = json::array({json::array({"BT", "Start"})});
    const auto writes = [&records](int zone, const std::vector<TEncryptedRecord>& recs) {
        records.push_back(json::array({"RC", "00B4030" + std::to_string(zone), "", "Zone"}));
        for (const auto& r : recs) {
            const std::string at{static_cast<char>((r.address >> 8) & 0xFF),
                                 static_cast<char>(r.address & 0xFF)};
            records.push_back(json::array({"RC", "00B0" + Hex(at), Hex(r.cipher), "Write"}));
            records.push_back(json::array({"RC", "00B40200", Hex(r.checksum), "Sum"}));
        }
    };
    writes(1, sectorRecords);
    writes(0, blockRecords);
    records.push_back(json::array({"PF", "Saving"}));
    records.push_back(json::array({"ET", "Done"}));
    ASSERT_TRUE(
        stack.server.SetScenario({{"transactions", json::array({Transaction("23", records)})},
                                  {"putFiles",
                                   {{"23", json::array({{{"type", 67},
                                                         {"fatIndex", -2},
                                                         {"statusMessage", "n"},
                                                         {"dataHex", Hex(added)}}})}}}}));
    const auto posted = RunTransactionThread();
    EXPECT_EQ(ErrorTexts(posted), std::vector<std::string>{});
    EXPECT_EQ(stack.keyvio->lastCompletedTransactionID, "23");
    // Every raw command was taken by the card: zone selections and checksums with 90 00, each
    // write with 62 00 (its checksum follows).
    const json state = stack.State();
    std::vector<std::string> answers;
    for (const auto& r : state["rawResults"]) answers.push_back(r["apduResult"]);
    std::vector<std::string> expected;
    for (const auto* recs : {&sectorRecords, &blockRecords}) {
        expected.push_back("9000");
        for (std::size_t k = 0; k < recs->size(); ++k) {
            expected.push_back("6200");
            expected.push_back("9000");
        }
    }
    EXPECT_EQ(answers, expected);

    std::vector<std::string> faults;
    const auto files = stack.FilesOnCard(&faults);
    EXPECT_EQ(faults, std::vector<std::string>{});
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].type, 65);
    EXPECT_EQ(files[0].data, SimCardStack::Padded(a));
    EXPECT_EQ(files[1].type, 66);
    EXPECT_EQ(files[1].data, SimCardStack::Padded(raw));
    EXPECT_EQ(files[2].type, 67);
    EXPECT_EQ(files[2].data, SimCardStack::Padded(added));
}

}  // namespace
