// A bare Qt window, the yardstick of the idle and first-paint benchmarks.
#include "first_paint_stamp.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget w;
    w.resize(584, 520);
    stamp_first_paint_when_asked(&w);
    w.show();
    return app.exec();
}
