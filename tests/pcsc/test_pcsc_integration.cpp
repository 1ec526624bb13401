// The connector against a real pcscd with vpcd virtual readers and simulated cards.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "ConnectorRecorder.h"
#include "pcsc/PCSCConnector.h"
#include "support/PcscdFixture.h"

using keyvio::TPCSCConnector;
using pcsctest::ConnectorRecorder;

namespace {

const std::string kATR = "3BB2110010800001";  // the simulated card's default
// Ports away from vpcd's default, so a virtual card started elsewhere for the default port
// cannot end up in these readers.
constexpr uint16_t kPort = 21610;

std::string Bytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class PcscdTest : public ::testing::Test {
protected:
    void StartDaemon(std::vector<testsupport::VpcdReader> readers) {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        pcscd = std::make_unique<testsupport::PcscdFixture>(std::move(readers));
        ASSERT_TRUE(pcscd->Start()) << pcscd->Error();
        connector = std::make_unique<TPCSCConnector>();
        recorder = std::make_unique<ConnectorRecorder>(*connector);
    }
    void TearDown() override {
        connector.reset();  // before the daemon goes
        card.Remove();
        if (pcscd) pcscd->Stop();
    }
    bool InsertCard() {
        return card.Insert(
            testsupport::SimCardCommand(pcscd->Port(0, 0), pcscd->Folder() + "/card.json"),
            pcscd->Port(0, 0), pcscd->Folder() + "/card.log");
    }
    // Init, select the first reader and forget the events so far.
    void SelectFirstReader() {
        ASSERT_TRUE(connector->Init());
        ASSERT_GE(connector->NumReaders(), 1);
        connector->SetUseReaderNum(0);
        recorder->Take();
    }

    static std::string CardState(const std::string& control) {
        std::string st = testsupport::CardControl(control, "state");
        auto at = st.find("\"inserted");
        return at == std::string::npos ? st : st.substr(at, 40);
    }
    std::string Tail() {
        std::string log = testsupport::ReadFile(pcscd->Folder() + "/card.log");
        std::string d = pcscd->Log();
        return log.substr(log.size() > 600 ? log.size() - 600 : 0) + "\npcscd:\n" +
               d.substr(d.size() > 3000 ? d.size() - 3000 : 0);
    }
    std::unique_ptr<testsupport::PcscdFixture> pcscd;
    testsupport::CardProcess card;
    std::unique_ptr<TPCSCConnector> connector;
    std::unique_ptr<ConnectorRecorder> recorder;
};

// A helper's ASSERT or GTEST_SKIP ends only the helper: the test stops here too.
#define START_DAEMON(...)     \
    StartDaemon(__VA_ARGS__); \
    if (IsSkipped() || HasFatalFailure()) return

TEST_F(PcscdTest, ListsTheVirtualReaders) {
    START_DAEMON({{"Keyvio Test", kPort}, {"Keyvio Other", kPort + 2}});
    ASSERT_TRUE(connector->Init());
    auto readers = connector->ReaderList();
    EXPECT_EQ(readers, (std::vector<std::string>{"Keyvio Test 00 00", "Keyvio Test 00 01",
                                                 "Keyvio Other 00 00", "Keyvio Other 00 01"}));
}

TEST_F(PcscdTest, CardPresentAtOpenIsInsertedAndAnswers) {
    START_DAEMON({{"Keyvio Test", kPort}});
    ASSERT_TRUE(InsertCard()) << card.Error();
    ASSERT_NO_FATAL_FAILURE(SelectFirstReader());
    ASSERT_EQ(connector->ActiveReaderName(), pcscd->ReaderName(0, 0));
    // Give the reader time to see the card before the watcher starts.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::ServiceReportsCard(pcscd->ReaderName(0, 0)); }));
    recorder->onEvent = [](const std::string& event, TPCSCConnector* sender) {
        if (event == "CardInserted") sender->Connect(SCARD_SHARE_SHARED);
    };
    ASSERT_TRUE(connector->Open());
    ASSERT_TRUE(recorder->WaitFor("CardInserted", std::chrono::seconds(10)))
        << testing::PrintToString(recorder->Events());
    // The handler connects after the event was recorded.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return connector->Connected(); }))
        << testing::PrintToString(recorder->Events());
    EXPECT_EQ(connector->AttrCardATR(), Bytes(kATR));
    // Identification (serial K000000007) and size indicator of the default simulated card.
    EXPECT_EQ(connector->GetResponseFromCard(Bytes("00B6001907")), Bytes("4B0000070000009000"));
    EXPECT_EQ(connector->GetResponseFromCard(Bytes("00B6000602")), Bytes("01289000"));
    EXPECT_EQ(connector->GetResponseFromCard(Bytes("00CA000000")), Bytes("6D00"));  // unknown
}

TEST_F(PcscdTest, RemovalIsReportedAfterTheAttributesWereCleared) {
    START_DAEMON({{"Keyvio Test", kPort}});
    ASSERT_NO_FATAL_FAILURE(SelectFirstReader());
    std::string atrAtRemoval = "not called";
    recorder->onEvent = [&](const std::string& event, TPCSCConnector* sender) {
        if (event == "CardInserted") sender->Connect(SCARD_SHARE_SHARED);
        if (event == "CardRemoved") atrAtRemoval = sender->AttrCardATR();
    };
    ASSERT_TRUE(connector->Open());
    ASSERT_TRUE(recorder->WaitFor("ReaderWaiting", std::chrono::seconds(10)));

    ASSERT_TRUE(InsertCard()) << card.Error();
    ASSERT_TRUE(recorder->WaitFor("CardInserted", std::chrono::seconds(10)));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return connector->Connected(); }));
    EXPECT_EQ(connector->AttrCardATR(), Bytes(kATR));

    card.Remove();
    ASSERT_TRUE(recorder->WaitHandled("CardRemoved", std::chrono::seconds(10)))
        << testing::PrintToString(recorder->Events());
    EXPECT_EQ(atrAtRemoval, "");
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !connector->Connected(); }));
    EXPECT_EQ(connector->AttrICCType(), "UNKNOWN");
}

// The card leaves in the middle of a command (before its answer, or right after it) round
// after round, as in the crash-safety and journey runs: once the service has seen the card go,
// the watcher reports the removal, and the next insertion is connected again. (The virtual
// reader driver itself sometimes misses such a pull under load; ConfirmCardPulled makes it see
// one, and the count of those goes to the test's properties.)
TEST_F(PcscdTest, CardPulledDuringCommandsIsReportedEveryTime) {
    START_DAEMON({{"Keyvio Test", kPort}});
    const std::string control = pcscd->Folder() + "/card.sock";
    std::atomic<int> insertions{0}, removals{0};
    recorder->onEvent = [&](const std::string& event, TPCSCConnector* sender) {
        if (event == "CardInserted" && sender->Connect(SCARD_SHARE_SHARED)) ++insertions;
        if (event == "CardRemoved") ++removals;
    };
    ASSERT_NO_FATAL_FAILURE(SelectFirstReader());
    ASSERT_TRUE(connector->Open());
    ASSERT_TRUE(recorder->WaitFor("ReaderWaiting", std::chrono::seconds(10)));
    ASSERT_TRUE(card.Insert(testsupport::SimCardCommand(pcscd->Port(0, 0),
                                                        pcscd->Folder() + "/card.json",
                                                        {"--control", control}),
                            pcscd->Port(0, 0), pcscd->Folder() + "/card.log"))
        << card.Error();

    const std::string reader = pcscd->ReaderName(0, 0);
    const std::string identify = Bytes("00B6001907");
    int reseats = 0;
    int insertionsBefore = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return insertions.load() > insertionsBefore; }))
            << testing::PrintToString(recorder->Take());
        ASSERT_TRUE(connector->Connected());
        // Pulled before the answer to the first, second or third command.
        const int answered = round % 3;
        ASSERT_EQ(testsupport::CardControl(control,
                                           "fault remove-after " + std::to_string(answered)),
                  "ok");
        const int removalsBefore = removals.load();
        int answers = 0;
        while (answers <= answered && connector->GetResponseFromCard(identify).size() == 9)
            ++answers;
        EXPECT_EQ(answers, answered);
        // The failed command itself tells that the card went (the service reports a card
        // pulled mid-command as a failed transaction, and its watcher event comes later): the
        // connection counts as gone at once, so no later step takes the card for still inserted.
        EXPECT_EQ(connector->ConnectionNumber(), 0u);
        EXPECT_EQ(connector->LastError(), static_cast<uint32_t>(SCARD_W_REMOVED_CARD));
        ASSERT_TRUE(testsupport::ConfirmCardPulled(reader, kPort, control, &reseats))
            << "the service still reports the card";
        ASSERT_TRUE(testsupport::WaitUntil([&] { return removals.load() > removalsBefore; }))
            << testing::PrintToString(recorder->Take());
        EXPECT_FALSE(connector->Connected());
        insertionsBefore = insertions.load();
        ASSERT_EQ(testsupport::CardControl(control, "insert"), "ok");
    }
    RecordProperty("reseats", reseats);
}

TEST_F(PcscdTest, NoReaderGivesAnEmptyListAndSuccess) {
    START_DAEMON({});
    EXPECT_TRUE(connector->Init());
    EXPECT_EQ(connector->NumReaders(), 0);
    auto events = recorder->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], ConnectorRecorder::Error(keyvio::esInit, 0x8010002E));
}

TEST_F(PcscdTest, ServiceRestartIsReportedAndAFreshInitWorks) {
    START_DAEMON({{"Keyvio Test", kPort}});
    ASSERT_NO_FATAL_FAILURE(SelectFirstReader());
    ASSERT_TRUE(connector->Open());
    ASSERT_TRUE(recorder->WaitFor("ReaderWaiting", std::chrono::seconds(10)));
    recorder->Take();

    pcscd->Stop();
    // Usually SCARD_F_COMM_ERROR; the code depends on where the wait was when the daemon went.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        for (const auto& e : recorder->Events())
            if (e.rfind("Error(4,", 0) == 0) return true;
        return false;
    })) << testing::PrintToString(recorder->Events());
    const std::vector<std::string> lossCodes{
        ConnectorRecorder::Error(keyvio::esGetStatus, 0x80100013),   // SCARD_F_COMM_ERROR
        ConnectorRecorder::Error(keyvio::esGetStatus, 0x8010001D),   // SCARD_E_NO_SERVICE
        ConnectorRecorder::Error(keyvio::esGetStatus, 0x8010006A)};  // seen when cut mid-reply
    ASSERT_FALSE(recorder->Events().empty());
    EXPECT_NE(std::find(lossCodes.begin(), lossCodes.end(), recorder->Events().front()),
              lossCodes.end())
        << recorder->Events().front();
    EXPECT_TRUE(connector->Opened()) << "stays set until Close";
    EXPECT_FALSE(connector->Init());
    EXPECT_EQ(recorder->Events().back(), ConnectorRecorder::Error(keyvio::esInit, 0x8010001D));

    ASSERT_TRUE(pcscd->Start()) << pcscd->Error();
    recorder->Take();
    ASSERT_TRUE(connector->Init());
    EXPECT_EQ(connector->NumReaders(), 2);
    connector->SetUseReaderNum(0);
    ASSERT_TRUE(connector->Open());
    EXPECT_TRUE(recorder->WaitFor("ReaderWaiting", std::chrono::seconds(10)))
        << testing::PrintToString(recorder->Events());

    ASSERT_TRUE(InsertCard()) << card.Error();
    EXPECT_TRUE(recorder->WaitFor("CardInserted", std::chrono::seconds(10)));
}

}  // namespace
