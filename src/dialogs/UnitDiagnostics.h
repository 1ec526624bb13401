// The "Run Diagnostics..." window: the diagnostics report, run off the user-interface thread
// while the window says so, with "Copy" (to the clipboard) and "Upload with Status Log" (the
// report added to the status log, which is then uploaded to the server).
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <functional>
#include <string>
#include <thread>

#include "controller/Diagnostics.h"

namespace keyvio {

class TfrmDiagnostics : public QDialog {
public:
    // `options` supplies the options of each run (the program's loopback port and session as
    // they are at the moment of the run).
    TfrmDiagnostics(std::function<DiagnosticsOptions()> options, QWidget* parent = nullptr);
    ~TfrmDiagnostics() override;  // waits for a run or an upload in progress

    // Starts a run unless one is in progress; the report replaces the memo's text when done.
    void Run();
    bool Running() const { return running_; }
    const DiagnosticReport& Report() const { return report_; }

    void btnCopyClick();
    void btnUploadClick();

    QLabel* lblSummary;
    QPlainTextEdit* memReport;
    QPushButton* btnCopy;
    QPushButton* btnUpload;
    QPushButton* btnClose;

private:
    void RunFinished(DiagnosticReport report);
    void JoinWorker();
    std::function<DiagnosticsOptions()> options_;
    DiagnosticReport report_;
    std::thread worker_;
    bool running_ = false;
};

// Lines of the report for the status log: a heading, then one line per check.
std::vector<std::string> DiagnosticLogLines(const DiagnosticReport& report);

}  // namespace keyvio
