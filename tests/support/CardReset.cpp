#include "support/CardReset.h"

#include "card/CardContext.h"
#include "server/WebClient.h"

namespace testsupport {

void ResetCardState() {
    keyvio::TheCardContext().resetForInsertion();
    keyvio::WebClient().connected = false;
}

}  // namespace testsupport
