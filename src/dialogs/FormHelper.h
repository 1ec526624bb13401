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
    // The application's main form (the reference of poMainFormCenter).
    static void SetMainForm(QWidget* form);
    static QWidget* MainForm();

    static void SetPosition(QWidget* form, TFormPosition position);
    static TFormPosition Position(const QWidget* form);

    // Centres the form on its reference (the main form, or its owner when that is a window),
    // keeping its size; halves are rounded to the even neighbour. Without a reference nothing
    // happens.
    static void UpdateFormPosition(QWidget* form);

    // The geometry UpdateFormPosition gives a form of `size` on `reference`.
    static QRect CentredOn(const QRect& reference, const QSize& size);
    // n / 2 rounded to the nearest integer, halves to even.
    static int HalfToEven(int n);

private:
    static QPointer<QWidget> mainForm_;
};

}  // namespace keyvio
