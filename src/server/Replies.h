// Readers of the server's replies. Each posts its own error, as the request it belongs to does,
// and returns no object (or the failure value) for a refusal or a malformed reply.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ServerTypes.h"

namespace keyvio {

// "flag": true when the field, lower-cased, is "true" or the field is "1".
bool ReadFlag(const std::string& field);
// "boolean": true for a number other than 0 or "true" in any case; false for 0, "false" and
// anything unreadable.
bool ReadBoolean(const std::string& field);
// A whole decimal integer (optional sign) within 32 bits; nullopt otherwise.
std::optional<int32_t> ReadInteger(const std::string& text);
// A whole decimal number with "." as decimal separator; nullopt otherwise (also for infinities
// and NaN).
std::optional<double> ReadDecimal(const std::string& text);

// Day number in general format with up to 15 significant digits, "." as decimal separator.
std::string FormatDayNumber(double dayNumber);

std::unique_ptr<TCardSession> ParseCardSessionReply(const std::string& reply, double baseTime);
std::unique_ptr<TCardInfo> ParseCardInfoReply(const std::string& reply);
bool ParseCheckCardSessionReply(const std::string& reply);
std::unique_ptr<TAuthInfo> ParseAuthInfoReply(const std::string& reply);
std::string ParseAuthSessionIDReply(const std::string& reply);
bool ParseAuthStatusReply(const std::string& reply);
int32_t ParseKeyIndexReply(const std::string& reply);
std::string ParseAutoRenewTransactionIDReply(const std::string& reply);
bool ParseARKeyReply(const std::string& reply);

}  // namespace keyvio
