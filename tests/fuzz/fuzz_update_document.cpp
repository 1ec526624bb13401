// Fuzzes the reader of the update document. The first input byte chooses the running version's
// patch number, so that both "no update" and "update available" paths are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "messages/MessageQueue.h"
#include "update/UpdateCheck.h"

using namespace keyvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string running = "4.0." + std::to_string(data[0] % 32);
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string failure;
    TUpdateFinding found;
    auto finding = ReadUpdateDocument(body, running, "Linux", failure, &found);
    if (!finding && failure.empty()) std::abort();  // a failed reading names its reason
    if (finding && finding->updateAvailable && !finding->platformFound) std::abort();
    (void)ParseVersion(body);
    GlobalMessageQueue().clear();
    return 0;
}
