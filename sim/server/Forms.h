// Small helpers for the simulated server: form and query decoding that keeps the order of the
// fields as sent, and the record/field joining of the server's replies.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sim::server {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Percent-decoding as browsers and HTTP clients send it ("+" is a blank in form bodies).
std::string UrlDecode(const std::string& s, bool plusIsSpace);
// Splits "a=1&b=2" into its pairs in order; a piece without "=" gives an empty value.
Fields ParseUrlEncoded(const std::string& text, bool plusIsSpace);
// First value of the named field (exact name), or def.
std::string FieldValue(const Fields& fields, const std::string& name, const std::string& def = "");
bool HasField(const Fields& fields, const std::string& name);

// Record separator 0x1E and unit (field) separator 0x1F of the server's replies.
inline constexpr char kRS = '\x1E';
inline constexpr char kUS = '\x1F';
std::string Join(const std::vector<std::string>& parts, char sep);
std::vector<std::string> Split(const std::string& s, char sep);

// Replaces every occurrence of each key by its value, in order.
std::string Substitute(std::string text,
                       const std::vector<std::pair<std::string, std::string>>& vars);

std::string HtmlEscape(const std::string& s);

}  // namespace sim::server

namespace sim::server {

// Checks that the form's field names are exactly `names`, in this order, each once. Empty when
// they are; otherwise the reason, naming what was expected and what came.
std::string FieldOrderProblem(const Fields& fields, const std::vector<std::string>& names);
// The names of the fields, joined with ", " (for reasons).
std::string FieldNames(const Fields& fields);
// Upper-case hexadecimal of whole bytes (two digits per byte); `bytes` = -1 for any length.
bool IsUpperHex(const std::string& s, long bytes = -1);
bool IsLowerHex(const std::string& s, long bytes = -1);
// A decimal number without sign, blanks or leading zeros ("0" itself is fine).
bool IsPlainDecimal(const std::string& s);

}  // namespace sim::server
