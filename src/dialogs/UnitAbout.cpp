/*
 * Builds a window of fixed size once, in the constructor: the scaled logo on the left, three
 * centred lines of text on the right. The class has no later update of its own; the labels are
 * public members, so their text can be set from outside.
 */
#include "dialogs/UnitAbout.h"
#include "dialogs/PlainText.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace keyvio {

TfrmAbout::TfrmAbout(const QPixmap& logo, QWidget* parent) : QDialog(parent) {
    setObjectName("frmAbout");
    setWindowTitle("About");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(500, 215);

    auto label = [this](const char* name, const char* text, int points, bool bold) {
        auto* l = new QLabel(text, this);
        l->setObjectName(name);
        l->setAlignment(Qt::AlignCenter);
        QFont f = l->font();
        f.setPointSize(points);
        f.setBold(bold);
        l->setFont(f);
        return l;
    };
    lblTitle = label("lblTitle", "Keyvio Utility", 24, true);
    lblVendorName = label("lblVendorName", "Corvane", 14, true);
    lblVersion = label("lblVersion", "Version", 14, false);
    imgLogo = new QLabel(this);
    imgLogo->setObjectName("imgLogo");
    // Fits the logo into 150 by 156 with its proportions kept: a 300 by 300 logo becomes 150 by
    // 150, not stretched to 156.
    imgLogo->setPixmap(logo.scaled(150, 156, Qt::KeepAspectRatio, Qt::SmoothTransformation));

    auto* texts = new QVBoxLayout;
    // Equal stretches above and below keep the three lines centred in height beside the logo.
    texts->addStretch(1);
    texts->addWidget(lblTitle);
    texts->addWidget(lblVendorName);
    texts->addWidget(lblVersion);
    texts->addStretch(1);
    auto* row = new QHBoxLayout(this);
    row->addWidget(imgLogo);
    row->addLayout(texts, 1);
    // Every label may come to show text from outside.
    ShowPlainTextOnly(this);
}

}  // namespace keyvio
