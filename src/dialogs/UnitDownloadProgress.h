// The progress window of the update download: a bar from 0 to 100 under one line of text. It
// shows only while a download with a known length of more than 1000 bytes is received.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include "update/UpdateInstall.h"

namespace keyvio {

class TfrmDownloadProgress : public QWidget, public IDownloadProgress {
public:
    explicit TfrmDownloadProgress(QWidget* parent = nullptr);

    void UpdateFormPosition();

    // IdHTTP1Work: while a download arrives. Shows the window with the percentage received and
    // lets the user interface draw it.
    void Work(const TransferInfo& info, int64_t received) override;
    // IdHTTP1WorkEnd: closes the window.
    void WorkEnd() override;
    // While the download is unpacked and checked: the same window with the share written.
    void Unpacking(int percent) override;

    QProgressBar* ProgressBar1;
    QLabel* Label1;
    // Set whenever the window is shown by Work; cleared by whoever wants to know.
    bool shownDuringDownload = false;
};

}  // namespace keyvio
