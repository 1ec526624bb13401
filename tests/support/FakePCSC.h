// A scripted stand-in for the PC/SC library, linked into unit tests instead of libpcsclite.
// It defines the SCard* functions (same signatures as the installed pcsc-lite headers), plays
// back what the test scripted and records every call.
//
//   fakepcsc::Reset();
//   fakepcsc::SetReaders({"Reader A 00 00"});
//   fakepcsc::SetCard("3B 02 14 50");                       // ATR read after connect
//   fakepcsc::ExpectTransmit("00B600000F", "0102...9000");  // in order
//   fakepcsc::FailNext("SCardConnect", SCARD_E_SHARING_VIOLATION);
//   ... run the code ...
//   EXPECT_TRUE(fakepcsc::Unexpected().empty());
//   EXPECT_EQ(fakepcsc::TransmittedAPDUs(), (std::vector<std::string>{"00B600000F"}));
//
// Byte strings are given and returned as upper-case hexadecimal (spaces ignored on input).
// All functions are thread-safe; the watcher thread of the connector calls in concurrently.
#pragma once

#include <winscard.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fakepcsc {

// Forgets every script, recorded call and context; no readers, no card.
void Reset();

// ---- readers and card
void SetReaders(const std::vector<std::string>& names);
// Card present: the ATR returned by SCardGetAttrib(SCARD_ATTR_ATR_STRING) and the protocol
// returned by SCardConnect (SCARD_PROTOCOL_T0 or SCARD_PROTOCOL_T1).
void SetCard(const std::string& atrHex, DWORD protocol = SCARD_PROTOCOL_T1);

// ---- status changes seen by SCardGetStatusChange
// Each call of SCardGetStatusChange takes the next queued change: it sets the reader's event
// state to `eventState | SCARD_STATE_CHANGED` and returns `result`. With nothing queued the
// call blocks (like an infinite wait) until a change is queued or SCardCancel is called on its
// context (then SCARD_E_CANCELLED); a finite time-out returns SCARD_E_TIMEOUT.
// As the daemon does, the upper 16 bits of the event state carry the reader's event counter
// (card arrivals and departures so far): the fake's counter is put there unless `eventState`
// already has bits set in its upper half.
void PushStatusChange(DWORD eventState, LONG result = SCARD_S_SUCCESS);
// Short forms: a card arrives (also sets the card as SetCard does; the counter counts one
// event) / leaves (no card to connect to any more; one event) / reader empty (no event).
// A handle connected before a card left answers SCARD_W_REMOVED_CARD until it is disconnected.
void InsertCard(const std::string& atrHex, DWORD protocol = SCARD_PROTOCOL_T1);
void RemoveCard();
void ReaderEmpty();
// The card is pulled and another one (or the same) put in between two reports: the reader
// reports PRESENT again and only its event counter, two events further, shows the change.
void SwapCard(const std::string& atrHex, DWORD protocol = SCARD_PROTOCOL_T1);
// The reader's event counter now (its lower 16 bits are what the event state carries).
DWORD EventCounter();
// The daemon goes away: a blocked SCardGetStatusChange returns SCARD_F_COMM_ERROR and every
// later call on an existing context returns SCARD_E_NO_SERVICE (SCardIsValidContext still says
// valid, as the real library does). New contexts work again.
void LoseService();
// SCardEstablishContext fails with SCARD_E_NO_SERVICE while false.
void SetServiceAvailable(bool available);

// ---- card exchanges
// Expected commands, answered in order. A command that does not match the next expectation
// (or arrives when none is left) goes to the transmit handler if one is set, else it is
// recorded in Unexpected() and answered with SCARD_E_NOT_TRANSACTED.
void ExpectTransmit(const std::string& commandHex, const std::string& responseHex);
void ExpectTransmitError(const std::string& commandHex, LONG result);
// Answers every command not matched by an expectation; returns the response as hex, or an
// empty string to fail the call with SCARD_E_NOT_TRANSACTED.
void SetTransmitHandler(std::function<std::string(const std::string& commandHex)> handler);
// Commands of the queued expectations not used yet.
std::vector<std::string> PendingTransmits();
// Commands that matched nothing.
std::vector<std::string> Unexpected();
// Every command sent through SCardTransmit, in order.
std::vector<std::string> TransmittedAPDUs();
// Protocol control information of the last transmit: 0 = T=0, 1 = T=1, -1 = other or none.
int LastSendPciProtocol();

// ---- failures
// The next `times` calls of `function` (e.g. "SCardConnect") return `result` without doing
// anything else.
void FailNext(const std::string& function, LONG result, int times = 1);
// The n-th call (1-based, counted since Reset) of `function` returns `result`.
void FailCall(const std::string& function, int n, LONG result);

// ---- record
struct Call {
    std::string function;  // "SCardConnect"
    std::string detail;    // reader name, command hex, share mode ... (see each function)
    LONG result;
};
std::vector<Call> Calls();
// Function names only, in call order.
std::vector<std::string> CallNames();
int CallCount(const std::string& function);
// Waits until `function` has been called at least `count` times (or the time-out passed).
bool WaitForCalls(const std::string& function, int count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Number of calls currently blocked in SCardGetStatusChange (a blocked call is recorded in
// Calls() only when it returns).
int BlockedWaits();
// Waits until at least `count` calls are blocked in SCardGetStatusChange: the watcher has
// handled every change queued so far and waits for the next one.
bool WaitForBlockedWaits(int count = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Contexts established and not released.
int OpenContexts();

// ---- hex helpers
std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);

}  // namespace fakepcsc
