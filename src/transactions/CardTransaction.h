// Card transactions: server-prepared lists of card operations, fetched for the inserted card
// and carried out record by record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card/Keyvio.h"
#include "cardfs/CardFileTypes.h"
#include "cardfs/Fat.h"
#include "server/WebClient.h"

namespace keyvio {

class TCardTransactionRecord {
public:
    virtual ~TCardTransactionRecord() = default;
    TCardTransactionRecord(const TCardTransactionRecord&) = delete;
    TCardTransactionRecord& operator=(const TCardTransactionRecord&) = delete;

    std::string recordType;     // the two-letter code
    std::string transactionID;  // the transaction the record belongs to
    std::string statusMessage;  // card status while the record runs

protected:
    explicit TCardTransactionRecord(std::string code) : recordType(std::move(code)) {}
};

class TBeginTransactionRecord : public TCardTransactionRecord {
public:
    TBeginTransactionRecord() : TCardTransactionRecord("BT") {}
};
class TEndTransactionRecord : public TCardTransactionRecord {
public:
    TEndTransactionRecord() : TCardTransactionRecord("ET") {}
};
class TStatusMessageRecord : public TCardTransactionRecord {
public:
    TStatusMessageRecord() : TCardTransactionRecord("ST") {}
};
class TDeleteFileRecord : public TCardTransactionRecord {
public:
    TDeleteFileRecord() : TCardTransactionRecord("DF") {}
    int32_t fatEntry = -1;
};
class TDeleteFilesByTypeRecord : public TCardTransactionRecord {
public:
    TDeleteFilesByTypeRecord() : TCardTransactionRecord("DT") {}
    int32_t fileType = -1;
};
class TRawCommandRecord : public TCardTransactionRecord {
public:
    TRawCommandRecord() : TCardTransactionRecord("RC") {}
    std::string commandID;   // not filled from the reply
    std::string APDUCommand;  // hexadecimal text of the command
    std::string APDUData;     // hexadecimal text of the command data (may be empty)
};
class TClearCardRecord : public TCardTransactionRecord {
public:
    TClearCardRecord() : TCardTransactionRecord("CC") {}
};
class TSendCardDumpRecord : public TCardTransactionRecord {
public:
    TSendCardDumpRecord() : TCardTransactionRecord("SD") {}
};
class TGetFileRecord : public TCardTransactionRecord {
public:
    TGetFileRecord() : TCardTransactionRecord("GF") {}
    int32_t fatEntry = -1;
    std::string uploadURL;  // empty: the default upload address
};
class TGetFilesByTypeRecord : public TCardTransactionRecord {
public:
    TGetFilesByTypeRecord() : TCardTransactionRecord("GT") {}
    TCardFileTypes fileTypes;
    std::string uploadURL;  // empty: the default upload address
};
class TPutFileRecord : public TCardTransactionRecord {
public:
    TPutFileRecord() : TCardTransactionRecord("PF") {}
};

// Owning list of records, in reply order.
using TCardTransactionRecords = std::vector<std::unique_ptr<TCardTransactionRecord>>;

class TCardTransaction {
public:
    // Destroys the records and starts an empty list.
    void Clear() { entries.clear(); }

    bool completed = false;  // set when the end record has been carried out
    TCardTransactionRecords entries;
    std::string transactionID;
};

// The request form of "/sc/cardtransaction", in its fixed order. `fat` is the directory to send
// (nullptr: "NoFAT=true").
TPostData CardTransactionForm(int32_t pageSize, const TFat* fat,
                              const std::string& lastCompletedTransactionID,
                              const std::string& lastFailedTransactionID,
                              const std::string& transactionID);

// Reads a reply of "/sc/cardtransaction". Every refusal is posted (naming `transactionID`, the
// one asked for); nullptr for no transaction or a refused one.
std::unique_ptr<TCardTransaction> ParseCardTransactionReply(const std::string& reply,
                                                            const std::string& transactionID);

// Asks the server for the next transaction of `card` (or the one named by `transactionID`),
// reporting the outcome of the previous one. The validated transaction, or nullptr (none
// pending, or an error that has been posted).
std::unique_ptr<TCardTransaction> getCardTransaction(TKeyvio& card,
                                                     const std::string& transactionID,
                                                     bool sendFAT, const std::string& sessionID);

// Carries out the records of `cardTransaction` on `card` in order. True only when the end
// record was reached and carried out.
bool commitCardTransaction(TKeyvio& card, TCardTransaction* cardTransaction,
                           const std::string& sessionID);

// The bytes a raw-command record sends to the card: the command, then with data its length
// byte and the data; without data, a crypto or zone command (00 B8, 00 B4) is cut to its first
// four bytes. Throws std::invalid_argument for text that is not hexadecimal.
std::string RawCommandBytes(const std::string& apduCommandHex, const std::string& apduDataHex);
// The result reported for a raw command's answer: the status word first, then the data before
// it; empty for an answer shorter than two bytes.
std::string RawCommandResult(const std::string& answer);

// Reschedules auto-renewal for `card` after a transaction that may have changed its settings.
// The renewal layer installs it; without one nothing is rescheduled and the call fails.
using AutoRenewalScheduler = std::function<bool(TKeyvio& card)>;
void SetAutoRenewalScheduler(AutoRenewalScheduler scheduler);
bool RescheduleAutoRenewal(TKeyvio& card);

}  // namespace keyvio
