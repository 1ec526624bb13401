// Carrying out a card transaction's records on the inserted card.
#include <map>
#include <stdexcept>

#include "card/CardState.h"
#include "card/HeldState.h"
#include "cardfs/CardUploads.h"
#include "cardfs/CardWiring.h"
#include "messages/MessageQueue.h"
#include "messages/UiThread.h"
#include "server/Bytes.h"
#include "server/ServerTypes.h"
#include "transactions/CardTransaction.h"
#include "transactions/TransactionThread.h"

namespace keyvio {

namespace {

void Status(const std::string& text) {
    PostStatus(text, true, true);
}

// Hexadecimal text to bytes; text that is not hexadecimal is a conversion error.
std::string DecodeHex(const std::string& hex) {
    std::optional<std::string> bytes = HexToBytes(hex);
    if (!bytes) throw std::invalid_argument("'" + hex + "' is not a valid hexadecimal value");
    return *bytes;
}

// The file system of `card`, while it is still the program's current one.
std::shared_ptr<TCardFileSystem> FileSystemOf(const TKeyvio& card) {
    std::shared_ptr<TCardFileSystem> fs = CurrentCardFileSystem();
    if (!fs || CurrentCardFileSystemCard().get() != &card) return nullptr;
    return fs;
}

// The directory of `fs` as the card holds it: loaded when none is cached, read back when the
// held copy is unknown (readFAT does both).
std::shared_ptr<TFat> EnsureFat(TCardFileSystem* fs, const std::string& sessionID) {
    if (!fs) return nullptr;
    fs->readFAT(false, sessionID);
    return fs->fat();
}

// `card` is still the program's card and the card of its insertion is still in the reader.
bool StillInserted(const TKeyvio& card) {
    return CurrentCard().get() == &card && card.stillInserted();
}

std::string TypeNames(const TCardFileTypes& types) {
    std::string names;
    for (int32_t t : types) {
        if (!names.empty()) names += ",";
        names += CardFileTypeName(t);
    }
    return names;
}

const char* kLostCard = "Failed to commit card transaction. Lost connection with Keyvio.";

}  // namespace

std::string RawCommandBytes(const std::string& apduCommandHex, const std::string& apduDataHex) {
    const std::string command = DecodeHex(apduCommandHex);
    const std::string data = DecodeHex(apduDataHex);
    if (!data.empty()) {
        return command + static_cast<char>(data.size() & 0xFF) + data;
    }
    if (command.size() >= 2 && command[0] == '\x00' &&
        (command[1] == '\xB8' || command[1] == '\xB4'))
        return command.substr(0, 4);
    return command;
}

std::string RawCommandResult(const std::string& answer) {
    if (answer.size() < 2) return {};
    return answer.substr(answer.size() - 2) + answer.substr(0, answer.size() - 2);
}

namespace {

// What the records of one transaction share while it is carried out.
struct CommitContext {
    TKeyvio& card;
    TCardTransaction& transaction;
    const std::string& sid;               // the card session the records use
    std::shared_ptr<TCardFileSystem> fs;  // the card's file system, for the current record
    bool renewalChanged = false;          // a record may have changed the auto-renewal settings
    bool result = false;                  // the end record was carried out
};

// How a record ended: go on with the next one, or the transaction is aborted (posted).
enum class TRecordStep { rsNext, rsAbort };

TRecordStep Abort(const std::string& text) {
    PostLoggedError(text);
    return TRecordStep::rsAbort;
}

using RecordHandler = TRecordStep (*)(TCardTransactionRecord&, CommitContext&);

// A handler of one record class: the record reaches it as its own class.
template <class Record, TRecordStep (*Handle)(const Record&, CommitContext&)>
TRecordStep Typed(TCardTransactionRecord& record, CommitContext& c) {
    const auto* typed = dynamic_cast<const Record*>(&record);
    if (!typed)
        return Abort("Card transaction aborted. Invalid card transaction record: " +
                     record.recordType + ".");
    return Handle(*typed, c);
}

TRecordStep Begin(TCardTransactionRecord& r, CommitContext& c) {
    c.card.setCardStatus(r.statusMessage);
    Status("Starting card transaction...");
    return TRecordStep::rsNext;
}

TRecordStep End(TCardTransactionRecord& r, CommitContext& c) {
    c.card.setCardStatus(r.statusMessage);
    c.card.lastCompletedTransactionID = r.transactionID;
    c.transaction.completed = true;
    Status("Finished card transaction...");
    c.result = true;
    return TRecordStep::rsNext;
}

TRecordStep StatusMessage(TCardTransactionRecord& r, CommitContext& c) {
    c.card.setCardStatus(r.statusMessage);
    return TRecordStep::rsNext;
}

TRecordStep DeleteFile(const TDeleteFileRecord& r, CommitContext& c) {
    // The entry is looked up and deleted as one step of the directory.
    const UiAwareLock<std::recursive_mutex> directoryGuard(DirectoryLock());
    const std::shared_ptr<TFat> fat = EnsureFat(c.fs.get(), c.sid);
    if (!fat)
        return Abort("Card transaction aborted. Delete file failed. Missing card file directory.");
    if (r.fatEntry < 0)
        return Abort("Card transaction aborted. Delete file failed. Invalid file directory entry.");
    if (static_cast<std::size_t>(r.fatEntry) >= fat->entries.size())
        return Abort(
            "Card transaction aborted. Delete file failed. File directory entry out of range.");
    TFatEntry* entry = fat->entries[static_cast<std::size_t>(r.fatEntry)].get();
    const int32_t type = entry->fileType;
    c.card.setCardStatus(r.statusMessage);
    Status("Deleting file " + CardFileTypeName(type) + " at index " + std::to_string(r.fatEntry) +
           "...");
    if (!c.fs->deleteFATFile(entry, c.sid, true))
        return Abort("Card transaction aborted. Failed to delete card file from card.");
    if (type == kFileTypeRenewal2) c.renewalChanged = true;
    return TRecordStep::rsNext;
}

TRecordStep DeleteFilesByType(const TDeleteFilesByTypeRecord& r, CommitContext& c) {
    if (!EnsureFat(c.fs.get(), c.sid))
        return Abort("Card transaction aborted. Delete files failed. Missing card file directory.");
    c.card.setCardStatus(r.statusMessage);
    Status("Deleting card files " + CardFileTypeName(r.fileType) + "...");
    if (!c.fs->deleteFATFiles(r.fileType, c.sid, true))
        return Abort("Card transaction aborted. Failed to delete card files from card.");
    if (r.fileType == kFileTypeRenewal2) c.renewalChanged = true;
    return TRecordStep::rsNext;
}

TRecordStep ClearCard(TCardTransactionRecord& r, CommitContext& c) {
    c.card.setCardStatus(r.statusMessage);
    Status("Clearing card...");
    if (!c.fs || !c.fs->initCardFileSystem(c.sid, true))
        return Abort("Card transaction aborted. Failed to clear card.");
    c.renewalChanged = true;
    return TRecordStep::rsNext;
}

TRecordStep SendCardDump(TCardTransactionRecord& r, CommitContext& c) {
    c.card.setCardStatus(r.statusMessage);
    Status("Sending card dump...");
    std::unique_ptr<TCardDump> dump;
    if (c.fs) {
        // The configuration read goes to the card directly: it must not land between another
        // thread's zone write and its checksum, or inside an authentication. The directory lock
        // comes first, as everywhere: the zone read may have to load the directory.
        const UiAwareLock<std::recursive_mutex> directoryGuard(DirectoryLock());
        UiAwareLock<std::recursive_mutex> io(CardIOLock());
        if (StillInserted(c.card)) dump = c.fs->getCardDump(c.sid);
    }
    // A part that could not be read comes back empty; sent so, the server would take it for the
    // card's own contents. The dump is the card's whole or none.
    if (!dump || dump->config.empty() || dump->fat.empty())
        return Abort("Card transaction aborted. Failed to retrieve card dump.");
    if (!sendCardDump(WebClient(), dump.get(), c.transaction.transactionID, c.sid))
        return Abort("Card transaction aborted. Failed to upload card dump to server.");
    return TRecordStep::rsNext;
}

TRecordStep GetFile(const TGetFileRecord& r, CommitContext& c) {
    const std::string url = r.uploadURL.empty() ? CurrentServerURL() + "/sc/getfile" : r.uploadURL;
    c.card.setCardStatus(r.statusMessage);
    Status("Reading card file...");
    std::unique_ptr<TCardFile> file;
    int32_t type = 0;
    {
        // The entry is looked up and read as one step of the directory.
        const UiAwareLock<std::recursive_mutex> directoryGuard(DirectoryLock());
        const std::shared_ptr<TFat> fat = EnsureFat(c.fs.get(), c.sid);
        // An entry that cannot be had is passed over like an unreadable one.
        if (!fat) {
            PostLoggedError("Failed to read card file. Missing card file directory.");
            return TRecordStep::rsNext;
        }
        if (r.fatEntry < 0 || static_cast<std::size_t>(r.fatEntry) >= fat->entries.size()) {
            PostLoggedError("Failed to read card file. Card file directory index out of range.");
            return TRecordStep::rsNext;
        }
        TFatEntry* entry = fat->entries[static_cast<std::size_t>(r.fatEntry)].get();
        if (!entry->inUse()) return TRecordStep::rsNext;
        type = entry->fileType;
        file = c.fs->getCryptoFile(type, entry, c.sid, false);
    }
    if (!file || file->data.empty()) return TRecordStep::rsNext;
    Status("Uploading card file " + CardFileTypeName(type) + " at index " +
           std::to_string(r.fatEntry) + "...");
    if (!sendLBFile(WebClient(), file.get(), url, c.sid))
        return Abort("Card transaction aborted. Failed to upload card file to server.");
    return TRecordStep::rsNext;
}

TRecordStep GetFilesByType(const TGetFilesByTypeRecord& r, CommitContext& c) {
    const std::string url = r.uploadURL.empty() ? CurrentServerURL() + "/sc/getfile" : r.uploadURL;
    const std::string names = TypeNames(r.fileTypes);
    c.card.setCardStatus(r.statusMessage);
    Status("Reading card files " + names + "...");
    const std::unique_ptr<TCardFiles> files =
        c.fs ? c.fs->getCryptoFilesByTypes(r.fileTypes, c.sid, false) : nullptr;
    if (!files || files->empty()) return TRecordStep::rsNext;
    Status("Uploading card files " + names + "...");
    if (!sendLBFiles(WebClient(), files.get(), url, c.sid))
        return Abort("Card transaction aborted. Failed to upload card files to server.");
    return TRecordStep::rsNext;
}

TRecordStep PutFiles(TCardTransactionRecord& r, CommitContext& c) {
    c.card.setCardStatus(r.statusMessage);
    Status("Downloading card files...");
    bool answered = false;
    const std::unique_ptr<TDownloadFiles> files =
        getFiles(WebClient(), c.transaction.transactionID, c.sid, &answered);
    // A server that has no file to send says "OK"; no answer, or a refusal, leaves the files it
    // meant for the card unwritten, and the transaction must not be reported done.
    if (!files && !answered)
        return Abort("Card transaction aborted. Failed to download card files from server.");
    if (!files) return TRecordStep::rsNext;
    Status("Saving card files...");
    if (!c.fs || !StillInserted(c.card) || !c.fs->putDownloadedFiles(files.get(), c.sid))
        return Abort("Card transaction aborted. Failed to write downloaded files to card.");
    for (const TDownloadFile& f : *files)
        if (f.fileType == kFileTypeRenewal2) c.renewalChanged = true;
    return TRecordStep::rsNext;
}

TRecordStep RawCommand(const TRawCommandRecord& r, CommitContext& c) {
    const std::string command = RawCommandBytes(r.APDUCommand, r.APDUData);
    c.card.setCardStatus(r.statusMessage);
    Status("Sending raw card command to card...");
    std::string answer;
    {
        // One unit on the card with respect to every other card exchange, and to every directory
        // operation: none may be half-way through when the card changes under it.
        const UiAwareLock<std::recursive_mutex> directoryGuard(DirectoryLock());
        UiAwareLock<std::recursive_mutex> io(CardIOLock());
        if (!StillInserted(c.card)) return Abort(kLostCard);
        answer = c.card.transmit(command);
        // The command may have selected, authenticated, reset or written anything: nothing held
        // about the card is known any more. The directory is read back, and the encryption state
        // made known, before the next record relies on either.
        HeldCardState().markCardChanged();
    }
    Status("Sending raw card command result to server...");
    if (!WebClient().sendAPDUResult(RawCommandResult(answer), c.transaction.transactionID, c.sid))
        return Abort("Card transaction aborted. Failed to send raw card command result to server.");
    return TRecordStep::rsNext;
}

// Every record code and what carries it out; a code not listed is passed over.
const std::map<std::string, RecordHandler>& RecordHandlers() {
    static const std::map<std::string, RecordHandler> handlers{
        {"BT", &Begin},
        {"ET", &End},
        {"ST", &StatusMessage},
        {"DF", &Typed<TDeleteFileRecord, &DeleteFile>},
        {"DT", &Typed<TDeleteFilesByTypeRecord, &DeleteFilesByType>},
        {"CC", &ClearCard},
        {"SD", &SendCardDump},
        {"GF", &Typed<TGetFileRecord, &GetFile>},
        {"GT", &Typed<TGetFilesByTypeRecord, &GetFilesByType>},
        {"PF", &PutFiles},
        {"RC", &Typed<TRawCommandRecord, &RawCommand>},
    };
    return handlers;
}

}  // namespace

bool commitCardTransaction(TKeyvio& card, TCardTransaction* cardTransaction,
                           const std::string& sessionID) {
    if (!cardTransaction) {
        PostLoggedError("Missing card transaction for commit card transaction function.");
        return false;
    }
    if (!WebClient().connected) {
        PostLoggedError("Failed to commit card transaction. Lost connection with server.");
        return false;
    }
    if (!StillInserted(card)) {
        PostLoggedError(kLostCard);
        return false;
    }
    const std::shared_ptr<TCardSession> session = CurrentCardSession();
    const std::string sid = session && !session->sessionID.empty() ? session->sessionID : sessionID;

    CommitContext context{card, *cardTransaction, sid, nullptr};
    const auto& handlers = RecordHandlers();
    for (const auto& recordPtr : cardTransaction->entries) {
        TCardTransactionRecord& record = *recordPtr;
        // The program is ending: the records not yet begun are left undone.
        if (CardTransactionsStopping()) {
            PostStatus(kTransactionStoppedText, false, true);
            return false;
        }
        // A card pulled or replaced meanwhile gets nothing of this transaction.
        if (!StillInserted(card)) {
            PostLoggedError(kLostCard);
            return false;
        }
        const auto handler = handlers.find(record.recordType);
        if (handler == handlers.end()) continue;
        context.fs = FileSystemOf(card);
        if (handler->second(record, context) == TRecordStep::rsAbort) return false;
    }
    if (context.renewalChanged) {
        Status("Auto renewal settings may have changed. Rescheduling auto renewal...");
        if (!RescheduleAutoRenewal(card)) PostLoggedError("Failed to schedule auto renew.");
    }
    return context.result;
}

}  // namespace keyvio
