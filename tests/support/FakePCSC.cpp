#include "support/FakePCSC.h"

#include <reader.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace fakepcsc {

namespace {

struct StatusChange {
    DWORD eventState;
    LONG result;
};

struct TransmitExpectation {
    std::string command;  // upper-case hex
    std::string response;
    LONG result;
};

struct ContextInfo {
    bool stale = false;  // its daemon went away
};

struct State {
    std::mutex lock;
    std::condition_variable changed;

    std::vector<std::string> readers;
    std::string atr;
    DWORD protocol = SCARD_PROTOCOL_T1;

    SCARDCONTEXT nextContext = 0x1000;
    SCARDHANDLE nextHandle = 0x2000;
    std::map<SCARDCONTEXT, ContextInfo> contexts;
    std::set<SCARDHANDLE> handles;
    std::set<SCARDHANDLE> cardGone;  // handles whose card has left the reader
    bool serviceAvailable = true;
    uint64_t serviceGeneration = 0;  // bumped by LoseService
    std::map<SCARDCONTEXT, uint64_t> cancelGeneration;
    int blockedWaits = 0;

    std::deque<StatusChange> statusChanges;
    DWORD eventCounter = 0;
    std::deque<TransmitExpectation> transmits;
    std::function<std::string(const std::string&)> transmitHandler;
    std::vector<std::string> unexpected;
    std::vector<std::string> transmitted;
    int lastPci = -1;

    std::map<std::string, std::deque<LONG>> failNext;
    std::map<std::string, std::map<int, LONG>> failCall;
    std::map<std::string, int> counts;
    std::vector<Call> calls;
};

State& S() {
    static State state;
    return state;
}

std::string Normalise(const std::string& hex) {
    std::string out;
    for (char c : hex)
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Counts the call and returns the injected failure for it, if any. Caller holds the lock.
bool Injected(State& s, const std::string& function, LONG& result) {
    int n = ++s.counts[function];
    auto call = s.failCall.find(function);
    if (call != s.failCall.end()) {
        auto it = call->second.find(n);
        if (it != call->second.end()) {
            result = it->second;
            return true;
        }
    }
    auto next = s.failNext.find(function);
    if (next != s.failNext.end() && !next->second.empty()) {
        result = next->second.front();
        next->second.pop_front();
        return true;
    }
    return false;
}

LONG Record(State& s, const std::string& function, const std::string& detail, LONG result) {
    s.calls.push_back({function, detail, result});
    s.changed.notify_all();
    return result;
}

// A context that can be used for a call: known and of the running daemon.
LONG CheckContext(State& s, SCARDCONTEXT context) {
    auto it = s.contexts.find(context);
    if (it == s.contexts.end()) return SCARD_E_INVALID_HANDLE;
    if (it->second.stale) return SCARD_E_NO_SERVICE;
    return SCARD_S_SUCCESS;
}

std::string Number(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(value));
    return text;
}

}  // namespace

// ---------------------------------------------------------------- scripting

void Reset() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    s.readers.clear();
    s.atr.clear();
    s.protocol = SCARD_PROTOCOL_T1;
    s.contexts.clear();
    s.handles.clear();
    s.cardGone.clear();
    s.serviceAvailable = true;
    ++s.serviceGeneration;
    s.cancelGeneration.clear();
    s.statusChanges.clear();
    s.eventCounter = 0;
    s.transmits.clear();
    s.transmitHandler = nullptr;
    s.unexpected.clear();
    s.transmitted.clear();
    s.lastPci = -1;
    s.failNext.clear();
    s.failCall.clear();
    s.counts.clear();
    s.calls.clear();
    s.changed.notify_all();
}

void SetReaders(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(S().lock);
    S().readers = names;
}

void SetCard(const std::string& atrHex, DWORD protocol) {
    std::lock_guard<std::mutex> lock(S().lock);
    S().atr = FromHex(atrHex);
    S().protocol = protocol;
}

namespace {

// Queues a change with the reader's event counter `events` further on. Caller holds the lock.
void QueueChange(State& s, DWORD eventState, LONG result, DWORD events) {
    s.eventCounter = (s.eventCounter + events) & 0xFFFF;
    if ((eventState & 0xFFFF0000) == 0) eventState |= s.eventCounter << 16;
    s.statusChanges.push_back({eventState, result});
    s.changed.notify_all();
}

}  // namespace

void PushStatusChange(DWORD eventState, LONG result) {
    std::lock_guard<std::mutex> lock(S().lock);
    QueueChange(S(), eventState, result, 0);
}

void InsertCard(const std::string& atrHex, DWORD protocol) {
    std::lock_guard<std::mutex> lock(S().lock);
    S().atr = FromHex(atrHex);
    S().protocol = protocol;
    QueueChange(S(), SCARD_STATE_PRESENT, SCARD_S_SUCCESS, 1);
}

void RemoveCard() {
    std::lock_guard<std::mutex> lock(S().lock);
    S().atr.clear();
    S().cardGone = S().handles;
    QueueChange(S(), SCARD_STATE_EMPTY, SCARD_S_SUCCESS, 1);
}

void SwapCard(const std::string& atrHex, DWORD protocol) {
    std::lock_guard<std::mutex> lock(S().lock);
    S().cardGone = S().handles;
    S().atr = FromHex(atrHex);
    S().protocol = protocol;
    QueueChange(S(), SCARD_STATE_PRESENT, SCARD_S_SUCCESS, 2);
}

DWORD EventCounter() {
    std::lock_guard<std::mutex> lock(S().lock);
    return S().eventCounter;
}

void ReaderEmpty() {
    PushStatusChange(SCARD_STATE_EMPTY);
}

void LoseService() {
    std::lock_guard<std::mutex> lock(S().lock);
    for (auto& [context, info] : S().contexts) info.stale = true;
    ++S().serviceGeneration;
    S().changed.notify_all();
}

void SetServiceAvailable(bool available) {
    std::lock_guard<std::mutex> lock(S().lock);
    S().serviceAvailable = available;
}

void ExpectTransmit(const std::string& commandHex, const std::string& responseHex) {
    std::lock_guard<std::mutex> lock(S().lock);
    S().transmits.push_back({Normalise(commandHex), FromHex(responseHex), SCARD_S_SUCCESS});
}

void ExpectTransmitError(const std::string& commandHex, LONG result) {
    std::lock_guard<std::mutex> lock(S().lock);
    S().transmits.push_back({Normalise(commandHex), std::string(), result});
}

void SetTransmitHandler(std::function<std::string(const std::string&)> handler) {
    std::lock_guard<std::mutex> lock(S().lock);
    S().transmitHandler = std::move(handler);
}

std::vector<std::string> PendingTransmits() {
    std::lock_guard<std::mutex> lock(S().lock);
    std::vector<std::string> out;
    for (const auto& t : S().transmits) out.push_back(t.command);
    return out;
}

std::vector<std::string> Unexpected() {
    std::lock_guard<std::mutex> lock(S().lock);
    return S().unexpected;
}

std::vector<std::string> TransmittedAPDUs() {
    std::lock_guard<std::mutex> lock(S().lock);
    return S().transmitted;
}

int LastSendPciProtocol() {
    std::lock_guard<std::mutex> lock(S().lock);
    return S().lastPci;
}

void FailNext(const std::string& function, LONG result, int times) {
    std::lock_guard<std::mutex> lock(S().lock);
    for (int i = 0; i < times; ++i) S().failNext[function].push_back(result);
}

void FailCall(const std::string& function, int n, LONG result) {
    std::lock_guard<std::mutex> lock(S().lock);
    S().failCall[function][n] = result;
}

std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(S().lock);
    return S().calls;
}

std::vector<std::string> CallNames() {
    std::lock_guard<std::mutex> lock(S().lock);
    std::vector<std::string> out;
    for (const auto& c : S().calls) out.push_back(c.function);
    return out;
}

int CallCount(const std::string& function) {
    std::lock_guard<std::mutex> lock(S().lock);
    return static_cast<int>(std::count_if(S().calls.begin(), S().calls.end(),
                                          [&](const Call& c) { return c.function == function; }));
}

bool WaitForCalls(const std::string& function, int count, std::chrono::milliseconds timeout) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.lock);
    return s.changed.wait_for(lock, timeout, [&] {
        return std::count_if(s.calls.begin(), s.calls.end(),
                             [&](const Call& c) { return c.function == function; }) >= count;
    });
}

int BlockedWaits() {
    std::lock_guard<std::mutex> lock(S().lock);
    return S().blockedWaits;
}

bool WaitForBlockedWaits(int count, std::chrono::milliseconds timeout) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.lock);
    return s.changed.wait_for(lock, timeout,
                              [&] { return s.blockedWaits >= count && s.statusChanges.empty(); });
}

int OpenContexts() {
    std::lock_guard<std::mutex> lock(S().lock);
    return static_cast<int>(S().contexts.size());
}

std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

std::string FromHex(const std::string& hex) {
    std::string clean = Normalise(hex);
    std::string out;
    for (std::size_t i = 0; i + 1 < clean.size(); i += 2)
        out += static_cast<char>(std::stoi(clean.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace fakepcsc

// ---------------------------------------------------------------- the PC/SC functions

using fakepcsc::S;

extern "C" {

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

LONG SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    const std::string detail = fakepcsc::Number(dwScope);
    LONG rc;
    if (fakepcsc::Injected(s, "SCardEstablishContext", rc))
        return fakepcsc::Record(s, "SCardEstablishContext", detail, rc);
    if (!s.serviceAvailable)
        return fakepcsc::Record(s, "SCardEstablishContext", detail, SCARD_E_NO_SERVICE);
    if (!phContext)
        return fakepcsc::Record(s, "SCardEstablishContext", detail, SCARD_E_INVALID_PARAMETER);
    SCARDCONTEXT context = s.nextContext++;
    s.contexts[context] = {};
    *phContext = context;
    return fakepcsc::Record(s, "SCardEstablishContext", detail, SCARD_S_SUCCESS);
}

LONG SCardReleaseContext(SCARDCONTEXT hContext) {
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    LONG rc;
    if (!fakepcsc::Injected(s, "SCardReleaseContext", rc))
        rc = s.contexts.erase(hContext) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
    return fakepcsc::Record(s, "SCardReleaseContext", "", rc);
}

LONG SCardIsValidContext(SCARDCONTEXT hContext) {
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    LONG rc;
    if (!fakepcsc::Injected(s, "SCardIsValidContext", rc))
        rc = s.contexts.count(hContext) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
    return fakepcsc::Record(s, "SCardIsValidContext", "", rc);
}

LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    const std::string detail = mszReaders ? "buffer" : "size";
    LONG rc;
    if (fakepcsc::Injected(s, "SCardListReaders", rc))
        return fakepcsc::Record(s, "SCardListReaders", detail, rc);
    rc = fakepcsc::CheckContext(s, hContext);
    if (rc != SCARD_S_SUCCESS) return fakepcsc::Record(s, "SCardListReaders", detail, rc);
    if (!pcchReaders)
        return fakepcsc::Record(s, "SCardListReaders", detail, SCARD_E_INVALID_PARAMETER);
    if (s.readers.empty()) {
        *pcchReaders = 0;
        return fakepcsc::Record(s, "SCardListReaders", detail, SCARD_E_NO_READERS_AVAILABLE);
    }
    std::string multi;
    for (const auto& name : s.readers) multi += name + '\0';
    multi += '\0';
    if (mszReaders) {
        if (*pcchReaders < multi.size()) {
            *pcchReaders = static_cast<DWORD>(multi.size());
            return fakepcsc::Record(s, "SCardListReaders", detail, SCARD_E_INSUFFICIENT_BUFFER);
        }
        std::memcpy(mszReaders, multi.data(), multi.size());
    }
    *pcchReaders = static_cast<DWORD>(multi.size());
    return fakepcsc::Record(s, "SCardListReaders", detail, SCARD_S_SUCCESS);
}

LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates,
                          DWORD cReaders) {
    auto& s = S();
    std::unique_lock<std::mutex> lock(s.lock);
    const std::string detail = (cReaders > 0 && rgReaderStates && rgReaderStates[0].szReader)
                                   ? rgReaderStates[0].szReader
                                   : "";
    LONG rc;
    if (fakepcsc::Injected(s, "SCardGetStatusChange", rc))
        return fakepcsc::Record(s, "SCardGetStatusChange", detail, rc);
    rc = fakepcsc::CheckContext(s, hContext);
    if (rc != SCARD_S_SUCCESS) return fakepcsc::Record(s, "SCardGetStatusChange", detail, rc);

    const uint64_t cancelAtStart = s.cancelGeneration[hContext];
    const uint64_t serviceAtStart = s.serviceGeneration;
    auto ready = [&] {
        return !s.statusChanges.empty() || s.cancelGeneration[hContext] != cancelAtStart ||
               s.serviceGeneration != serviceAtStart;
    };
    ++s.blockedWaits;
    s.changed.notify_all();
    bool woken = true;
    if (dwTimeout == INFINITE)
        s.changed.wait(lock, ready);
    else
        woken = s.changed.wait_for(lock, std::chrono::milliseconds(dwTimeout), ready);
    --s.blockedWaits;

    if (s.serviceGeneration != serviceAtStart)
        return fakepcsc::Record(s, "SCardGetStatusChange", detail, SCARD_F_COMM_ERROR);
    if (s.cancelGeneration[hContext] != cancelAtStart)
        return fakepcsc::Record(s, "SCardGetStatusChange", detail, SCARD_E_CANCELLED);
    if (!woken) return fakepcsc::Record(s, "SCardGetStatusChange", detail, SCARD_E_TIMEOUT);

    fakepcsc::StatusChange change = s.statusChanges.front();
    s.statusChanges.pop_front();
    if (change.result == SCARD_S_SUCCESS && cReaders > 0 && rgReaderStates) {
        SCARD_READERSTATE& state = rgReaderStates[0];
        state.dwEventState = change.eventState | SCARD_STATE_CHANGED;
        if (change.eventState & SCARD_STATE_PRESENT) {
            state.cbAtr = static_cast<DWORD>(std::min<std::size_t>(s.atr.size(), MAX_ATR_SIZE));
            std::memcpy(state.rgbAtr, s.atr.data(), state.cbAtr);
        } else {
            state.cbAtr = 0;
        }
    }
    return fakepcsc::Record(s, "SCardGetStatusChange", detail, change.result);
}

LONG SCardCancel(SCARDCONTEXT hContext) {
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    LONG rc;
    if (!fakepcsc::Injected(s, "SCardCancel", rc)) {
        rc = fakepcsc::CheckContext(s, hContext);
        // Like the real service, a cancel wakes only a wait that is in progress.
        if (rc == SCARD_S_SUCCESS) ++s.cancelGeneration[hContext];
    }
    return fakepcsc::Record(s, "SCardCancel", "", rc);
}

LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                  DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    const std::string reader = szReader ? szReader : "";
    const std::string detail =
        reader + "|" + fakepcsc::Number(dwShareMode) + "|" + fakepcsc::Number(dwPreferredProtocols);
    LONG rc;
    if (fakepcsc::Injected(s, "SCardConnect", rc))
        return fakepcsc::Record(s, "SCardConnect", detail, rc);
    rc = fakepcsc::CheckContext(s, hContext);
    if (rc != SCARD_S_SUCCESS) return fakepcsc::Record(s, "SCardConnect", detail, rc);
    if (std::find(s.readers.begin(), s.readers.end(), reader) == s.readers.end())
        return fakepcsc::Record(s, "SCardConnect", detail, SCARD_E_UNKNOWN_READER);
    if (s.atr.empty()) return fakepcsc::Record(s, "SCardConnect", detail, SCARD_E_NO_SMARTCARD);
    SCARDHANDLE handle = s.nextHandle++;
    s.handles.insert(handle);
    if (phCard) *phCard = handle;
    if (pdwActiveProtocol) *pdwActiveProtocol = s.protocol;
    return fakepcsc::Record(s, "SCardConnect", detail, SCARD_S_SUCCESS);
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    const std::string detail = fakepcsc::Number(dwDisposition);
    LONG rc;
    if (!fakepcsc::Injected(s, "SCardDisconnect", rc))
        rc = s.handles.erase(hCard) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
    s.cardGone.erase(hCard);
    return fakepcsc::Record(s, "SCardDisconnect", detail, rc);
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer,
                   DWORD cbSendLength, SCARD_IO_REQUEST*, LPBYTE pbRecvBuffer,
                   LPDWORD pcbRecvLength) {
    auto& s = S();
    std::unique_lock<std::mutex> lock(s.lock);
    const std::string command = fakepcsc::ToHex(
        std::string(reinterpret_cast<const char*>(pbSendBuffer), pbSendBuffer ? cbSendLength : 0));
    s.transmitted.push_back(command);
    s.lastPci = pioSendPci == &g_rgSCardT0Pci ? 0 : pioSendPci == &g_rgSCardT1Pci ? 1 : -1;
    LONG rc;
    if (fakepcsc::Injected(s, "SCardTransmit", rc))
        return fakepcsc::Record(s, "SCardTransmit", command, rc);
    if (!s.handles.count(hCard))
        return fakepcsc::Record(s, "SCardTransmit", command, SCARD_E_INVALID_HANDLE);
    if (s.cardGone.count(hCard))
        return fakepcsc::Record(s, "SCardTransmit", command, SCARD_W_REMOVED_CARD);

    std::string response;
    rc = SCARD_S_SUCCESS;
    if (!s.transmits.empty() && s.transmits.front().command == command) {
        response = s.transmits.front().response;
        rc = s.transmits.front().result;
        s.transmits.pop_front();
    } else if (s.transmitHandler) {
        auto handler = s.transmitHandler;
        lock.unlock();
        std::string responseHex = handler(command);
        lock.lock();
        response = fakepcsc::FromHex(responseHex);
        if (response.empty()) rc = SCARD_E_NOT_TRANSACTED;
    } else {
        s.unexpected.push_back(command);
        rc = SCARD_E_NOT_TRANSACTED;
    }
    if (rc == SCARD_S_SUCCESS) {
        if (!pcbRecvLength || !pbRecvBuffer || *pcbRecvLength < response.size())
            return fakepcsc::Record(s, "SCardTransmit", command, SCARD_E_INSUFFICIENT_BUFFER);
        std::memcpy(pbRecvBuffer, response.data(), response.size());
        *pcbRecvLength = static_cast<DWORD>(response.size());
    }
    return fakepcsc::Record(s, "SCardTransmit", command, rc);
}

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    const std::string detail = fakepcsc::Number(dwAttrId);
    LONG rc;
    if (fakepcsc::Injected(s, "SCardGetAttrib", rc))
        return fakepcsc::Record(s, "SCardGetAttrib", detail, rc);
    if (!s.handles.count(hCard))
        return fakepcsc::Record(s, "SCardGetAttrib", detail, SCARD_E_INVALID_HANDLE);
    if (s.cardGone.count(hCard))
        return fakepcsc::Record(s, "SCardGetAttrib", detail, SCARD_W_REMOVED_CARD);
    if (dwAttrId != SCARD_ATTR_ATR_STRING)
        return fakepcsc::Record(s, "SCardGetAttrib", detail, SCARD_E_UNSUPPORTED_FEATURE);
    if (!pcbAttrLen)
        return fakepcsc::Record(s, "SCardGetAttrib", detail, SCARD_E_INVALID_PARAMETER);
    if (pbAttr) {
        if (*pcbAttrLen < s.atr.size())
            return fakepcsc::Record(s, "SCardGetAttrib", detail, SCARD_E_INSUFFICIENT_BUFFER);
        std::memcpy(pbAttr, s.atr.data(), s.atr.size());
    }
    *pcbAttrLen = static_cast<DWORD>(s.atr.size());
    return fakepcsc::Record(s, "SCardGetAttrib", detail, SCARD_S_SUCCESS);
}

LONG SCardStatus(SCARDHANDLE hCard, LPSTR mszReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                 LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    LONG rc;
    if (fakepcsc::Injected(s, "SCardStatus", rc)) return fakepcsc::Record(s, "SCardStatus", "", rc);
    if (!s.handles.count(hCard))
        return fakepcsc::Record(s, "SCardStatus", "", SCARD_E_INVALID_HANDLE);
    if (s.atr.empty() || s.cardGone.count(hCard))
        return fakepcsc::Record(s, "SCardStatus", "", SCARD_W_REMOVED_CARD);
    const std::string reader = s.readers.empty() ? std::string() : s.readers.front();
    if (pcchReaderLen) {
        if (mszReaderName && *pcchReaderLen >= reader.size() + 2) {
            std::memcpy(mszReaderName, reader.c_str(), reader.size() + 1);
            mszReaderName[reader.size() + 1] = '\0';
        }
        *pcchReaderLen = static_cast<DWORD>(reader.size() + 2);
    }
    if (pdwState) *pdwState = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
    if (pdwProtocol) *pdwProtocol = s.protocol;
    if (pcbAtrLen) {
        if (pbAtr) {
            if (*pcbAtrLen < s.atr.size())
                return fakepcsc::Record(s, "SCardStatus", "", SCARD_E_INSUFFICIENT_BUFFER);
            std::memcpy(pbAtr, s.atr.data(), s.atr.size());
        }
        *pcbAtrLen = static_cast<DWORD>(s.atr.size());
    }
    return fakepcsc::Record(s, "SCardStatus", "", SCARD_S_SUCCESS);
}

// The rest of the API is not used by the program; present so that any caller links.
LONG SCardReconnect(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD) {
    return SCARD_E_UNSUPPORTED_FEATURE;
}
LONG SCardBeginTransaction(SCARDHANDLE) {
    return SCARD_E_UNSUPPORTED_FEATURE;
}
LONG SCardEndTransaction(SCARDHANDLE, DWORD) {
    return SCARD_E_UNSUPPORTED_FEATURE;
}
LONG SCardControl(SCARDHANDLE, DWORD, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD) {
    return SCARD_E_UNSUPPORTED_FEATURE;
}
LONG SCardListReaderGroups(SCARDCONTEXT, LPSTR, LPDWORD) {
    return SCARD_E_UNSUPPORTED_FEATURE;
}
LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID) {
    return SCARD_S_SUCCESS;
}
LONG SCardSetAttrib(SCARDHANDLE, DWORD, LPCBYTE, DWORD) {
    return SCARD_E_UNSUPPORTED_FEATURE;
}

const char* pcsc_stringify_error(const LONG pcscError) {
    static thread_local char text[32];
    std::snprintf(text, sizeof text, "PC/SC error 0x%08X", static_cast<unsigned>(pcscError));
    return text;
}

}  // extern "C"
