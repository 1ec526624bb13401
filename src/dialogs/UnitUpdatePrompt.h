// "Keyvio Utility Update": asks whether to install a new version now. "Install and Relaunch"
// closes it with OK, the other button ("Remind me later", or "Shut down" for a required update)
// with Cancel.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "messages/UserPrompts.h"

namespace keyvio {

class TfrmUpdatePrompt : public QDialog {
public:
    explicit TfrmUpdatePrompt(QWidget* parent = nullptr);

    // Copies the main window's logo.
    void FormCreate();
    void btnOKClick();
    void btnCancelClick();
    void Init();
    void UpdateFormPosition();
    // Sets the title, texts and captions.
    void SetTexts(const UpdatePromptTexts& texts);

    QLabel* lblUpdatePrompt2;
    QWidget* Layout2;
    QWidget* Layout1;
    QPushButton* btnOK;
    QPushButton* btnCancel;
    QLabel* lblUpdatePrompt1;
    QLabel* imgLogo;
};

}  // namespace keyvio
