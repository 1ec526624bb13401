// "Select SmartCard Reader": the user picks the reader to use, or none for automatic choice.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <functional>
#include <string>
#include <vector>

namespace keyvio {

class TfrmSelectReader : public QDialog {
public:
    explicit TfrmSelectReader(QWidget* parent = nullptr);

    // Shows the reader names with `preselected` selected (-1: none).
    void Fill(const std::vector<std::string>& readers, int preselected);
    // The selected row, -1 when none.
    int SelectedIndex() const;

    void btnOKClick();
    void btnCancelClick();
    // Clears the selection and shows the list that `refresh` returns.
    void btnResetClick();

    std::function<std::vector<std::string>()> refresh;

    QLabel* lblHeading;
    QLabel* lblNote;
    QListWidget* lbReaders;
    QPushButton* btnOK;
    QPushButton* btnCancel;
    QPushButton* btnReset;

protected:
    void showEvent(QShowEvent* event) override;  // FormActivate: focus the list
};

}  // namespace keyvio
