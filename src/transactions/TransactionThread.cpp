#include "transactions/TransactionThread.h"

#include <exception>

#include "card/Keyvio.h"
#include "messages/MessageQueue.h"
#include "messages/UiThread.h"
#include "server/WebClient.h"
#include "transactions/CardTransaction.h"

namespace keyvio {

namespace {

void Status(const std::string& text) {
    PostStatus(text, true, true);
}


bool CardStillThere() {
    const std::shared_ptr<TKeyvio> card = CurrentCard();
    return card && card->stillInserted();
}

// The outcome of the last transaction of a card pulled before a request could carry it.
struct UnreportedOutcome {
    std::string cardSN, completed, failed;
};
std::mutex outcomeLock;
UnreportedOutcome unreportedOutcome;

std::mutex threadLock;
std::unique_ptr<TCardTransactionThread> currentThread;

}  // namespace

TCardTransactionThread::TCardTransactionThread() : webURL(CurrentServerURL()) {}

TCardTransactionThread::~TCardTransactionThread() {
    if (thread_.joinable()) thread_.join();
}

void TCardTransactionThread::Start() {
    if (started_.exchange(true)) return;
    thread_ = std::thread([this] { Execute(); });
}

bool TCardTransactionThread::Finished() const {
    return !started_ || finished_;
}

void TCardTransactionThread::Execute() {
    try {
        Body();
    } catch (const std::exception& e) {
        if (CardStillThere()) PostShortStatus("Error");
        PostLoggedError(std::string("Failed to process card transaction. ") + e.what());
    } catch (...) {
        if (CardStillThere()) PostShortStatus("Error");
        PostLoggedError("Failed to process card transaction. Unknown failure.");
    }
    finished_ = true;
}

void TCardTransactionThread::Body() {
    // One strong reference for the whole run: a removal meanwhile never frees the card object
    // (or the transaction's objects) under a step. Whether the card is still the one in the
    // reader is asked again before every step.
    const std::shared_ptr<TKeyvio> card = CurrentCard();
    if (!card) return;
    const auto present = [&card] { return CurrentCard() == card && card->stillInserted(); };
    const std::string cardSN = CurrentCardIdentity().sn;
    const auto cardGone = [] {
        // Logged only: the status line keeps what the removal showed.
        PostStatus("Card removed. Card transaction stopped.", false, true);
    };
    bool goOn = true;
    while (goOn) {
        if (!present()) return cardGone();
        goOn = false;
        Status("Downloading card transaction...");
        card->setCardStatus("Downloading card transaction...");
        std::unique_ptr<TCardTransaction> transaction =
            getCardTransaction(*card, transactionID, sendFAT, sessionID);
        if (!present()) return cardGone();  // the transaction (if any) is dropped unrun
        if (!transaction) {
            Status("Ready.");
            PostShortStatus("Ready");
            card->setCardStatus("Connected.");
            return;
        }
        Status("Received card transaction...");
        card->setCardStatus("Received card transaction...");
        card->setCardStatus("Processing card transaction...");
        PostShortStatus("Updating card...");
        Status("Processig card transaction...");
        const bool committed = commitCardTransaction(*card, transaction.get(), sessionID);
        if (committed) {
            Status("Processed card transaction...");
            card->setCardStatus("Processed card transaction...");
            card->lastCompletedTransactionID = transaction->transactionID;
            goOn = true;
        } else {
            PostLoggedError("Failed to process card transaction.");
            card->setCardStatus("Failed to process card transaction.");
            card->lastFailedTransactionID = transaction->transactionID;
        }
        // Kept until a request of this card carries it: the card may have been pulled in the
        // middle of the transaction, and the watcher may report that only later.
        KeepUnreportedOutcome(cardSN, *card);
        if (!committed) {
            // After a removal the short status stays as the removal set it.
            if (!present()) return cardGone();
            PostShortStatus("Error");
        }
        transaction.reset();
        transactionID.clear();
    }
}

void KeepUnreportedOutcome(const std::string& cardSN, const TKeyvio& card) {
    if (cardSN.empty()) return;
    std::lock_guard<std::mutex> guard(outcomeLock);
    unreportedOutcome = {cardSN, card.lastCompletedTransactionID, card.lastFailedTransactionID};
}

void AdoptUnreportedOutcome(const std::string& cardSN, TKeyvio& card) {
    std::lock_guard<std::mutex> guard(outcomeLock);
    if (cardSN.empty() || unreportedOutcome.cardSN != cardSN) return;
    if (card.lastCompletedTransactionID.empty() && card.lastFailedTransactionID.empty()) {
        card.lastCompletedTransactionID = unreportedOutcome.completed;
        card.lastFailedTransactionID = unreportedOutcome.failed;
    }
    unreportedOutcome = {};
}

std::mutex& TransactionThreadLock() {
    return threadLock;
}

std::unique_ptr<TCardTransactionThread>& CurrentTransactionThread() {
    return currentThread;
}

bool StartCardTransactionThread(const std::string& transactionID, bool sendFAT,
                                const std::string& sessionID) {
    UiAwareLock<std::mutex> guard(TransactionThreadLock());
    std::unique_ptr<TCardTransactionThread>& current = CurrentTransactionThread();
    if (current && current->Finished()) current.reset();
    if (current) return false;
    auto thread = std::make_unique<TCardTransactionThread>();
    thread->transactionID = transactionID;
    thread->sendFAT = sendFAT;
    thread->sessionID = sessionID;
    current = std::move(thread);
    current->Start();
    return true;
}

bool CardTransactionThreadIdle() {
    UiAwareLock<std::mutex> guard(TransactionThreadLock());
    std::unique_ptr<TCardTransactionThread>& current = CurrentTransactionThread();
    if (current && current->Finished()) current.reset();
    return !current;
}

}  // namespace keyvio
