// A maintenance command: fills the inserted card with copies of its first file.
#pragma once

namespace keyvio {

// Copies the file of directory entry 0 into every later entry of another type and writes the
// directory. Works on the current card and card session; reports through dialogs and status
// messages. Always false.
bool fillCard();

}  // namespace keyvio
