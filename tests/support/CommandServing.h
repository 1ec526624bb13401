// The program's command server as the tests run it: answering the page's commands as the
// program does, on the first free port from a base of the test's own (spread by the process id,
// so that runs side by side do not meet), and a card the program holds as connected.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>

#include "card/CardState.h"
#include "card/Keyvio.h"
#include "localserver/CommandServer.h"
#include "localserver/LoopbackServer.h"
#include "support/CardReset.h"

namespace testsupport {

// Starts `server` with the program's command handler; the port it listens on (0 or less when
// none was free).
inline int32_t ServeCommands(keyvio::LoopbackServer& server, int32_t basePort) {
    server.setHandler(keyvio::IdHTTPServer1CommandGet);
    return server.bindFirstFree(basePort + static_cast<int32_t>(getpid() % 1000) * 4);
}

// Forgets every card the program held and makes a new card object the current card, its status
// "Connected.".
inline void HoldConnectedCard() {
    ResetCardState();
    auto card = std::make_shared<keyvio::TKeyvio>();
    card->setCardStatus("Connected.");
    keyvio::SetCurrentCard(card);
}

}  // namespace testsupport
