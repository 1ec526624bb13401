#include "dialogs/UnitSelectWebBrowser.h"

#include "messages/UserPrompts.h"
#include "dialogs/ListChoice.h"

namespace keyvio {

TfrmSelectWebBrowser::TfrmSelectWebBrowser(QWidget* parent) : QDialog(parent) {
    setObjectName("frmSelectWebBrowser");
    const ListChoiceWidgets w = BuildListChoice(
        this, "Select Web Browser",
        "Select the default Web Browser to use for this application.",
        "Note: Click the Refresh button to update the list of web browsers. Only web browsers "
        "installed in their default locations will be discovered.",
        "lbWebBrowsers", "btnRefresh");
    lblHeading = w.heading;
    lblNote = w.note;
    lbWebBrowsers = w.list;
    btnOK = w.ok;
    btnCancel = w.cancel;
    btnRefresh = w.refresh;

    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    connect(btnRefresh, &QPushButton::clicked, this, [this] { btnRefreshClick(); });
    connect(lbWebBrowsers, &QListWidget::itemDoubleClicked, this, [this] { btnOKClick(); });
}

void TfrmSelectWebBrowser::Fill(const std::string& sDefault) {
    // On Refresh `sDefault` refers to default_ itself; assigning a string to itself leaves it
    // unchanged, so the reference still holds the path for the preselection below.
    default_ = sDefault;
    lbWebBrowsers->clear();
    browsers_ = BuildWebBrowserList();
    for (std::size_t i = 0; i < browsers_.size(); ++i) {
        auto* item = new QListWidgetItem(QString::fromStdString(browsers_[i].name));
        // Ties the row to its entry by index: the third browser gets 2. The list owns the items,
        // and clear() deletes them at the next Fill.
        item->setData(Qt::UserRole, static_cast<int>(i));
        lbWebBrowsers->addItem(item);
    }
    // Rows were added in the order of browsers_, so an index into it is also a row number.
    lbWebBrowsers->setCurrentRow(InitialWebBrowserIndex(browsers_, sDefault));
}

// Returns a copy, which outlives the next Fill. There is no value when the list has no current row
// or that row is not selected.
std::optional<TWebBrowser> TfrmSelectWebBrowser::SelectedBrowser() const {
    QListWidgetItem* item = lbWebBrowsers->currentItem();
    if (!item || !item->isSelected()) return std::nullopt;
    int i = item->data(Qt::UserRole).toInt();
    // With three browsers, 0 to 2 pass; any other index gives no value instead of reading outside
    // browsers_.
    if (i < 0 || static_cast<std::size_t>(i) >= browsers_.size()) return std::nullopt;
    return browsers_[static_cast<std::size_t>(i)];
}

void TfrmSelectWebBrowser::btnOKClick() {
    // Accepts without a selection too, so the caller has to allow for SelectedBrowser giving no
    // value.
    done(mrOk);
}

void TfrmSelectWebBrowser::btnCancelClick() {
    done(mrCancel);
}

void TfrmSelectWebBrowser::btnRefreshClick() {
    // Preselects by the saved default again; a row the user had picked since is not remembered.
    Fill(default_);
}

void TfrmSelectWebBrowser::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    lbWebBrowsers->setFocus();
}

}  // namespace keyvio
