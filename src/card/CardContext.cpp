#include "card/CardContext.h"

#include "card/HeldState.h"
#include "card/Keyvio.h"
#include "server/ServerTypes.h"
#include "server/WebClient.h"

namespace keyvio {

CardContext& TheCardContext() {
    static CardContext context;
    return context;
}

std::shared_ptr<TKeyvio> CardContext::card() const {
    std::lock_guard<std::mutex> guard(lock_);
    return card_;
}

void CardContext::setCard(std::shared_ptr<TKeyvio> card) {
    std::shared_ptr<TKeyvio> old;
    {
        std::lock_guard<std::mutex> guard(lock_);
        old.swap(card_);
        card_ = std::move(card);
    }
    // `old` is released here, outside the lock: its last user frees it.
}

CardIdentity CardContext::identity() const {
    std::lock_guard<std::mutex> guard(lock_);
    return identity_;
}

void CardContext::setIdentity(const CardIdentity& id) {
    std::lock_guard<std::mutex> guard(lock_);
    identity_ = id;
}

std::string CardContext::readerName() const {
    std::lock_guard<std::mutex> guard(lock_);
    return readerName_;
}

void CardContext::setReaderName(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    readerName_ = name;
}

uint64_t CardContext::insertion() const {
    auto c = card();
    return c ? c->insertion() : 0;
}

void CardContext::addDropHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    dropHooks_.push_back(std::move(hook));
}

void CardContext::resetCommandState() {
    userZone = -1;
    authenticatedZone = -1;
    accessMode = amNull;
    pageSize = -1;
    HeldCardState().resetForConnection();
}

void CardContext::dropParts() {
    // Cleared first, so that code testing the flag sees the card as gone before its parts are
    // taken down.
    present = false;
    // The hooks run from a copy with the lock released, because the mutex is not recursive and a
    // hook calling card() or identity() would otherwise deadlock. They run before the identity and
    // card are cleared, so both can still be read there.
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> guard(lock_);
        hooks = dropHooks_;
    }
    for (auto& hook : hooks) hook();
    setIdentity({});
    SetRaisedError("");
    SetCurrentAuthInfo(nullptr);
    SetCurrentCardSession(nullptr);
    SetCurrentCardInfo(nullptr);
    setCard(nullptr);
}

void CardContext::resetForInsertion() {
    dropParts();
    resetCommandState();
    // The permission of a low attempt counter belongs to the card it was checked on.
    allowLowCounterAuth = false;
    SetCurrentServerURL("");
}

void CardContext::clearForRemoval() {
    dropParts();
    WebClient().connected = false;
}

}  // namespace keyvio
