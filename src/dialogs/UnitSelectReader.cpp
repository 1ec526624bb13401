/*
 * Lets the user pick a row from a list of reader names on the layout made by BuildListChoice. The
 * caller sets `refresh`, calls Fill, runs the dialog and then reads SelectedIndex, where -1 stands
 * for no choice. The buttons end the dialog with mrOk or mrCancel, or fill the list again.
 */
#include "dialogs/UnitSelectReader.h"

#include "messages/UserPrompts.h"
#include "dialogs/ListChoice.h"

namespace keyvio {

TfrmSelectReader::TfrmSelectReader(QWidget* parent) : QDialog(parent) {
    setObjectName("frmSelectReader");
    const ListChoiceWidgets w = BuildListChoice(
        this, "Select SmartCard Reader",
        "Select the default SmartCard reader to use for this application.",
        "Note: Click the Refresh button to update the list of readers. To automatically select "
        "the first available card reader, leave the selection blank and click OK.",
        "lbReaders", "btnReset");
    lblHeading = w.heading;
    lblNote = w.note;
    lbReaders = w.list;
    btnOK = w.ok;
    btnCancel = w.cancel;
    btnReset = w.refresh;

    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    connect(btnReset, &QPushButton::clicked, this, [this] { btnResetClick(); });
}

// Any index outside the list leaves nothing selected: with 2 readers, 0 and 1 select a row, while
// -1 and 2 do not.
void TfrmSelectReader::Fill(const std::vector<std::string>& readers, int preselected) {
    lbReaders->clear();
    for (const auto& r : readers) lbReaders->addItem(QString::fromStdString(r));
    lbReaders->clearSelection();
    lbReaders->setCurrentRow(-1);
    if (preselected >= 0 && preselected < lbReaders->count()) lbReaders->setCurrentRow(preselected);
}

int TfrmSelectReader::SelectedIndex() const {
    QListWidgetItem* item = lbReaders->currentItem();
    // A list can have a current item that is not selected, as after clearSelection(), so being
    // current is not enough to count as the user's choice.
    if (!item || !item->isSelected()) return -1;
    return lbReaders->row(item);
}

void TfrmSelectReader::btnOKClick() {
    done(mrOk);
}

void TfrmSelectReader::btnCancelClick() {
    done(mrCancel);
}

void TfrmSelectReader::btnResetClick() {
    lbReaders->clearSelection();
    // Without a `refresh` function the names stay and only the selection is cleared. The new list
    // starts with no selection, since an old row number could now mean another reader.
    if (refresh) Fill(refresh(), -1);
}

void TfrmSelectReader::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    lbReaders->setFocus();
}

}  // namespace keyvio
