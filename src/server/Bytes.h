// Byte-string helpers shared by every part of the program that talks to the server or the card.
// Byte strings are std::string holding 8-bit values, not text.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace keyvio {

// Record and field separators of the server's structured replies.
inline constexpr char kRecordSeparator = '\x1E';
inline constexpr char kFieldSeparator = '\x1F';

// Appends to `list` the pieces of `data` between occurrences of `separator`. Every separator ends
// a piece (two adjacent separators give an empty piece) and the piece after the last separator is
// always appended, also when it is empty. Empty `data` appends nothing. `list` is not emptied.
void SplitAtByte(char separator, const std::string& data, std::vector<std::string>& list);
// The same pieces as a new list.
std::vector<std::string> SplitAtByte(char separator, const std::string& data);

// Two upper-case hexadecimal digits per byte, no separators; with `dollar` each pair is preceded
// by "$".
std::string BytesToHex(const std::string& bytes, bool dollar = false);

// The reverse of BytesToHex: pairs of hexadecimal digits of either letter case; "$" characters
// are skipped and a last single digit is dropped. Any other character makes the text invalid:
// nullopt, or false with `out` left unchanged.
std::optional<std::string> HexToBytes(const std::string& hex);
bool HexToBytes(const std::string& hex, std::string& out);

}  // namespace keyvio
