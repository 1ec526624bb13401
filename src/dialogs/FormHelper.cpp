#include "dialogs/FormHelper.h"

#include <QVariant>

namespace keyvio {

namespace {
constexpr const char* kPositionProperty = "keyvioFormPosition";
}

QPointer<QWidget> TFormHelper::mainForm_;

void TFormHelper::SetMainForm(QWidget* form) {
    mainForm_ = form;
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

QRect TFormHelper::CentredOn(const QRect& reference, const QSize& size) {
    return QRect(reference.left() + HalfToEven(reference.width() - size.width()),
                 reference.top() + HalfToEven(reference.height() - size.height()), size.width(),
                 size.height());
}

void TFormHelper::UpdateFormPosition(QWidget* form) {
    if (!form) return;
    QWidget* reference = nullptr;
    switch (Position(form)) {
        case TFormPosition::poMainFormCenter:
            reference = MainForm();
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
    form->setGeometry(CentredOn(reference->geometry(), form->size()));
}

}  // namespace keyvio
