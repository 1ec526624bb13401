// TfrmViewLog: the "View Status Log" window, a read-only memo of the status log that grows while
// it is shown.
#pragma once

#include <QDialog>
#include <QPlainTextEdit>
#include <string>
#include <vector>

namespace keyvio {

class TfrmViewLog : public QDialog {
public:
    explicit TfrmViewLog(QWidget* parent = nullptr);

    // Puts the whole log into the memo (lines joined by line breaks, blanks at both ends
    // removed) and shows the window without making it modal.
    void ShowLog(const std::vector<std::string>& lines);
    // Adds one logged line at the end of the memo while the window is shown.
    void AppendLine(const std::string& line);

    void FormActivate();
    void FormClose();

    QPlainTextEdit* memStatusLog;

protected:
    bool event(QEvent* e) override;
    void hideEvent(QHideEvent* e) override;
};

}  // namespace keyvio
