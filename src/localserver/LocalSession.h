// The secrets this program makes for the card-manager page and the server: the identifier of
// this run and the auto-renewal secret key.
#pragma once

#include <cstddef>
#include <string>

namespace keyvio {

// `count` random characters, each with a code from 0 to 254, from the operating system's random
// source. Throws std::runtime_error when the source fails (never a weaker fallback).
std::string RandomCharacters(std::size_t count);

// SHA-1 of the bytes as 40 upper-case hexadecimal digits.
std::string Sha1HexUpper(const std::string& bytes);

// The identifier of this run: the SHA-1 of 16 random characters, made on first use and the
// same for the rest of the run. Any thread.
std::string getLocalSessionID();

}  // namespace keyvio
