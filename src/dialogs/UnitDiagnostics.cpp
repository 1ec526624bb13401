/*
 * Runs the checks, and the upload of their report, on a worker thread and brings each outcome back
 * to the window as a queued call. worker_ and running_ serve both jobs, so only one is in progress
 * at a time, and both are touched on the user-interface thread only; the worker is given copies of
 * the data it needs. Each completion joins the worker, clears running_ and then updates the
 * widgets. Copy and Upload work from report_, which RunFinished replaces.
 */
#include "dialogs/UnitDiagnostics.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <exception>
#include <sstream>

#include "dialogs/FormHelper.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "server/WebClient.h"
#include "dialogs/PlainText.h"

namespace keyvio {

TfrmDiagnostics::TfrmDiagnostics(std::function<DiagnosticsOptions()> options, QWidget* parent)
    : QDialog(parent), options_(std::move(options)) {
    setObjectName("frmDiagnostics");
    setWindowTitle("Keyvio Utility Diagnostics");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    resize(640, 360);

    lblSummary = new QLabel(this);
    lblSummary->setObjectName("lblSummary");
    lblSummary->setAccessibleName("Diagnostics summary");
    memReport = new QPlainTextEdit(this);
    memReport->setObjectName("memReport");
    memReport->setReadOnly(true);
    // Long advice (the card-manager page notice) is read without scrolling sideways.
    memReport->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    memReport->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    memReport->setAccessibleName("Diagnostics report");
    lblSummary->setBuddy(memReport);

    btnCopy = new QPushButton("&Copy", this);
    btnCopy->setObjectName("btnCopy");
    btnUpload = new QPushButton("&Upload with Status Log", this);
    btnUpload->setObjectName("btnUpload");
    btnClose = new QPushButton("Close", this);
    btnClose->setObjectName("btnClose");
    // Enter closes, as does Escape (QDialog's reject); the other buttons need their own key.
    btnClose->setDefault(true);
    btnCopy->setAutoDefault(false);
    btnUpload->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnCopy);
    buttons->addWidget(btnUpload);
    buttons->addStretch(1);
    buttons->addWidget(btnClose);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblSummary);
    layout->addWidget(memReport, 1);
    layout->addLayout(buttons);
    setTabOrder(memReport, btnCopy);
    setTabOrder(btnCopy, btnUpload);
    setTabOrder(btnUpload, btnClose);

    connect(btnCopy, &QPushButton::clicked, this, [this] { btnCopyClick(); });
    connect(btnUpload, &QPushButton::clicked, this, [this] { btnUploadClick(); });
    connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
    // Every label may come to show text from outside.
    ShowPlainTextOnly(this);
}

TfrmDiagnostics::~TfrmDiagnostics() { JoinWorker(); }

// Has to come before worker_ is assigned a new thread or destroyed, as std::thread ends the
// program if it is still joinable then. In the destructor it also keeps `this` valid for as long
// as the worker uses it.
void TfrmDiagnostics::JoinWorker() {
    if (worker_.joinable()) worker_.join();
}

void TfrmDiagnostics::Run() {
    if (running_) return;
    JoinWorker();
    running_ = true;
    // Both buttons work from report_, which holds the previous run's result until RunFinished
    // replaces it, so they stay off meanwhile.
    btnCopy->setEnabled(false);
    btnUpload->setEnabled(false);
    lblSummary->setText("Running diagnostics...");
    memReport->clear();
    // Fetched here, on the user-interface thread, and copied into the worker; without a supplier
    // the defaults are used.
    DiagnosticsOptions options = options_ ? options_() : DiagnosticsOptions{};
    options.insideProgram = true;
    // The checks wait on the card, the server and the network: never on this thread. The result
    // comes back as a queued call, which Qt drops if the window is gone by then.
    worker_ = std::thread([this, options] {
        DiagnosticReport report;
        // An exception that left the thread function would end the program. It becomes a failed
        // check instead, so the window still gets a report and leaves its running state.
        try {
            report = RunDiagnostics(options);
        } catch (...) {
            report.checks.push_back({"Diagnostics", CheckOutcome::fail, "stopped on an error.",
                                     "Run the diagnostics again."});
        }
        QMetaObject::invokeMethod(
            this, [this, report = std::move(report)]() mutable { RunFinished(std::move(report)); },
            Qt::QueuedConnection);
    });
}

// Runs on the user-interface thread as the queued call of Run's worker. Posting that call is the
// worker's last step, so the join here hardly waits.
void TfrmDiagnostics::RunFinished(DiagnosticReport report) {
    JoinWorker();
    running_ = false;
    report_ = std::move(report);
    memReport->setPlainText(QString::fromStdString(report_.text()));
    std::size_t failed = 0;
    // Anything but a pass is counted, not just outright failures: with 8 checks of which 6 pass,
    // the summary reads "2 of 8 checks did not pass."
    for (const auto& c : report_.checks)
        if (c.outcome != CheckOutcome::pass) ++failed;
    lblSummary->setText(failed == 0 ? QString("All checks passed.")
                                    : QString("%1 of %2 checks did not pass.")
                                          .arg(failed)
                                          .arg(report_.checks.size()));
    btnCopy->setEnabled(true);
    btnUpload->setEnabled(true);
}

void TfrmDiagnostics::btnCopyClick() {
    if (QClipboard* clipboard = QApplication::clipboard())
        clipboard->setText(QString::fromStdString(report_.text()));
}

void TfrmDiagnostics::btnUploadClick() {
    if (running_) return;
    // The report joins the status log (so the upload carries both), then the log goes up on a
    // worker: a failing server's try-again dialog is handed to this thread as for any request.
    std::vector<std::string> lines = GlobalStatusLog().lines();
    for (const auto& line : DiagnosticLogLines(report_)) {
        PostStatus(line, false, true);
        lines.push_back(StatusLog::StatusLine(line, std::chrono::system_clock::now()));
    }
    JoinWorker();
    // Also makes Run return at once during the upload, so report_ and worker_ are left alone. Copy
    // stays enabled because report_ does not change.
    running_ = true;
    btnUpload->setEnabled(false);
    lblSummary->setText("Uploading the report with the status log...");
    worker_ = std::thread([this, lines = std::move(lines)] {
        // Stays false when sendStatusLog throws; the handlers log the error and keep the exception
        // inside the thread, and the completion below is still queued.
        bool ok = false;
        try {
            ok = WebClient().sendStatusLog(lines);
        } catch (const std::exception& e) {
            PostLoggedError(std::string("Upload of the diagnostics report failed: ") + e.what());
        } catch (...) {
            PostLoggedError("Upload of the diagnostics report failed.");
        }
        QMetaObject::invokeMethod(
            this,
            [this, ok] {
                // The worker has nothing left to do after queuing this call, so the join is short;
                // it leaves worker_ free for the next run or upload.
                JoinWorker();
                running_ = false;
                btnUpload->setEnabled(true);
                lblSummary->setText(ok ? "Report uploaded with the status log."
                                       : "Upload failed; see the status log.");
                if (ok) PostStatus("Diagnostics report uploaded with the status log.", true, true);
            },
            Qt::QueuedConnection);
    });
}

// Splits the report's text at line breaks, keeping blank lines inside it. A final line break adds
// no empty line: "a\nb\n" gives the heading, "a" and "b", and an empty text gives the heading
// alone.
std::vector<std::string> DiagnosticLogLines(const DiagnosticReport& report) {
    std::vector<std::string> lines{"Diagnostics report:"};
    std::istringstream in(report.text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace keyvio
