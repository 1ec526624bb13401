// The card-command state under the names the card layer uses: each is a part of the one card
// context (card/CardContext.h), reset with it at every card insertion; read and written by the
// user-interface thread, card-transaction workers and command-server threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "card/CardContext.h"

namespace keyvio {

// What a step says when the card it works for is no longer in the reader.
inline constexpr const char* kCardRemoved = "Card removed.";
// Posts kCardRemoved as a logged error.
void PostCardRemoved();

// User-zone size of the inserted card as found by getCardPageSize; -1 = not known yet.
extern std::atomic<int32_t>& CardPageSize;
// User zone last selected on card and server by setUserZone; -1 = none known.
extern std::atomic<int32_t>& CurrentUserZone;
// Zone and access mode of the authentication in force; -1 / amNull = none.
extern std::atomic<int32_t>& AuthenticatedZone;
extern std::atomic<TAccessMode>& AuthenticatedAccessMode;
// A card is inserted and CurrentCard exists.
extern std::atomic<bool>& CardPresent;
// One low-counter authentication is permitted (set by the card check, consumed by fullAuth).
extern std::atomic<bool>& AllowLowCounterAuth;

// Name of the reader in use.
std::string CurrentReaderName();
void SetCurrentReaderName(const std::string& name);

// One user-zone operation (with its authentication and zone selection) at a time.
std::recursive_mutex& CardIOLock();

// Back to "nothing known" at a card insertion.
void ResetCardCommandState();

}  // namespace keyvio
