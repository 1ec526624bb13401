// The card life cycle: PC/SC events turned into insertion and removal handling, the card's
// identification, and the server connection and card check that follow it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "pcsc/PCSCConnector.h"

namespace keyvio {

// Values of PendingCardEvent (and of CardStatusCallBack's argument).
inline constexpr int32_t kCardEventNone = -1;
inline constexpr int32_t kCardEventInserted = 8;
inline constexpr int32_t kCardEventRemoved = 0;
// Connection attempts of the insertion handler, and the wait after each failed one.
inline constexpr int kConnectAttempts = 8;
inline constexpr int kConnectRetryMs = 500;

// Numbers the card serial must be a multiple of.
inline constexpr uint32_t kSerialCheckModulus = 7;

class CardLifecycle {
public:
    struct Hooks {
        std::function<void()> loadSettings;  // re-read the settings file after a removal
        std::function<bool()> launch;  // session launch; absent = the flow ends after the check
        std::function<void()> removalNotice;       // tell outside authentication servers
        std::function<void(int)> sleep = nullptr;  // watcher-thread wait between connects
        // Runs a function later on the user-interface thread, after the caller has returned (a
        // queued call). The insertion flow runs this way so that the card-events timer, whose
        // timeouts are not delivered again while its own handler runs, keeps taking removals
        // while the flow waits in a dialog. Absent: the flow runs at once.
        std::function<void(std::function<void()>)> defer = nullptr;
        // Called on the watcher thread once a card event is pending, so that the user-interface
        // thread takes it up at once instead of at the card-events timer's next tick (up to
        // 100 ms later); it must only queue work for that thread. Absent: the tick takes it.
        std::function<void()> wake = nullptr;
    };
    explicit CardLifecycle(Hooks hooks);

    // Handlers of the connector's events (watcher thread).
    void pcscCardInserted(TPCSCConnector* Sender);
    void pcscCardRemoved(TPCSCConnector* Sender);
    void pcscCardInvalid(TPCSCConnector* Sender);
    void pcscError(TPCSCConnector* Sender, TErrSource ErrSource, uint32_t ErrCode);
    void pcscCardReaderRemoved(TPCSCConnector* Sender);
    // Wires the handlers above to the connector's events.
    void wire(TPCSCConnector& pcsc);

    // The 100 ms timer on the user-interface thread. Nothing it runs throws out of it: an
    // unexpected failure is posted as an error. It only takes the event: an insertion flow is
    // started through the `defer` hook, and while one runs no second flow starts (the insertion
    // stays pending until the running flow has ended); a removal is handled at once, so that
    // the running flow sees its card gone at its next step.
    void tmrCardEventsTimer();
    // True while an insertion flow is running (or queued to run).
    bool FlowRunning() const { return flowRunning_; }
    // 8: the insertion flow; 0: the removal; other values: nothing. A removal (or a removal and
    // a new insertion) handled while the flow waits in a dialog ends that flow at its next step.
    void CardStatusCallBack(int32_t iStatus);
    bool ReadCard();
    static bool FormatMatchesCardSN(const std::string& sCardSN);
    bool Connect();
    bool CheckCardConfig();

    // -1 none, 8 card inserted and connected, 0 card removed.
    std::atomic<int32_t> PendingCardEvent{kCardEventNone};
    // Card connection number of the pending insertion (set with PendingCardEvent 8).
    std::atomic<uint64_t> PendingInsertion{0};
    // 0 idle, 2 connected by the insertion handler, 1 the card left after such a connection.
    std::atomic<int32_t> CardConnectState{0};

private:
    void ReaderLost();
    void ServiceLost();
    // With the reader or the service gone, the card in it is gone for the program too. The
    // watcher thread never tears the card down: it hands the removal to the card-events timer,
    // as a pulled card's removal, and remembers the short status of the loss, which the removal
    // leaves showing instead of "Insert Keyvio".
    bool CardInUse() const;
    void HandOverRemoval(const char* shortStatus);
    void InsertionFlow(uint64_t insertion);
    void RunFlowGuarded(uint64_t insertion);
    void Removal();
    Hooks hooks_;
    bool flowRunning_ = false;  // user-interface thread only
    // The short status of the reader or service loss that removed the card; cleared by the next
    // insertion.
    std::atomic<const char*> lostShortStatus_{nullptr};
};

}  // namespace keyvio
