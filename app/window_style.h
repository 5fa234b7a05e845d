// The windows' style: the platform's own, except that the menu bar's
// overflow button ("»", shown only when the menus do not fit) gets its icon
// when it is first drawn, not when the menu bar is made. Made, that icon is
// read from Qt's resources through every image plugin installed, which costs
// the first frame some milliseconds for a button this window never shows.
#pragma once

#include <QProxyStyle>

class WindowStyle : public QProxyStyle {
public:
    // key: the style to build on, as QStyleFactory names it (the one Qt
    // chose, or the user with -style or QT_STYLE_OVERRIDE).
    explicit WindowStyle(const QString& key) : QProxyStyle(key) {}
    QIcon standardIcon(StandardPixmap which, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;
};
