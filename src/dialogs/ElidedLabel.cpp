#include "dialogs/ElidedLabel.h"

#include <QPainter>
#include <QRegularExpression>
#include <QStringList>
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
    QString rest = text.left(kMeasuredLength * std::max(1, lines));
    rest.replace('\n', ' ');
    if (width <= 0 || lines <= 0) return {};
    // Broken into lines here, at a blank where the line has one: a label's own word wrapping
    // cannot break a long run without blanks and would cut it at both ends.
    QStringList out;
    while (!rest.isEmpty() && out.size() < lines) {
        if (metrics.horizontalAdvance(rest) <= width) {
            out << rest;
            break;
        }
        if (out.size() == lines - 1) {
            out << metrics.elidedText(rest, Qt::ElideRight, width);
            break;
        }
        int fits = 1;  // the longest start that fits, by halving
        for (int high = static_cast<int>(rest.size()); fits < high;) {
            const int mid = (fits + high + 1) / 2;
            if (metrics.horizontalAdvance(rest.left(mid)) <= width)
                fits = mid;
            else
                high = mid - 1;
        }
        int cut = fits;
        if (rest.at(cut) != ' ') {
            const int blank = static_cast<int>(rest.lastIndexOf(' ', cut - 1));
            if (blank > 0) cut = blank;
        }
        out << rest.left(cut).trimmed();
        rest = rest.mid(cut).trimmed();
    }
    return out.join('\n');
}

QString ShortenForWrapping(const QString& text, int mostCharacters) {
    constexpr int kLongestRun = 32;
    QString out = text.left(mostCharacters);
    if (text.size() > mostCharacters) {
        const int blank = static_cast<int>(out.lastIndexOf(QRegularExpression("\\s")));
        if (blank > mostCharacters / 2) out.truncate(blank);
        out += QChar(0x2026);
    }
    // A zero-width space after every run of this many characters without a blank: a label's
    // word wrapping breaks there rather than letting the run widen the window.
    QString broken;
    broken.reserve(out.size() + out.size() / kLongestRun);
    int run = 0;
    for (const QChar c : out) {
        broken += c;
        run = c.isSpace() ? 0 : run + 1;
        if (run >= kLongestRun) {
            broken += QChar(0x200B);
            run = 0;
        }
    }
    return broken;
}

}  // namespace keyvio
