// Fuzzes the decoders of the security and auto-renewal files: any input decodes, re-encodes to
// the layout's size, and re-encoding is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cardfs/CardFileTypes.h"

using namespace keyvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    const std::string security = TSecurityFile(input).toString();
    if (security.size() != 36 || TSecurityFile(security).toString() != security) std::abort();
    if (input.size() >= 36 && security != input.substr(0, 36)) std::abort();

    const std::string renewal = TAutoRenewal2File(input).toString();
    if (renewal.size() != 57 || TAutoRenewal2File(renewal).toString() != renewal) std::abort();
    if (input.size() >= 57) {
        std::string expected = input.substr(0, 57);
        expected[36] = static_cast<char>(expected[36] & 0x0F);
        if (renewal != expected) std::abort();
    }

    (void)CardFileTypeName(size > 0 ? static_cast<int8_t>(data[0]) * 3 : -1);
    return 0;
}
