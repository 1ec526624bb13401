// Writes the program's logo as the PNG icons of the package:
//   keyvio-make-icons OUTPUT_FOLDER SIZE...
// makes OUTPUT_FOLDER/<SIZE>x<SIZE>/keyvio-utility.png for each size. Runs without a display.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <iostream>

#include "dialogs/KeyvioLogo.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: keyvio-make-icons OUTPUT_FOLDER SIZE...\n";
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 16 || size > 1024) {
            std::cerr << "keyvio-make-icons: bad size " << argv[i] << "\n";
            return 2;
        }
        // The logo is taller than wide: centred on a square, transparent canvas.
        QImage icon(size, size, QImage::Format_ARGB32);
        icon.fill(Qt::transparent);
        const QPixmap logo = keyvio::KeyvioLogo(size * 193 / 201, size);
        QPainter painter(&icon);
        painter.drawPixmap((size - logo.width()) / 2, (size - logo.height()) / 2, logo);
        painter.end();
        const QString folder = QString("%1/%2x%2").arg(out).arg(size);
        if (!QDir().mkpath(folder) || !icon.save(folder + "/keyvio-utility.png", "PNG")) {
            std::cerr << "keyvio-make-icons: cannot write " << folder.toStdString() << "\n";
            return 1;
        }
    }
    return 0;
}
