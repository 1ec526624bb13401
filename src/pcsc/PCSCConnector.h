// TPCSCConnector: the program's only path to the smart-card reader. It lists the readers,
// selects one, watches it on a background thread for card insertion and removal, connects to
// the card, exchanges APDUs with it and reports everything through events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pcsc/WinSCard.h"

namespace keyvio {

// Which operation failed; the ordinals are tested by value by the main window.
enum TErrSource : int {
    esInit = 0,
    esOpen = 1,
    esConnect = 2,
    esDisconnect = 3,
    esGetStatus = 4,
    esTransmit = 5,
};

class TPCSCConnector;

using TNotifyEvent = std::function<void(TPCSCConnector* Sender)>;
using TPCSCErrorEvent =
    std::function<void(TPCSCConnector* Sender, TErrSource ErrSource, uint32_t ErrCode)>;

// Process-wide state shared by every connector instance.
// A watcher thread is running (or ended on an error and was not closed yet).
bool WatcherActive();

// The one connector of the program, reached by the card command layer and the reader policy.
TPCSCConnector* CurrentPCSCConnector();
void SetCurrentPCSCConnector(TPCSCConnector* connector);

class TPCSCConnector {
public:
    TPCSCConnector();
    ~TPCSCConnector();
    TPCSCConnector(const TPCSCConnector&) = delete;
    TPCSCConnector& operator=(const TPCSCConnector&) = delete;

    // Events; set them before Open. An unset event is skipped. The watcher raises all but
    // OnReaderListChange (and OnError for the calling thread's own operations) on its own
    // thread. An exception thrown by a handler is caught and posted as an error.
    TNotifyEvent OnCardInserted;
    TNotifyEvent OnCardActive;
    TNotifyEvent OnCardRemoved;
    TNotifyEvent OnCardInvalid;
    TNotifyEvent OnReaderWaiting;
    TNotifyEvent OnReaderRemoved;
    TNotifyEvent OnReaderListChange;
    TPCSCErrorEvent OnError;

    // (Re)establishes the context and rebuilds the reader list. True means the PC/SC service
    // was reached, even when no reader is attached (the list is then empty).
    bool Init();
    // Releases the listing context and establishes a new one (after the service restarted the
    // old context keeps failing). Drops the card connection and stops the watcher first.
    // Raises OnError(esInit, code) and returns false when the service cannot be reached.
    bool RenewContext();
    // Selects a reader of the list; see the rules in the implementation.
    void SetUseReaderNum(int32_t index);
    // Starts the watcher for the selected reader.
    bool Open();
    // Connects to the card in the selected reader (the program passes SCARD_SHARE_SHARED).
    bool Connect(int32_t dwShareMode = SCARD_SHARE_SHARED);
    // Closes the card connection, resetting the card.
    void Disconnect();
    // Disconnects and stops the watcher; returns once the watcher thread has ended (unless
    // called from the watcher thread itself, which cannot wait for its own end).
    void Close();

    // One command APDU; the whole response (data, SW1, SW2) or empty on failure.
    std::string GetResponseFromCard(const std::string& apdu);
    // The same, sent only while the card connection numbered `connection` is still the one in
    // use: a command meant for a card that has been pulled or replaced never reaches the card
    // now in the reader. Empty when the connection has changed.
    std::string GetResponseFromCard(const std::string& apdu, uint64_t connection);
    // Number of the card connection in use: every successful connect gets a new one; 0 while no
    // card is connected.
    uint64_t ConnectionNumber() const;
    // Sends command + data; on a response of two or more bytes data = all but the last two,
    // sw1/sw2 = the last two, true. Otherwise data empty, sw1 = sw2 = 0, false.
    bool GetResponseFromCard(const std::string& command, std::string& data, uint8_t& sw1,
                             uint8_t& sw2);

    // Every card exchange goes through this lock; a caller may hold it across several commands
    // that form one unit on the card (re-entrant for its holder).
    std::recursive_mutex& CardExchangeLock() { return FExchangeLock; }

    // Applies one reader-state change (old state word, new state word) and raises the events
    // that go with it. Called by the watcher after every change. A card present in both with
    // another event counter (upper 16 bits) was pulled and put back: a removal, then an arrival.
    void ProcessReaderState(DWORD oldState, DWORD newState);

    int32_t UseReaderNum() const { return FUseReaderNum; }
    // The name of the selected reader (SetUseReaderNum); the watcher and the connect call use
    // this name. Empty until a reader is selected.
    std::string ActiveReaderName() const;
    std::vector<std::string> ReaderList() const { return FReaderList; }
    int32_t NumReaders() const { return FNumReaders; }
    bool Connected() const;
    // The result of the last PC/SC call that failed (0 when none has): tells a card that was
    // pulled (SCARD_W_REMOVED_CARD) from a communication error after a failed exchange.
    uint32_t LastError() const { return FLastError.load(); }
    bool Opened() const { return WatcherActive(); }
    uint32_t AttrProtocol() const;
    std::string AttrICCType() const;
    std::string AttrCardATR() const;
    std::string AttrVendorName() const;
    std::string AttrVendorSerial() const;

private:
    // A PC/SC context, released in one place: when it is replaced and when the owner goes.
    class PcscContext {
    public:
        PcscContext() = default;
        ~PcscContext() { reset(); }
        PcscContext(const PcscContext&) = delete;
        PcscContext& operator=(const PcscContext&) = delete;
        PcscContext(PcscContext&& other) noexcept : value_(other.value_) { other.value_ = 0; }
        PcscContext& operator=(PcscContext&& other) noexcept {
            if (this != &other) {
                reset();
                value_ = other.value_;
                other.value_ = 0;
            }
            return *this;
        }
        SCARDCONTEXT get() const { return value_; }
        explicit operator bool() const { return value_ != 0; }
        // Releases the context held (if any) and holds `fresh` instead.
        void reset(SCARDCONTEXT fresh = 0);

    private:
        SCARDCONTEXT value_ = 0;
    };

    // One exchange; with a connection number only while that connection is still in use.
    std::string Exchange(const std::string& apdu, std::optional<uint64_t> connection);
    void CloseAndDisconnect();
    // A failed exchange with this result may mean the card left during the command.
    static bool MayMeanCardGone(LONG rc);
    // Waits a little for the watcher to close the connection of `handle` after its card went.
    bool WatcherDropped(SCARDHANDLE handle) const;
    // The card connection in use is the one of `handle` (the watcher has not dropped it).
    bool ConnectedWith(SCARDHANDLE handle) const;
    // Closes the card connection with that disposition (SCARD_RESET_CARD or SCARD_LEAVE_CARD).
    void DropConnection(DWORD disposition);
    bool ConnectSelectedReader(int32_t dwShareMode);
    void GetCardAttributes();
    void ClearCardAttributes();
    // One run of the watcher thread: its own stop flag and end signal, so a watcher stopped
    // from inside one of its own event handlers can never be confused with its successor.
    struct WatcherRun {
        std::atomic<bool> stop{false};
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        // Set by Open once the thread object is stored: the watcher raises no event before,
        // so a handler that closes and reopens the connector never races Open's own store.
        std::condition_variable go;
        bool registered = false;
    };
    void CardWatcherThread(std::shared_ptr<WatcherRun> run);
    bool EstablishContext(PcscContext& context, TErrSource source);
    void StopWatcherThread();
    void NoteResult(LONG rc);
    // A call failed: the result is noted (a lost service marks both contexts) and kept as the
    // last failure, then raised as an error event from `source`.
    void Fail(TErrSource source, LONG rc);

    void RaiseEvent(const TNotifyEvent& event, const char* name);
    void RaiseError(TErrSource source, LONG rc);

    PcscContext FContext;
    SCARDHANDLE FCardHandle = 0;
    PcscContext FWatcherContext;
    uint32_t FThreadID = 0;
    bool FConnected = false;
    uint64_t FConnectionNumber = 0;  // of the last successful connect
    int32_t FNumReaders = 0;
    int32_t FUseReaderNum = -1;
    // The reader this connector watches and connects to. It is the connector's own (a fresh
    // connector has none selected); the reader the program reports as in use, which stays
    // empty while no watcher could be started, is the card context's (CurrentReaderName).
    // Written by SetUseReaderNum on the calling thread, read by the watcher: FStateLock.
    std::string FActiveReaderName;
    std::vector<std::string> FReaderList;
    DWORD FAttrProtocol = 0;
    std::string FAttrICCType;
    std::string FAttrCardATR;
    std::string FAttrVendorName;
    std::string FAttrVendorSerial;

    // Guards the card handle, the connection flag and the card attributes, which the watcher
    // and the calling thread both touch. Never held while calling out (events, PC/SC waits).
    mutable std::mutex FStateLock;
    std::recursive_mutex FExchangeLock;

    // Set when a call returned a result that means the daemon went away: the listing context
    // is then established again by the next Init, the watcher's by the next Open.
    std::atomic<bool> FContextLost{false};
    std::atomic<bool> FWatcherContextLost{false};
    std::atomic<uint32_t> FLastError{0};

    std::thread FWatcher;
    std::shared_ptr<WatcherRun> FWatcherRun;
    // A watcher stopped from its own thread cannot be joined there; it ends on its own and is
    // joined by the next Close, Open or the destructor.
    std::thread FRetiredWatcher;
};

}  // namespace keyvio
