/*
 * Shows one small window for two phases of an update: Work moves the bar while data arrives,
 * Unpacking moves it again from the share it is given. WorkEnd closes the window between them, so
 * Unpacking shows it again when needed. Both phases handle pending events themselves, so they must
 * be called on the user-interface thread.
 */
#include "dialogs/UnitDownloadProgress.h"

#include <QCoreApplication>
#include <QVBoxLayout>

#include "dialogs/FormHelper.h"
#include "dialogs/PlainText.h"

namespace keyvio {

TfrmDownloadProgress::TfrmDownloadProgress(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("frmDownloadProgress");
    setWindowTitle("");
    setFixedSize(501, 47);
    Label1 = new QLabel(this);
    Label1->setObjectName("Label1");
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setOrientation(Qt::Horizontal);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 2, 4, 2);
    column->addWidget(Label1);
    column->addWidget(ProgressBar1, 1);
    // Every label may come to show text from outside.
    ShowPlainTextOnly(this);
}

void TfrmDownloadProgress::UpdateFormPosition() { TFormHelper::UpdateFormPosition(this); }

void TfrmDownloadProgress::Work(const TransferInfo& info, int64_t received) {
    std::optional<int> percent = DownloadPercentage(info, received);
    // Without a percentage the window is left as it is, hidden or showing.
    if (!percent) return;
    Label1->setText("Downloading Keyvio Utility update...");
    ProgressBar1->setValue(*percent);
    TFormHelper::SetPosition(this, TFormPosition::poMainFormCenter);
    UpdateFormPosition();
    show();
    shownDuringDownload = true;
    // Draws the new value before the caller goes on. Other pending events are handled too, so
    // slots can run inside this call.
    QCoreApplication::processEvents();
}

void TfrmDownloadProgress::WorkEnd() { close(); }

void TfrmDownloadProgress::Unpacking(int percent) {
    Label1->setText("Unpacking and checking Keyvio Utility update...");
    ProgressBar1->setValue(percent);
    // Positions the window only when it has to be shown, so one that the user has moved stays put;
    // Work places it anew at each call. shownDuringDownload is left alone, as it stands for Work
    // only.
    if (!isVisible()) {
        TFormHelper::SetPosition(this, TFormPosition::poMainFormCenter);
        UpdateFormPosition();
        show();
    }
    QCoreApplication::processEvents();
}

}  // namespace keyvio
