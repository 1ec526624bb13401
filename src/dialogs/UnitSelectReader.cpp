/*
 * Offers a list of reader names and reports the chosen row; it stores no choice itself. The caller
 * sets `refresh`, calls Fill, shows the dialog and, after mrOk, asks SelectedIndex. The row counts
 * in the list filled last: once Refresh has been used, that is the list `refresh` returned, not
 * the one first passed to Fill.
 */
#include "dialogs/UnitSelectReader.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "messages/UserPrompts.h"
#include "dialogs/PlainText.h"

namespace keyvio {

TfrmSelectReader::TfrmSelectReader(QWidget* parent) : QDialog(parent) {
    setObjectName("frmSelectReader");
    setWindowTitle("Select SmartCard Reader");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(590, 304);

    QFont bold = font();
    bold.setBold(true);
    lblHeading =
        new QLabel("Select the default SmartCard reader to use for this application.", this);
    lblHeading->setObjectName("lblHeading");
    lblHeading->setFont(bold);
    lblNote = new QLabel(
        "Note: Click the Refresh button to update the list of readers. To automatically select "
        "the first available card reader, leave the selection blank and click OK.",
        this);
    lblNote->setObjectName("lblNote");
    lblNote->setFont(bold);
    lblNote->setWordWrap(true);
    lbReaders = new QListWidget(this);
    lbReaders->setObjectName("lbReaders");
    btnOK = new QPushButton("OK", this);
    btnOK->setObjectName("btnOK");
    btnOK->setDefault(true);
    btnCancel = new QPushButton("Cancel", this);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setAutoDefault(false);
    btnReset = new QPushButton("Refresh", this);
    btnReset->setObjectName("btnReset");
    btnReset->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    buttons->addStretch(1);
    buttons->addWidget(btnReset);
    auto* column = new QVBoxLayout(this);
    column->addWidget(lblHeading);
    column->addWidget(lblNote);
    column->addWidget(lbReaders, 1);
    column->addLayout(buttons);

    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    connect(btnReset, &QPushButton::clicked, this, [this] { btnResetClick(); });
    // Every label may come to show text from outside.
    ShowPlainTextOnly(this);
}

// Replaces the rows, then selects one only if the index exists: with three readers, 2 selects the
// last row, while 3 or -1 selects none. The names go in first because the check uses the new
// count.
void TfrmSelectReader::Fill(const std::vector<std::string>& readers, int preselected) {
    lbReaders->clear();
    for (const auto& r : readers) lbReaders->addItem(QString::fromStdString(r));
    lbReaders->clearSelection();
    lbReaders->setCurrentRow(-1);
    if (preselected >= 0 && preselected < lbReaders->count()) lbReaders->setCurrentRow(preselected);
}

int TfrmSelectReader::SelectedIndex() const {
    QListWidgetItem* item = lbReaders->currentItem();
    // The current row need not be selected: clearSelection leaves it current, and Qt can make the
    // first row current when the list takes the focus. Without the second test such a row would
    // count as the user's choice.
    if (!item || !item->isSelected()) return -1;
    return lbReaders->row(item);
}

void TfrmSelectReader::btnOKClick() {
    // Accepts without a selection too; SelectedIndex then gives -1.
    done(mrOk);
}

void TfrmSelectReader::btnCancelClick() {
    done(mrCancel);
}

void TfrmSelectReader::btnResetClick() {
    lbReaders->clearSelection();
    // The old selection is not carried over, as its row may now belong to another reader. Without
    // a `refresh` function the rows stay and only the selection goes.
    if (refresh) Fill(refresh(), -1);
}

void TfrmSelectReader::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Done at each showing, so that the arrow keys work in the list at once.
    lbReaders->setFocus();
}

}  // namespace keyvio
