#include "dialogs/FormHelper.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <QVariant>

namespace keyvio {

namespace {
constexpr const char* kPositionProperty = "keyvioFormPosition";
constexpr const char* kShowing = "keyvioFormShowing";

void PlaceForm(QWidget* form, TFormPosition position);

// Centres every dialog as it is shown. Qt sends the show event after it has given a window
// without a size of its own its final size, and before the window is mapped, so the dialog
// appears in place; without a window manager nothing else would place it (Qt's own guess for a
// dialog larger than its parent puts it above and left of the screen).
class DialogCentring : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool show = event->type() == QEvent::Show;
        // A dialog that sizes itself in its own show handler (a message box does) is placed again
        // at that size, once, while it is being shown.
        const bool resized =
            event->type() == QEvent::Resize && watched->property(kShowing).toBool();
        if ((show || resized) && watched->isWidgetType()) {
            auto* form = static_cast<QWidget*>(watched);
            // Dialogs and the windows the program owns; not menus, tool tips or the main form.
            const Qt::WindowType type = form->windowType();
            const bool dialog =
                type == Qt::Dialog || type == Qt::Sheet ||
                (type == Qt::Window && (qobject_cast<QDialog*>(form) || form->parentWidget()));
            if (form->isWindow() && dialog && form != TFormHelper::MainForm()) {
                const TFormPosition position = TFormHelper::Position(form);
                PlaceForm(form, position == TFormPosition::poDesigned
                                    ? TFormPosition::poMainFormCenter
                                    : position);
                if (show) {
                    form->setProperty(kShowing, true);
                    QPointer<QWidget> shown(form);
                    QTimer::singleShot(0, form, [shown] {
                        if (shown) shown->setProperty(kShowing, QVariant());
                    });
                }
            }
        }
        return false;
    }
};

QPointer<DialogCentring> centring;
}  // namespace

QPointer<QWidget> TFormHelper::mainForm_;

void TFormHelper::SetMainForm(QWidget* form) {
    mainForm_ = form;
    if (form && !centring && qApp) {
        centring = new DialogCentring(qApp);
        qApp->installEventFilter(centring);
    }
}

QWidget* TFormHelper::MainForm() {
    return mainForm_.data();
}

void TFormHelper::SetPosition(QWidget* form, TFormPosition position) {
    if (form) form->setProperty(kPositionProperty, static_cast<int>(position));
}

TFormPosition TFormHelper::Position(const QWidget* form) {
    QVariant v = form ? form->property(kPositionProperty) : QVariant();
    return v.isValid() ? static_cast<TFormPosition>(v.toInt()) : TFormPosition::poDesigned;
}

int TFormHelper::HalfToEven(int n) {
    // Floor of n / 2, then for an odd n (a half) the even one of floor and floor + 1.
    int q = n >= 0 ? n / 2 : -((-n + 1) / 2);
    if (n % 2 != 0 && q % 2 != 0) ++q;
    return q;
}

QRect TFormHelper::CentredOn(const QRect& reference, const QSize& size, const QRect& screen) {
    QRect r(reference.left() + HalfToEven(reference.width() - size.width()),
            reference.top() + HalfToEven(reference.height() - size.height()), size.width(),
            size.height());
    if (screen.isEmpty()) return r;
    if (r.right() > screen.right()) r.moveRight(screen.right());
    if (r.bottom() > screen.bottom()) r.moveBottom(screen.bottom());
    if (r.left() < screen.left()) r.moveLeft(screen.left());
    if (r.top() < screen.top()) r.moveTop(screen.top());
    return r;
}

namespace {

void PlaceForm(QWidget* form, TFormPosition position) {
    if (!form) return;
    QWidget* reference = nullptr;
    switch (position) {
        case TFormPosition::poMainFormCenter:
            reference = TFormHelper::MainForm();
            break;
        case TFormPosition::poOwnerFormCenter: {
            QWidget* owner = form->parentWidget();
            if (owner && owner->isWindow()) reference = owner;
            break;
        }
        case TFormPosition::poDesigned:
            break;
    }
    if (!reference || reference == form) return;
    // A form not shown yet and not sized on purpose gets the size its layout asks for, the one
    // it will be shown with.
    if (!form->isVisible() && !form->testAttribute(Qt::WA_Resized)) form->adjustSize();
    // The window's frame, where there is one, stays on the screen too.
    QScreen* screen = reference->screen();
    const QRect g = form->geometry(), frame = form->frameGeometry();
    const QMargins margins(g.left() - frame.left(), g.top() - frame.top(),
                           frame.right() - g.right(), frame.bottom() - g.bottom());
    form->setGeometry(TFormHelper::CentredOn(
        reference->geometry(), form->size(),
        screen ? screen->availableGeometry().marginsRemoved(margins) : QRect()));
}

}  // namespace

void TFormHelper::UpdateFormPosition(QWidget* form) {
    PlaceForm(form, Position(form));
}

}  // namespace keyvio
