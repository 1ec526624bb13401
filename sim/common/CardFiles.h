// What the card's bytes say when read the way the card's owner reads them: the serial number
// from the identification bytes, the file directory image of user zone 0 and the files of its
// sector chains. The simulated server uses them to hold a client's requests against the card.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CardProfile.h"

namespace sim {

// The serial number the identification bytes give: the letter, then the number with at least
// nine digits; blanks and control characters removed, letters upper-cased.
std::string SerialAsRead(const CardProfile& p);

// The directory image of user zone 0: the four header bytes, then two bytes per entry (location
// and type), entries at or beyond the last-in-use position written as FF FF. Empty when zone 0
// holds no valid directory.
Bytes DirectoryImage(const Bytes& zone0);

// The contents of the first file of the type (payloads of its sector chain in order), or
// nothing when there is none or the chain is broken.
std::optional<Bytes> ReadCardFile(const CardProfile& p, int type);

// One entry in use of the card's directory (position before the last-in-use offset, type not
// FF) and its contents, or nothing when its sector chain is broken.
struct StoredFile {
    int index = 0;
    int type = 0;
    std::optional<Bytes> data;
};

// The entries in use of user zone 0's directory, in directory order; empty without a valid
// directory.
std::vector<StoredFile> ReadCardFiles(const CardProfile& p);

}  // namespace sim
