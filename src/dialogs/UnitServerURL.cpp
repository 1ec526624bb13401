/*
 * Edits the server address in place: each change of the field goes straight to Settings, so
 * closing the window undoes nothing. DoServerAddress is the way in; it loads the current setting
 * through Init before the window is shown.
 */
#include "dialogs/UnitServerURL.h"

#include <QGridLayout>

#include "dialogs/FormHelper.h"
#include "settings/Settings.h"
#include "dialogs/PlainText.h"

namespace keyvio {

TfrmServerURL::TfrmServerURL(QWidget* parent) : QDialog(parent) {
    setObjectName("frmServerURL");
    setWindowTitle(kServerAddressTitle);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(383, 101);

    Label2 = new QLabel("Server Address:", this);
    Label2->setObjectName("Label2");
    edtServerURL = new QLineEdit(this);
    edtServerURL->setObjectName("edtServerURL");
    btnDefault = new QPushButton("Default", this);
    btnDefault->setObjectName("btnDefault");
    btnDefault->setAutoDefault(false);
    lblNote = new QLabel("Note: Only change if instructed by support.", this);
    lblNote->setObjectName("lblNote");

    auto* grid = new QGridLayout(this);
    grid->addWidget(Label2, 0, 0, 1, 2);
    grid->addWidget(edtServerURL, 1, 0);
    grid->addWidget(btnDefault, 1, 1);
    grid->addWidget(lblNote, 2, 0, 1, 2);
    grid->setColumnStretch(0, 1);

    // textChanged fires for setText as well as for typing, so Init, too, writes the value it has
    // just read back to the setting.
    connect(edtServerURL, &QLineEdit::textChanged, this,
            [this](const QString& text) { edtServerURLChange(text); });
    connect(btnDefault, &QPushButton::clicked, this, [this] { btnDefaultClick(); });
    // Every label may come to show text from outside.
    ShowPlainTextOnly(this);
}

void TfrmServerURL::Init() {
    edtServerURL->setText(QString::fromStdString(Settings().serverURL()));
}

void TfrmServerURL::btnDefaultClick() {
    edtServerURL->setText(kDefaultServerURL);
    // Needed when the field already shows the default: setText then changes nothing and sends no
    // signal, though the setting may differ.
    Settings().setServerURL(kDefaultServerURL);
}

void TfrmServerURL::edtServerURLChange(const QString& text) {
    // Passed on as it stands, with no check: typing "abc" sets "a", then "ab", then "abc".
    Settings().setServerURL(text.toStdString());
}

void TfrmServerURL::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    edtServerURL->setFocus();
}

void DoServerAddress(TfrmServerURL& form) {
    // Reloads the field at each opening, so it shows a setting changed elsewhere meanwhile.
    form.Init();
    form.setWindowTitle(kServerAddressTitle);
    form.lblNote->setText(kServerAddressNote);
    TFormHelper::SetPosition(&form, TFormPosition::poMainFormCenter);
    TFormHelper::UpdateFormPosition(&form);
    form.show();
    // If the window is already open, show() does nothing and this brings it to the front.
    form.raise();
}

}  // namespace keyvio
