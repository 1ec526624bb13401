/*
 * Fills a QDialog with the widgets of a list choice and returns raw pointers to them. The dialog
 * is the parent of each widget and holds the layout, so the pointers are good only while it lives
 * and the caller must not delete what they point to.
 */
#include "dialogs/ListChoice.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "dialogs/PlainText.h"

namespace keyvio {

ListChoiceWidgets BuildListChoice(QDialog* dialog, const QString& title, const QString& heading,
                                  const QString& note, const char* listName,
                                  const char* refreshName) {
    dialog->setWindowTitle(title);
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint);
    dialog->setFixedSize(590, 304);

    QFont bold = dialog->font();
    bold.setBold(true);
    ListChoiceWidgets w{};
    w.heading = new QLabel(heading, dialog);
    w.heading->setObjectName("lblHeading");
    w.heading->setFont(bold);
    w.note = new QLabel(note, dialog);
    w.note->setObjectName("lblNote");
    w.note->setFont(bold);
    w.note->setWordWrap(true);
    w.list = new QListWidget(dialog);
    w.list->setObjectName(listName);
    w.ok = new QPushButton("OK", dialog);
    w.ok->setObjectName("btnOK");
    w.ok->setDefault(true);
    w.cancel = new QPushButton("Cancel", dialog);
    w.cancel->setObjectName("btnCancel");
    // An auto-default button takes over Enter while it has the focus. With that off here and on
    // the refresh button, Enter keeps meaning OK.
    w.cancel->setAutoDefault(false);
    w.refresh = new QPushButton("Refresh", dialog);
    w.refresh->setObjectName(refreshName);
    w.refresh->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(w.ok);
    buttons->addWidget(w.cancel);
    buttons->addStretch(1);
    buttons->addWidget(w.refresh);
    // Made with the dialog as parent, this becomes the dialog's own layout. The list is the only
    // row with a stretch factor, so it takes the spare height.
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(w.heading);
    column->addWidget(w.note);
    column->addWidget(w.list, 1);
    column->addLayout(buttons);
    // Every label may come to show text from outside.
    ShowPlainTextOnly(dialog);
    return w;
}

}  // namespace keyvio
