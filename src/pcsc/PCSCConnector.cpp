#include "pcsc/PCSCConnector.h"

#include <chrono>
#include <exception>

#include "messages/MessageQueue.h"

namespace keyvio {

namespace {

std::atomic<bool> g_watcherActive{false};
std::atomic<TPCSCConnector*> g_currentConnector{nullptr};

constexpr DWORD kScopeSystem = SCARD_SCOPE_SYSTEM;  // 2
constexpr DWORD kInfinite = 0xFFFFFFFF;
constexpr std::size_t kATRBufferSize = 33;
const char* const kICCTypeUnknown = "UNKNOWN";

bool Succeeded(LONG rc) {
    return rc == SCARD_S_SUCCESS;
}

void PostHandlerFailure(const std::string& where, const std::string& what) {
    try {
        PostLoggedError("Card reader " + where + " failed: " + what);
    } catch (...) {
        // Nothing more can be done at a thread boundary.
    }
}

}  // namespace

bool WatcherActive() {
    return g_watcherActive.load();
}

TPCSCConnector* CurrentPCSCConnector() {
    return g_currentConnector.load();
}

void SetCurrentPCSCConnector(TPCSCConnector* connector) {
    g_currentConnector.store(connector);
}

TPCSCConnector::TPCSCConnector() {
    g_watcherActive = false;
}

TPCSCConnector::~TPCSCConnector() {
    CloseAndDisconnect();
    StopWatcherThread();
    if (FRetiredWatcher.joinable() && FRetiredWatcher.get_id() != std::this_thread::get_id())
        FRetiredWatcher.join();
    FContext.reset();
    FWatcherContext.reset();
    TPCSCConnector* self = this;
    g_currentConnector.compare_exchange_strong(self, nullptr);
}

// ---------------------------------------------------------------- events

void TPCSCConnector::RaiseEvent(const TNotifyEvent& event, const char* name) {
    if (!event) return;
    try {
        event(this);
    } catch (const std::exception& e) {
        PostHandlerFailure(std::string("event ") + name, e.what());
    } catch (...) {
        PostHandlerFailure(std::string("event ") + name, "unknown exception");
    }
}

void TPCSCConnector::RaiseError(TErrSource source, LONG rc) {
    if (!OnError) return;
    try {
        OnError(this, source, static_cast<uint32_t>(rc));
    } catch (const std::exception& e) {
        PostHandlerFailure("error event", e.what());
    } catch (...) {
        PostHandlerFailure("error event", "unknown exception");
    }
}

void TPCSCConnector::PcscContext::reset(SCARDCONTEXT fresh) {
    if (value_ != 0 && value_ != fresh) SCardReleaseContext(value_);
    value_ = fresh;
}

void TPCSCConnector::Fail(TErrSource source, LONG rc) {
    NoteResult(rc);
    RaiseError(source, rc);
}

void TPCSCConnector::NoteResult(LONG rc) {
    FLastError = static_cast<uint32_t>(rc);
    // Both contexts talk to the same daemon: when one sees it gone, the other is gone too.
    if (IsServiceLost(rc)) {
        FContextLost = true;
        FWatcherContextLost = true;
    }
}

// ---------------------------------------------------------------- contexts and reader list

bool TPCSCConnector::EstablishContext(PcscContext& context, TErrSource source) {
    SCARDCONTEXT fresh = 0;
    LONG rc = SCardEstablishContext(kScopeSystem, nullptr, nullptr, &fresh);
    if (!Succeeded(rc)) {
        context.reset();
        FLastError = static_cast<uint32_t>(rc);
        RaiseError(source, rc);
        return false;
    }
    context.reset(fresh);
    return true;
}

bool TPCSCConnector::RenewContext() {
    CloseAndDisconnect();
    FContext.reset();
    FContextLost = false;
    return EstablishContext(FContext, esInit);
}

bool TPCSCConnector::Init() {
    if (!FContext) {
        if (!EstablishContext(FContext, esInit)) return false;
        FContextLost = false;
    }
    // A context of a daemon that has gone away stays unusable even when the daemon is back,
    // and the library still calls it valid: a failure that said so counts as invalid too.
    if (FContextLost || !Succeeded(SCardIsValidContext(FContext.get()))) {
        if (!RenewContext()) return false;
    }

    CloseAndDisconnect();
    FNumReaders = 0;

    bool result = false;
    DWORD size = 0;
    LONG rc = SCardListReaders(FContext.get(), nullptr, nullptr, &size);
    if (!Succeeded(rc)) {
        NoteResult(rc);
        FReaderList.clear();
        FNumReaders = 0;
        RaiseError(esInit, rc);
        RaiseEvent(OnReaderListChange, "OnReaderListChange");
        result = rc == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE);
        // No return here, on purpose: the list is asked for a second time even after the size
        // query failed. When that fails too, the first answer decides: "no readers" means the
        // service was reached (an empty list, true), any other failure that it was not. When it
        // succeeds, its list (empty after a failed size query) is the reader list.
    }

    std::vector<char> buffer(size);
    DWORD length = size;
    rc = SCardListReaders(FContext.get(), nullptr, buffer.empty() ? nullptr : buffer.data(), &length);
    if (!Succeeded(rc)) {
        Fail(esInit, rc);
        return result;
    }

    FReaderList.clear();
    std::size_t end = std::min<std::size_t>(length, buffer.size());
    std::size_t pos = 0;
    while (pos < end && buffer[pos] != '\0') {
        std::size_t stop = pos;
        while (stop < end && buffer[stop] != '\0') ++stop;
        FReaderList.emplace_back(buffer.data() + pos, stop - pos);
        pos = stop + 1;
    }
    FNumReaders = static_cast<int32_t>(FReaderList.size());
    RaiseEvent(OnReaderListChange, "OnReaderListChange");
    return true;
}

std::string TPCSCConnector::ActiveReaderName() const {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FActiveReaderName;
}

void TPCSCConnector::SetUseReaderNum(int32_t index) {
    if (index < 0 || index >= static_cast<int32_t>(FReaderList.size())) return;
    const std::string& entry = FReaderList[static_cast<std::size_t>(index)];
    if (index == FUseReaderNum && ActiveReaderName() == entry) return;
    CloseAndDisconnect();
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        FActiveReaderName = entry;
    }
    FUseReaderNum = index;
}

// ---------------------------------------------------------------- watcher

bool TPCSCConnector::Open() {
    CloseAndDisconnect();
    if (FUseReaderNum < 0) return false;

    if (FWatcherContext &&
        (FWatcherContextLost || !Succeeded(SCardIsValidContext(FWatcherContext.get()))))
        FWatcherContext.reset();
    FWatcherContextLost = false;
    if (!FWatcherContext && !EstablishContext(FWatcherContext, esOpen)) return false;

    if (!g_watcherActive.exchange(true)) {
        StopWatcherThread();  // reaps a watcher that ended on an error
        auto run = std::make_shared<WatcherRun>();
        FWatcherRun = run;
        FWatcher = std::thread([this, run] { CardWatcherThread(run); });
        FThreadID = static_cast<uint32_t>(std::hash<std::thread::id>{}(FWatcher.get_id())) | 1u;
        {
            std::lock_guard<std::mutex> lock(run->lock);
            run->registered = true;
        }
        run->go.notify_all();
    }
    return true;
}

void TPCSCConnector::CardWatcherThread(std::shared_ptr<WatcherRun> run) {
    {
        std::unique_lock<std::mutex> lock(run->lock);
        run->go.wait(lock, [&] { return run->registered || run->stop.load(); });
    }
    try {
        const std::string readerName = ActiveReaderName();
        SCARD_READERSTATE state{};
        state.szReader = readerName.c_str();
        state.pvUserData = nullptr;
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        state.dwEventState = 0;

        while (g_watcherActive && !run->stop) {
            LONG rc = SCardGetStatusChange(FWatcherContext.get(), kInfinite, &state, 1);
            if (rc == static_cast<LONG>(SCARD_E_TIMEOUT) ||
                rc == static_cast<LONG>(SCARD_E_CANCELLED))
                continue;
            if (Succeeded(rc)) {
                if (run->stop) break;
                ProcessReaderState(state.dwCurrentState, state.dwEventState);
                state.dwCurrentState = state.dwEventState;
                state.dwEventState = 0;
                continue;
            }
            NoteResult(rc);
            // Whatever ended the wait, the next Open starts on a fresh watcher context.
            FWatcherContextLost = true;
            if (!run->stop) RaiseError(esGetStatus, rc);
            break;  // WatcherActive stays set until Close
        }
    } catch (const std::exception& e) {
        PostHandlerFailure("watcher", e.what());
    } catch (...) {
        PostHandlerFailure("watcher", "unknown exception");
    }
    std::lock_guard<std::mutex> lock(run->lock);
    run->done = true;
    run->ended.notify_all();
}

void TPCSCConnector::StopWatcherThread() {
    if (FRetiredWatcher.joinable() && FRetiredWatcher.get_id() != std::this_thread::get_id())
        FRetiredWatcher.join();
    if (!FWatcher.joinable()) return;
    std::shared_ptr<WatcherRun> run = FWatcherRun;
    {
        std::lock_guard<std::mutex> lock(run->lock);
        run->stop = true;
    }
    run->go.notify_all();
    if (FWatcher.get_id() == std::this_thread::get_id()) {
        // Stopped from one of its own event handlers: it leaves its loop when the handler
        // returns. Its successor (if any) must not be mistaken for it.
        FRetiredWatcher = std::move(FWatcher);
        FWatcherRun.reset();
        return;
    }
    // A cancel that arrives before the watcher enters its wait is lost, so keep cancelling
    // until the thread has ended.
    std::unique_lock<std::mutex> lock(run->lock);
    while (!run->done) {
        lock.unlock();
        if (FWatcherContext) SCardCancel(FWatcherContext.get());
        lock.lock();
        run->ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return run->done; });
    }
    lock.unlock();
    FWatcher.join();
    FWatcherRun.reset();
}

void TPCSCConnector::Close() {
    if (Connected()) Disconnect();
    if (g_watcherActive) {
        g_watcherActive = false;
        FThreadID = 0;
        if (FWatcherContext) SCardCancel(FWatcherContext.get());
    }
    StopWatcherThread();
}

void TPCSCConnector::CloseAndDisconnect() {
    if (Connected()) Disconnect();
    if (g_watcherActive) Close();
}

void TPCSCConnector::ProcessReaderState(DWORD oldState, DWORD newState) {
    auto in = [](DWORD word, DWORD bit) { return (word & bit) != 0; };

    // A card pulled and put back between two reports leaves the reader PRESENT in both, and
    // only the event counter tells: that is the removal of the old card, then the arrival of
    // a new one (whose connection has to be made afresh).
    if (in(oldState, kStatePresent) && in(newState, kStatePresent) &&
        (oldState & kEventCounterMask) != (newState & kEventCounterMask)) {
        ProcessReaderState(oldState, kStateEmpty);
        ProcessReaderState(kStateEmpty, newState);
        return;
    }

    // 1. The card does not answer.
    if (in(newState, kStateMute) && !in(oldState, kStateMute))
        RaiseEvent(OnCardInvalid, "OnCardInvalid");

    // 2. A card arrived; the insertion handler may connect to it from here.
    if (in(newState, kStatePresent) && !in(oldState, kStatePresent) && !in(newState, kStateMute) &&
        !in(newState, kStateIgnore)) {
        RaiseEvent(OnCardInserted, "OnCardInserted");
        if (Connected()) GetCardAttributes();
    }

    // 3. The card left: forget its attributes, tell the handler, then drop the connection.
    // There is no card left to reset: asking the service for a reset fails, and pcscd then
    // records the reader as holding a card again, which hides this removal from every client
    // that has not seen it yet (and, under load, the next pull as well).
    if (in(oldState, kStatePresent) && !in(newState, kStatePresent)) {
        ClearCardAttributes();
        RaiseEvent(OnCardRemoved, "OnCardRemoved");
        DropConnection(SCARD_LEAVE_CARD);
    }

    // 4. The reader became empty.
    if (in(newState, kStateEmpty) && !in(oldState, kStateEmpty))
        RaiseEvent(OnReaderWaiting, "OnReaderWaiting");

    // 5. The reader went away while a card was in it.
    if (in(newState, kStateUnknown) && !in(oldState, kStateUnknown) &&
        in(oldState, kStatePresent) && !in(newState, kStatePresent))
        RaiseEvent(OnReaderRemoved, "OnReaderRemoved");

    // 6. The reader went away while it was empty.
    if (!in(oldState, kStatePresent) && !in(newState, kStatePresent) && in(oldState, kStateEmpty) &&
        !in(newState, kStateEmpty) && !in(oldState, kStateMute) && !in(newState, kStateMute) &&
        !in(newState, kStateIgnore))
        RaiseEvent(OnReaderRemoved, "OnReaderRemoved");
}

// ---------------------------------------------------------------- card connection

bool TPCSCConnector::Connect(int32_t dwShareMode) {
    if (Connected()) Disconnect();
    if (FUseReaderNum >= 0) {
        bool connected = ConnectSelectedReader(dwShareMode);
        std::lock_guard<std::mutex> lock(FStateLock);
        FConnected = connected;
    }
    return Connected();
}

bool TPCSCConnector::ConnectSelectedReader(int32_t dwShareMode) {
    const std::string readerName = ActiveReaderName();
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    LONG rc = SCardConnect(FContext.get(), readerName.c_str(), static_cast<DWORD>(dwShareMode),
                           PreferredProtocols, &handle, &protocol);
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        FCardHandle = handle;
        FAttrProtocol = protocol;
    }
    if (Succeeded(rc) || rc == static_cast<LONG>(SCARD_W_REMOVED_CARD)) {
        std::lock_guard<std::mutex> lock(FStateLock);
        ++FConnectionNumber;
    }
    if (Succeeded(rc)) {
        GetCardAttributes();
        return true;
    }
    // The card was pulled during the connect: the watcher reports the removal.
    if (rc == static_cast<LONG>(SCARD_W_REMOVED_CARD)) return true;
    Fail(esConnect, rc);
    return false;
}

void TPCSCConnector::GetCardAttributes() {
    SCARDHANDLE handle;
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        handle = FCardHandle;
    }
    unsigned char buffer[kATRBufferSize] = {};
    DWORD length = kATRBufferSize;
    LONG rc = SCardGetAttrib(handle, SCARD_ATTR_ATR_STRING, buffer, &length);
    if (!Succeeded(rc)) {
        // Some reader drivers (the virtual reader among them) do not offer the ATR as an
        // attribute; the card status carries the same bytes.
        DWORD state = 0, protocol = 0;
        length = kATRBufferSize;
        rc = SCardStatus(handle, nullptr, nullptr, &state, &protocol, buffer, &length);
    }
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        if (Succeeded(rc))
            FAttrCardATR.assign(reinterpret_cast<const char*>(buffer),
                                std::min<std::size_t>(length, kATRBufferSize));
        else
            FAttrCardATR.clear();
        FAttrVendorName.clear();
        FAttrVendorSerial.clear();
        FAttrICCType = kICCTypeUnknown;
    }
    RaiseEvent(OnCardActive, "OnCardActive");
}

void TPCSCConnector::ClearCardAttributes() {
    std::lock_guard<std::mutex> lock(FStateLock);
    FAttrCardATR.clear();
    FAttrVendorName.clear();
    FAttrVendorSerial.clear();
    FAttrICCType = kICCTypeUnknown;
}

void TPCSCConnector::Disconnect() {
    DropConnection(SCARD_RESET_CARD);
}

void TPCSCConnector::DropConnection(DWORD disposition) {
    SCARDHANDLE handle;
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        if (!FConnected) return;
        FConnected = false;
        handle = FCardHandle;
        FCardHandle = 0;
    }
    LONG rc = SCardDisconnect(handle, disposition);
    if (!Succeeded(rc)) {
        Fail(esDisconnect, rc);
    }
}

// ---------------------------------------------------------------- card exchanges

namespace {
// How long a failed command waits for the service to tell whether the card is still there
// (pcscd looks for a card every 400 ms).
constexpr auto kCardGoneCheck = std::chrono::milliseconds(1000);
}  // namespace

bool TPCSCConnector::MayMeanCardGone(LONG rc) {
    switch (rc) {
    case SCARD_E_NOT_TRANSACTED:
    case SCARD_W_REMOVED_CARD:
    case SCARD_E_NO_SMARTCARD:
    case SCARD_E_COMM_DATA_LOST:
    case SCARD_W_UNPOWERED_CARD:
    case SCARD_W_UNRESPONSIVE_CARD:
        return true;
    default:
        return false;
    }
}

bool TPCSCConnector::WatcherDropped(SCARDHANDLE handle) const {
    // The service notices a pulled card on its next look at the reader (a few times a second)
    // and the watcher then closes the connection. Nothing else is asked of the service here:
    // a status call on a handle the watcher is closing at that moment is not safe in the
    // client library.
    const auto deadline = std::chrono::steady_clock::now() + kCardGoneCheck;
    while (ConnectedWith(handle)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool TPCSCConnector::ConnectedWith(SCARDHANDLE handle) const {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FConnected && FCardHandle == handle;
}

std::string TPCSCConnector::GetResponseFromCard(const std::string& apdu) {
    return Exchange(apdu, std::nullopt);
}

std::string TPCSCConnector::GetResponseFromCard(const std::string& apdu, uint64_t connection) {
    if (connection == 0) return {};
    return Exchange(apdu, connection);
}

std::string TPCSCConnector::Exchange(const std::string& apdu, std::optional<uint64_t> connection) {
    std::lock_guard<std::recursive_mutex> exchange(FExchangeLock);
    if (apdu.size() > kMaxAPDULength) return {};

    // The handle is taken together with the number of its connection: when the card has been
    // replaced since, the command is not sent; when it is replaced during the command, the old
    // handle is no longer valid and the command fails instead of reaching the new card.
    SCARDHANDLE handle;
    DWORD protocol;
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        if (connection && !(FConnected && FConnectionNumber == *connection)) return {};
        handle = FCardHandle;
        protocol = FAttrProtocol;
    }
    const SCARD_IO_REQUEST* sendPci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    unsigned char response[kMaxAPDULength];
    DWORD length = kMaxAPDULength;
    LONG rc = SCardTransmit(handle, sendPci, reinterpret_cast<const unsigned char*>(apdu.data()),
                            static_cast<DWORD>(apdu.size()), nullptr, response, &length);
    if (rc == static_cast<LONG>(SCARD_E_COMM_DATA_LOST) && apdu.size() == 4)
        return std::string("\x90\x00", 2);
    if (!Succeeded(rc)) {
        if (MayMeanCardGone(rc) && WatcherDropped(handle)) {
            // The card left during the command. The service tells so only by a failed
            // transaction, and the watcher learns of the removal a little later: the command
            // waits for it, so it fails as removed and nothing takes the card for still
            // inserted after it. The watcher raises the removal event as always.
            Fail(esTransmit, static_cast<LONG>(SCARD_W_REMOVED_CARD));
            return {};
        }
        Fail(esTransmit, rc);
        return {};
    }
    if (length < 2) {
        // Every answer of a card ends with its status word: no answer at all is what the
        // service passes on when the card left in the middle of the command.
        if (WatcherDropped(handle)) {
            Fail(esTransmit, static_cast<LONG>(SCARD_W_REMOVED_CARD));
            return {};
        }
    }
    return std::string(reinterpret_cast<const char*>(response),
                       std::min<std::size_t>(length, kMaxAPDULength));
}

uint64_t TPCSCConnector::ConnectionNumber() const {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FConnected ? FConnectionNumber : 0;
}

bool TPCSCConnector::GetResponseFromCard(const std::string& command, std::string& data,
                                         uint8_t& sw1, uint8_t& sw2) {
    std::string response = GetResponseFromCard(command + data);
    if (response.size() >= 2) {
        sw1 = static_cast<uint8_t>(response[response.size() - 2]);
        sw2 = static_cast<uint8_t>(response[response.size() - 1]);
        data = response.substr(0, response.size() - 2);
        return true;
    }
    data.clear();
    sw1 = 0;
    sw2 = 0;
    return false;
}

// ---------------------------------------------------------------- properties

bool TPCSCConnector::Connected() const {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FConnected;
}

uint32_t TPCSCConnector::AttrProtocol() const {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FAttrProtocol;
}

std::string TPCSCConnector::AttrICCType() const {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FAttrICCType;
}

std::string TPCSCConnector::AttrCardATR() const {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FAttrCardATR;
}

std::string TPCSCConnector::AttrVendorName() const {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FAttrVendorName;
}

std::string TPCSCConnector::AttrVendorSerial() const {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FAttrVendorSerial;
}

}  // namespace keyvio
