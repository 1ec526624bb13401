/*
 * Lists the browsers that BuildWebBrowserList finds and hands back the one selected. Fill replaces
 * browsers_ and the rows together, and each row carries its index into browsers_, which
 * SelectedBrowser uses to get back to the entry. Fill also keeps the saved default, so that
 * Refresh can repeat the same search and preselection. The caller fills the dialog before showing
 * it and reads SelectedBrowser after mrOk.
 */
#include "dialogs/UnitSelectWebBrowser.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "messages/UserPrompts.h"
#include "dialogs/PlainText.h"

namespace keyvio {

TfrmSelectWebBrowser::TfrmSelectWebBrowser(QWidget* parent) : QDialog(parent) {
    setObjectName("frmSelectWebBrowser");
    setWindowTitle("Select Web Browser");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(590, 304);

    QFont bold = font();
    bold.setBold(true);
    lblHeading = new QLabel("Select the default Web Browser to use for this application.", this);
    lblHeading->setObjectName("lblHeading");
    lblHeading->setFont(bold);
    lblNote = new QLabel(
        "Note: Click the Refresh button to update the list of web browsers. Only web browsers "
        "installed in their default locations will be discovered.",
        this);
    lblNote->setObjectName("lblNote");
    lblNote->setFont(bold);
    lblNote->setWordWrap(true);
    lbWebBrowsers = new QListWidget(this);
    lbWebBrowsers->setObjectName("lbWebBrowsers");
    btnOK = new QPushButton("OK", this);
    btnOK->setObjectName("btnOK");
    btnOK->setDefault(true);
    btnCancel = new QPushButton("Cancel", this);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setAutoDefault(false);
    btnRefresh = new QPushButton("Refresh", this);
    btnRefresh->setObjectName("btnRefresh");
    btnRefresh->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    buttons->addStretch(1);
    buttons->addWidget(btnRefresh);
    auto* column = new QVBoxLayout(this);
    column->addWidget(lblHeading);
    column->addWidget(lblNote);
    column->addWidget(lbWebBrowsers, 1);
    column->addLayout(buttons);

    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    connect(btnRefresh, &QPushButton::clicked, this, [this] { btnRefreshClick(); });
    // A double click accepts the row it lands on, which its first press has already selected.
    connect(lbWebBrowsers, &QListWidget::itemDoubleClicked, this, [this] { btnOKClick(); });
    // Every label may come to show text from outside.
    ShowPlainTextOnly(this);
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
