// Text from outside the program (server replies, the card, the update document, the settings
// file, the status log) is shown exactly as it came: never as markup. A label left to guess
// would take "<img src=...>" for rich text and load the image, whatever its size.
#pragma once

#include <QString>
#include <string>

class QLabel;
class QWidget;

namespace keyvio {

// Sets `text` on `label` as plain text.
void SetPlainText(QLabel* label, const QString& text);
void SetPlainText(QLabel* label, const std::string& text);

// Every label in `root` and below, and `root` itself when it is a message box, shows its text
// as plain text from now on.
void ShowPlainTextOnly(QWidget* root);

}  // namespace keyvio
