// TfrmMain: the main window and application controller. It owns the timers, menus, labels, the
// embedded server and the PC/SC connector, applies queued messages, and runs start-up and
// shutdown. The logic it hangs on lives in toolkit-free code it calls.
#pragma once

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QStatusBar>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <string>

#include "controller/CardLifecycle.h"
#include "controller/ProgramWiring.h"
#include "controller/ReaderPolicy.h"
#include "controller/SessionLaunch.h"
#include "dialogs/ElidedLabel.h"
#include "localserver/LoopbackServer.h"
#include "messages/MessageProcessor.h"
#include "pcsc/PCSCConnector.h"
#include "update/UpdateController.h"

namespace keyvio {

namespace platform {
class SingleInstanceLock;
}

class TfrmAbout;
class TfrmServerURL;
class TfrmSelectWebBrowser;
class TfrmTryAgain;
class TfrmDownloadProgress;
class TfrmViewLog;
class TfrmDiagnostics;
class QtProgramLoop;
class SleepRecovery;
class SleepWatcher;

// What the next-renewal line means when it shows `shown` ("...", "None", "Now" or a time).
std::string AutoRenewTimeExplanation(const std::string& shown);

class TfrmMain : public QMainWindow, public IMessageView {
public:
    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;

    // The start-up sequence. False when another instance is running: nothing was started and
    // the caller ends the program without showing the window.
    bool FormCreate();
    // The other windows, created once after FormCreate and reused.
    void CreateForms();
    // True when FormCreate found another instance.
    bool Terminated() const { return terminated_; }

    // Settings file (the first read is the start-up one).
    void LoadSettings();
    void SaveSettings();

    std::string GetSaveFolder() const;
    std::string GetTemporaryDirectory() const;
    std::string GetVersionString() const;

    // Shutdown. DoExit closes without asking. Asked for inside a dialog (or a wait that serves
    // events), the dialogs close as cancelled and their callers return first.
    void FormCloseQuery(bool& CanClose);
    void FormClose();
    void DoExit();
    // True once FormClose has run.
    bool Closed() const { return closed_; }

    void DoShowAbout();
    void DoServerAddress();
    void DoSelectWebBrowser();
    bool SelectWebBrowser(const std::string& sDefault);

    // Reader selection and connection.
    bool ConnectToReader();
    bool SelectCardReader(const std::string& sDefault);
    void DoSelectSmartCardReader();

    // Card life cycle (insertion flow, identification, server connection, card check).
    void CardStatusCallBack(int32_t iStatus);
    bool ReadCard();
    bool Connect();
    bool CheckCardConfig();
    bool Launch();

    // Menu handlers.
    void mmiSelectSmartCardReaderClick();
    void mmiSelectWebBrowserClick();
    void mmiExitClick();
    void mmiServerAddressClick();
    void mmiAboutClick();
    void mmiUpdateClick();
    void mmiViewStatusLogClick();
    void mmiSendStatusLogClick();
    void mmiRunDiagnosticsClick();

    // The card-manager page was opened in a browser: its first requests are awaited, and when
    // they do not come the status line, the status log and (once per run) a notice say why.
    void PageOpened();

    // The status-log viewer and the upload of the log.
    void DoShowStatusLog();
    bool uploadStatusLog(bool silent);

    // Self-update: the check, its result, the download and the hand-over to the relaunch helper.
    void DoUpdate(bool silent);
    bool GetUpdate(const std::string& url, const std::string& filename, int32_t filesize,
                   std::string& filepath);
    bool RunUpdate(const std::string& filepath);

    // Timer handlers.
    void tmrMessageHandlerTimer();
    void tmrCardEventsTimer();
    void tmrPCSCDelayTimer();
    void tmrUpdateCheckTimer();
    void tmrAutoRenewalTimer();

    // PC/SC connector events; they run on the connector's watcher thread.
    void pcscCardInserted(TPCSCConnector* Sender);
    void pcscCardRemoved(TPCSCConnector* Sender);
    void pcscError(TPCSCConnector* Sender, TErrSource ErrSource, uint32_t ErrCode);
    void pcscCardInvalid(TPCSCConnector* Sender);
    void pcscCardReaderRemoved(TPCSCConnector* Sender);

    // IMessageView: what the queued messages change in the window.
    void setStatusBarText(const std::string& text) override;
    void setShortStatusText(const std::string& text) override;
    void setAutoRenewTimeText(const std::string& text) override;
    void setAutoRenewTimer(bool enabled, int32_t interval) override;
    void setPCSCTimerEnabled(bool enabled) override;
    void appendToLogViewer(const std::string& line) override;
    void processPendingEvents() override;
    void processUpdate(const TUpdateInfo& info) override;

    MessageProcessor& Processor() { return processor_; }
    LoopbackServer& Server() { return server_; }
    TPCSCConnector* PCSCConnector() const { return wiring_ ? &wiring_->Connector() : nullptr; }
    ReaderPolicy& Readers() { return wiring_->Readers(); }
    CardLifecycle& Lifecycle() { return wiring_->Lifecycle(); }
    TfrmAbout* frmAbout() const { return frmAbout_; }
    TfrmServerURL* frmServerURL() const { return frmServerURL_; }
    TfrmSelectWebBrowser* frmSelectWebBrowser() const { return frmSelectWebBrowser_; }
    TfrmTryAgain* frmTryAgain() const { return frmTryAgain_; }
    TfrmViewLog* frmViewLog() const { return frmViewLog_; }
    TfrmDiagnostics* frmDiagnostics() const { return frmDiagnostics_; }
    SleepRecovery* Sleep() const { return wiring_ ? &wiring_->Sleep() : nullptr; }

    bool ExitConfirmed = false;

    QLabel* imgLogo;
    QLabel* lblTitle;
    QLabel* lblVersion;
    QLabel* lblVendorName;
    QFrame* Rectangle1;
    ElidedLabel* lblShortStatus;
    QLabel* lblAutoRenewTitle;
    ElidedLabel* lblAutoRenewTime;
    QStatusBar* sbMain;
    ElidedLabel* lblStatusBar;

    QMenu* mnuApplication;
    QMenu* mnuHelp;
    QAction* mmiSelectSmartCardReader;
    QAction* mmiSelectWebBrowser;
    QAction* mmiExit;
    QAction* mmiViewStatusLog;
    QAction* mmiSendStatusLog;
    QAction* mmiRunDiagnostics;
    QAction* mmiServerAddress;
    QAction* mmiUpdate;
    QAction* mmiAbout;

    QTimer* tmrMessageHandler;
    QTimer* tmrCardEvents;
    QTimer* tmrPCSCDelay;
    QTimer* tmrUpdateCheck;
    QTimer* tmrAutoRenewal;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildWindow();
    void BuildMenus();
    void BuildTimers();
    void BindEmbeddedServer();
    void CreateProgramWiring();
    void StartSleepWatcher();
    void EndWhenUnwound();

    MessageProcessor processor_;
    LoopbackServer server_;

    // The program's working parts (connector, card life cycle, reader policy, session launch,
    // sleep recovery) on this window's event loop; made at start-up, gone before the window.
    std::unique_ptr<QtProgramLoop> loop_;
    std::unique_ptr<ProgramWiring> wiring_;
    std::unique_ptr<platform::SingleInstanceLock> instanceLock_;
    QPixmap logo_;
    bool terminated_ = false;
    bool settingsRead_ = false;
    bool closed_ = false;
    bool pageNoticeShown_ = false, stalledNoticeShown_ = false;
    QTimer* endTimer_ = nullptr;  // an end asked for inside a dialog, waiting for it to unwind

    TfrmAbout* frmAbout_ = nullptr;
    TfrmServerURL* frmServerURL_ = nullptr;
    TfrmSelectWebBrowser* frmSelectWebBrowser_ = nullptr;
    TfrmTryAgain* frmTryAgain_ = nullptr;
    TfrmDownloadProgress* frmDownloadProgress_ = nullptr;
    TfrmViewLog* frmViewLog_ = nullptr;
    TfrmDiagnostics* frmDiagnostics_ = nullptr;
    SleepWatcher* sleepWatcher_ = nullptr;
    std::unique_ptr<UpdateController> update_;
};

}  // namespace keyvio
