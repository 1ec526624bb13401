#include "controller/ReaderPolicy.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "card/CardState.h"
#include "messages/MessageQueue.h"
#include "messages/UserPrompts.h"
#include "pcsc/PCSCConnector.h"
#include "settings/Settings.h"

namespace keyvio {

namespace {
void ErrorBox(const std::string& text, const char* caption) {
    Prompts().CustomMessageDlg(text, TMsgDlgType::mtError, mbOK, mbOK, caption);
}

// Compares lower-cased names and returns the first match, or -1 when there is none, so callers
// must test the result before using it as an index.
int FindIgnoringCase(const std::vector<std::string>& list, const std::string& name) {
    std::string want = Lower(name);
    for (std::size_t i = 0; i < list.size(); ++i)
        if (Lower(list[i]) == want) return static_cast<int>(i);
    return -1;
}

// Only the name is lower-cased, so the parts must be given in lower case. They may occur in any
// order: "SCM SCR USB 0" contains "scr", "scm" and "usb".
bool ContainsAll(const std::string& name, std::initializer_list<const char*> parts) {
    std::string l = Lower(name);
    return std::all_of(parts.begin(), parts.end(),
                       [&](const char* p) { return l.find(p) != std::string::npos; });
}

// The connector signals failure by its result, so an unexpected failure becomes one here.
struct SubsystemFailure : std::exception {};

// Re-reads the reader list. A listing context left over from before a restart of the smart-card
// service fails its first listing; that failure marks it for renewal, so the second Init talks
// to the service that is running now. With the service really gone the second Init fails at
// once, when it tries to establish the new context.
bool InitConnector(TPCSCConnector& pcsc) {
    return pcsc.Init() || pcsc.Init();
}
}  // namespace

std::string Lower(const std::string& s) {
    std::string out = s;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can have.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

ReaderPolicy::ReaderPolicy(std::function<TPCSCConnector*()> connector,
                           std::function<void(int)> wait, std::function<void()> saveSettings)
    : connector_(std::move(connector)), wait_(std::move(wait)), save_(std::move(saveSettings)) {}

// The index is checked against a list fetched here, not the caller's copy, so a list that has
// shrunk since gives false instead of an access past its end. The reader name and the connected
// status are set only after Open has succeeded.
bool ReaderPolicy::OpenReader(int i, bool logInsert, const char* shortStatus) {
    TPCSCConnector* pcsc = connector_();
    if (!pcsc) return false;
    std::vector<std::string> list = pcsc->ReaderList();
    if (i < 0 || i >= static_cast<int>(list.size())) return false;
    pcsc->SetUseReaderNum(i);
    // A watcher that cannot start means the reader is not usable: do not report it connected.
    if (!pcsc->Open()) return false;
    const std::string& name = list[i];
    PostStatus("Connected to: " + name, true, true);
    SetCurrentReaderName(name);
    PostStatus("Insert Keyvio.", true, logInsert);
    PostShortStatus(shortStatus);
    PostAutoRenewStatus("...");
    return true;
}

void ReaderPolicy::NotifyOnce(bool& flag, const std::string& error, const char* shortStatus,
                              const char* waiting, const std::string& box) {
    bool first = !flag;
    flag = true;
    PostError(error, false, false, true, first);
    PostShortStatus(shortStatus);
    PostStatus(waiting, true, first);
    // The box does not hold up the retries: the reader timer goes on while it is open, so a
    // reader (or service) that comes back is used with nobody at the desk.
    if (first) ShowNotice(box);
}

void ReaderPolicy::ShowNotice(const std::string& text) {
    Prompts().Notice(text, TMsgDlgType::mtError, "Error");
    if (std::find(notices_.begin(), notices_.end(), text) == notices_.end())
        notices_.push_back(text);
}

void ReaderPolicy::Recovered() {
    ReaderMissingNotified = ReaderConnectNotified = SubsystemNotified = false;
    // The boxes about the failures of this episode would now say what is no longer so.
    for (const std::string& text : notices_) Prompts().WithdrawNotice(text);
    notices_.clear();
}

int ReaderPolicy::AutomaticTarget(const std::vector<std::string>& list) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (ContainsAll(list[i], {"scr", "scm", "usb"})) return static_cast<int>(i);
    return list.empty() ? -1 : 0;
}

// Makes two passes: first the names holding all three parts, then the whole list. With "Generic A"
// at 0 and "SCM SCR USB 0" at 1, the order tried is 1, 0, 1, so a preferred reader that failed
// gets a second try. The connector must not be null here; ConnectToReader has checked that.
bool ReaderPolicy::AutomaticChoice() {
    TPCSCConnector* pcsc = connector_();
    std::vector<std::string> list = pcsc->ReaderList();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!ContainsAll(list[i], {"scr", "scm", "usb"})) continue;
        if (OpenReader(static_cast<int>(i), false, "Insert Keyvio")) return true;
        PostLoggedError("Failed to connect to " + list[i]);
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (OpenReader(static_cast<int>(i), true, "Insert Keyvio.")) return true;
        PostLoggedError("Failed to connect to " + list[i]);
    }
    return false;
}

bool ReaderPolicy::ConnectToReader() {
    // The wait below keeps the window responsive; nothing it lets run may start a second
    // attempt (or a reader choice) inside this one.
    if (busy_) return false;
    Busy busy(busy_);
    try {
        SetCurrentReaderName("");
        TPCSCConnector* pcsc = connector_();
        if (!pcsc || !InitConnector(*pcsc)) throw SubsystemFailure();
        wait_(2000);
        if (closing_ && closing_()) return false;
        std::vector<std::string> list = pcsc->ReaderList();
        std::string selected = Settings().selectedReader();
        bool opened = false;
        if (list.empty()) {
            NotifyOnce(ReaderMissingNotified,
                       "Unable to connect to card reader. No card readers detected.",
                       "No card reader", "Waiting for card reader...",
                       "No smartcard readers detected.\nEnsure that the card reader drivers are "
                       "installed and the card reader is attached.\nYou may need to unplug and "
                       "re-plugin the card reader or restart your computer.");
            return false;
        }
        if (!selected.empty()) {
            int i = FindIgnoringCase(list, selected);
            if (i < 0) {
                std::string text = "Selected card reader not available: " + selected +
                                   "\nEnsure the selected card reader is connected or select a "
                                   "different card reader.";
                PostLoggedError(text);
                PostShortStatus("No card reader");
                bool first = !ReaderMissingNotified;
                ReaderMissingNotified = true;
                PostStatus("Waiting for selected card reader availability...", true, first);
                if (first) ShowNotice(text);
                return false;
            }
            if (!OpenReader(i, false, "Insert Keyvio")) {
                NotifyOnce(ReaderConnectNotified,
                           "Failed to connect to selected card reader: " + selected,
                           "No card reader", "Waiting for selected card reader availability...",
                           "Failed to connect to the selected card reader.\nClose any other "
                           "programs that may be using the smart card reader \nor select a "
                           "different card reader.");
                return false;
            }
            opened = true;
        } else if (list.size() >= 2) {
            // The person has already said to choose automatically in this run: not asked again
            // (after Cancel for the rest of the run, after OK without a reader until the set
            // of readers changes).
            const bool ask = !askNoMore_ && !(automaticFor_ && *automaticFor_ == list);
            if (ask) {
                // The dialog itself: this attempt goes on to the automatic choice, or the
                // reader timer's next attempt opens the chosen reader.
                TPCSCConnector* chooser = connector_();
                const bool chose = chooser && ChooseReader(*chooser, selected);
                switch (lastAnswer_) {
                    case Answer::kReader:
                        if (chose) return false;  // reopened by the next attempt
                        break;
                    case Answer::kAutomatic:
                        automaticFor_ = list;
                        // The dialog's OK made the automatic choice already.
                        if (chose) {
                            Recovered();
                            return true;
                        }
                        break;
                    case Answer::kCancelled:
                        askNoMore_ = true;
                        break;
                }
            }
            opened = pcsc->Opened() || AutomaticChoice();
            if (!opened) {
                NotifyOnce(ReaderConnectNotified, "Failed to connect to a card reader.",
                           "No card reader", "Waiting for card reader availability...",
                           "No smartcard readers available.\nClose any other programs that may "
                           "be using the smart card reader.");
                return false;
            }
        } else {
            if (!OpenReader(0, false, "Insert Keyvio")) {
                NotifyOnce(ReaderConnectNotified, "Failed to connect to card reader: " + list[0],
                           "No card reader", "Waiting for card reader availability...",
                           "No smartcard readers available.\nClose any other programs that may "
                           "be using the smart card reader\nand restart Keyvio Utility.");
                return false;
            }
            opened = true;
        }
        if (opened) {
            Recovered();
            return true;
        }
        return false;
    } catch (...) {
        NotifyOnce(SubsystemNotified, "Unable to connect to smart card subsystem.",
                   "No smart card services", "Waiting for smart card subsystem...",
                   "Unable to connect to smart card subsystem.\nEnsure that your computer's "
                   "Smart Card service is running and \nrestart Keyvio Utility.");
        return false;
    }
}

// Runs from inside the selection dialog. The connector is disconnected and closed before it is
// initialised again, and no reader is reopened here; that is left to ChooseReader. Without a
// connector the error box is shown and the list is empty.
std::vector<std::string> ReaderPolicy::RefreshReaders() {
    TPCSCConnector* pcsc = connector_();
    PostStatus("Resetting card reader...", true, true);
    if (pcsc) {
        pcsc->Disconnect();
        pcsc->Close();
    }
    if (!pcsc || !InitConnector(*pcsc))
        ErrorBox(
            "Unable to connect to smart card subsystem.\r\nEnsure that your computer's Smart "
            "Card service is running and\r\nrestart your computer.",
            "Error. Unable to get reader list.");
    PostStatus("Reset card reader.", true, true);
    return pcsc ? pcsc->ReaderList() : std::vector<std::string>{};
}

bool ReaderPolicy::SelectCardReader(const std::string& sDefault) {
    TPCSCConnector* pcsc = connector_();
    if (!pcsc) return false;
    // The dialog work sits in its own method so that the check below follows each of its return
    // paths.
    const bool opened = ChooseReader(*pcsc, sDefault);
    // Whatever the dialog left (a Refresh closes the watcher, a reader may fail to open), a
    // reader that is not watched is looked for again by the reader timer.
    if (!pcsc->Opened()) PostPCSCTimer(true);
    return opened;
}

bool ReaderPolicy::ChooseReader(TPCSCConnector& connector, const std::string& sDefault) {
    TPCSCConnector* pcsc = &connector;
    if (!pcsc->Opened()) InitConnector(*pcsc);
    std::vector<std::string> list = pcsc->ReaderList();
    int pre = -1;
    if (!sDefault.empty()) {
        pre = FindIgnoringCase(list, sDefault);
    } else if (list.size() > 1) {
        for (std::size_t i = 0; i < list.size() && pre < 0; ++i)
            if (ContainsAll(list[i], {"scr", "scm", "usb"})) pre = static_cast<int>(i);
    }
    std::vector<std::string> shown = list;
    ReaderChoice choice = Prompts().SelectReader(list, pre, [&] {
        shown = RefreshReaders();
        return shown;
    });
    if (choice.result != mrOk) {
        lastAnswer_ = Answer::kCancelled;
        // Information, not an error; and nothing waits for it: the automatic choice goes on.
        if (!pcsc->Opened())
            Prompts().Notice(
                "You didn't select a card reader, so a card reader will automatically be "
                "selected.",
                TMsgDlgType::mtInformation, "Card Reader Error");
        return false;
    }
    if (choice.selected < 0 || choice.selected >= static_cast<int>(shown.size())) {
        lastAnswer_ = Answer::kAutomatic;
        Settings().setSelectedReader("");
        save_();
        // A reader already watched that the automatic choice would take again is kept, and
        // with it the card in it.
        list = pcsc->ReaderList();
        const int target = AutomaticTarget(list);
        if (pcsc->Opened() && target >= 0 && pcsc->ActiveReaderName() == list[target]) return true;
        pcsc->Disconnect();
        pcsc->Close();
        if (AutomaticChoice()) return true;
        ErrorBox(
            "No smartcard readers available.\nClose any other programs that may be using "
            "the smart card reader\nand restart Keyvio Utility.",
            "Card Reader Error");
        return false;
    }
    lastAnswer_ = Answer::kReader;
    pcsc->Disconnect();
    pcsc->Close();
    list = pcsc->ReaderList();
    std::string name = shown[choice.selected];
    Settings().setSelectedReader(name);
    int g = FindIgnoringCase(list, name);
    if (g >= 0 && OpenReader(g, false, "Insert Keyvio")) {
        save_();
        return true;
    }
    PostLoggedError("Failed to connect to selected card reader: " + name);
    ErrorBox(
        "Unable to connect to the selected card reader.\nClose any other programs that may "
        "be using the smart card reader\nand restart Keyvio Utility.",
        "Card Reader Error");
    return false;
}

void ReaderPolicy::DoSelectSmartCardReader() {
    // Not while a connection attempt is waiting: its wait lets the menu run.
    if (busy_) return;
    // Held for as long as the dialog is open, so a ConnectToReader call made meanwhile returns
    // false at once.
    Busy busy(busy_);
    SelectCardReader(Settings().selectedReader());
}

}  // namespace keyvio
