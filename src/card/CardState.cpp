#include "CardState.h"

#include "messages/MessageQueue.h"

namespace keyvio {

std::atomic<int32_t> CardPageSize{-1};
std::atomic<int32_t> CurrentUserZone{-1};
std::atomic<int32_t> AuthenticatedZone{-1};
std::atomic<TAccessMode> AuthenticatedAccessMode{amNull};
std::atomic<bool> CardPresent{false};
std::atomic<bool> AllowLowCounterAuth{false};

namespace {
std::mutex readerNameLock;
std::string readerName;
}  // namespace

std::string CurrentReaderName() {
    std::lock_guard<std::mutex> guard(readerNameLock);
    return readerName;
}

void SetCurrentReaderName(const std::string& name) {
    std::lock_guard<std::mutex> guard(readerNameLock);
    readerName = name;
}

void PostCardRemoved() {
    PostLoggedError(kCardRemoved);
}

std::recursive_mutex& CardIOLock() {
    static std::recursive_mutex lock;
    return lock;
}

void ResetCardCommandState() {
    CurrentUserZone = -1;
    AuthenticatedZone = -1;
    AuthenticatedAccessMode = amNull;
    CardPageSize = -1;
}

}  // namespace keyvio
