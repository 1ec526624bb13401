/*
 * Asks the server for a card transaction and turns the reply into typed records.
 * getCardTransaction gathers the card's directory, page size and last transaction IDs,
 * CardTransactionForm makes them into form fields, and ParseCardTransactionReply checks the
 * answer. A reply is accepted whole or not at all: one bad record discards the transaction, and
 * the caller gets nullptr after a message has been posted. Separately, a replaceable scheduler
 * function, guarded by its own mutex, serves RescheduleAutoRenewal.
 */
#include "transactions/CardTransaction.h"

#include <functional>
#include <mutex>
#include <optional>

#include "card/CardState.h"
#include "cardfs/CardWiring.h"
#include "messages/MessageQueue.h"
#include "server/Bytes.h"
#include "server/Replies.h"
#include "transactions/TransactionThread.h"

namespace keyvio {

namespace {

// A decimal integer field; text that is not a number reads as -1.
int32_t NumberField(const std::string& field) {
    // The -1 fails the range test of every field read this way (directory entries must be at least
    // 0, file types at least 1), so unreadable text ends in a refusal.
    return ReadInteger(field).value_or(-1);
}

// Minimum field count of each record code; 0 for a code that is not supported.
std::size_t MinimumFields(const std::string& code) {
    // The counts include the code at index 0 and the transaction ID at index 1. They cover every
    // index MakeRecord reads unchecked: "RC" reads up to index 4 and so needs 5.
    if (code == "BT" || code == "ET" || code == "ST" || code == "CC" || code == "SD" ||
        code == "PF")
        return 3;
    if (code == "DF" || code == "DT" || code == "GF" || code == "GT") return 4;
    if (code == "RC") return 5;
    return 0;
}

// The record of one reply record, or nullptr with `error` set to the refusal's suffix.
std::unique_ptr<TCardTransactionRecord> MakeRecord(const std::vector<std::string>& f,
                                                   std::string& error) {
    const std::string& code = f[0];
    const std::size_t minimum = MinimumFields(code);
    if (minimum == 0) {
        error = ". Unsupported card transaction record type:" + code;
        return nullptr;
    }
    if (f.size() < minimum) {
        error = ". Invalid card transaction record.";
        return nullptr;
    }
    // Only the upload URL of "GF" and "GT" may be absent; it then reads as empty.
    const auto optional = [&](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
    std::unique_ptr<TCardTransactionRecord> record;
    if (code == "BT") {
        record = std::make_unique<TBeginTransactionRecord>();
    } else if (code == "ET") {
        record = std::make_unique<TEndTransactionRecord>();
    } else if (code == "ST") {
        record = std::make_unique<TStatusMessageRecord>();
    } else if (code == "CC") {
        record = std::make_unique<TClearCardRecord>();
    } else if (code == "SD") {
        record = std::make_unique<TSendCardDumpRecord>();
    } else if (code == "PF") {
        record = std::make_unique<TPutFileRecord>();
    } else if (code == "DF") {
        auto r = std::make_unique<TDeleteFileRecord>();
        r->fatEntry = NumberField(f[2]);
        r->statusMessage = f[3];
        // The record is still returned when a number is out of range, so a caller must test
        // `error` and not just the pointer.
        if (r->fatEntry < 0) error = ". Invalid delete file directy entry.";
        record = std::move(r);
    } else if (code == "DT") {
        auto r = std::make_unique<TDeleteFilesByTypeRecord>();
        r->fileType = NumberField(f[2]);
        r->statusMessage = f[3];
        if (r->fileType < 1) error = ". Invalid delete file type.";
        record = std::move(r);
    } else if (code == "RC") {
        auto r = std::make_unique<TRawCommandRecord>();
        r->APDUCommand = f[2];
        r->APDUData = f[3];
        r->statusMessage = f[4];
        record = std::move(r);
    } else if (code == "GF") {
        auto r = std::make_unique<TGetFileRecord>();
        r->fatEntry = NumberField(f[2]);
        r->statusMessage = f[3];
        r->uploadURL = optional(4);
        if (r->fatEntry < 0) error = ". Invalid get file directy entry.";
        record = std::move(r);
    } else {  // GT
        auto r = std::make_unique<TGetFilesByTypeRecord>();
        for (const std::string& piece : SplitAtByte(',', f[2]))
            r->fileTypes.push_back(NumberField(piece));
        r->statusMessage = f[3];
        r->uploadURL = optional(4);
        if (r->fileTypes.empty()) {
            error = ". Missing get files type.";
        } else {
            // One bad type refuses the whole list: "3,x" reads as 3 and -1.
            for (int32_t t : r->fileTypes)
                if (t < 1) error = ". Invalid get files type.";
        }
        record = std::move(r);
    }
    // Codes with a minimum of 3 carry nothing but the status message after the ID. The others have
    // set it from a later index above, so a new code with a minimum of 3 must keep its message at
    // index 2.
    if (minimum == 3) record->statusMessage = f[2];
    record->transactionID = f[1];
    return record;
}

}  // namespace

TPostData CardTransactionForm(int32_t pageSize, const TFat* fat,
                              const std::string& lastCompletedTransactionID,
                              const std::string& lastFailedTransactionID,
                              const std::string& transactionID) {
    // Without a directory and with all three IDs empty, a page size of 128 gives "PageSize=128",
    // "NoFAT=true", "NewTrans=true". Any one ID that is set drops "NewTrans". The values go in
    // unencoded because postURL percent-encodes them.
    TPostData form{"PageSize=" + std::to_string(pageSize)};
    form.push_back(fat ? "FAT=" + BytesToHex(DirectoryImage(*fat)) : "NoFAT=true");
    if (!lastCompletedTransactionID.empty())
        form.push_back("CompletedTransactionID=" + lastCompletedTransactionID);
    if (!lastFailedTransactionID.empty())
        form.push_back("FailedTransactionID=" + lastFailedTransactionID);
    if (!transactionID.empty()) form.push_back("TransactionID=" + transactionID);
    if (lastCompletedTransactionID.empty() && lastFailedTransactionID.empty() &&
        transactionID.empty())
        form.push_back("NewTrans=true");
    return form;
}

std::unique_ptr<TCardTransaction> ParseCardTransactionReply(const std::string& reply,
                                                            const std::string& transactionID) {
    const std::vector<std::string> records = SplitAtByte(kRecordSeparator, reply);
    if (records.empty()) {
        PostLoggedError("Server returned empty or invalid response for card transaction.");
        return nullptr;
    }
    if (records[0] != "OK") {
        PostLoggedError("Server returned: " + reply + " for card transaction.");
        return nullptr;
    }
    // A bare "OK" means there is nothing to do. It is posted as a status, not an error, yet
    // returns nullptr just like a failure.
    if (records.size() == 1) {
        PostStatus("Server returned no transaction.", true, true);
        return nullptr;
    }
    const auto refuse = [&](const std::string& suffix) {
        PostLoggedError("Failed to get card transaction: " + transactionID + suffix);
        return nullptr;
    };
    auto transaction = std::make_unique<TCardTransaction>();
    for (std::size_t i = 1; i < records.size(); ++i) {
        const std::vector<std::string> fields = SplitAtByte(kFieldSeparator, records[i]);
        // Guarantees the code and the ID that MakeRecord reads by index.
        if (fields.size() < 3) return refuse(". Invalid card transaction record.");
        std::string error;
        std::unique_ptr<TCardTransactionRecord> record = MakeRecord(fields, error);
        if (record) {
            // Each record overwrites the ID, so after the loop it is the last record's. The
            // comparison further down then finds any that differs: with 7, 7, 8 the first record
            // already fails against 8.
            transaction->transactionID = record->transactionID;
            transaction->entries.push_back(std::move(record));
        }
        if (!error.empty()) return refuse(error);
    }
    const TCardTransactionRecords& entries = transaction->entries;
    // Header, footer and at least one record between them. Testing the size first also makes
    // front() and back() valid below.
    if (entries.size() < 3) return refuse(". Card transaction too short.");
    if (entries.front()->recordType != "BT") return refuse(". Missing card transaction header.");
    if (entries.back()->recordType != "ET") return refuse(". Missing card transaction footer.");
    for (const auto& r : entries)
        if (r->transactionID != transaction->transactionID)
            return refuse(". Card transaction ID mismatch.");
    return transaction;
}

std::unique_ptr<TCardTransaction> getCardTransaction(TKeyvio& card,
                                                     const std::string& transactionID, bool sendFAT,
                                                     const std::string& sessionID) {
    // Holding the directory by shared_ptr keeps it alive until the form has been built from the
    // raw pointer.
    std::shared_ptr<TFat> fat;
    if (sendFAT) {
        // The directory of this card's own file system, loaded when it is not cached yet.
        const std::shared_ptr<TCardFileSystem> fs = CurrentCardFileSystem();
        // The current file system may belong to another card; comparing addresses keeps that
        // card's directory from being sent for this one.
        if (fs && CurrentCardFileSystemCard().get() == &card) {
            fs->readFAT(false, sessionID);
            fat = fs->fat();
        }
        // A directory that was asked for but cannot be had stops the request. "NoFAT=true" is sent
        // only when the caller did not want one.
        if (!fat) {
            PostLoggedError("Failed to get card transaction. Missing card file directory.");
            return nullptr;
        }
    }
    if (sessionID.empty()) {
        PostLoggedError("Missing session ID sent to get card transaction function.");
        return nullptr;
    }
    if (!WebClient().connected) {
        PostLoggedError("Failed to get card transaction: " + transactionID +
                        ". No connection to server.");
        return nullptr;
    }
    int32_t pageSize = CardPageSize.load();
    // A negative value means no page size is held, so the card itself is asked. The answer is not
    // stored here.
    if (pageSize < 0) pageSize = card.getCardPageSize();
    // The card's completed and failed IDs are read but not cleared here, so a later call reports
    // them again while they stay set.
    const TPostData form = CardTransactionForm(pageSize, fat.get(), card.lastCompletedTransactionID,
                                               card.lastFailedTransactionID, transactionID);
    const std::string reply =
        WebClient().postURL(form, CurrentServerURL() + "/sc/cardtransaction", sessionID);
    // Empty text from a failed request needs no test of its own, as it never starts with an "OK"
    // record and ends in nullptr.
    return ParseCardTransactionReply(reply, transactionID);
}

namespace {
std::mutex schedulerLock;
AutoRenewalScheduler scheduler;
}  // namespace

void SetAutoRenewalScheduler(AutoRenewalScheduler s) {
    std::lock_guard<std::mutex> guard(schedulerLock);
    scheduler = std::move(s);
}

bool RescheduleAutoRenewal(TKeyvio& card) {
    // The function is copied under the lock and called after its release, so a slow scheduler
    // blocks nobody and one that calls SetAutoRenewalScheduler does not deadlock. A replaced
    // scheduler may therefore still be running when SetAutoRenewalScheduler returns.
    AutoRenewalScheduler s;
    {
        std::lock_guard<std::mutex> guard(schedulerLock);
        s = scheduler;
    }
    // With no scheduler set the result is false, the same as when the scheduler itself returns
    // false.
    return s ? s(card) : false;
}

}  // namespace keyvio
