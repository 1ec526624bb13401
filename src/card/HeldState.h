// What the program holds about the inserted card, and the one rule it obeys.
//
// The program keeps a cache of the card: the card file directory with its free-space map (held
// by the file system, cardfs/CardFileSystem), and the card's encryption and authentication state
// (the authenticated zone and access mode of CardState.h, the selected user zone). The rule:
//
//   What the program holds about the card equals what the card holds, or is marked unknown, and
//   nothing is decided from an unknown part until it has been made known again.
//
// - Anything that may have changed the card behind the program's back marks everything held
//   unknown: a raw command (it may select, authenticate, reset or write anything), a failed
//   authentication stage, a crypto reset the card refused. markCardChanged() is that call; the
//   file system of the card sees it through generation() and reads its directory back at the
//   start of its next operation.
// - The file system marks its own directory unknown after a directory write that failed or
//   stopped part-way, a failed deletion, compaction or mapping, and a file write that failed
//   after changing the held entries (TCardFileSystem::markDirectoryUnknown).
// - An unknown directory is read back from the card before anything is allocated, written or
//   uploaded from it; the read itself happens with the encryption state known.
// - An unknown encryption state is made known before a block read from the card is taken as
//   clear or as encrypted: by a crypto reset (the card then reads in clear, access mode amNull),
//   or by an authentication (the card reads encrypted for the server that authenticated it).
// - A new card connection (an insertion, a reconnect) starts from nothing held: the file system
//   and its directory are dropped, and the command state is the card's power-up state (no zone
//   selected, no authentication, reads in clear), which the connector's reset of the card on
//   every disconnect makes true.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "card/CardContext.h"

namespace keyvio {

class TKeyvio;

class THeldCardState {
public:
    // The card may have changed in any way: directory, free-space map, zone selection and
    // encryption state are all unknown from now on.
    void markCardChanged();
    // The encryption and authentication state alone is unknown (the card's data is as held).
    void markEncryptionUnknown();
    // The card reads in clear (a crypto reset the card confirmed): nothing authenticated.
    void encryptionCleared();
    // Takes the card's answer to a crypto reset (00 B8 00 00): cleared when the card took it,
    // unknown when it refused. True when it took it.
    bool cryptoResetAnswered(const std::string& reply);
    // The card reads encrypted for the program's own server, authenticated for `zone`.
    void authenticatedFor(int32_t zone);

    // False while the encryption state is unknown.
    bool encryptionKnown() const;
    // Makes the encryption state known with a crypto reset when it is not; false when the card
    // refused the reset (the state stays unknown, posted by the reset).
    bool ensureEncryptionKnown(TKeyvio& card);

    // Counts the changes made behind the program's back: a file system whose directory was read
    // at an earlier count holds an unknown directory.
    uint64_t generation() const;

    // The power-up state of a new card connection (called by the card context's reset).
    void resetForConnection();

private:
    std::atomic<bool> encryptionKnown_{true};
    std::atomic<uint64_t> generation_{0};
};

// The program's one held state of the inserted card.
THeldCardState& HeldCardState();

}  // namespace keyvio
