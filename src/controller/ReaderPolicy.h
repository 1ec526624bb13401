// Which card reader the program uses, and the retrying until one is open. Runs on the
// user-interface thread, from the reader-connection timer and the reader menu item.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace keyvio {

class TPCSCConnector;

class ReaderPolicy {
public:
    // wait(ms) waits while keeping the user-interface thread responsive; saveSettings stores the
    // settings file after the reader choice changed.
    ReaderPolicy(std::function<TPCSCConnector*()> connector, std::function<void(int)> wait,
                 std::function<void()> saveSettings);

    // One connection attempt; true when a reader was opened.
    bool ConnectToReader();
    // Runs the selection dialog with sDefault preselected and opens the chosen reader.
    bool SelectCardReader(const std::string& sDefault);
    void DoSelectSmartCardReader();
    // The dialog's Refresh: resets the connector and returns the re-read reader list.
    std::vector<std::string> RefreshReaders();

    // Asked after the wait of a connection attempt: true once the program is closing, which
    // ends the attempt there.
    void setClosingCheck(std::function<bool()> closing) { closing_ = std::move(closing); }
    // True while a connection attempt or a reader choice runs.
    bool Running() const { return busy_; }

    bool ReaderMissingNotified = false;
    bool ReaderConnectNotified = false;
    bool SubsystemNotified = false;

private:
    struct Busy {
        explicit Busy(bool& flag) : flag_(flag) { flag_ = true; }
        ~Busy() { flag_ = false; }
        bool& flag_;
    };
    // What the person answered in the last reader dialog.
    enum class Answer { kReader, kAutomatic, kCancelled };
    bool ChooseReader(TPCSCConnector& pcsc, const std::string& sDefault);
    // The reader the automatic choice takes first: the first whose name contains "scr", "scm"
    // and "usb", else the first; -1 for an empty list.
    static int AutomaticTarget(const std::vector<std::string>& list);
    // Opens reader i of the list; false when it could not be opened.
    bool OpenReader(int i, bool logInsert, const char* shortStatus);
    bool AutomaticChoice();
    void NotifyOnce(bool& flag, const std::string& error, const char* shortStatus,
                    const char* waiting, const std::string& box);
    // A notice about a failure of this episode, remembered so that it can be withdrawn.
    void ShowNotice(const std::string& text);
    // A reader is open again: the notice flags are cleared and the notices withdrawn.
    void Recovered();

    std::function<TPCSCConnector*()> connector_;
    std::function<void(int)> wait_;
    std::function<void()> save_;
    std::function<bool()> closing_;
    bool busy_ = false;
    Answer lastAnswer_ = Answer::kCancelled;
    // Cancel in the dialog: the automatic choice for the rest of the run, without asking.
    bool askNoMore_ = false;
    // OK without a reader: the automatic choice, without asking while these are the readers.
    std::optional<std::vector<std::string>> automaticFor_;
    std::vector<std::string> notices_;  // shown in this failure episode
};

// Lower-cased copy.
std::string Lower(const std::string& s);

}  // namespace keyvio
