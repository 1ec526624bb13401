#include "dialogs/UnitTryAgain.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "messages/UserPrompts.h"
#include "dialogs/ElidedLabel.h"
#include "dialogs/PlainText.h"

namespace keyvio {

TfrmTryAgain::TfrmTryAgain(QWidget* parent) : QDialog(parent) {
    setObjectName("frmTryAgain");
    setWindowTitle("Failed Connection");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(311, 146);

    QFont bold = font();
    bold.setBold(true);
    lblFailedConnection = new QLabel("Failed to connect to server:", this);
    lblFailedConnection->setObjectName("lblFailedConnection");
    lblFailedConnection->setFont(bold);
    lblFailedConnection->setAlignment(Qt::AlignCenter);
    // This class leaves the label empty; its text has to be set from outside.
    lblErrorMessage = new QLabel(this);
    lblErrorMessage->setObjectName("lblErrorMessage");
    lblErrorMessage->setFont(bold);
    lblErrorMessage->setAlignment(Qt::AlignCenter);
    lblErrorMessage->setWordWrap(true);
    lblRetryingCountdown = new QLabel("Retrying in: 5 seconds ...", this);
    lblRetryingCountdown->setObjectName("lblRetryingCountdown");
    lblRetryingCountdown->setAlignment(Qt::AlignCenter);
    btnCancel = new QPushButton("Cancel", this);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setAutoDefault(false);
    btnTryAgain = new QPushButton("Try Again", this);
    btnTryAgain->setObjectName("btnTryAgain");
    btnTryAgain->setDefault(true);  // Enter tries again; Escape cancels (reject)

    tmrTryAgain = new QTimer(this);
    tmrTryAgain->setObjectName("tmrTryAgain");
    tmrTryAgain->setInterval(1000);
    tmrTryAgain->setTimerType(Qt::PreciseTimer);  // whole seconds, as the label counts them

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnCancel);
    buttons->addStretch(1);
    buttons->addWidget(btnTryAgain);
    auto* column = new QVBoxLayout(this);
    column->addWidget(lblFailedConnection);
    column->addWidget(lblErrorMessage);
    column->addWidget(lblRetryingCountdown);
    column->addLayout(buttons);

    connect(tmrTryAgain, &QTimer::timeout, this, [this] { tmrTryAgainTimer(); });
    connect(btnTryAgain, &QPushButton::clicked, this, [this] { btnTryAgainClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    // Every label may come to show text from outside.
    ShowPlainTextOnly(this);
}

void TfrmTryAgain::ShowCountdown() {
    lblRetryingCountdown->setText(
        QString("Retrying in: %1 %2 ...").arg(iSeconds).arg(iSeconds == 1 ? "second" : "seconds"));
}

void TfrmTryAgain::SetErrorMessage(const QString& text) {
    // Three lines at most, so the buttons keep their place in the fixed-size dialog.
    constexpr int kLines = 3;
    const QFontMetrics metrics(lblErrorMessage->font());
    const int width = 311 - 2 * 16;
    SetPlainText(lblErrorMessage, ElideToLines(text, metrics, width, kLines));
    lblErrorMessage->setToolTip(text.left(4000));
    lblErrorMessage->setMaximumHeight(metrics.lineSpacing() * kLines + 2);
}

// Old flags must go, not only the seconds: reject looks at them, and a bClickedTryAgain left from
// the last round would keep Escape from counting as "Cancel".
void TfrmTryAgain::Init() {
    iSeconds = 5;
    bClickedTryAgain = false;
    bClickedCancel = false;
    bTimerRanOut = false;
    ShowCountdown();
}

void TfrmTryAgain::StartTimer() {
    // The first tick comes a full interval from now. The seconds left are not touched.
    tmrTryAgain->stop();
    tmrTryAgain->start();
}

void TfrmTryAgain::Wait() {
    // A dialog that is already showing would not become modal in exec(): show it afresh.
    if (isVisible()) hide();
    // Started before exec(), which blocks until the dialog closes; the ticks arrive in its event
    // loop.
    StartTimer();
    exec();
    // Covers a dialog hidden by other means than Finish, whose timer would otherwise go on
    // ticking.
    tmrTryAgain->stop();
}

// Sets all three flags, so an earlier outcome cannot remain beside the new one. The dialog closes
// last, when the flags are ready for whoever waits.
void TfrmTryAgain::Finish(bool tryAgain, bool cancel, bool ranOut, int result) {
    bClickedTryAgain = tryAgain;
    bClickedCancel = cancel;
    bTimerRanOut = ranOut;
    tmrTryAgain->stop();
    done(result);
}

// From 5 the ticks give 4, 3, 2, 1 and 0, so the fifth ends the wait, five seconds after the start
// at the usual interval. The caller tells this case by bTimerRanOut.
void TfrmTryAgain::tmrTryAgainTimer() {
    iSeconds -= 1;
    ShowCountdown();
    if (iSeconds <= 0) Finish(false, false, true, mrNone);
}

void TfrmTryAgain::btnTryAgainClick() {
    Finish(true, false, false, mrRetry);
}

void TfrmTryAgain::btnCancelClick() {
    Finish(false, true, false, mrCancel);
}

void TfrmTryAgain::reject() {
    // With no retry decided, closing is a cancel. Otherwise the outcome stands and the dialog only
    // closes. Finish ends in done(), not reject(), so the two do not call each other in a circle.
    if (!bClickedTryAgain && !bTimerRanOut)
        Finish(false, true, false, mrCancel);
    else
        QDialog::reject();
}

}  // namespace keyvio
