// What a card object reports of its transactions: the outcome of its last transaction goes with
// its own next request, and a new card object (the next insertion, another card) starts with
// none, whatever the previous one finished. And the begin record's own status: it, and no other
// record, announces the transaction before the first card command.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "card/CardState.h"
#include "card/Keyvio.h"
#include "messages/MessageQueue.h"
#include "server/Bytes.h"
#include "server/WebClient.h"
#include "support/CardReset.h"
#include "support/PostedMessages.h"
#include "support/TestHttpServer.h"
#include "support/TransactionWorker.h"
#include "transactions/TransactionThread.h"

namespace {

using namespace keyvio;
using testsupport::Errors;
using testsupport::Statuses;
using testsupport::TakePostedMessages;

using testsupport::FormValue;
using testsupport::Rec;
using testsupport::RS;

std::string Transaction(const std::string& id, const std::string& middle) {
    return "OK" + RS + Rec({"BT", id, "Begin " + id}) + RS + middle + RS +
           Rec({"ET", id, "End " + id});
}

// A card whose raw commands are all answered "9000".
class NotingCard : public TKeyvio {
public:
    std::string transmit(const std::string&) override { return std::string("\x90\x00", 2); }
};

class TransactionOutcomes : public testsupport::TransactionWorkerTest {
protected:
    // A card object becomes the inserted card, with its own session.
    std::shared_ptr<NotingCard> Insert(const std::string& sid) {
        auto card = std::make_shared<NotingCard>();
        SetCurrentCard(card);
        auto session = std::make_shared<TCardSession>();
        session->sessionID = sid;
        SetCurrentCardSession(session);
        return card;
    }
    void RunThread(const std::string& sid) {
        ASSERT_TRUE(StartCardTransactionThread("", false, sid));
        WaitIdle();
        ASSERT_TRUE(CardTransactionThreadIdle()) << "the transaction thread did not finish";
    }
    // The requests for transactions.
    std::vector<test::SeenRequest> Requests() {
        return TransactionWorkerTest::Requests("/sc/cardtransaction");
    }
};

TEST_F(TransactionOutcomes, TheNextCardObjectsFirstRequestReportsNothing) {
    const struct {
        const char* name;
        std::string id;
        std::string reply;         // the first card's transaction
        const char* outcomeField;  // what the first card reports of it next time
    } cases[] = {
        {"finished", "41", Transaction("41", Rec({"ST", "41", "a"})), "CompletedTransactionID"},
        // A raw command whose result the server refuses fails the transaction.
        {"failed", "42", Transaction("42", Rec({"RC", "42", "00B6000010", "", "r"})),
         "FailedTransactionID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const std::size_t before = Requests().size();
        server.reply("/sc/rawcommand", "ERR");
        const std::string& id = c.id;
        auto first = Insert("S1");
        server.replies("/sc/cardtransaction", {c.reply, "OK"});
        RunThread("S1");
        auto firstRequests = Requests();
        firstRequests.erase(firstRequests.begin(), firstRequests.begin() + before);
        ASSERT_EQ(firstRequests.size(), std::string(c.name) == "finished" ? 2u : 1u);
        EXPECT_EQ(FormValue(firstRequests[0], "NewTrans"), "true");
        EXPECT_EQ((c.outcomeField == std::string("CompletedTransactionID")
                       ? first->lastCompletedTransactionID
                       : first->lastFailedTransactionID),
                  id);

        // Another card object (the card pulled and inserted again, or another card): its first
        // request asks for a new transaction and carries no outcome of the first card's.
        auto second = Insert("S2");
        server.replies("/sc/cardtransaction", {"OK"});
        RunThread("S2");
        auto all = Requests();
        ASSERT_EQ(all.size(), before + firstRequests.size() + 1);
        const auto& next = all.back();
        EXPECT_EQ(FormValue(next, "NewTrans"), "true");
        EXPECT_EQ(FormValue(next, "CompletedTransactionID"), "<absent>");
        EXPECT_EQ(FormValue(next, "FailedTransactionID"), "<absent>");
        EXPECT_EQ(second->lastCompletedTransactionID, "");
        EXPECT_EQ(second->lastFailedTransactionID, "");

        // The first card object, inserted again as the same object, still reports its own.
        SetCurrentCard(first);
        auto session = std::make_shared<TCardSession>();
        session->sessionID = "S1";
        SetCurrentCardSession(session);
        server.replies("/sc/cardtransaction", {"OK"});
        RunThread("S1");
        all = Requests();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(FormValue(all.back(), c.outcomeField), id);
        TakePostedMessages();
        testsupport::ResetCardState();
    }
}

TEST_F(TransactionOutcomes, TheBeginRecordsTextIsTheCardsStatusAndOnlyItAnnouncesTheStart) {
    auto card = Insert("S1");
    // Begin, a status record, a raw command, another status record, a raw command, the end.
    server.replies("/sc/cardtransaction",
                   {"OK" + RS + Rec({"BT", "7", "Begin seven"}) + RS +
                        Rec({"RC", "7", "00B6000010", "", "r1"}) + RS + Rec({"ST", "7", "Middle"}) +
                        RS + Rec({"RC", "7", "00B6000010", "", "r2"}) + RS +
                        Rec({"ET", "7", "End seven"}),
                    "OK"});
    server.reply("/sc/rawcommand", "OK");
    RunThread("S1");
    const auto posted = TakePostedMessages();
    ASSERT_TRUE(Errors(posted).empty()) << Errors(posted)[0].text;
    // The statuses from the start of the commit to the first card command: the begin record's
    // announcement comes before any command, once, and the status record adds none.
    std::vector<std::string> texts;
    for (const auto& s : Statuses(posted)) texts.push_back(s.text);
    const auto start = std::find(texts.begin(), texts.end(), "Starting card transaction...");
    const auto command = std::find(texts.begin(), texts.end(), "Sending raw card command to card...");
    ASSERT_NE(start, texts.end()) << "the begin record announces the transaction";
    EXPECT_LT(start - texts.begin(), command - texts.begin());
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Starting card transaction..."), 1);
    EXPECT_EQ(card->lastCompletedTransactionID, "7");
}

}  // namespace
