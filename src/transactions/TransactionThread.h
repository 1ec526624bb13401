// The worker that fetches and carries out card transactions, and the one way to start it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace keyvio {

class TKeyvio;

// Fetches a transaction, commits it and reports its outcome with the next request, for as long
// as the server has more and each one succeeds. Created suspended; never frees itself. Its owner
// destroys it only once it has finished; destroying joins the thread.
class TCardTransactionThread {
public:
    // webURL = CurrentServerURL, no transaction asked for, the directory sent; not started.
    TCardTransactionThread();
    ~TCardTransactionThread();
    TCardTransactionThread(const TCardTransactionThread&) = delete;
    TCardTransactionThread& operator=(const TCardTransactionThread&) = delete;

    // Starts the body on its own thread; only the first call does anything.
    void Start();
    // True once the body has returned (or when it was never started).
    bool Finished() const;

    std::string webURL;         // the server in use when the thread was made
    std::string transactionID;  // the transaction to ask for first; empty = the next one
    bool sendFAT = true;        // requests carry the directory image
    std::string sessionID;      // the card session

private:
    void Execute();
    void Body();

    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
};

// Guards CurrentTransactionThread, process-wide. Held only while the current thread is tested,
// destroyed, created and started.
std::mutex& TransactionThreadLock();
// The one transaction thread; null when none. Only under TransactionThreadLock.
std::unique_ptr<TCardTransactionThread>& CurrentTransactionThread();

// What every creator of a transaction thread does: under TransactionThreadLock, destroys a
// finished CurrentTransactionThread and, when none is left, creates one with these settings,
// makes it current and starts it. A thread still running means nothing is started. True when a
// thread was started.
bool StartCardTransactionThread(const std::string& transactionID, bool sendFAT,
                                const std::string& sessionID);

// Under TransactionThreadLock: true when no transaction thread runs (a finished one is destroyed
// and cleared).
bool CardTransactionThreadIdle();

// The outcome identifiers of `card` after a commit, kept for the card with serial number
// `cardSN` (replacing what was kept before) until a request of that card carries them: a card
// pulled before that request still reports them once it is back.
void KeepUnreportedOutcome(const std::string& cardSN, const TKeyvio& card);
// Called as a request of `card` is made: a kept outcome of the same card goes to a card object
// that has no outcome of its own yet (a new insertion), and is forgotten either way, since the
// request carries it. Another card leaves it kept.
void AdoptUnreportedOutcome(const std::string& cardSN, TKeyvio& card);

}  // namespace keyvio
