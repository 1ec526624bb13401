// Feeds arbitrary bytes to every reader of the server's replies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/MessageQueue.h"
#include "server/Bytes.h"
#include "server/Replies.h"

// Results are ignored: a run fails just when a reader crashes, hangs or lets an exception escape.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace keyvio;
    // Built with an explicit size, so zero bytes inside the input reach the readers.
    const std::string reply(reinterpret_cast<const char*>(data), size);
    ParseCardSessionReply(reply, 0);
    ParseCardInfoReply(reply);
    ParseCheckCardSessionReply(reply);
    ParseAuthInfoReply(reply);
    ParseAuthSessionIDReply(reply);
    ParseAuthStatusReply(reply);
    ParseKeyIndexReply(reply);
    ParseAutoRenewTransactionIDReply(reply);
    ParseARKeyReply(reply);
    HexToBytes(reply);
    ReadBoolean(reply);
    // The queue outlives this call, so messages would otherwise pile up from input to input.
    GlobalMessageQueue().clear();
    return 0;
}
