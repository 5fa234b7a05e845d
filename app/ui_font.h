// The windows' font: "MS Sans Serif" of the window design is not here; a
// sans-serif face of Arial's metrics fits the design's widths with Cyrillic.
#pragma once

#include <QFont>
#include <QStringList>

inline QFont ui_font(int pixel_height) {
    QFont f;
    f.setFamilies({"Liberation Sans", "Arial", "DejaVu Sans Condensed", "DejaVu Sans"});
    f.setPixelSize(pixel_height);
    return f;
}
