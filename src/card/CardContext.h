// The inserted card's state in one place: the card object and its identity, the card-command
// state, the permission of a low attempt counter, the reader in use, and the reset of everything
// that belongs to the card at an insertion and at a removal — each written once, here.
//
// The parts kept by lower layers for the card (the server client's card session, card and
// authentication information, the server address in use and the raised error) and by higher
// layers (the card's file system with its cached directory) are reset through the same two
// calls: the lower ones directly, the higher ones through the drop hook they register.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace keyvio {

class TKeyvio;

enum TAccessMode { amRead, amWrite, amNull };

// Identification read from the inserted card (empty when none).
struct CardIdentity {
    std::string sn;
    std::string issuerCode;
    std::string cmcCode;
};

class CardContext {
public:
    // The inserted card. Created and dropped only on the user-interface thread; other threads
    // take a strong reference for one step and check again before the next, so a removal never
    // frees an object that a step is using.
    std::shared_ptr<TKeyvio> card() const;
    void setCard(std::shared_ptr<TKeyvio> card);
    CardIdentity identity() const;
    void setIdentity(const CardIdentity& id);
    // Name of the reader in use (kept across cards).
    std::string readerName() const;
    void setReaderName(const std::string& name);
    // The connection number of the inserted card's insertion; 0 when none.
    uint64_t insertion() const;

    // Card-command state, read and written one value at a time by the card layer.
    std::atomic<int32_t> pageSize{-1};           // user-zone size; -1 = not known yet
    std::atomic<int32_t> userZone{-1};           // zone last selected on card and server
    std::atomic<int32_t> authenticatedZone{-1};  // zone of the authentication in force
    std::atomic<TAccessMode> accessMode{amNull};
    std::atomic<bool> present{false};              // a card is inserted and card() exists
    std::atomic<bool> allowLowCounterAuth{false};  // one low-counter authentication permitted

    // Back to "nothing known" for a new insertion: every part above except the reader name,
    // and the server-side and file-system parts; the card-command state starts afresh.
    void resetForInsertion();
    // The card has gone: the same parts are dropped (the command state is left for the next
    // insertion to reset).
    void clearForRemoval();
    // The card-command state alone back to "nothing known".
    void resetCommandState();

    // Called by both resets, for the parts a higher layer keeps for the card (registered once).
    void addDropHook(std::function<void()> hook);

private:
    void dropParts();
    mutable std::mutex lock_;
    std::shared_ptr<TKeyvio> card_;
    CardIdentity identity_;
    std::string readerName_;
    std::vector<std::function<void()>> dropHooks_;
};

// The program's one card context.
CardContext& TheCardContext();

}  // namespace keyvio
