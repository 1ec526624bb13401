#include "dialogs/KeyvioLogo.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace keyvio {

QPixmap KeyvioLogo(int width, int height) {
    QPixmap pixmap(width, height);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);

    // The card: a rounded rectangle in the card's proportions, tilted a little.
    const qreal w = width * 0.86;
    const qreal h = w / 1.586;
    p.translate(width / 2.0, height * 0.42);
    p.rotate(-8);
    QRectF card(-w / 2, -h / 2, w, h);
    QLinearGradient body(card.topLeft(), card.bottomRight());
    body.setColorAt(0, QColor(0x4f, 0x9d, 0xe8));
    body.setColorAt(1, QColor(0x0d, 0x3b, 0x7a));
    p.setPen(QPen(QColor(0x0a, 0x2a, 0x57), 2));
    p.setBrush(body);
    p.drawRoundedRect(card, h * 0.09, h * 0.09);

    // A light stripe across the card.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 40));
    p.drawRect(QRectF(-w / 2, h * 0.18, w, h * 0.12));

    // The contact chip with its pads.
    QRectF chip(-w * 0.36, -h * 0.22, w * 0.2, h * 0.3);
    p.setBrush(QColor(0xe6, 0xc1, 0x5a));
    p.setPen(QPen(QColor(0x8a, 0x6d, 0x1f), 1.2));
    p.drawRoundedRect(chip, 3, 3);
    p.drawLine(QPointF(chip.left(), chip.center().y()), QPointF(chip.right(), chip.center().y()));
    p.drawLine(QPointF(chip.center().x(), chip.top()), QPointF(chip.center().x(), chip.bottom()));
    p.drawRect(QRectF(chip.center().x() - chip.width() * 0.18,
                      chip.center().y() - chip.height() * 0.18, chip.width() * 0.36,
                      chip.height() * 0.36));

    // The key: a ring and a shaft with two bits, in white.
    p.setPen(QPen(Qt::white, h * 0.055, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const QPointF ring(w * 0.06, -h * 0.05);
    const qreal r = h * 0.13;
    p.drawEllipse(ring, r, r);
    const qreal shaftEnd = w * 0.40;
    p.drawLine(QPointF(ring.x() + r, ring.y()), QPointF(shaftEnd, ring.y()));
    p.drawLine(QPointF(shaftEnd, ring.y()), QPointF(shaftEnd, ring.y() + h * 0.13));
    p.drawLine(QPointF(shaftEnd - w * 0.08, ring.y()),
               QPointF(shaftEnd - w * 0.08, ring.y() + h * 0.09));
    p.resetTransform();

    // A soft shadow line beneath, in pale blue.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x9c, 0xc8, 0xf0, 120));
    p.drawEllipse(QRectF(width * 0.15, height * 0.80, width * 0.7, height * 0.07));
    return pixmap;
}

}  // namespace keyvio
