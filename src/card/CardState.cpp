/*
 * Gives the shared card context's atomics plain global names as references, so an assignment here
 * changes the context itself, and forwards the reader name and the reset to it.
 */
#include "CardState.h"

#include "messages/MessageQueue.h"

namespace keyvio {

std::atomic<int32_t>& CardPageSize = TheCardContext().pageSize;
std::atomic<int32_t>& CurrentUserZone = TheCardContext().userZone;
std::atomic<int32_t>& AuthenticatedZone = TheCardContext().authenticatedZone;
std::atomic<TAccessMode>& AuthenticatedAccessMode = TheCardContext().accessMode;
std::atomic<bool>& CardPresent = TheCardContext().present;
std::atomic<bool>& AllowLowCounterAuth = TheCardContext().allowLowCounterAuth;

std::string CurrentReaderName() {
    return TheCardContext().readerName();
}

void SetCurrentReaderName(const std::string& name) {
    TheCardContext().setReaderName(name);
}

void PostCardRemoved() {
    PostLoggedError(kCardRemoved);
}

// Built on the first call; recursive, so a thread already holding it can lock it again.
std::recursive_mutex& CardIOLock() {
    static std::recursive_mutex lock;
    return lock;
}

void ResetCardCommandState() {
    TheCardContext().resetCommandState();
}

}  // namespace keyvio
