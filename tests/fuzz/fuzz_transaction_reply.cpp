// Fuzzes the reader of "/sc/cardtransaction" replies: a transaction that is accepted has its
// header first, its footer last and one transaction number throughout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "messages/MessageQueue.h"
#include "transactions/CardTransaction.h"

using namespace keyvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    auto t = ParseCardTransactionReply(reply, "7");
    if (t) {
        if (t->entries.size() < 3 || t->completed) std::abort();
        if (t->entries.front()->recordType != "BT" || t->entries.back()->recordType != "ET")
            std::abort();
        for (const auto& r : t->entries)
            if (!r || r->transactionID != t->transactionID) std::abort();
    }
    GlobalMessageQueue().clear();
    return 0;
}
