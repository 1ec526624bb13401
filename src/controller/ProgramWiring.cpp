#include "controller/ProgramWiring.h"

#include <exception>
#include <string>
#include <utility>

#include "card/CardState.h"
#include "card/Keyvio.h"
#include "cardfs/CardWiring.h"
#include "controller/PageWatch.h"
#include "controller/WebBrowserLaunch.h"
#include "messages/Guarded.h"
#include "messages/MessageQueue.h"
#include "renewal/AutoRenewal.h"
#include "transactions/CardTransaction.h"

namespace keyvio {

ProgramWiring::ProgramWiring(IProgramLoop& loop, MessageProcessor& processor, Hooks hooks)
    : loop_(loop),
      processor_(processor),
      hooks_(std::move(hooks)),
      alive_(std::make_shared<ProgramWiring*>(this)) {
    // The server client, the card's file directory and errors raised on the server.
    InstallDirectoryLoader();
    InstallAutoRenewal();
    processor_.setServerErrorReporter(&SessionLaunch::ReportServerError);

    pcsc_ = std::make_unique<TPCSCConnector>();
    launch_ = std::make_unique<SessionLaunch>([](const std::string& url) { OpenURL(url); });
    readers_ = std::make_unique<ReaderPolicy>([this] { return pcsc_.get(); },
                                              [this](int ms) { loop_.waitResponsive(ms); },
                                              [this] {
                                                  if (hooks_.saveSettings) hooks_.saveSettings();
                                              });
    readers_->setClosingCheck([this] { return Closing(); });

    const std::weak_ptr<ProgramWiring*> alive = alive_;
    CardLifecycle::Hooks cardHooks;
    cardHooks.loadSettings = [this] {
        if (hooks_.loadSettings) hooks_.loadSettings();
    };
    cardHooks.launch = [this] {
        const bool ready = launch_->Launch();
        if (ready) {
            sleep_->CardReady();
            if (hooks_.pageOpened) hooks_.pageOpened();
        }
        return ready;
    };
    cardHooks.removalNotice = [this] {
        // The card is gone: its page is no longer awaited.
        ThePageWatch().Cancel();
        launch_->RemovalNotice();
    };
    // The insertion flow runs as a queued call, outside the card-events timer's handler, so the
    // timer keeps taking removals while the flow waits in a dialog.
    cardHooks.defer = [this, alive](std::function<void()> fn) {
        loop_.post([alive, fn = std::move(fn)] {
            if (alive.lock()) Guarded("Card inserted", fn);
        });
    };
    // A card event reported by the watcher is taken up at once (a queued call, as a tick of the
    // card-events timer would), not up to 100 ms later at the next tick.
    cardHooks.wake = [this, alive] {
        loop_.post([alive] {
            if (auto self = alive.lock(); self && !(*self)->Closing())
                (*self)->tmrCardEventsTimer();
        });
    };
    lifecycle_ = std::make_unique<CardLifecycle>(std::move(cardHooks));
    lifecycle_->wire(*pcsc_);
    SetCurrentPCSCConnector(pcsc_.get());

    // After a resume the card connection is suspect: drop the card, renew the context, reopen.
    SleepRecovery::Hooks sleepHooks;
    sleepHooks.cardPresent = [] { return CardPresent.load(); };
    sleepHooks.closeConnector = [this] { pcsc_->Close(); };
    sleepHooks.dropCard = [this] { lifecycle_->CardStatusCallBack(kCardEventRemoved); };
    sleepHooks.renewContext = [this] { return pcsc_->RenewContext(); };
    sleepHooks.reconnectReader = [this] {
        if (hooks_.reconnectReader && !Closing()) hooks_.reconnectReader();
    };
    sleep_ = std::make_unique<SleepRecovery>(std::move(sleepHooks));
}

ProgramWiring::~ProgramWiring() {
    alive_.reset();
    // The watcher is joined before the handlers it calls go.
    pcsc_->Close();
    if (CurrentPCSCConnector() == pcsc_.get()) SetCurrentPCSCConnector(nullptr);
    pcsc_.reset();
    processor_.setServerErrorReporter(nullptr);
    SetAutoRenewalScheduler(nullptr);
    SetDirectoryLoader(nullptr);
}

void ProgramWiring::tmrCardEventsTimer() {
    Guarded("Card events", [this] { lifecycle_->tmrCardEventsTimer(); });
}

}  // namespace keyvio
