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

void Error(const std::string& text) {
    PostError(text, false, false, true, true);
}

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
        if (CurrentCard()) PostShortStatus("Error");
        Error(std::string("Failed to process card transaction. ") + e.what());
    } catch (...) {
        if (CurrentCard()) PostShortStatus("Error");
        Error("Failed to process card transaction. Unknown failure.");
    }
    finished_ = true;
}

void TCardTransactionThread::Body() {
    bool goOn = true;
    while (goOn) {
        // One strong reference per pass: a removal meanwhile never frees the card under a step.
        const std::shared_ptr<TKeyvio> card = CurrentCard();
        if (!card) return;
        goOn = false;
        Status("Downloading card transaction...");
        card->setCardStatus("Downloading card transaction...");
        std::unique_ptr<TCardTransaction> transaction =
            getCardTransaction(*card, transactionID, sendFAT, sessionID);
        if (!transaction) {
            Status("Ready.");
            PostShortStatus("Ready");
            card->setCardStatus("Connected.");
            return;
        }
        if (CurrentCard() != card) return;  // gone or replaced: the transaction is dropped
        Status("Received card transaction...");
        card->setCardStatus("Received card transaction...");
        card->setCardStatus("Processing card transaction...");
        PostShortStatus("Updating card...");
        Status("Processig card transaction...");
        if (commitCardTransaction(*card, transaction.get(), sessionID)) {
            Status("Processed card transaction...");
            card->setCardStatus("Processed card transaction...");
            card->lastCompletedTransactionID = transaction->transactionID;
            goOn = true;
        } else {
            Error("Failed to process card transaction.");
            card->setCardStatus("Failed to process card transaction.");
            PostShortStatus("Error");
            card->lastFailedTransactionID = transaction->transactionID;
        }
        transaction.reset();
        transactionID.clear();
    }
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
