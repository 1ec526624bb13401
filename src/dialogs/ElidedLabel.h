// A one-line label whose text never sets the size of its window: a text wider than the label is
// shown cut with "…" at its end, and the whole text is its tool tip. A screen reader reads the
// label's role with the whole text ("Card status: Ready").
#pragma once

#include <QLabel>
#include <QString>

namespace keyvio {

class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString& role, const QString& text, QWidget* parent = nullptr);

    // Sets the whole text (plain text); what is painted is cut to the label's width.
    void setFullText(const QString& text);
    // The text as painted now: the whole text, or its start followed by "…".
    QString shownText() const;
    bool elided() const { return shownText() != text(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString role_;
};

// The start of `text` that fits into `lines` lines of `width` pixels in `metrics`, broken into
// those lines, with "…" at its end when it was cut; line feeds count as blanks.
QString ElideToLines(const QString& text, const QFontMetrics& metrics, int width, int lines);

// The start of `text`, at most `mostCharacters` long and cut at a blank with "…" when it was
// longer, where a label's own word wrapping may break every long run of characters.
QString ShortenForWrapping(const QString& text, int mostCharacters);

}  // namespace keyvio
