/*
 * Puts each prompt on the user-interface thread and turns the dialog's outcome into a plain
 * result. The blocking prompts start from a preset answer, run a lambda through InvokeOnUiThread
 * and return what it left behind; a notice asked for on another thread is queued and the caller
 * goes on. The prompts look at ending_ inside those lambdas, on the thread that sets it, so after
 * EndPrompts a new one falls through to its preset answer. QtUiThread supplies the blocking
 * hand-over to the thread that owns qApp.
 */
#include "dialogs/QtPrompts.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <memory>

#include "dialogs/ElidedLabel.h"
#include "dialogs/FormHelper.h"
#include "dialogs/PlainText.h"
#include "dialogs/UnitSelectReader.h"
#include "dialogs/UnitUpdatePrompt.h"

namespace keyvio {

namespace {

struct ButtonPair {
    TMsgDlgBtn ours;
    QMessageBox::StandardButton qt;
};
// Read in both directions: from the requested flags to Qt buttons, and from the button pressed
// back to our flag. A flag without a row here gets no button.
constexpr ButtonPair kButtons[] = {
    {mbYes, QMessageBox::Yes},       {mbNo, QMessageBox::No},       {mbOK, QMessageBox::Ok},
    {mbCancel, QMessageBox::Cancel}, {mbAbort, QMessageBox::Abort}, {mbRetry, QMessageBox::Retry},
    {mbIgnore, QMessageBox::Ignore}, {mbClose, QMessageBox::Close},
};

QMessageBox::Icon IconOf(TMsgDlgType type) {
    switch (type) {
        case TMsgDlgType::mtWarning:
            return QMessageBox::Warning;
        case TMsgDlgType::mtError:
            return QMessageBox::Critical;
        case TMsgDlgType::mtInformation:
            return QMessageBox::Information;
        case TMsgDlgType::mtConfirmation:
            return QMessageBox::Question;
        case TMsgDlgType::mtCustom:
            return QMessageBox::NoIcon;
    }
    // Reached only by a value outside the enumerators; the switch has no default label, so a
    // compiler can warn when a new type is not handled.
    return QMessageBox::NoIcon;
}

// The standard title of a box of this type; the caller's caption is not shown.
QString TitleOf(TMsgDlgType type) {
    switch (type) {
        case TMsgDlgType::mtWarning:
            return "Warning";
        case TMsgDlgType::mtError:
            return "Error";
        case TMsgDlgType::mtInformation:
            return "Information";
        case TMsgDlgType::mtConfirmation:
            return "Confirm";
        case TMsgDlgType::mtCustom:
            return QApplication::applicationDisplayName();
    }
    return {};
}

// A message of more than a few lines (a server reply may be 100 KB) is shown by its start in the
// box; the whole text is behind "Show Details...", so the box always fits the screen.
void SetMessageText(QMessageBox& box, const std::string& msg) {
    constexpr int kMostCharacters = 1200;
    constexpr int kMostLines = 20;
    // About the narrowest a box's text gets.
    constexpr int kNarrowest = 320;
    const QString text = QString::fromStdString(msg);
    // Cutting to 2400 characters before the split keeps the work small for a huge message; the
    // shortening below brings the text down to 1200 or less.
    QStringList lines = text.left(kMostCharacters * 2).split('\n');
    if (lines.size() > kMostLines) lines = lines.mid(0, kMostLines);
    const QString head = lines.join('\n');
    const QFontMetrics metrics(box.font());
    int most = kMostCharacters;
    QString shown = ShortenForWrapping(head, most);
    // Few characters can still wrap to many lines, so the height is measured at the narrowest
    // width, in a rectangle too tall to matter. Each pass keeps three quarters of the limit: 1200,
    // 900, 675, 506 and so on to 89 and 66, where the loop ends because 66 is not above 80, even
    // if the text is still too high.
    while (most > 80 && metrics.boundingRect(QRect(0, 0, kNarrowest, 1 << 20), Qt::TextWordWrap,
                                             shown).height() > kMostLines * metrics.lineSpacing()) {
        most = most * 3 / 4;
        shown = ShortenForWrapping(head, most);
    }
    box.setText(shown);
    // Zero-width spaces (U+200B) are left out of the comparison, so a text that differs from the
    // message by those alone gets no details button.
    if (QString(shown).remove(QChar(0x200B)) != text) box.setDetailedText(text);
}

// Must run on the user-interface thread, since it creates widgets and runs a modal loop. Returns
// the modal result of the button pressed.
int ShowMessageBox(const std::string& msg, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                   TMsgDlgBtn defaultButton) {
    QWidget* main = TFormHelper::MainForm();
    if (main && main->isMinimized()) main->showNormal();

    QMessageBox box(IconOf(dlgType), TitleOf(dlgType), QString(), QMessageBox::NoButton, main);
    box.setObjectName("CustomMessageDlg");
    // Done before the message is set, so the box never takes it for markup.
    ShowPlainTextOnly(&box);
    SetMessageText(box, msg);
    for (const auto& b : kButtons)
        if (buttons & b.ours) box.addButton(b.qt);
    // If no flag in `buttons` has a row in kButtons, the box gets an OK button so that the user
    // can answer it.
    if (box.buttons().isEmpty()) box.addButton(QMessageBox::Ok);
    for (const auto& b : kButtons)
        if (b.ours == defaultButton && (buttons & b.ours)) box.setDefaultButton(b.qt);
    {
        NestedUiWait modal;
        box.exec();
    }
    // A box dismissed without a button, as by the reject() in EndPrompts, has no clicked button.
    // No row matches then, and the answer is mrCancel if Cancel was offered and mrNone otherwise.
    auto pressed = box.standardButton(box.clickedButton());
    for (const auto& b : kButtons)
        if (b.qt == pressed) return ModalResultOf(b.ours);
    return (buttons & mbCancel) ? mrCancel : mrNone;
}

}  // namespace

// The answer of a box closed as if cancelled.
static int CancelledResult(TMsgDlgButtons buttons) {
    return (buttons & mbCancel) ? mrCancel : mrNone;
}

int QtUserPrompts::CustomMessageDlg(const std::string& msg, TMsgDlgType dlgType,
                                    TMsgDlgButtons buttons, TMsgDlgBtn defaultButton,
                                    const std::string&) {
    int result = CancelledResult(buttons);
    // The lambda works on this frame's variables by reference, which is sound only because the
    // call returns after the lambda has run.
    InvokeOnUiThread([&] {
        if (!ending_) result = ShowMessageBox(msg, dlgType, buttons, defaultButton);
    });
    return result;
}

void QtUserPrompts::Notice(const std::string& msg, TMsgDlgType dlgType, const std::string&) {
    // Captures the message by value: when queued, this runs after Notice has returned and the
    // caller's string may be gone.
    auto show = [this, msg, dlgType] {
        if (ending_) return;
        QWidget* main = TFormHelper::MainForm();
        auto* box =
            new QMessageBox(IconOf(dlgType), TitleOf(dlgType), QString(), QMessageBox::Ok, main);
        box->setObjectName("NoticeDlg");
        ShowPlainTextOnly(box);
        SetMessageText(*box, msg);
        // The box is on the heap and nobody keeps a pointer to it; closing it, by the user or by
        // WithdrawNotice, is what frees it.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    };
    if (QThread::currentThread() == qApp->thread())
        show();
    else
        QMetaObject::invokeMethod(qApp, show, Qt::QueuedConnection);
}

void QtUserPrompts::WithdrawNotice(const std::string& msg) {
    auto withdraw = [msg] {
        const QString text = QString::fromStdString(msg);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w);
                box && box->objectName() == "NoticeDlg" && box->text() == text)
                box->close();  // deletes itself
    };
    // Queued from other threads, behind the notice it may close.
    if (QThread::currentThread() == qApp->thread())
        withdraw();
    else
        QMetaObject::invokeMethod(qApp, withdraw, Qt::QueuedConnection);
}

TryAgainResult QtUserPrompts::TryAgain(const std::string& errorMessage) {
    TryAgainResult result{false, true, false};
    InvokeOnUiThread([&] {
        if (!ending_) result = RunTryAgain(errorMessage);
    });
    return result;
}

// Runs one countdown to its end and copies its three flags into the result. form_ is kept for
// reuse between calls, while a request nested in another one's wait gets a temporary form that is
// deleted on return.
TryAgainResult QtUserPrompts::RunTryAgain(const std::string& errorMessage) {
    // The countdown belongs to the main window: bring that to the front first.
    if (QWidget* main = TFormHelper::MainForm()) {
        if (main->isMinimized()) main->showNormal();
        main->raise();
        main->activateWindow();
    }
    if (!form_) form_ = new TfrmTryAgain(TFormHelper::MainForm());
    // A request made while a countdown is showing (from an event served by its loop) gets a
    // countdown of its own, so the waiting one is not disturbed.
    bool busy = std::any_of(open_.begin(), open_.end(),
                            [&](const QPointer<TfrmTryAgain>& f) { return f == form_; });
    std::unique_ptr<TfrmTryAgain> extra;
    TfrmTryAgain* form = form_;
    if (busy) {
        extra = std::make_unique<TfrmTryAgain>(TFormHelper::MainForm());
        // The temporary countdown ticks at the same rate as the one it stands beside.
        extra->setTickInterval(form_->tmrTryAgain->interval());
        form = extra.get();
    }
    // Listed before the wait starts, so that ReleaseTryAgain can find the form while this frame is
    // blocked. With a second request nested in the first, open_ holds the first form and then the
    // second.
    open_.emplace_back(form);
    form->SetErrorMessage(QString::fromStdString(errorMessage));
    form->Init();
    {
        NestedUiWait modal;
        form->Wait();  // shows it modally
    }
    form->hide();
    // Removed before `extra` is destroyed at return; entries whose form has been deleted meanwhile
    // go as well.
    std::erase_if(open_, [&](const QPointer<TfrmTryAgain>& f) { return !f || f == form; });
    TryAgainResult result;
    result.bClickedTryAgain = form->bClickedTryAgain;
    result.bClickedCancel = form->bClickedCancel;
    result.bTimerRanOut = form->bTimerRanOut;
    return result;
}

// Goes from the innermost countdown outwards, since an outer wait cannot return before the frames
// nested in it. The entries are taken out by RunTryAgain once its wait is over, not here.
void QtUserPrompts::ReleaseTryAgain() {
    InvokeOnUiThread([this] {
        for (auto it = open_.rbegin(); it != open_.rend(); ++it)
            if (*it && (*it)->isVisible()) (*it)->btnCancelClick();
    });
}

void QtUserPrompts::EndPrompts() {
    InvokeOnUiThread([this] {
        // Set before anything is closed, so that a prompt asked for while the dialogs unwind is
        // not shown.
        ending_ = true;
        ReleaseTryAgain();
        // Every other modal dialog showing now closes as if cancelled; the calls that wait for
        // them return once the event loop gets back to their frames.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // Boxes shown by Notice are not modal, so they stay open.
            auto* dialog = qobject_cast<QDialog*>(w);
            if (dialog && dialog->isVisible() && dialog->isModal()) dialog->reject();
        }
    });
}

ReaderChoice QtUserPrompts::SelectReader(const std::vector<std::string>& readers, int preselected,
                                         const std::function<std::vector<std::string>()>& refresh) {
    ReaderChoice choice;
    InvokeOnUiThread([&] {
        if (ending_) return;
        TfrmSelectReader form(TFormHelper::MainForm());
        form.refresh = refresh;
        form.Fill(readers, preselected);
        TFormHelper::SetPosition(&form, TFormPosition::poMainFormCenter);
        TFormHelper::UpdateFormPosition(&form);
        NestedUiWait modal;
        // Any outcome other than mrOk counts as cancel. The selected row is filled in either way,
        // so the caller has to look at `result` first.
        choice.result = form.exec() == mrOk ? mrOk : mrCancel;
        choice.selected = form.SelectedIndex();
    });
    return choice;
}

int QtUserPrompts::UpdatePrompt(const UpdatePromptTexts& texts) {
    // This answer stands when the prompts have ended and no dialog is shown.
    int result = mrCancel;
    InvokeOnUiThread([&] {
        if (ending_) return;
        TfrmUpdatePrompt form(TFormHelper::MainForm());
        form.SetTexts(texts);
        form.Init();
        TFormHelper::SetPosition(&form, TFormPosition::poMainFormCenter);
        form.UpdateFormPosition();
        NestedUiWait modal;
        result = form.exec() == mrOk ? mrOk : mrCancel;
    });
    return result;
}

// Writes `value` only when the user confirms; after a cancel it keeps what the caller passed in.
// Confirming an emptied field returns true with an empty string.
bool QtUserPrompts::InputBox(const std::string& caption, const std::string& prompt,
                             std::string& value) {
    bool confirmed = false;
    InvokeOnUiThread([&] {
        if (ending_) return;
        QInputDialog box(TFormHelper::MainForm());
        box.setObjectName("InputBox");
        box.setWindowTitle(QString::fromStdString(caption));
        box.setLabelText(QString::fromStdString(prompt));
        ShowPlainTextOnly(&box);
        box.setTextValue(QString::fromStdString(value));
        box.setInputMode(QInputDialog::TextInput);
        NestedUiWait modal;
        if (box.exec() == QDialog::Accepted) {
            value = box.textValue().toStdString();
            confirmed = true;
        }
    });
    return confirmed;
}

bool QtUiThread::isUiThread() const {
    // Without an application object there is no user-interface thread, and the answer is false on
    // each thread.
    return qApp && QThread::currentThread() == qApp->thread();
}

void QtUiThread::invokeBlocking(const std::function<void()>& fn) {
    // Called directly on the user-interface thread, because a blocking queued call from a thread
    // to itself would wait forever. Without an application there is no event loop to hand the call
    // to, so it runs on the calling thread.
    if (isUiThread() || !qApp) {
        fn();
        return;
    }
    // Sleeps until the user-interface thread has run `fn` from its event loop. The caller must not
    // hold a lock that thread may need, or both would wait for each other.
    QMetaObject::invokeMethod(qApp, fn, Qt::BlockingQueuedConnection);
}

void QtUiThread::processEvents() {
    QCoreApplication::processEvents();
}

}  // namespace keyvio
