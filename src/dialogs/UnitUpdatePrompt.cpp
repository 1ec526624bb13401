#include "dialogs/UnitUpdatePrompt.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "dialogs/ElidedLabel.h"
#include "dialogs/FormHelper.h"
#include "dialogs/KeyvioLogo.h"
#include "dialogs/PlainText.h"

namespace keyvio {

TfrmUpdatePrompt::TfrmUpdatePrompt(QWidget* parent) : QDialog(parent) {
    setObjectName("frmUpdatePrompt");
    setWindowTitle("Keyvio Utility Update");
    // Fixed single border with the system menu only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint);
    setFixedSize(600, 111);

    imgLogo = new QLabel(this);
    imgLogo->setObjectName("imgLogo");
    imgLogo->setFixedSize(80, 80);
    // Stretches the pixmap to the 80 by 80 label whatever its shape: a logo of 150 by 156 is drawn
    // 80 by 80.
    imgLogo->setScaledContents(true);

    QFont bold = font();
    bold.setBold(true);
    lblUpdatePrompt1 = new QLabel(this);
    lblUpdatePrompt1->setObjectName("lblUpdatePrompt1");
    lblUpdatePrompt1->setFont(bold);
    lblUpdatePrompt2 = new QLabel("Would you like to update now?", this);
    lblUpdatePrompt2->setObjectName("lblUpdatePrompt2");
    lblUpdatePrompt2->setWordWrap(true);

    btnOK = new QPushButton("Install and Relaunch", this);
    btnOK->setObjectName("btnOK");
    // Enter accepts the update unless the captions' meaning is changed by SetTexts; the button's
    // result stays mrOk in either case.
    btnOK->setDefault(true);
    btnCancel = new QPushButton("Remind me later", this);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setAutoDefault(false);

    // Created as a child of the dialog, but adding it to the text column below moves it under
    // Layout2, so hiding Layout2 would hide the buttons too.
    Layout1 = new QWidget(this);
    Layout1->setObjectName("Layout1");
    auto* buttons = new QHBoxLayout(Layout1);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(1);
    buttons->addWidget(btnCancel);
    buttons->addWidget(btnOK);

    Layout2 = new QWidget(this);
    Layout2->setObjectName("Layout2");
    auto* texts = new QVBoxLayout(Layout2);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->addWidget(lblUpdatePrompt1);
    texts->addWidget(lblUpdatePrompt2);
    texts->addStretch(1);
    texts->addWidget(Layout1);

    auto* row = new QHBoxLayout(this);
    row->addWidget(imgLogo, 0, Qt::AlignTop);
    row->addWidget(Layout2, 1);

    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    // Must follow the creation of imgLogo, which it fills.
    FormCreate();
    // Every label may come to show text from outside.
    ShowPlainTextOnly(this);
}

// Takes the logo from the main window's label named "imgLogo", searched at any depth. If there is
// no main window, no such label or no picture in it, the pixmap stays null and KeyvioLogo supplies
// one. This happens once, at construction: a later change of the main window's logo does not reach
// this dialog.
void TfrmUpdatePrompt::FormCreate() {
    QPixmap logo;
    if (QWidget* main = TFormHelper::MainForm())
        if (auto* mainLogo = main->findChild<QLabel*>("imgLogo"))
            logo = mainLogo->pixmap();
    imgLogo->setPixmap(logo.isNull() ? KeyvioLogo(80, 80) : logo);
}

void TfrmUpdatePrompt::btnOKClick() { done(mrOk); }

// Escape does not come here: it takes QDialog's own reject, and the result is QDialog::Rejected.
void TfrmUpdatePrompt::btnCancelClick() { done(mrCancel); }

// Resets this one caption and leaves the other texts as SetTexts made them. Call it before
// SetTexts, or it overwrites the caption given there.
void TfrmUpdatePrompt::Init() { btnOK->setText("Install and Relaunch"); }

void TfrmUpdatePrompt::UpdateFormPosition() { TFormHelper::UpdateFormPosition(this); }

void TfrmUpdatePrompt::SetTexts(const UpdatePromptTexts& texts) {
    setWindowTitle(QString::fromStdString(texts.title));
    // The texts come from the update document: in the fixed-size window the headline keeps one
    // line and the question two, the whole texts being their tool tips.
    const int width = 600 - 80 - 3 * 12;
    const QString headline = QString::fromStdString(texts.headline);
    const QString question = QString::fromStdString(texts.question);
    lblUpdatePrompt1->setText(
        ElideToLines(headline, QFontMetrics(lblUpdatePrompt1->font()), width, 1));
    lblUpdatePrompt2->setText(
        ElideToLines(question, QFontMetrics(lblUpdatePrompt2->font()), width, 2));
    lblUpdatePrompt1->setToolTip(headline.left(4000));
    lblUpdatePrompt2->setToolTip(question.left(4000));
    btnOK->setText(QString::fromStdString(texts.okCaption));
    btnCancel->setText(QString::fromStdString(texts.cancelCaption));
}

}  // namespace keyvio
