// Requests that carry card-file-system objects to and from the server: the directory, card files
// and the card dump up, the files a card transaction wants written down.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cardfs/CardFileTypes.h"
#include "cardfs/Fat.h"
#include "server/WebClient.h"

namespace keyvio {

// POST "/sc/uploadfat": the page size and the directory image in hexadecimal.
bool uploadFAT(TWebClient& client, const TFat* fat, int32_t pageSize, const std::string& sessionID);

// One card file as an upload entry: the type character, 0x1F, for a card log (type 67) the
// hexadecimal of the card serial number's characters, then the hexadecimal of the file's bytes.
std::string CardFileUploadEntry(const TCardFile& cardFile, const std::string& cardSN);

// POST to the complete `uploadURL` one card file, or all files of a list joined by 0x1E, as the
// field "LBUploadFiles". Card logs carry the serial number of the inserted card.
bool sendLBFile(TWebClient& client, const TCardFile* cardFile, const std::string& uploadURL,
                const std::string& sessionID);
bool sendLBFiles(TWebClient& client, const TCardFiles* cardFiles, const std::string& uploadURL,
                 const std::string& sessionID);

// Reads a reply of "/sc/putfile": "OK" and one record per file. Refusals and malformed records
// are posted; the files read before a malformed record are kept. nullptr for no file.
// `answered` (when given) is set when the reply is the server's answer ("OK", with or without
// files), and cleared for no reply or a refusal.
std::unique_ptr<TDownloadFiles> ParseGetFilesReply(const std::string& reply,
                                                   bool* answered = nullptr);

// POST "/sc/putfile": the files the server wants written for a transaction. The files read
// before a malformed record are kept; nullptr when none was read. `answered` (when given) tells
// whether the server answered at all ("OK", with or without files), as opposed to no answer or
// a refusal, which leaves the files it meant to send unwritten.
std::unique_ptr<TDownloadFiles> getFiles(TWebClient& client, const std::string& transactionID,
                                         const std::string& sessionID, bool* answered = nullptr);

// POST "/sc/carddump": the configuration zone and user zone 0 images in hexadecimal.
bool sendCardDump(TWebClient& client, const TCardDump* cardDump, const std::string& transactionID,
                  const std::string& sessionID);

}  // namespace keyvio
