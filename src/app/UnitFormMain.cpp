#include "app/UnitFormMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QLayout>
#include <QMenuBar>
#include <QShortcut>
#include <QThread>
#include <atomic>
#include <thread>
#include <exception>
#include <initializer_list>
#include <iostream>

#include "controller/StartupTexts.h"
#include "controller/WebBrowserLaunch.h"
#include "app/SleepWatcher.h"
#include "controller/PageWatch.h"
#include "platform/BuildInfo.h"
#include "controller/SleepRecovery.h"
#include "dialogs/UnitDiagnostics.h"
#include "dialogs/FormHelper.h"
#include "dialogs/KeyvioLogo.h"
#include "dialogs/QtProgramLoop.h"
#include "dialogs/UnitAbout.h"
#include "dialogs/UnitSelectWebBrowser.h"
#include "dialogs/UnitServerURL.h"
#include "dialogs/UnitTryAgain.h"
#include "dialogs/UnitDownloadProgress.h"
#include "dialogs/UnitViewLog.h"
#include "localserver/Assets.h"
#include "localserver/CommandServer.h"
#include "localserver/StatusLogUpload.h"
#include "update/UpdateCheck.h"
#include "update/UpdateInstall.h"
#include "messages/Guarded.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "messages/UiThread.h"
#include "messages/UserPrompts.h"
#include "platform/Platform.h"
#include "renewal/AutoRenewal.h"
#include "server/WebClient.h"
#include "settings/Settings.h"
#include "transactions/TransactionThread.h"
#include "settings/SettingsFile.h"
#include "dialogs/PlainText.h"

namespace keyvio {

namespace {

constexpr int kClientWidth = 512;
constexpr int kClientHeight = 254;
// Timer intervals: queued messages applied, card events taken, the first reader attempt and the
// retries while no reader is usable, the first update check.
constexpr int kMessageTickMs = 50;
constexpr int kCardEventsTickMs = 100;
constexpr int kFirstReaderAttemptMs = 2000;
constexpr int kReaderRetryMs = 5000;
constexpr int kFirstUpdateCheckMs = 3000;
constexpr const char* kCloseQuestion = "Are you sure that you wish to close Keyvio Utility?";

QFont PointFont(const QFont& base, int points, bool bold) {
    QFont f = base;
    f.setPointSize(points);
    f.setBold(bold);
    return f;
}

// The name of the program's own executable marks its single instance.
std::string InstanceName() {
    // Without an application object, or with an empty file name, the fixed name is used, so the
    // lock always has a name to work with.
    std::string name;
    if (QCoreApplication::instance())
        name = QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString();
    return name.empty() ? "keyvio-utility" : name;
}


}  // namespace

std::string AutoRenewTimeExplanation(const std::string& shown) {
    if (shown == "..." || shown.empty())
        return "No card has been read yet: the time of the card's next automatic renewal shows "
               "here once a card is inserted.";
    if (shown == "None")
        return "No automatic renewal is scheduled for this card on this computer; the status "
               "log (Help > View Status Log) says why.";
    if (shown == "Now")
        return "The card is renewed automatically as soon as it is ready.";
    return shown + ": the card is renewed automatically at this time while it is in the reader "
                   "and this program runs.";
}

TfrmMain::TfrmMain(QWidget* parent)
    : QMainWindow(parent), processor_(*this, GlobalMessageQueue(), GlobalStatusLog()) {
    setObjectName("frmMain");
    TFormHelper::SetMainForm(this);
    BuildWindow();
    BuildMenus();
    BuildTimers();
    UpdateController::Hooks updateHooks;
    updateHooks.saveSettings = [this] { SaveSettings(); };
    updateHooks.doExit = [this] { DoExit(); };
    updateHooks.getUpdate = [this](const std::string& url, const std::string& filename,
                                   int32_t size, std::string& filepath) {
        return GetUpdate(url, filename, size, filepath);
    };
    updateHooks.runUpdate = [this](const std::string& filepath) { return RunUpdate(filepath); };
    // Must exist before FormCreate starts tmrUpdateCheck, because the update handlers use update_
    // without a null test.
    update_ = std::make_unique<UpdateController>(std::move(updateHooks));
    // Every label may come to show text from outside.
    ShowPlainTextOnly(this);
}

TfrmMain::~TfrmMain() {
    // A window destroyed without having been closed still has to stop its transactions, connector
    // and timers.
    if (!closed_) FormClose();
    UpdateChecks().StopAll();
    // Destroying the window stops the embedded server (joined here) and the connector. A request
    // of the page may be waiting for this thread (its try-again dialog): the server is stopped on
    // a thread of its own while this one goes on serving such work, closing every countdown.
    std::atomic<bool> stopped{false};
    // The thread uses the local flag by reference, so it has to be joined before this function
    // returns.
    std::thread stopper([this, &stopped] {
        server_.stop();
        stopped = true;
    });
    while (!stopped) {
        // Repeated on every round, because a request still being served can open another countdown
        // after the last one was closed.
        Prompts().ReleaseTryAgain();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    stopper.join();
    // The hooks hold a pointer to this window, so they are emptied once the server has stopped.
    SetCommandServerHooks({});
    // The connector's watcher is joined before the parts it calls go.
    wiring_.reset();
    // Cleared only if it still points here; another window may have registered itself since.
    if (TFormHelper::MainForm() == this) TFormHelper::SetMainForm(nullptr);
}

void TfrmMain::BuildWindow() {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QString("%1 %2").arg(ProductName(), ProgramVersion()));

    sbMain = new QStatusBar(this);
    sbMain->setObjectName("sbMain");
    // The status line shows the start of a long text; the whole text is its tool tip and in
    // the status log. Its text never widens the window.
    lblStatusBar = new ElidedLabel("Status", QString(), sbMain);
    lblStatusBar->setObjectName("lblStatusBar");
    sbMain->addWidget(lblStatusBar, 1);
    setStatusBar(sbMain);
    const int statusHeight = sbMain->sizeHint().height();
    sbMain->setFixedHeight(statusHeight);

    // The client area is 512 x 254 with the status bar along its bottom.
    auto* client = new QWidget(this);
    client->setObjectName("client");
    client->setFixedSize(kClientWidth, kClientHeight - statusHeight);
    setCentralWidget(client);

    logo_ = KeyvioLogo(193, 201);
    imgLogo = new QLabel(client);
    imgLogo->setObjectName("imgLogo");
    imgLogo->setGeometry(8, 8, 193, 201);
    imgLogo->setPixmap(logo_);

    const int x = 212;
    const int w = kClientWidth - x - 8;
    auto label = [&](const char* name, const char* text, int points, bool bold, int y, int h) {
        auto* l = new QLabel(text, client);
        l->setObjectName(name);
        l->setFont(PointFont(font(), points, bold));
        l->setGeometry(x, y, w, h);
        return l;
    };
    lblTitle = label("lblTitle", ProductName(), 24, true, 6, 40);
    lblVersion = label("lblVersion", ProgramVersion(), 14, true, 46, 24);
    lblVendorName = label("lblVendorName", VendorName(), 14, true, 70, 24);

    Rectangle1 = new QFrame(client);
    Rectangle1->setObjectName("Rectangle1");
    Rectangle1->setGeometry(x, 100, w, 52);
    Rectangle1->setAutoFillBackground(true);
    QPalette pal = Rectangle1->palette();
    pal.setColor(QPalette::Window, QColor(0xcc, 0xe5, 0xff));  // light blue
    Rectangle1->setPalette(pal);
    lblShortStatus = new ElidedLabel("Card status", "Insert Keyvio", Rectangle1);
    lblShortStatus->setObjectName("lblShortStatus");
    lblShortStatus->setFont(PointFont(font(), 24, true));
    lblShortStatus->setAlignment(Qt::AlignCenter);
    lblShortStatus->setGeometry(0, 0, w, 52);

    lblAutoRenewTitle = label("lblAutoRenewTitle", "Next Auto Renew Time:", 18, false, 158, 28);
    lblAutoRenewTime = new ElidedLabel("Next auto renew time", QString(), client);
    lblAutoRenewTime->setObjectName("lblAutoRenewTime");
    lblAutoRenewTime->setFont(PointFont(font(), 18, false));
    lblAutoRenewTime->setGeometry(x, 186, w, 28);
    setAutoRenewTimeText("...");

    // What a screen reader says for each part of the window; the three labels that show the
    // program's state say their role and their text (ElidedLabel).
    for (auto [w, name] : std::initializer_list<std::pair<QWidget*, const char*>>{
             {imgLogo, "Keyvio logo"},
             {lblTitle, "Program name: Keyvio Utility"},
             {lblVersion, "Version"},
             {lblVendorName, "Vendor"},
             {lblAutoRenewTitle, "Next Auto Renew Time"}})
        w->setAccessibleName(name);
    lblVersion->setAccessibleName(QString("Version %1").arg(ProgramVersion()));
    lblVendorName->setAccessibleName(QString("Vendor %1").arg(VendorName()));

    // A fixed border: the window keeps the size of its contents and cannot be resized.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void TfrmMain::BuildMenus() {
    mnuApplication = menuBar()->addMenu(QString("&") + ProductName());
    mnuApplication->setObjectName("mnuApplication");
    auto item = [](QMenu* menu, const char* name, const char* text) {
        QAction* a = menu->addAction(text);
        a->setObjectName(name);
        return a;
    };
    mmiSelectSmartCardReader =
        item(mnuApplication, "mmiSelectSmartCardReader", "Select Smart Card &Reader...");
    mmiSelectWebBrowser = item(mnuApplication, "mmiSelectWebBrowser", "Select Web &Browser...");
    mnuApplication->addSeparator();
    mmiExit = item(mnuApplication, "mmiExit", "E&xit");

    mnuHelp = menuBar()->addMenu("&Help");
    mnuHelp->setObjectName("mnuHelp");
    mmiViewStatusLog = item(mnuHelp, "mmiViewStatusLog", "&View Status Log");
    mmiSendStatusLog = item(mnuHelp, "mmiSendStatusLog", "&Upload Status Log");
    mmiRunDiagnostics = item(mnuHelp, "mmiRunDiagnostics", "Run &Diagnostics...");
    connect(mmiRunDiagnostics, &QAction::triggered, this,
            [this] { Guarded("Run Diagnostics", [this] { mmiRunDiagnosticsClick(); }); });
    mnuHelp->addSeparator();
    mmiServerAddress = item(mnuHelp, "mmiServerAddress", "Server &Address...");
    mnuHelp->addSeparator();
    mmiUpdate = item(mnuHelp, "mmiUpdate", "&Check for Updates");
    mnuHelp->addSeparator();
    mmiAbout = item(mnuHelp, "mmiAbout", "About &Keyvio Utility");

    connect(mmiViewStatusLog, &QAction::triggered, this,
            [this] { Guarded("View Status Log", [this] { mmiViewStatusLogClick(); }); });
    connect(mmiSendStatusLog, &QAction::triggered, this,
            [this] { Guarded("Upload Status Log", [this] { mmiSendStatusLogClick(); }); });
    connect(mmiUpdate, &QAction::triggered, this,
            [this] { Guarded("Check for Updates", [this] { mmiUpdateClick(); }); });

    connect(mmiSelectSmartCardReader, &QAction::triggered, this, [this] {
        Guarded("Select Smart Card Reader", [this] { mmiSelectSmartCardReaderClick(); });
    });

    connect(mmiSelectWebBrowser, &QAction::triggered, this,
            [this] { Guarded("Select Web Browser", [this] { mmiSelectWebBrowserClick(); }); });
    connect(mmiExit, &QAction::triggered, this,
            [this] { Guarded("Exit", [this] { mmiExitClick(); }); });
    connect(mmiServerAddress, &QAction::triggered, this,
            [this] { Guarded("Server Address", [this] { mmiServerAddressClick(); }); });
    connect(mmiAbout, &QAction::triggered, this,
            [this] { Guarded("About", [this] { mmiAboutClick(); }); });

    // F10 opens the menu bar at its first menu, as on most desktops; Alt and the underlined
    // letter open a menu or run an item.
    auto* openMenuBar = new QShortcut(QKeySequence(Qt::Key_F10), this);
    openMenuBar->setObjectName("scOpenMenuBar");
    connect(openMenuBar, &QShortcut::activated, this, [this] {
        menuBar()->setFocus(Qt::ShortcutFocusReason);
        menuBar()->setActiveAction(mnuApplication->menuAction());
    });
}

void TfrmMain::BuildTimers() {
    // QTimer repeats by default, so a handler that must not run again at the same interval has to
    // stop its timer itself.
    auto timer = [this](const char* name, int interval, bool enabled) {
        auto* t = new QTimer(this);
        t->setObjectName(name);
        t->setInterval(interval);
        if (enabled) t->start();
        return t;
    };
    tmrMessageHandler = timer("tmrMessageHandler", kMessageTickMs, true);
    tmrCardEvents = timer("tmrCardEvents", kCardEventsTickMs, true);
    tmrPCSCDelay = timer("tmrPCSCDelay", kFirstReaderAttemptMs, false);
    tmrUpdateCheck = timer("tmrUpdateCheck", kFirstUpdateCheckMs, false);
    // An interval of 0 would fire on every pass of the event loop, so this timer stays off until
    // setAutoRenewTimer gives it a real delay.
    tmrAutoRenewal = timer("tmrAutoRenewal", 0, false);

    // The message drain reports its own failures; the others are guarded here.
    connect(tmrMessageHandler, &QTimer::timeout, this, [this] { tmrMessageHandlerTimer(); });
    connect(tmrCardEvents, &QTimer::timeout, this,
            [this] { Guarded("Card events", [this] { tmrCardEventsTimer(); }); });
    connect(tmrPCSCDelay, &QTimer::timeout, this,
            [this] { Guarded("Card reader", [this] { tmrPCSCDelayTimer(); }); });
    connect(tmrUpdateCheck, &QTimer::timeout, this,
            [this] { Guarded("Update check", [this] { tmrUpdateCheckTimer(); }); });
    connect(tmrAutoRenewal, &QTimer::timeout, this,
            [this] { Guarded("Auto renewal", [this] { tmrAutoRenewalTimer(); }); });
}

bool TfrmMain::FormCreate() {
    DecodeAssets();
    setWindowTitle(QString("%1 %2").arg(ProductName(), ProgramVersion()));
    lblTitle->setText(ProductName());
    lblVersion->setText(ProgramVersion());
    lblVendorName->setText(VendorName());
    mnuApplication->setTitle(QString("&") + ProductName());
    mmiAbout->setText("About &Keyvio Utility");

    for (const auto& s : PlatformStatusTexts(platform::GetSystemInfo()))
        PostStatus(s.text, s.display, s.log);

    PostShortStatus("Insert Keyvio");
    PostAutoRenewStatus("...");

    // One instance per user: a second start ends here without a window or a message.
    instanceLock_ = std::make_unique<platform::SingleInstanceLock>(InstanceName());
    if (instanceLock_->state() == platform::SingleInstanceLock::State::kUnavailable)
        PostStatus("Single-instance check unavailable: " + instanceLock_->error(), false, true);
    if (instanceLock_->otherInstanceRunning()) {
        instanceLock_.reset();
        terminated_ = true;
        ExitConfirmed = true;
        return false;
    }

    sbMain->setSizeGripEnabled(false);

    LoadSettings();
    for (const auto& text : ServerStatusTexts(Settings().serverURL(), Settings().failOverServers()))
        PostStatus(text, true, true);

    CreateProgramWiring();
    BindEmbeddedServer();
    // The start-up lines are applied as soon as the event loop runs, so the window's first paint
    // and the status log have them, rather than at the first message tick 50 ms later.
    QTimer::singleShot(0, this, [this] {
        if (!closed_) tmrMessageHandlerTimer();
    });
    StartSleepWatcher();

    tmrPCSCDelay->start();
    tmrUpdateCheck->start();
    return true;
}

void TfrmMain::BindEmbeddedServer() {
    // The page's "ShutDown" closes the program on the user-interface thread without the close
    // question; the request that asked for it is answered first.
    CommandServerHooks hooks;
    hooks.requestTermination = [this] {
        QMetaObject::invokeMethod(
            this, [this] { Guarded("Shut down", [this] { DoExit(); }); }, Qt::QueuedConnection);
    };
    SetCommandServerHooks(std::move(hooks));
    // Every request tells the page watch that the opened page reached the program.
    server_.setHandler([](const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
        ThePageWatch().RequestSeen(ClassifyPageRequest(request.Document, request.Param("Action")));
        IdHTTPServer1CommandGet(request, response);
    });
    const int32_t first = Settings().serverPort();
    const int32_t port = server_.bindFirstFree(first);
    if (port < 0) {
        PostError("Unable to start the embedded server: no free port from " +
                      std::to_string(first) + " to 65535.",
                  true, false, true, true);
        return;
    }
    Settings().setServerPort(port);
    PostStatus(ServerListeningText(port), true, true);
}

void TfrmMain::CreateProgramWiring() {
    loop_ = std::make_unique<QtProgramLoop>(this, [this] { return closed_; });
    ProgramWiring::Hooks hooks;
    hooks.loadSettings = [this] { LoadSettings(); };
    hooks.saveSettings = [this] { SaveSettings(); };
    hooks.reconnectReader = [this] {
        tmrPCSCDelay->setInterval(kFirstReaderAttemptMs);
        tmrPCSCDelay->start();
    };
    hooks.closing = [this] { return closed_; };
    // Says so when the opened page does not reach the program, and why that may be: at the end
    // of the wait, and once more later for a page allowed by the user only after the wait (its
    // images then arrive without its script).
    ThePageWatch().setPolicyCheck([] { return SystemPagePolicy(); });
    hooks.pageOpened = [this] { PageOpened(); };
    wiring_ = std::make_unique<ProgramWiring>(*loop_, processor_, std::move(hooks));
}

void TfrmMain::PageOpened() {
    const uint64_t opened = ThePageWatch().Launched();
    const auto wait = ThePageWatch().wait();
    auto expired = [this, opened] {
        Guarded("Card-manager page", [this, opened] {
            if (closed_ || !ThePageWatch().Expired(opened)) return;
            // The status line has room for the notice's start only: the whole text is shown
            // once in a box nothing waits for (the status log keeps every one).
            const PageReach reach = ThePageWatch().reach();
            bool& shown = reach == PageReach::assetsOnly ? stalledNoticeShown_ : pageNoticeShown_;
            if (shown) return;
            shown = true;
            Prompts().Notice(ThePageWatch().reachText(), TMsgDlgType::mtInformation,
                             "Card-manager page");
        });
    };
    QTimer::singleShot(wait, this, expired);
    QTimer::singleShot(wait * 3, this, expired);
}

void TfrmMain::StartSleepWatcher() {
    // Connecting to the system bus takes from a few to over ten milliseconds: it is done once
    // the event loop runs, after the window is up and the start-up lines are applied.
    QTimer::singleShot(0, this, [this] {
        Guarded("Sleep and resume", [this] {
            // The window may be closed before this queued call runs, and a second call must not
            // create a second watcher.
            if (sleepWatcher_ || closed_) return;
            // Both callbacks use wiring_ without a null test, so this method has to be called
            // after CreateProgramWiring.
            sleepWatcher_ =
                new SleepWatcher({[this] { wiring_->Sleep().PrepareForSleep(); },
                                  [this] { wiring_->Sleep().Resumed(); }},
                                 QDBusConnection::systemBus(), "org.freedesktop.login1", this);
        });
    });
}

// Builds the dialogs that do not exist yet, so it can be called before each use at little cost.
// This window is their parent and deletes them along with itself.
void TfrmMain::CreateForms() {
    if (!frmViewLog_) frmViewLog_ = new TfrmViewLog(this);
    if (!frmAbout_) frmAbout_ = new TfrmAbout(logo_, this);
    if (!frmServerURL_) frmServerURL_ = new TfrmServerURL(this);
    if (!frmSelectWebBrowser_) frmSelectWebBrowser_ = new TfrmSelectWebBrowser(this);
    if (!frmTryAgain_) frmTryAgain_ = new TfrmTryAgain(this);
    if (!frmDownloadProgress_) frmDownloadProgress_ = new TfrmDownloadProgress(this);
    if (!frmDiagnostics_)
        frmDiagnostics_ = new TfrmDiagnostics(
            [this] {
                // Filled in each time the dialog asks, not when it is built, so the port and the
                // card session are the current ones; -1 stands for a server that is not bound.
                DiagnosticsOptions options;
                options.loopbackPort = server_.bound() ? server_.port() : -1;
                options.session = CurrentCardSession();
                return options;
            },
            this);
}

void TfrmMain::LoadSettings() {
    // The flags tell a first load from a later one: at start-up they are true and false, and on a
    // reload after a card removal, with the server running, false and true.
    LoadSettingsFile(Settings(), !settingsRead_, server_.bound());
    settingsRead_ = true;
}

void TfrmMain::SaveSettings() {
    SaveSettingsFile(Settings());
}

std::string TfrmMain::GetSaveFolder() const {
    return platform::SettingsBaseFolder();
}

std::string TfrmMain::GetTemporaryDirectory() const {
    return platform::TemporaryDirectory();
}

std::string TfrmMain::GetVersionString() const {
    return ProgramVersion();
}

void TfrmMain::FormCloseQuery(bool& CanClose) {
    if (!ExitConfirmed) {
        int answer = Prompts().CustomMessageDlg(kCloseQuestion, TMsgDlgType::mtConfirmation,
                                                mbCancel | mbClose, mbClose, "Confirm");
        // A program end asked for while the question was up (and closed it) stands.
        ExitConfirmed = ExitConfirmed || answer == mrClose;
    }
    CanClose = ExitConfirmed;
}

void TfrmMain::FormClose() {
    // A running card transaction stops and is joined before anything it uses goes.
    StopCardTransactions();
    // Set before the connector closes and the timers stop, so that a timer handler which is still
    // running further up the call stack sees it and does not start its timer again.
    closed_ = true;
    if (wiring_) wiring_->Connector().Close();
    tmrUpdateCheck->stop();
    tmrPCSCDelay->stop();
    tmrAutoRenewal->stop();
    tmrMessageHandler->stop();
    tmrCardEvents->stop();
    for (QWidget* w : std::initializer_list<QWidget*>{frmAbout_, frmServerURL_, frmViewLog_})
        if (w) w->hide();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    bool canClose = false;
    Guarded("Close", [&] { FormCloseQuery(canClose); });
    if (!canClose) {
        event->ignore();
        return;
    }
    // Asked for inside a dialog or a wait that serves events: those close first and the frames
    // under them return; the window closes after that.
    if (NestedUiWaits() > 0) {
        event->ignore();
        EndWhenUnwound();
        return;
    }
    Guarded("Close", [this] { FormClose(); });
    event->accept();
}

void TfrmMain::DoExit() {
    ExitConfirmed = true;
    EndWhenUnwound();
}

void TfrmMain::EndWhenUnwound() {
    // Nothing waits for a person from now on: the open dialogs close as if cancelled, later
    // prompts answer so at once, and requests fail at once instead of being tried again.
    EndServerRequests();
    Prompts().EndPrompts();
    if (NestedUiWaits() == 0) {
        close();
        return;
    }
    if (endTimer_) return;
    // The frames of the closed dialogs return as the event loop runs; the window closes once
    // the last of them has (whatever they showed meanwhile closing as well).
    endTimer_ = new QTimer(this);
    endTimer_->setObjectName("tmrEndWhenUnwound");
    endTimer_->setInterval(10);
    connect(endTimer_, &QTimer::timeout, this, [this] {
        Guarded("Close", [this] {
            if (NestedUiWaits() > 0) {
                Prompts().EndPrompts();
                return;
            }
            endTimer_->stop();
            close();
        });
    });
    endTimer_->start();
}

void TfrmMain::DoShowAbout() {
    CreateForms();
    frmAbout_->lblTitle->setText(ProductName());
    frmAbout_->lblVersion->setText(ProgramVersion());
    frmAbout_->lblVendorName->setText(VendorName());
    frmAbout_->setFixedWidth(450);
    TFormHelper::SetPosition(frmAbout_, TFormPosition::poMainFormCenter);
    TFormHelper::UpdateFormPosition(frmAbout_);
    frmAbout_->show();
    frmAbout_->raise();
}

void TfrmMain::DoServerAddress() {
    CreateForms();
    // The qualifier is required: inside the class the plain name finds this member function, which
    // hides the free function taking the dialog.
    keyvio::DoServerAddress(*frmServerURL_);
}

void TfrmMain::DoSelectWebBrowser() {
    SelectWebBrowser(Settings().manualBrowserOverride());
}

bool TfrmMain::SelectWebBrowser(const std::string& sDefault) {
    CreateForms();
    frmSelectWebBrowser_->Fill(sDefault);
    int result = mrCancel;
    {
        NestedUiWait modal;
        result = frmSelectWebBrowser_->exec();
    }
    if (result != mrOk) return false;
    auto chosen = frmSelectWebBrowser_->SelectedBrowser();
    if (!chosen) return false;
    Settings().setManualBrowserOverride(chosen->path);
    Settings().setManualBrowserOverrideName(chosen->name);
    return true;
}

void TfrmMain::mmiSelectWebBrowserClick() {
    DoSelectWebBrowser();
    // Also runs after a cancelled dialog, in which case the browser choice is written back
    // unchanged.
    SaveSettings();
}

void TfrmMain::mmiExitClick() {
    DoExit();
}

void TfrmMain::mmiServerAddressClick() {
    DoServerAddress();
}

void TfrmMain::mmiAboutClick() {
    DoShowAbout();
}

void TfrmMain::mmiRunDiagnosticsClick() {
    CreateForms();
    TFormHelper::SetPosition(frmDiagnostics_, TFormPosition::poMainFormCenter);
    TFormHelper::UpdateFormPosition(frmDiagnostics_);
    // The dialog is made visible before the checks start, so it is already on screen while they
    // run.
    frmDiagnostics_->show();
    frmDiagnostics_->raise();
    frmDiagnostics_->Run();
}

void TfrmMain::tmrMessageHandlerTimer() {
    // Applying a message can run the event loop again, for instance through processPendingEvents.
    // With the timer still active, a tick in there would start a second drain inside the first.
    tmrMessageHandler->stop();
    try {
        std::string failure = processor_.drain();
        // Written to standard error and not posted, since a posted message would have to pass
        // through the same queue that just failed.
        if (!failure.empty()) std::cerr << "Error while applying a message: " << failure << "\n";
    } catch (const std::exception& e) {
        std::cerr << "Error while applying a message: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "Unexpected error while applying a message\n";
    }
    // The window may have been closed while messages were applied; the timer must then stay off.
    if (!closed_) tmrMessageHandler->start();
}

// A pending card insertion or removal is taken up on this tick.
void TfrmMain::tmrCardEventsTimer() {
    // This timer runs from the constructor on, while the wiring exists only after FormCreate,
    // hence the test.
    if (wiring_) wiring_->Lifecycle().tmrCardEventsTimer();
}

// One reader-connection attempt; while none succeeds the next follows 5 s later.
void TfrmMain::tmrPCSCDelayTimer() {
    tmrPCSCDelay->stop();
    // Set before the attempt, so a reconnection asked for during it can still put the 2 s delay
    // back. After a plain failure the first try at 2 s is followed by others 5 s apart.
    tmrPCSCDelay->setInterval(kReaderRetryMs);
    // A reader-lost message applied during the attempt may have started the timer again; after
    // a success it must not fire, or it would reopen the reader under a card being read.
    if (ConnectToReader())
        tmrPCSCDelay->stop();
    else if (!closed_)
        tmrPCSCDelay->start();
}

// False means no usable reader, and also that the wiring does not exist yet; the timer handler
// treats both as a reason to try again.
bool TfrmMain::ConnectToReader() {
    return wiring_ && wiring_->Readers().ConnectToReader();
}

bool TfrmMain::SelectCardReader(const std::string& sDefault) {
    return wiring_ && wiring_->Readers().SelectCardReader(sDefault);
}

void TfrmMain::DoSelectSmartCardReader() {
    if (wiring_) wiring_->Readers().DoSelectSmartCardReader();
}

void TfrmMain::mmiSelectSmartCardReaderClick() {
    DoSelectSmartCardReader();
    SaveSettings();
}

// This method and the four after it pass the call on to the wiring. Without it the callback does
// nothing and the others report false.
void TfrmMain::CardStatusCallBack(int32_t iStatus) {
    if (wiring_) wiring_->Lifecycle().CardStatusCallBack(iStatus);
}
bool TfrmMain::ReadCard() {
    return wiring_ && wiring_->Lifecycle().ReadCard();
}
bool TfrmMain::Connect() {
    return wiring_ && wiring_->Lifecycle().Connect();
}
bool TfrmMain::CheckCardConfig() {
    return wiring_ && wiring_->Lifecycle().CheckCardConfig();
}
bool TfrmMain::Launch() {
    return wiring_ && wiring_->Launch().Launch();
}

// The daily update check, while the window is the active one.
void TfrmMain::tmrUpdateCheckTimer() {
    // An empty result leaves the interval as it is, so the check comes round again after the same
    // delay, at first 3 s.
    if (auto interval = update_->tmrUpdateCheckTimer(isActiveWindow()))
        tmrUpdateCheck->setInterval(*interval);
}

void TfrmMain::mmiUpdateClick() { update_->mmiUpdateClick(); }

void TfrmMain::DoUpdate(bool silent) { update_->DoUpdate(silent); }

bool TfrmMain::GetUpdate(const std::string& url, const std::string& filename, int32_t filesize,
                         std::string& filepath) {
    // Makes sure the progress dialog exists before its pointer is handed over in the options.
    CreateForms();
    GetUpdateOptions options;
    options.temporaryDirectory = GetTemporaryDirectory();
    options.progress = frmDownloadProgress_;
    return keyvio::GetUpdate(url, filename, filesize, filepath, options);
}

bool TfrmMain::RunUpdate(const std::string& filepath) { return keyvio::RunUpdate(filepath); }

// The unattended renewal; connected by the renewal code.
void TfrmMain::tmrAutoRenewalTimer() {
    // Stopped while the tick runs; the tick tells whether to check again in 5 s. A rescheduling
    // inside it restarts the timer through the message queue.
    tmrAutoRenewal->stop();
    tmrAutoRenewal->setInterval(kAutoRenewalInterval);
    // After false the timer stays off until setAutoRenewTimer enables it again.
    if (AutoRenewalTimerTick()) tmrAutoRenewal->start();
}

// Card events from the watcher thread; handled by the card life cycle. The connector catches
// whatever a handler throws.
void TfrmMain::pcscCardInserted(TPCSCConnector* s) {
    // Runs on the watcher thread, so this handler and those below only pass the event on and touch
    // no widget, which Qt allows on the user-interface thread alone.
    Lifecycle().pcscCardInserted(s);
}
void TfrmMain::pcscCardRemoved(TPCSCConnector* s) {
    Lifecycle().pcscCardRemoved(s);
}
void TfrmMain::pcscError(TPCSCConnector* s, TErrSource src, uint32_t code) {
    Lifecycle().pcscError(s, src, code);
}
void TfrmMain::pcscCardInvalid(TPCSCConnector* s) {
    Lifecycle().pcscCardInvalid(s);
}
void TfrmMain::pcscCardReaderRemoved(TPCSCConnector* s) {
    Lifecycle().pcscCardReaderRemoved(s);
}

void TfrmMain::setStatusBarText(const std::string& text) {
    lblStatusBar->setFullText(QString::fromStdString(text));
}

void TfrmMain::setShortStatusText(const std::string& text) {
    lblShortStatus->setFullText(QString::fromStdString(text));
}

void TfrmMain::setAutoRenewTimeText(const std::string& text) {
    lblAutoRenewTime->setFullText(QString::fromStdString(text));
    // "..." and "None" say little by themselves: the tool tip says what they mean.
    const QString explained = QString::fromStdString(AutoRenewTimeExplanation(text));
    lblAutoRenewTime->setToolTip(explained);
    lblAutoRenewTitle->setToolTip(explained);
}

// An interval already past is raised to 0 and fires on the next pass of the event loop: enabled
// with -300 runs almost at once. When disabled, the interval is only stored.
void TfrmMain::setAutoRenewTimer(bool enabled, int32_t interval) {
    if (!enabled) tmrAutoRenewal->stop();
    tmrAutoRenewal->setInterval(interval < 0 ? 0 : interval);
    if (enabled) tmrAutoRenewal->start();
}

void TfrmMain::setPCSCTimerEnabled(bool enabled) {
    // Starting a timer that already runs begins its wait anew, with whatever interval was set
    // last.
    if (enabled)
        tmrPCSCDelay->start();
    else
        tmrPCSCDelay->stop();
}

// While the viewer is shown, every logged line is added to its memo.
void TfrmMain::appendToLogViewer(const std::string& line) {
    // Before the viewer is first created there is nothing to add to; DoShowStatusLog hands it the
    // whole log when it opens.
    if (frmViewLog_) frmViewLog_->AppendLine(line);
}

void TfrmMain::DoShowStatusLog() {
    CreateForms();
    frmViewLog_->ShowLog(GlobalStatusLog().lines());
}

bool TfrmMain::uploadStatusLog(bool silent) {
    // The upload is given Connect as a callback, so it can ask for a server connection itself;
    // without the wiring that callback returns false.
    return keyvio::uploadStatusLog(silent, [this] { return Connect(); });
}

void TfrmMain::mmiViewStatusLogClick() { DoShowStatusLog(); }

void TfrmMain::mmiSendStatusLogClick() {
    // Only success is announced here; after a failure this handler shows nothing of its own.
    if (uploadStatusLog(false))
        Prompts().CustomMessageDlg("Status log uploaded successfully.", TMsgDlgType::mtInformation,
                                   mbOK, mbOK, "Information");
}

void TfrmMain::processPendingEvents() {
    // Timers and clicks are served inside this call, so a caller must expect the window's state to
    // have changed when it returns, even to closed.
    QCoreApplication::processEvents();
}

void TfrmMain::processUpdate(const TUpdateInfo& info) { update_->ProcessUpdate(info); }

}  // namespace keyvio
