/*
 * Fills and empties a read-only log memo around the window's visibility. ShowLog replaces the
 * whole text and then shows the window, AppendLine extends it only while the window is visible,
 * and hiding clears it through FormClose. Lines logged while it is hidden therefore appear only if
 * the next ShowLog call includes them.
 */
#include "dialogs/UnitViewLog.h"
#include "dialogs/PlainText.h"

#include <QEvent>
#include <QHideEvent>
#include <QScrollBar>
#include <QVBoxLayout>

namespace keyvio {

TfrmViewLog::TfrmViewLog(QWidget* parent) : QDialog(parent) {
    setObjectName("frmViewLog");
    setWindowTitle("View Status Log");
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    memStatusLog = new QPlainTextEdit(this);
    memStatusLog->setObjectName("memStatusLog");
    memStatusLog->setReadOnly(true);
    memStatusLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(memStatusLog);
    resize(600, 400);
    // Every label may come to show text from outside.
    ShowPlainTextOnly(this);
}

void TfrmViewLog::ShowLog(const std::vector<std::string>& lines) {
    QString text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The break goes before every line but the first, so three lines get two breaks.
        if (i) text += '\n';
        text += QString::fromStdString(lines[i]);
    }
    memStatusLog->setPlainText(text.trimmed());
    memStatusLog->verticalScrollBar()->setValue(memStatusLog->verticalScrollBar()->maximum());
    show();
    raise();
    activateWindow();
}

void TfrmViewLog::AppendLine(const std::string& line) {
    // A hidden window's memo has been cleared, and ShowLog would overwrite anything added to it
    // now.
    if (!isVisible()) return;
    memStatusLog->appendPlainText(QString::fromStdString(line));
}

void TfrmViewLog::FormActivate() {
    memStatusLog->setFocus();
}

void TfrmViewLog::FormClose() {
    memStatusLog->clear();
}

bool TfrmViewLog::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) FormActivate();
    return QDialog::event(e);
}

// Closing by the window button, Escape or hide() all end here.
void TfrmViewLog::hideEvent(QHideEvent* e) {
    FormClose();
    QDialog::hideEvent(e);
}

}  // namespace keyvio
