#include "transactions/TransactionThread.h"

#include <chrono>
#include <exception>

#include "card/Keyvio.h"
#include "messages/MessageQueue.h"
#include "messages/UiThread.h"
#include "messages/UserPrompts.h"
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

std::mutex threadLock;
std::unique_ptr<TCardTransactionThread> currentThread;
std::atomic<bool> stopping{false};

void Stopped() {
    PostStatus(kTransactionStoppedText, false, true);
}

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
    const auto cardGone = [] {
        // Logged only: the status line keeps what the removal showed.
        PostStatus("Card removed. Card transaction stopped.", false, true);
    };
    bool goOn = true;
    while (goOn) {
        if (CardTransactionsStopping()) return Stopped();
        if (!present()) return cardGone();
        goOn = false;
        Status("Downloading card transaction...");
        card->setCardStatus("Downloading card transaction...");
        std::unique_ptr<TCardTransaction> transaction =
            getCardTransaction(*card, transactionID, sendFAT, sessionID);
        if (CardTransactionsStopping()) return Stopped();  // the transaction is dropped unrun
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
        // Stopped for the program's end: nothing more is reported or shown.
        if (!committed && CardTransactionsStopping()) return;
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
        if (!committed) {
            // After a removal the short status stays as the removal set it.
            if (!present()) return cardGone();
            PostShortStatus("Error");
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
    if (current || CardTransactionsStopping()) return false;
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

void StopCardTransactions() {
    stopping = true;
    EndServerRequests();
    std::unique_ptr<TCardTransactionThread> thread;
    {
        UiAwareLock<std::mutex> guard(TransactionThreadLock());
        thread = std::move(CurrentTransactionThread());
    }
    if (!thread) return;
    // The worker may wait for this thread (a dialog, a lock the user-interface thread serves):
    // keep serving until it has returned.
    while (!thread->Finished()) {
        Prompts().ReleaseTryAgain();
        UiThread().processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread.reset();  // joins
}

bool CardTransactionsStopping() {
    return stopping;
}

void ResumeCardTransactions() {
    stopping = false;
    ResumeServerRequests();
}

}  // namespace keyvio
