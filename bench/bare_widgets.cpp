// The yardstick for start-up: a bare Qt Widgets program showing a window with a menu and a
// label. It prints "window shown" once the event loop runs with the window shown, the moment
// comparable to the utility's "Embedded server listening" line.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    QMenu* file = window.menuBar()->addMenu("File");
    file->addAction("Exit", &app, &QApplication::quit);
    window.setCentralWidget(new QLabel("Insert Keyvio"));
    window.show();
    QTimer::singleShot(0, [] {
        std::fprintf(stderr, "window shown\n");
        std::fflush(stderr);
    });
    return app.exec();
}
