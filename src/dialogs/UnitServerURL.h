// The server-address editor: edits the ServerURL setting of this run directly, without OK or
// Cancel. The settings file is not written (the server address is never stored there).
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace keyvio {

inline constexpr const char* kServerAddressTitle = "Keyvio Utility Server Address";
inline constexpr const char* kServerAddressNote =
    "Note: Only change if instructed by Corvane support.";

class TfrmServerURL : public QDialog {
public:
    explicit TfrmServerURL(QWidget* parent = nullptr);

    // The field shows the current ServerURL setting.
    void Init();
    void btnDefaultClick();
    // Every change of the text, typed or set, becomes the ServerURL setting at once.
    void edtServerURLChange(const QString& text);

    QLabel* Label2;
    QLineEdit* edtServerURL;
    QPushButton* btnDefault;
    QLabel* lblNote;

protected:
    void showEvent(QShowEvent* event) override;  // FormActivate: focus the field
};

// Opens the editor over the main window, not modal.
void DoServerAddress(TfrmServerURL& form);

}  // namespace keyvio
