// One call that puts everything the program keeps for an inserted card back to "no card".
#pragma once

namespace testsupport {

// The card's context reset as for a fresh insertion (card object, identity, session, card and
// authentication information, raised error, file system, command state, the low-counter
// permission and the server address in use) and the server client marked not connected, as a
// removal leaves it. The reader name is kept, as the program keeps it across cards.
void ResetCardState();

}  // namespace testsupport
