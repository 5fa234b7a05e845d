// A bare Qt window, the yardstick of the idle benchmark.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget w;
    w.resize(584, 520);
    w.show();
    return app.exec();
}
