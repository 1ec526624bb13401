#include "card/HeldState.h"

#include "card/CardState.h"
#include "card/Keyvio.h"

namespace keyvio {

THeldCardState& HeldCardState() {
    static THeldCardState state;
    return state;
}

void THeldCardState::markCardChanged() {
    markEncryptionUnknown();
    CurrentUserZone = -1;
    generation_.fetch_add(1);
}

void THeldCardState::markEncryptionUnknown() {
    encryptionKnown_ = false;
    AuthenticatedZone = -1;
    AuthenticatedAccessMode = amNull;
}

void THeldCardState::encryptionCleared() {
    AuthenticatedZone = -1;
    AuthenticatedAccessMode = amNull;
    encryptionKnown_ = true;
}

bool THeldCardState::cryptoResetAnswered(const std::string& reply) {
    // 67 00 is how some cards answer a reset with no encryption in force.
    if (reply == std::string("\x90\x00", 2) || reply == std::string("\x67\x00", 2)) {
        encryptionCleared();
        return true;
    }
    markEncryptionUnknown();
    return false;
}

void THeldCardState::authenticatedFor(int32_t zone) {
    AuthenticatedZone = zone;
    AuthenticatedAccessMode = amWrite;
    encryptionKnown_ = true;
}

bool THeldCardState::encryptionKnown() const {
    return encryptionKnown_;
}

bool THeldCardState::ensureEncryptionKnown(TKeyvio& card) {
    if (encryptionKnown_) return true;
    return card.clearEncryption();
}

uint64_t THeldCardState::generation() const {
    return generation_;
}

void THeldCardState::resetForConnection() {
    encryptionKnown_ = true;
}

}  // namespace keyvio
