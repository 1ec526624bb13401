// Fuzzes the reader of "/sc/putfile" replies (the files a transaction writes): every file read
// has a real type and an entry index the writer understands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cardfs/CardUploads.h"
#include "messages/MessageQueue.h"

using namespace keyvio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    auto files = ParseGetFilesReply(reply);
    if (files) {
        if (files->empty()) std::abort();
        for (const TDownloadFile& f : *files)
            if (f.fileType <= 0 || f.fatEntryIndex < -2 || f.fileData.size() * 2 > size)
                std::abort();
    }
    GlobalMessageQueue().clear();
    return 0;
}
