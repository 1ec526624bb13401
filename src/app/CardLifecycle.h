// The card life cycle: PC/SC events turned into insertion and removal handling, the card's
// identification, and the server connection and card check that follow it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "pcsc/PCSCConnector.h"

namespace keyvio {

// Numbers the card serial must be a multiple of.
inline constexpr uint32_t kSerialCheckModulus = 7;

class CardLifecycle {
public:
    struct Hooks {
        std::function<void()> loadSettings;  // re-read the settings file after a removal
        std::function<bool()> launch;  // session launch; absent = the flow ends after the check
        std::function<void()> removalNotice;       // tell outside authentication servers
        std::function<void()> dropCardDirectory;   // forget the cached card file directory
        std::function<void(int)> sleep = nullptr;  // watcher-thread wait between connects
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
    // unexpected failure is posted as an error.
    void tmrCardEventsTimer();
    // 8: the insertion flow; 0: the removal; other values: nothing. A removal (or a removal and
    // a new insertion) handled while the flow waits in a dialog ends that flow at its next step.
    void CardStatusCallBack(int32_t iStatus);
    bool ReadCard();
    static bool FormatMatchesCardSN(const std::string& sCardSN);
    bool Connect();
    bool CheckCardConfig();

    // -1 none, 8 card inserted and connected, 0 card removed.
    std::atomic<int32_t> PendingCardEvent{-1};
    // 0 idle, 2 connected by the insertion handler, 1 the card left after such a connection.
    std::atomic<int32_t> CardConnectState{0};

private:
    void ReaderLost();
    void InsertionFlow();
    void Removal();
    Hooks hooks_;
};

}  // namespace keyvio
