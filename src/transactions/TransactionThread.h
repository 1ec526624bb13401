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

// Program end (window closed, the page's shut-down, relaunch for an update, a termination
// signal). Asks a running transaction to stop before its next record (a card command already
// sent completes), ends the server requests in progress, and waits for the thread while serving
// the user-interface thread's queued work (closing any try-again countdown), then destroys it.
// No transaction starts afterwards. Called on the user-interface thread before the connector,
// the card state and the message queue go; later calls do nothing more.
void StopCardTransactions();
// True once StopCardTransactions was called: a transaction stops at its next record.
bool CardTransactionsStopping();
// Transactions may start again (a test that stopped them goes on with the next one).
void ResumeCardTransactions();
// The text logged when a transaction stops for the program's end.
inline constexpr const char* kTransactionStoppedText =
    "Card transaction stopped. The program is closing.";

}  // namespace keyvio
