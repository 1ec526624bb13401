// Sending the status log to the server for support, as the menu asks it.
#pragma once

#include <functional>

namespace keyvio {

// Uploads the status log. Without a connected server client `connect` is run first (the
// program's server connection, which reports its own failure). Errors are shown as pop-ups
// exactly when `silent` is false. Without a card the user is asked for the card's serial
// number. True when the server received the log.
bool uploadStatusLog(bool silent, const std::function<bool()>& connect);

}  // namespace keyvio
