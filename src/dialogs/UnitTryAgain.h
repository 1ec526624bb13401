// The "Failed Connection" countdown shown when a server request fails: it retries by itself
// after five seconds, or at once with "Try Again", or stops with "Cancel".
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <cstdint>

namespace keyvio {

class TfrmTryAgain : public QDialog {
public:
    explicit TfrmTryAgain(QWidget* parent = nullptr);

    // Five seconds, no flag set.
    void Init();
    // Starts the countdown and shows the dialog modally; returns when it has closed.
    void Wait();
    // Restarts the countdown timer.
    void StartTimer();
    void tmrTryAgainTimer();
    void btnTryAgainClick();
    void btnCancelClick();

    // The failed request's message: as much as fits in the dialog's fixed size, the whole
    // text as the label's tool tip (the status log has it too).
    void SetErrorMessage(const QString& text);

    // The countdown's tick; one second in the program.
    void setTickInterval(int milliseconds) { tmrTryAgain->setInterval(milliseconds); }

    QLabel* lblFailedConnection;
    QLabel* lblErrorMessage;
    QLabel* lblRetryingCountdown;
    QPushButton* btnCancel;
    QPushButton* btnTryAgain;
    QTimer* tmrTryAgain;

    bool bClickedTryAgain = false;
    bool bClickedCancel = false;
    bool bTimerRanOut = false;
    int32_t iSeconds = 5;

protected:
    // Closing with the window's button or Escape counts as "Cancel", so exactly one flag is
    // always set when Wait returns.
    void reject() override;

private:
    void ShowCountdown();
    void Finish(bool tryAgain, bool cancel, bool ranOut, int result);
};

}  // namespace keyvio
