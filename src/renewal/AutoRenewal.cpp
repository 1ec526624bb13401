#include "renewal/AutoRenewal.h"

#include <ctime>
#include <mutex>

#include "card/CardState.h"
#include "cardfs/CardWiring.h"
#include "messages/DateTime.h"
#include "messages/MessageQueue.h"
#include "messages/UiThread.h"
#include "platform/Platform.h"
#include "renewal/HardwareKey.h"
#include "server/WebClient.h"
#include "settings/Settings.h"
#include "transactions/CardTransaction.h"
#include "transactions/TransactionThread.h"

namespace keyvio {

namespace {

void Status(const std::string& text) {
    PostStatus(text, true, true);
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

TDateTime NextRenewalTime(const TAutoRenewal2File& s, TDateTime now) {
    TDateTime next{};
    if (s.renewSchedule && s.year != kRenewalUnsetMinutes && s.month != kRenewalUnsetByte &&
        s.day != kRenewalUnsetByte && s.minutes != kRenewalUnsetMinutes)
        next = MakeDateTime(s.year, s.month, s.day, s.minutes / 60, s.minutes % 60, 0);
    if (s.renewDaily) {
        const std::time_t secs = std::chrono::system_clock::to_time_t(now);
        std::tm today{};
        localtime_r(&secs, &today);
        const int W = today.tm_wday + 1;  // 1 = Sunday ... 7 = Saturday
        const int N = today.tm_hour * 60 + today.tm_min;
        const int32_t minutes[7] = {s.sundayMinutes,    s.mondayMinutes,   s.tuesdayMinutes,
                                    s.wednesdayMinutes, s.thursdayMinutes, s.fridayMinutes,
                                    s.saturdayMinutes};
        for (int D = 1; D <= 7; ++D) {
            const int32_t M = minutes[D - 1];
            if (M == kRenewalUnsetMinutes) continue;
            int days;
            if (D > W)
                days = D - W;
            else if (D < W)
                days = D - W + 7;
            else
                days = M > N ? 0 : 7;
            // That day plus M minutes in local time (M may run into the next day).
            const TDateTime candidate = MakeDateTime(today.tm_year + 1900, today.tm_mon + 1,
                                                     today.tm_mday + days, M / 60, M % 60, 0);
            if (next == TDateTime{} || next > candidate) next = candidate;
        }
    }
    return next;
}

std::string RenewalTimeText(TDateTime t) {
    return FormatDateTime(t);
}

std::unique_ptr<TAutoRenewal2File> ReadAutoRenewalSettings(TCardFileSystem& fs,
                                                           const std::string& sessionID) {
    std::unique_ptr<TCardFile> file;
    {
        // These reads may run on the user-interface thread while a transaction thread holds the
        // card and waits for a dialog there: both locks are taken serving the interface, in the
        // order the directory load takes them.
        UiAwareLock<std::recursive_mutex> directory(DirectoryLock());
        UiAwareLock<std::recursive_mutex> io(CardIOLock());
        file = fs.getCryptoFile(kFileTypeRenewal2, nullptr, sessionID, false);
    }
    if (!file) return nullptr;
    auto settings = std::make_unique<TAutoRenewal2File>(file->data);
    settings->fileType = kFileTypeRenewal2;
    return settings;
}

std::unique_ptr<TAutoRenewal2File> getAutoRenewalSettings(TKeyvio& card,
                                                          const std::string& sessionID) {
    Status("Reading auto renew settings...");
    const std::shared_ptr<TCardFileSystem> fs = CurrentCardFileSystem();
    if (!fs || CurrentCardFileSystemCard().get() != &card) return nullptr;
    auto settings = ReadAutoRenewalSettings(*fs, sessionID);
    if (!settings) return nullptr;
    Status("Read auto renew settings.");
    return settings;
}

std::shared_ptr<TCardSession> GetRenewalCardSession(TRenewalSessionFailure& failure) {
    failure = TRenewalSessionFailure::rsNone;
    std::shared_ptr<TCardSession> session = CurrentCardSession();
    if (session && !session->sessionID.empty()) {
        Status("Checking card session...");
        if (WebClient().checkCardSession(session->sessionID)) return session;
        // The server no longer knows it; a newer one set meanwhile stays.
        if (CurrentCardSession() == session) SetCurrentCardSession(nullptr);
    }
    Status("Getting new card session...");
    const CardIdentity id = CurrentCardIdentity();
    std::shared_ptr<TCardSession> fresh =
        WebClient().getCardSession(id.sn, id.issuerCode, id.cmcCode, Settings().serverPort());
    if (!fresh) {
        failure = TRenewalSessionFailure::rsNoSession;
        return nullptr;
    }
    if (fresh->sessionID.empty()) {
        failure = TRenewalSessionFailure::rsEmptyID;
        return nullptr;
    }
    SetCurrentCardSession(fresh);
    // The new session knows no zone selection or authentication of the card.
    CurrentUserZone = -1;
    AuthenticatedZone = -1;
    Status("Got card session: " + fresh->sessionID);
    return fresh;
}

bool scheduleAutoRenewal(TKeyvio& card) {
    // Nothing is scheduled until the settings say otherwise.
    TRenewalFields fields = card.renewal();
    fields.sharedSecret.clear();
    fields.nextRenewalDate = TDateTime{};
    card.setRenewal(fields);
    PostAutoRenewTimer(false, kAutoRenewalFirstInterval);

    TRenewalSessionFailure failure;
    const std::shared_ptr<TCardSession> session = GetRenewalCardSession(failure);
    if (!session) {
        PostLoggedError(failure == TRenewalSessionFailure::rsEmptyID
                            ? "Failed to schedule auto renew. New card session ID is empty."
                            : "Failed to schedule auto renew. Failed to get card session.");
        PostAutoRenewStatus("None");
        return false;
    }
    const std::unique_ptr<TAutoRenewal2File> settings =
        getAutoRenewalSettings(card, session->sessionID);
    if (!settings) {
        Status("Didn't schedule auto renewal. No auto renewal settings to schedule.");
        PostAutoRenewStatus("None");
        return true;
    }
    if (Lower(HardwareKey()) != Lower(settings->hardwareKey)) {
        Status("No auto renewal settings for this machine.");
        PostAutoRenewStatus("None");
        return true;
    }
    Status("Found auto renewal settings for this machine.");
    if (settings->secretKey.empty()) {
        PostLoggedError("Failed to schedule auto renewal. No shared key.");
        PostAutoRenewStatus("None");
        return false;
    }
    fields.sharedSecret = settings->secretKey;

    const TDateTime now = platform::Clock().now();
    if (settings->renewImmediately && !fields.renewedImmediately) {
        fields.nextRenewalDate = now;
        fields.renewedImmediately = true;
        card.setRenewal(fields);
        PostAutoRenewTimer(true, kAutoRenewalFirstInterval);
        Status("Scheduled to auto renew: immediately");
        PostAutoRenewStatus("Now");
        return true;
    }
    fields.nextRenewalDate = NextRenewalTime(*settings, now);
    card.setRenewal(fields);
    if (fields.nextRenewalDate > TDateTime{}) {
        PostAutoRenewTimer(true, kAutoRenewalFirstInterval);
        const std::string when = RenewalTimeText(fields.nextRenewalDate);
        Status("Scheduled to auto renew: " + when);
        PostAutoRenewStatus(when);
    } else {
        Status("No auto renewal scheduled.");
        PostAutoRenewStatus("None");
    }
    return true;
}

bool AutoRenewalTimerTick() {
    const std::shared_ptr<TKeyvio> card = CurrentCard();
    if (!card || !card->stillInserted()) return false;
    const TRenewalFields renewal = card->renewal();
    if (renewal.sharedSecret.empty() || renewal.nextRenewalDate == TDateTime{}) return false;
    if (platform::Clock().now() < renewal.nextRenewalDate) return true;

    TRenewalSessionFailure failure;
    const std::shared_ptr<TCardSession> session = GetRenewalCardSession(failure);
    if (!session) {
        PostLoggedError(
            failure == TRenewalSessionFailure::rsEmptyID
                ? "Failed to auto renew. New card session ID is empty. Will try again later."
                : "Failed to auto renew. Failed to get card session. Will try again later.");
        return true;
    }
    const std::string transactionID =
        WebClient().getAutoRenewTransactionID(renewal.sharedSecret, session->sessionID);
    if (transactionID.empty()) {
        PostLoggedError(
            "Failed to auto renew. Failed to get card transaction. Will try again later.");
        return true;
    }
    StartCardTransactionThread(transactionID, true, session->sessionID);

    if (CurrentCard() != card || !card->stillInserted()) {
        PostLoggedError("Card removed.");
        return false;
    }
    if (!scheduleAutoRenewal(*card)) PostLoggedError("Failed to schedule next auto renew date.");
    return false;
}

void InstallAutoRenewal() {
    SetAutoRenewalScheduler([](TKeyvio& card) { return scheduleAutoRenewal(card); });
}

}  // namespace keyvio
