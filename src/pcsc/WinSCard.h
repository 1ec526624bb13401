// The PC/SC declarations the program uses, taken from the installed pcsc-lite headers.
#pragma once

#include <pcsclite.h>
#include <reader.h>
#include <winscard.h>

#include <cstdint>

namespace keyvio {

// Protocols offered on every connect: T=0 or T=1.
inline constexpr DWORD PreferredProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// Reader-state bits the watcher looks at.
inline constexpr DWORD kStateIgnore = SCARD_STATE_IGNORE;    // 0x0001
inline constexpr DWORD kStateUnknown = SCARD_STATE_UNKNOWN;  // 0x0004
inline constexpr DWORD kStateEmpty = SCARD_STATE_EMPTY;      // 0x0010
inline constexpr DWORD kStatePresent = SCARD_STATE_PRESENT;  // 0x0020
inline constexpr DWORD kStateMute = SCARD_STATE_MUTE;        // 0x0200
// The upper 16 bits of a reported state count the card arrivals and departures the service
// has seen in that reader.
inline constexpr DWORD kEventCounterMask = 0xFFFF0000;

// Receive buffer of one card exchange; a longer command is never sent.
inline constexpr std::size_t kMaxAPDULength = 260;

// Results that the service returns once its daemon has gone away (or restarted): the
// context that saw them stays unusable and has to be established again.
inline bool IsServiceLost(LONG rc) {
    return rc == static_cast<LONG>(SCARD_F_COMM_ERROR) ||
           rc == static_cast<LONG>(SCARD_E_NO_SERVICE) ||
           rc == static_cast<LONG>(SCARD_E_SERVICE_STOPPED);
}

}  // namespace keyvio
