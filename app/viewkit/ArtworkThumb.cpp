#include "app/viewkit/ArtworkThumb.h"

#include "app/viewkit/ArtworkLoader.h"

#include <QGuiApplication>
#include <QPalette>

namespace ondaro {

namespace {
// Material Icons "tv".
constexpr char16_t tvSymbol = 0xE333;

// The desktop's text colour at the strength of a secondary label (55 %) and a tertiary one (26 %).
QColor textColor(qreal alpha) {
    QColor color = QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText);
    color.setAlphaF(float(alpha));
    return color;
}
} // namespace

ArtworkThumb::ArtworkThumb(QQuickItem* parent)
    : ArtworkItem(ArtworkLoader::thumbnails(), parent) {
    // A secondary label's colour at 18 % opacity.
    setBackgroundColor(textColor(0.55 * 0.18));
    setSymbolColor(textColor(0.26));
    setSymbol(QString(QChar(tvSymbol)));
    setSymbolPixelSize(12);
}

} // namespace ondaro
