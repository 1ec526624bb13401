// The dialog in which the user chooses the browser that opens the card-manager page.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <optional>
#include <string>
#include <vector>

#include "dialogs/WebBrowsers.h"

namespace keyvio {

class TfrmSelectWebBrowser : public QDialog {
public:
    explicit TfrmSelectWebBrowser(QWidget* parent = nullptr);

    // Rebuilds the list and preselects the entry of the saved browser path `sDefault`.
    void Fill(const std::string& sDefault);
    // The entry selected in the list, if any.
    std::optional<TWebBrowser> SelectedBrowser() const;
    const std::vector<TWebBrowser>& Browsers() const { return browsers_; }

    void btnOKClick();
    void btnCancelClick();
    void btnRefreshClick();

    QLabel* lblHeading;
    QLabel* lblNote;
    QListWidget* lbWebBrowsers;
    QPushButton* btnOK;
    QPushButton* btnCancel;
    QPushButton* btnRefresh;

protected:
    void showEvent(QShowEvent* event) override;  // FormActivate: focus the list

private:
    std::vector<TWebBrowser> browsers_;  // the objects behind the list's items
    std::string default_;
};

}  // namespace keyvio
