// Placing a dialog over the main window or its owner.
#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

namespace keyvio {

// Where a form is placed when UpdateFormPosition runs.
enum class TFormPosition { poDesigned, poMainFormCenter, poOwnerFormCenter };

class TFormHelper {
public:
    // The application's main form (the reference of poMainFormCenter). From then on every
    // dialog of the application is centred on its reference as it is shown (UpdateFormPosition
    // at the moment its size is final): on its owner for poOwnerFormCenter, else on the main
    // form; with or without a window manager.
    static void SetMainForm(QWidget* form);
    static QWidget* MainForm();

    static void SetPosition(QWidget* form, TFormPosition position);
    static TFormPosition Position(const QWidget* form);

    // Centres the form on its reference (the main form, or its owner when that is a window),
    // keeping its size; halves are rounded to the even neighbour; a form larger than its
    // reference is kept on the reference's screen. Without a reference nothing happens.
    static void UpdateFormPosition(QWidget* form);

    // The geometry UpdateFormPosition gives a form of `size` on `reference`: centred, then
    // moved as little as needed to lie within `screen` (its top-left corner first when it is
    // larger). An empty screen rectangle keeps the centred place.
    static QRect CentredOn(const QRect& reference, const QSize& size, const QRect& screen = {});
    // n / 2 rounded to the nearest integer, halves to even.
    static int HalfToEven(int n);

private:
    static QPointer<QWidget> mainForm_;
};

}  // namespace keyvio
