// Fuzzes the reader of "/sc/encryptstring" replies: every record it accepts can be sent as one
// card write (an address within the zone's two bytes, at most 255 bytes, a two-byte checksum).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "card/Keyvio.h"
#include "messages/MessageQueue.h"

using namespace keyvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    auto records = ParseEncryptReply(reply, "Failed to write zone");
    if (records) {
        if (records->empty()) std::abort();
        for (const TEncryptedRecord& r : *records)
            if (r.address < 0 || r.address > 0xFFFF || r.cipher.empty() || r.cipher.size() > 255 ||
                r.checksum.size() != 2)
                std::abort();
    } else if (GlobalMessageQueue().takeAll().empty()) {
        std::abort();  // a refused reply is always reported
    }
    GlobalMessageQueue().clear();
    return 0;
}
