// The About window: title, vendor and version beside the logo; closed with the window button.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPixmap>

namespace keyvio {

class TfrmAbout : public QDialog {
public:
    // `logo` is the main window's logo; the window shows a copy of it.
    explicit TfrmAbout(const QPixmap& logo, QWidget* parent = nullptr);

    QLabel* lblTitle;
    QLabel* lblVendorName;
    QLabel* lblVersion;
    QLabel* imgLogo;
};

}  // namespace keyvio
