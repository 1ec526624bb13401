#include "cardfs/CardUploads.h"

#include "cardfs/CardFileSystem.h"

#include <vector>

#include "card/Keyvio.h"
#include "messages/MessageQueue.h"
#include "server/Bytes.h"
#include "server/Replies.h"

namespace keyvio {

namespace {

constexpr int32_t kFileTypeCardLog = 67;


// Only the beginning is tested, so text after OK is accepted. ParseGetFilesReply is stricter and
// wants a first record of exactly OK.
bool StartsWithOK(const std::string& reply) {
    return reply.rfind("OK", 0) == 0;
}

// An acknowledged POST; a refusal (an empty reply too) is posted with the operation's words.
bool PostExpectingOK(TWebClient& client, const TPostData& data, const std::string& url,
                     const std::string& sessionID, const std::string& words) {
    const std::string reply = client.postURL(data, url, sessionID);
    if (StartsWithOK(reply)) return true;
    PostLoggedError("Server returned: " + reply + " for " + words + ".");
    return false;
}

}  // namespace

bool uploadFAT(TWebClient& client, const TFat* fat, int32_t pageSize,
               const std::string& sessionID) {
    if (fat == nullptr) {
        PostLoggedError("Missing directory for send card files directory function.");
        return false;
    }
    if (pageSize <= 0) {
        PostLoggedError("Missing page size for send card files directory function.");
        return false;
    }
    // DirectoryImage returns a copy made under the directory lock, so this function does not
    // itself hold that lock while it waits for the server.
    const TPostData data{"PageSize=" + std::to_string(pageSize),
                         "FAT=" + BytesToHex(DirectoryImage(*fat))};
    return PostExpectingOK(client, data, CurrentServerURL() + "/sc/uploadfat", sessionID,
                           "send card files directory");
}

std::string CardFileUploadEntry(const TCardFile& cardFile, const std::string& cardSN) {
    // The type travels as one raw character, cut to its low 8 bits. For type 67, serial "A1" and
    // file bytes 01 02, the entry is 'C', 0x1F, then "41310102": no separator stands between
    // serial and contents.
    std::string entry(1, static_cast<char>(cardFile.fileType & 0xFF));
    entry.push_back(kFieldSeparator);
    if (cardFile.fileType == kFileTypeCardLog) entry += BytesToHex(cardSN);
    entry += BytesToHex(cardFile.toString());
    return entry;
}

bool sendLBFile(TWebClient& client, const TCardFile* cardFile, const std::string& uploadURL,
                const std::string& sessionID) {
    if (cardFile == nullptr) {
        PostLoggedError("Missing card file for send card file function.");
        return false;
    }
    // Also stops a file whose type was never set, since that starts as -1.
    if (cardFile->fileType <= 0) {
        PostLoggedError("Invalid card file type for send card file function.");
        return false;
    }
    const TPostData data{"LBUploadFiles=" +
                         CardFileUploadEntry(*cardFile, CurrentCardIdentity().sn)};
    return PostExpectingOK(client, data, uploadURL, sessionID, "send card file");
}

bool sendLBFiles(TWebClient& client, const TCardFiles* cardFiles, const std::string& uploadURL,
                 const std::string& sessionID) {
    if (cardFiles == nullptr) {
        PostLoggedError("Missing card files for send card files function.");
        return false;
    }
    // Read once before the loop, so all entries of one upload carry the same serial number.
    const std::string cardSN = CurrentCardIdentity().sn;
    std::string text;
    for (const auto& file : *cardFiles) {
        if (!file) continue;
        // An entry is never empty, so empty text means that none was added yet. Skipped null files
        // therefore leave no stray separator.
        if (!text.empty()) text.push_back(kRecordSeparator);
        text += CardFileUploadEntry(*file, cardSN);
    }
    // A list with nothing to send counts as success, and no request is made.
    if (text.empty()) return true;
    return PostExpectingOK(client, TPostData{"LBUploadFiles=" + text}, uploadURL, sessionID,
                           "send card files");
}

std::unique_ptr<TDownloadFiles> getFiles(TWebClient& client, const std::string& transactionID,
                                         const std::string& sessionID, bool* answered) {
    return ParseGetFilesReply(client.postURL(TPostData{"TransactionID=" + transactionID},
                                             CurrentServerURL() + "/sc/putfile", sessionID),
                              answered);
}

std::unique_ptr<TDownloadFiles> ParseGetFilesReply(const std::string& reply, bool* answered) {
    if (answered) *answered = false;
    if (reply.empty()) {
        PostLoggedError("Server returned empty response for get files.");
        return nullptr;
    }
    const std::vector<std::string> records = SplitAtByte(kRecordSeparator, reply);
    if (records.empty() || records[0] != "OK") {
        PostLoggedError("Server returned: " + reply + " for get files.");
        return nullptr;
    }
    if (answered) *answered = true;
    std::unique_ptr<TDownloadFiles> files;
    for (std::size_t r = 1; r < records.size(); ++r) {
        const std::vector<std::string> fields = SplitAtByte(kFieldSeparator, records[r]);
        if (fields.size() < 4) {
            PostLoggedError("Server returned invalid response for get file.");
            break;
        }
        const int32_t fileType = ReadInteger(fields[0]).value_or(-1);
        if (fileType <= 0) {
            PostLoggedError("Server returned invalid file type for get file.");
            break;
        }
        const int32_t index = ReadInteger(fields[1]).value_or(-3);
        if (index < -2) {
            PostLoggedError("Server returned invalid file directory index for get file.");
            break;
        }
        // A contents field that is not hexadecimal is as malformed as a missing field.
        std::optional<std::string> contents = HexToBytes(fields[3]);
        if (!contents) {
            PostLoggedError("Server returned invalid response for get file.");
            break;
        }
        if (!files) files = std::make_unique<TDownloadFiles>();
        files->push_back(TDownloadFile{fileType, index, fields[2], std::move(*contents)});
    }
    return files;
}

bool sendCardDump(TWebClient& client, const TCardDump* cardDump, const std::string& transactionID,
                  const std::string& sessionID) {
    // Stands in for a missing dump, so the server still gets an answer for the transaction, with
    // both images empty. It must outlive the reference bound to it below.
    const TCardDump empty;
    const TCardDump& dump = cardDump ? *cardDump : empty;
    const TPostData data{"Config=" + BytesToHex(dump.config), "FAT=" + BytesToHex(dump.fat),
                         "TransactionID=" + transactionID};
    return PostExpectingOK(client, data, CurrentServerURL() + "/sc/carddump", sessionID,
                           "send card dump results");
}

}  // namespace keyvio
