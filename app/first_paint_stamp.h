// For the first-paint benchmark: with CLOCK_STAMP_FIRST_PAINT set in the
// environment, the window writes "first-paint" to standard error when its
// first frame is painted. Nothing otherwise.
#pragma once

#include <QEvent>
#include <QObject>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

class FirstPaintStamp : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            std::fputs("first-paint\n", stderr);
            std::fflush(stderr);
            watched->removeEventFilter(this);
        }
        return false;
    }
};

inline void stamp_first_paint_when_asked(QWidget* window) {
    if (std::getenv("CLOCK_STAMP_FIRST_PAINT")) window->installEventFilter(new FirstPaintStamp(window));
}
