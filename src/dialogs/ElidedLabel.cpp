#include "dialogs/ElidedLabel.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>

namespace keyvio {

namespace {
constexpr int kMeasuredLength = 2000;
}

ElidedLabel::ElidedLabel(const QString& role, const QString& text, QWidget* parent)
    : QLabel(parent), role_(role) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // The label takes the room its layout or geometry gives it, whatever its text.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setToolTip(text);
    setAccessibleName(role_.isEmpty() ? text : role_ + ": " + text);
    update();
}

QString ElidedLabel::shownText() const {
    // No line of the label holds more than a few hundred characters: a text of 100 KB is cut
    // down before it is measured.
    QString oneLine = text().left(kMeasuredLength);
    oneLine.replace('\n', ' ');
    const int width = contentsRect().width() - 2 * margin();
    return fontMetrics().elidedText(oneLine, Qt::ElideRight, width > 0 ? width : 0);
}

QSize ElidedLabel::sizeHint() const {
    // The height of one line; the width of a short word, never that of the text.
    const QFontMetrics m = fontMetrics();
    return QSize(m.horizontalAdvance(QStringLiteral("Ready")), m.height()) +
           QSize(2 * margin(), 2 * margin());
}

QSize ElidedLabel::minimumSizeHint() const {
    return QSize(0, sizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, area, static_cast<int>(alignment()), option.palette,
                          isEnabled(), shownText(), foregroundRole());
}

QString ElideToLines(const QString& text, const QFontMetrics& metrics, int width, int lines) {
    QString oneLine = text.left(kMeasuredLength * std::max(1, lines));
    oneLine.replace('\n', ' ');
    // Word wrapping loses up to a word's width per line: a margin of one tenth is kept.
    const int budget = std::max(0, width * lines - width / 10 * lines);
    return metrics.elidedText(oneLine, Qt::ElideRight, budget);
}

}  // namespace keyvio
