// The small texts of the dialogs: the countdown's "1 second", and a message far longer than a
// box can show (a server reply of 100 KB) kept inside the screen with the whole text one click
// away; the try-again dialog keeps its size and its buttons with such a message.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <functional>

#include "dialogs/FormHelper.h"
#include "dialogs/QtPrompts.h"
#include "dialogs/UnitTryAgain.h"
#include "messages/UserPrompts.h"

using namespace keyvio;

namespace {

// Opening a modal dialog blocks its caller, so the look-up runs from timers inside the dialog's
// own event loop. With no modal widget yet it tries again 10 ms later; once one is found the
// action runs a single time. The lambda holds a copy of the action, which therefore outlives this
// call.
void PollModal(const std::function<void(QWidget*)>& action) {
    if (QWidget* w = QApplication::activeModalWidget())
        action(w);
    else
        QTimer::singleShot(10, [action] { PollModal(action); });
}

// 17 + 102400 + 12 = 102429 characters, with the long run of M offering no space at which a line
// could wrap.
const std::string kHugeReply = "Server returned: " + std::string(100 * 1024, 'M') + " for upload.";

TEST(DialogTexts, TheCountdownSaysOneSecondAndSeveralSeconds) {
    TfrmTryAgain form;
    form.setTickInterval(10);
    std::vector<QString> shown;
    // Qt calls slots in the order they were connected, so this one reads the label after the
    // form's own handler has changed it: the first entry is 4, not 5.
    QObject::connect(form.tmrTryAgain, &QTimer::timeout,
                     [&] { shown.push_back(form.lblRetryingCountdown->text()); });
    form.Init();
    EXPECT_EQ(form.lblRetryingCountdown->text(), "Retrying in: 5 seconds ...");
    form.Wait();
    EXPECT_EQ(shown,
              (std::vector<QString>{"Retrying in: 4 seconds ...", "Retrying in: 3 seconds ...",
                                    "Retrying in: 2 seconds ...", "Retrying in: 1 second ...",
                                    "Retrying in: 0 seconds ..."}));
}

TEST(DialogTexts, AHugeMessageBoxFitsTheScreenAndKeepsTheWholeText) {
    QtUiThread ui;
    SetUiThread(&ui);
    QtUserPrompts prompts;
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QSize size;
    QString details;
    // Armed before CustomMessageDlg, which returns only after the click on OK. Size and details
    // are copied out here because the box is open only during that call.
    QTimer::singleShot(10, [&] {
        PollModal([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box) return;
            size = box->size();
            details = box->detailedText();
            box->button(QMessageBox::Ok)->click();
        });
    });
    prompts.CustomMessageDlg(kHugeReply, TMsgDlgType::mtError, mbOK, mbOK, "unused");
    EXPECT_LE(size.width(), screen.width());
    EXPECT_LE(size.height(), screen.height());
    EXPECT_EQ(details.toStdString(), kHugeReply);
    SetUiThread(nullptr);
}

TEST(DialogTexts, TheTryAgainDialogKeepsItsSizeAndButtonsWithAHugeMessage) {
    TfrmTryAgain form;
    form.SetErrorMessage(QString::fromStdString(kHugeReply));
    form.Init();
    form.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(form.size(), QSize(311, 146));
    for (QPushButton* b : {form.btnCancel, form.btnTryAgain}) {
        EXPECT_TRUE(form.rect().contains(b->geometry())) << b->text().toStdString();
        EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()), b->width());
    }
    // The tool tip is cut as well: 4000 of the 102429 characters.
    EXPECT_EQ(form.lblErrorMessage->toolTip().size(), 4000);
    form.hide();
}

}  // namespace
