#include "controller/CardLifecycle.h"

#include <chrono>
#include <exception>
#include <thread>

#include "card/Keyvio.h"
#include "messages/MessageQueue.h"
#include "server/Bytes.h"
#include "server/WebClient.h"

namespace keyvio {

namespace {
constexpr uint32_t kNoReadersAvailable = 0x8010002E;
constexpr uint32_t kReaderUnavailable = 0x80100017;
constexpr uint32_t kNoService = 0x8010001D;
constexpr uint32_t kCommError = 0x80100013;
constexpr uint32_t kServiceStopped = 0x8010001E;
}  // namespace

CardLifecycle::CardLifecycle(Hooks hooks) : hooks_(std::move(hooks)) {
    if (!hooks_.sleep)
        hooks_.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

void CardLifecycle::wire(TPCSCConnector& pcsc) {
    pcsc.OnCardInserted = [this](TPCSCConnector* s) { pcscCardInserted(s); };
    pcsc.OnCardRemoved = [this](TPCSCConnector* s) { pcscCardRemoved(s); };
    pcsc.OnError = [this](TPCSCConnector* s, TErrSource src, uint32_t code) {
        pcscError(s, src, code);
    };
    pcsc.OnCardInvalid = [this](TPCSCConnector* s) { pcscCardInvalid(s); };
    pcsc.OnReaderRemoved = [this](TPCSCConnector* s) { pcscCardReaderRemoved(s); };
}

void CardLifecycle::pcscCardInserted(TPCSCConnector* Sender) {
    // The reader (and the service) answer again: a later removal is an ordinary one.
    lostShortStatus_ = nullptr;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (Sender->Connect(SCARD_SHARE_SHARED)) break;
        hooks_.sleep(kConnectRetryMs);
    }
    if (Sender->Connected()) {
        CardConnectState = 2;
        PendingInsertion = Sender->ConnectionNumber();
        PendingCardEvent = kCardEventInserted;
        if (hooks_.wake) hooks_.wake();
    } else {
        PostError("Unable to connect to card. Resinsert the Keyvio to try again.", true, false,
                  true, true);
    }
}

void CardLifecycle::pcscCardRemoved(TPCSCConnector*) {
    PendingCardEvent = kCardEventRemoved;
    int32_t expected = 2;
    CardConnectState.compare_exchange_strong(expected, 1);
    if (hooks_.wake) hooks_.wake();
}

void CardLifecycle::pcscCardInvalid(TPCSCConnector*) {
    int32_t expected = 1;
    if (CardConnectState.compare_exchange_strong(expected, 0)) return;
    if (!CurrentCard()) {
        PostError(
            "The inserted card is not responding and may be defective. Ensure the card is "
            "inserted properly and try again.",
            true, false, true, true);
        PostShortStatus("Error");
    }
}

bool CardLifecycle::CardInUse() const {
    return CurrentCard() != nullptr || CardConnectState.load() == 2;
}

void CardLifecycle::HandOverRemoval(const char* shortStatus) {
    lostShortStatus_ = shortStatus;
    pcscCardRemoved(nullptr);
}

void CardLifecycle::ReaderLost() {
    constexpr const char* kShort = "No card reader";
    const char* text = "Lost connection with card reader. Card reader removed?";
    // The text says whether a card was in use; the removal below comes after it.
    const bool withCard = CardInUse();
    if (CurrentCard())
        PostLoggedError(text);
    else
        PostStatus(text, true, true);
    PostShortStatus(kShort);
    PostPCSCTimer(true);
    if (withCard) HandOverRemoval(kShort);
}

void CardLifecycle::ServiceLost() {
    constexpr const char* kShort = "No smart card services";
    const bool withCard = CardInUse();
    PostLoggedError("Lost connection with smart card subsystem. Services disabled?");
    PostShortStatus(kShort);
    PostPCSCTimer(true);
    if (withCard) HandOverRemoval(kShort);
}

void CardLifecycle::pcscError(TPCSCConnector*, TErrSource ErrSource, uint32_t ErrCode) {
    if (ErrSource != esGetStatus) return;
    if (ErrCode == kNoReadersAvailable || ErrCode == kReaderUnavailable) {
        ReaderLost();
    } else if (ErrCode == kNoService || ErrCode == kCommError || ErrCode == kServiceStopped) {
        // A stopped smart-card service first shows as a communication error of the wait.
        ServiceLost();
    }
}

void CardLifecycle::pcscCardReaderRemoved(TPCSCConnector*) {
    ReaderLost();
}

namespace {
template <class Fn>
void CatchAll(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        PostLoggedError(std::string("Unexpected error while handling the card: ") + e.what());
    } catch (...) {
        PostLoggedError("Unexpected error while handling the card.");
    }
}

// The card object of the inserted card while it is still the card in the reader.
std::shared_ptr<TKeyvio> PresentCard() {
    auto card = CurrentCard();
    return card && card->stillInserted() ? card : nullptr;
}
}  // namespace

void CardLifecycle::tmrCardEventsTimer() {
    int32_t ev = PendingCardEvent.load();
    if (ev != kCardEventInserted && ev != kCardEventRemoved) return;
    if (flowRunning_) {
        // The running flow waits (in a dialog or a long request). A removal is handled now; an
        // insertion waits for the flow to end, but when it means that the flow's card has been
        // replaced (pulled and another inserted within one tick), the old card's state is torn
        // down now, as its removal would have done.
        if (ev == kCardEventRemoved) {
            if (PendingCardEvent.compare_exchange_strong(ev, kCardEventNone)) CatchAll([this] { Removal(); });
        } else if (auto card = CurrentCard(); CardPresent && card && !card->stillInserted()) {
            CatchAll([this] { Removal(); });
        }
        return;
    }
    if (!PendingCardEvent.compare_exchange_strong(ev, kCardEventNone)) return;
    if (ev == kCardEventRemoved) {
        CatchAll([this] { Removal(); });
        return;
    }
    const uint64_t insertion = PendingInsertion.load();
    flowRunning_ = true;
    if (hooks_.defer)
        hooks_.defer([this, insertion] { RunFlowGuarded(insertion); });
    else
        RunFlowGuarded(insertion);
}

void CardLifecycle::RunFlowGuarded(uint64_t insertion) {
    flowRunning_ = true;
    CatchAll([this, insertion] { InsertionFlow(insertion); });
    flowRunning_ = false;
}

void CardLifecycle::CardStatusCallBack(int32_t iStatus) {
    if (iStatus == kCardEventInserted) {
        if (flowRunning_) return;  // never two flows at once
        RunFlowGuarded(PendingInsertion.load());
    } else if (iStatus == kCardEventRemoved) {
        Removal();
    }
}

void CardLifecycle::InsertionFlow(uint64_t insertion) {
    PostStatus("Card inserted.", true, true);
    PostShortStatus("Card inserted...");
    TheCardContext().resetForInsertion();
    // Bound to the card connection of this insertion: once the card is pulled or replaced, no
    // command of this flow reaches the card in the reader.
    auto card = std::make_shared<TKeyvio>(insertion);
    SetCurrentCard(card);
    CardPresent = true;

    // A step may wait in the try-again dialog, whose event loop keeps the card-events timer
    // running: the card can be removed (or replaced) before the step returns. The flow stops as
    // soon as the card it was started for is no longer the one in the reader.
    auto gone = [&card] {
        if (CurrentCard() == card && card->stillInserted()) return false;
        PostCardRemoved();
        return true;
    };
    const char* failure = nullptr;
    if (!ReadCard())
        failure = "Failed to read Keyvio SN.";
    else if (gone() || !Connect())
        failure = "Failed to connect to web server.";
    else if (gone() || !CheckCardConfig())
        failure = "Failed card config test.";
    else if (hooks_.launch && (gone() || !hooks_.launch()))
        failure = "Failed to launch.";
    if (failure) {
        PostLoggedError(failure);
        // After a removal the short status stays as the removal set it.
        if (CardPresent && CurrentCard() == card && card->stillInserted())
            PostShortStatus("Error");
    }
}

void CardLifecycle::Removal() {
    CardPresent = false;
    // Outside authentication servers hear of it while the card's state is still there.
    if (hooks_.removalNotice) hooks_.removalNotice();
    TheCardContext().clearForRemoval();
    PostStatus(kCardRemoved, true, true);
    PostStatus("Insert Keyvio.", true, false);
    PostShortStatus("Insert Keyvio");
    PostAutoRenewStatus("...");
    // A removal caused by a lost reader or service leaves the loss showing: no card can be
    // inserted until the reader timer has found them again.
    if (const char* lost = lostShortStatus_.load()) PostShortStatus(lost);
    if (hooks_.loadSettings) hooks_.loadSettings();
}

bool CardLifecycle::FormatMatchesCardSN(const std::string& s) {
    if (s.size() != 10) return false;
    unsigned char first = static_cast<unsigned char>(s[0]);
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return false;
    uint64_t n = 0;
    for (std::size_t i = 1; i < 10; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        n = n * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    if (n % kSerialCheckModulus != 0) {
        PostStatus("Invalid Keyvio.", false, true);
        return false;
    }
    return true;
}

bool CardLifecycle::ReadCard() {
    auto card = PresentCard();
    // A read that failed because the card went is reported as its removal.
    auto fail = [&card](const std::string& text) {
        if (!card->stillInserted() || CurrentCard() != card) return PostCardRemoved(), false;
        PostError(text, true, false, true, true);
        PostShortStatus("Error");
        return false;
    };
    if (!card) return PostCardRemoved(), false;
    std::string atr = card->getCardATR();
    if (!atr.empty() && BytesToHex(atr.substr(0, 3)) != "3BB211") {
        PostStatus("Card ATR: " + BytesToHex(atr), false, true);
        PostLoggedError("Non-valid Keyvio inserted.");
        PostShortStatus("Error");
        return false;
    }
    PostStatus("Keyvio inserted.", false, true);
    CardIdentity id;
    if (!(card = PresentCard())) return PostCardRemoved(), false;
    id.sn = card->getCardSN();
    if (id.sn.empty()) return fail("Failed to read Keyvio SN. Reinsert the Keyvio to try again.");
    SetCurrentCardIdentity(id);
    PostStatus("Keyvio SN: " + id.sn + ".", false, true);
    if (!FormatMatchesCardSN(id.sn)) return fail("Invalid Keyvio SN: " + id.sn + ".");
    if (!(card = PresentCard())) return PostCardRemoved(), false;
    id.issuerCode = card->getCardIssuerCode();
    if (id.issuerCode.empty())
        return fail("Failed to read card issuer code. Reinsert the Keyvio to try again.");
    SetCurrentCardIdentity(id);
    if (!(card = PresentCard())) return PostCardRemoved(), false;
    id.cmcCode = card->getCMCCode();
    if (id.cmcCode.empty())
        return fail("Failed to read card CMC code. Reinsert the Keyvio to try again.");
    SetCurrentCardIdentity(id);
    if (!(card = PresentCard())) return PostCardRemoved(), false;
    if (card->getCardPageSize() < 1)
        return fail("Failed to get card page size. Reinsert the Keyvio to try again.");
    return true;
}

bool CardLifecycle::Connect() {
    PostShortStatus("Connecting...");
    PostStatus("Connecting...", false, true);
    if (!WebClient().connect()) {
        PostShortStatus("Error");
        PostError(
            "Failed to connect to web server. Check your Internet connection and reinsert Keyvio "
            "to try again.",
            true, false, true, true);
        return false;
    }
    if (!WebClient().browserPluginCheck()) return false;
    if (auto card = CurrentCard()) card->setCardStatus("Connected.");
    return true;
}

bool CardLifecycle::CheckCardConfig() {
    auto card = PresentCard();
    if (!card) return PostCardRemoved(), false;
    int32_t n = card->getCardAccessAttemptCount();
    auto popup = [](const char* text) { PostError(text, true, false, true, true); };
    if (n == -1) {
        popup("Failed to read card access attempt counter. Reinsert the Keyvio to try again.");
        return false;
    }
    if (n == -2)
        popup(
            "Card access attempt counter invalid. If the Keyvio fails to renew, it may need to be "
            "replaced.");
    else if (n == 0)
        popup("Card access attempt counter beyond limit. The inserted Keyvio must be replaced.");
    else if (n < 3)
        popup("Card access attempt counter beyond safety limit. Please contact support.");
    else if (n <= 4)
        AllowLowCounterAuth = true;
    return true;
}

}  // namespace keyvio
