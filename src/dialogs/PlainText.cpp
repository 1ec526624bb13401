/*
 * Switches labels and message boxes to plain text so that markup in their text is displayed
 * literally.
 */
#include "dialogs/PlainText.h"

#include <QLabel>
#include <QMessageBox>
#include <QWidget>

namespace keyvio {

void SetPlainText(QLabel* label, const QString& text) {
    if (!label) return;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

void SetPlainText(QLabel* label, const std::string& text) {
    SetPlainText(label, QString::fromStdString(text));
}

void ShowPlainTextOnly(QWidget* root) {
    if (!root) return;
    // findChildren leaves out root itself, so root is checked here first, as a message box and as
    // a label.
    if (auto* box = qobject_cast<QMessageBox*>(root)) box->setTextFormat(Qt::PlainText);
    if (auto* label = qobject_cast<QLabel*>(root)) label->setTextFormat(Qt::PlainText);
    for (QLabel* label : root->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

}  // namespace keyvio
