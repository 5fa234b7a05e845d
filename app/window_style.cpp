#include "window_style.h"

#include <QIconEngine>
#include <QPainter>
#include <QPointer>

namespace {
// An icon of the base style, made when it is first asked for.
class IconWhenDrawn : public QIconEngine {
public:
    IconWhenDrawn(const QStyle* style, QStyle::StandardPixmap which) : style_(style), which_(which) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().pixmap(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return icon().availableSizes(mode, state);
    }
    // The base style has these icons: asking whether it is null does not make it.
    bool isNull() override { return made_ ? icon_.isNull() : style_.isNull(); }
    QIconEngine* clone() const override { return new IconWhenDrawn(style_, which_); }

private:
    const QIcon& icon() {
        if (!made_ && style_) {
            icon_ = style_->standardIcon(which_);
            made_ = true;
        }
        return icon_;
    }
    QPointer<const QStyle> style_;  // gone when the application changes its style
    QStyle::StandardPixmap which_;
    QIcon icon_;
    bool made_ = false;
};
}  // namespace

QIcon WindowStyle::standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const {
    if (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton)
        return QIcon(new IconWhenDrawn(baseStyle(), which));
    return QProxyStyle::standardIcon(which, option, widget);
}
