// The layout both choice dialogs share: a bold heading and note over a list, and OK, Cancel and
// a refresh button under it; OK is the default button.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

namespace keyvio {

struct ListChoiceWidgets {
    QLabel* heading;
    QLabel* note;
    QListWidget* list;
    QPushButton* ok;
    QPushButton* cancel;
    QPushButton* refresh;
};

// Builds the widgets and the layout on `dialog` (fixed size 590 x 304, a title bar with a close
// button only) and makes every label show plain text. The caller connects the buttons.
ListChoiceWidgets BuildListChoice(QDialog* dialog, const QString& title, const QString& heading,
                                  const QString& note, const char* listName,
                                  const char* refreshName);

}  // namespace keyvio
