// Carrying out a card transaction's records on the inserted card.
#include <stdexcept>

#include "card/CardState.h"
#include "cardfs/CardUploads.h"
#include "cardfs/CardWiring.h"
#include "messages/MessageQueue.h"
#include "messages/UiThread.h"
#include "server/Bytes.h"
#include "server/ServerTypes.h"
#include "transactions/CardTransaction.h"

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

// The cached directory of `fs`, loaded when none is cached.
std::shared_ptr<TFat> EnsureFat(TCardFileSystem* fs, const std::string& sessionID) {
    if (!fs) return nullptr;
    if (!fs->fat()) fs->readFAT(false, sessionID);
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
    const std::string& tid = cardTransaction->transactionID;

    bool renewalChanged = false;
    bool result = false;
    const auto abort = [](const std::string& text) {
        PostLoggedError(text);
        return false;
    };
    for (const auto& recordPtr : cardTransaction->entries) {
        TCardTransactionRecord& record = *recordPtr;
        // A card pulled or replaced meanwhile gets nothing of this transaction.
        if (!StillInserted(card)) return abort(kLostCard);
        const std::shared_ptr<TCardFileSystem> fs = FileSystemOf(card);
        const std::string& code = record.recordType;

        if (code == "BT") {
            card.setCardStatus(record.statusMessage);
            Status("Starting card transaction...");
        } else if (code == "ET") {
            card.setCardStatus(record.statusMessage);
            card.lastCompletedTransactionID = record.transactionID;
            cardTransaction->completed = true;
            Status("Finished card transaction...");
            result = true;
        } else if (code == "ST") {
            card.setCardStatus(record.statusMessage);
        } else if (code == "DF") {
            const auto& r = static_cast<TDeleteFileRecord&>(record);
            const std::shared_ptr<TFat> fat = EnsureFat(fs.get(), sid);
            if (!fat)
                return abort(
                    "Card transaction aborted. Delete file failed. Missing card file directory.");
            if (r.fatEntry < 0)
                return abort(
                    "Card transaction aborted. Delete file failed. Invalid file directory entry.");
            if (static_cast<std::size_t>(r.fatEntry) >= fat->entries.size())
                return abort(
                    "Card transaction aborted. Delete file failed. File directory entry out of "
                    "range.");
            TFatEntry* entry = fat->entries[static_cast<std::size_t>(r.fatEntry)].get();
            const int32_t type = entry->fileType;
            card.setCardStatus(record.statusMessage);
            Status("Deleting file " + CardFileTypeName(type) + " at index " +
                   std::to_string(r.fatEntry) + "...");
            if (!fs->deleteFATFile(entry, sid, true))
                return abort("Card transaction aborted. Failed to delete card file from card.");
            if (type == kFileTypeRenewal2) renewalChanged = true;
        } else if (code == "DT") {
            const auto& r = static_cast<TDeleteFilesByTypeRecord&>(record);
            if (!EnsureFat(fs.get(), sid))
                return abort(
                    "Card transaction aborted. Delete files failed. Missing card file directory.");
            card.setCardStatus(record.statusMessage);
            Status("Deleting card files " + CardFileTypeName(r.fileType) + "...");
            if (!fs->deleteFATFiles(r.fileType, sid, true))
                return abort("Card transaction aborted. Failed to delete card files from card.");
            if (r.fileType == kFileTypeRenewal2) renewalChanged = true;
        } else if (code == "CC") {
            card.setCardStatus(record.statusMessage);
            Status("Clearing card...");
            if (!fs || !fs->initCardFileSystem(sid, true))
                return abort("Card transaction aborted. Failed to clear card.");
            renewalChanged = true;
        } else if (code == "SD") {
            card.setCardStatus(record.statusMessage);
            Status("Sending card dump...");
            std::unique_ptr<TCardDump> dump;
            if (fs) {
                // The configuration read goes to the card directly: it must not land between
                // another thread's zone write and its checksum, or inside an authentication.
                UiAwareLock<std::recursive_mutex> io(CardIOLock());
                if (StillInserted(card)) dump = fs->getCardDump(sid);
            }
            if (!dump || (dump->config.empty() && dump->fat.empty()))
                return abort("Card transaction aborted. Failed to retrieve card dump.");
            if (!sendCardDump(WebClient(), dump.get(), tid, sid))
                return abort("Card transaction aborted. Failed to upload card dump to server.");
        } else if (code == "GF") {
            const auto& r = static_cast<TGetFileRecord&>(record);
            const std::string url =
                r.uploadURL.empty() ? CurrentServerURL() + "/sc/getfile" : r.uploadURL;
            card.setCardStatus(record.statusMessage);
            Status("Reading card file...");
            const std::shared_ptr<TFat> fat = EnsureFat(fs.get(), sid);
            // An entry that cannot be had is passed over like an unreadable one.
            if (!fat) {
                PostLoggedError("Failed to read card file. Missing card file directory.");
                continue;
            }
            if (r.fatEntry < 0 || static_cast<std::size_t>(r.fatEntry) >= fat->entries.size()) {
                PostLoggedError("Failed to read card file. Card file directory index out of range.");
                continue;
            }
            TFatEntry* entry = fat->entries[static_cast<std::size_t>(r.fatEntry)].get();
            if (!entry->inUse()) continue;
            const std::unique_ptr<TCardFile> file =
                fs->getCryptoFile(entry->fileType, entry, sid, false);
            if (!file || file->data.empty()) continue;
            Status("Uploading card file " + CardFileTypeName(entry->fileType) + " at index " +
                   std::to_string(r.fatEntry) + "...");
            if (!sendLBFile(WebClient(), file.get(), url, sid))
                return abort("Card transaction aborted. Failed to upload card file to server.");
        } else if (code == "GT") {
            const auto& r = static_cast<TGetFilesByTypeRecord&>(record);
            const std::string url =
                r.uploadURL.empty() ? CurrentServerURL() + "/sc/getfile" : r.uploadURL;
            const std::string names = TypeNames(r.fileTypes);
            card.setCardStatus(record.statusMessage);
            Status("Reading card files " + names + "...");
            const std::unique_ptr<TCardFiles> files =
                fs ? fs->getCryptoFilesByTypes(r.fileTypes, sid, false) : nullptr;
            if (!files || files->empty()) continue;
            Status("Uploading card files " + names + "...");
            if (!sendLBFiles(WebClient(), files.get(), url, sid))
                return abort("Card transaction aborted. Failed to upload card files to server.");
        } else if (code == "PF") {
            card.setCardStatus(record.statusMessage);
            Status("Downloading card files...");
            const std::unique_ptr<TDownloadFiles> files = getFiles(WebClient(), tid, sid);
            if (!files) continue;
            Status("Saving card files...");
            if (!fs || !StillInserted(card) || !fs->putDownloadedFiles(files.get(), sid))
                return abort("Card transaction aborted. Failed to write downloaded files to card.");
            for (const TDownloadFile& f : *files)
                if (f.fileType == kFileTypeRenewal2) renewalChanged = true;
        } else if (code == "RC") {
            const auto& r = static_cast<TRawCommandRecord&>(record);
            const std::string command = RawCommandBytes(r.APDUCommand, r.APDUData);
            card.setCardStatus(record.statusMessage);
            Status("Sending raw card command to card...");
            std::string answer;
            {
                // One unit on the card with respect to every other card exchange.
                UiAwareLock<std::recursive_mutex> io(CardIOLock());
                if (!StillInserted(card)) return abort(kLostCard);
                answer = card.transmit(command);
                // The command may have selected, authenticated or reset anything.
                CurrentUserZone = -1;
                AuthenticatedZone = -1;
                AuthenticatedAccessMode = amWrite;
            }
            Status("Sending raw card command result to server...");
            if (!WebClient().sendAPDUResult(RawCommandResult(answer), tid, sid))
                return abort(
                    "Card transaction aborted. Failed to send raw card command result to "
                    "server.");
        }
    }
    if (renewalChanged) {
        Status("Auto renewal settings may have changed. Rescheduling auto renewal...");
        if (!RescheduleAutoRenewal(card)) PostLoggedError("Failed to schedule auto renew.");
    }
    return result;
}

}  // namespace keyvio
