#include "app/viewkit/ArtworkThumb.h"

#include "app/viewkit/ArtworkLoader.h"
#include "app/viewkit/ODAppearance.h"

namespace ondaro {

namespace {
// Material Icons "tv".
constexpr char16_t tvSymbol = 0xE333;

// The window's text colour (white in dark, black in light) at the strength of a secondary label
// (55 %) and a tertiary one (26 %). The desktop's palette says nothing of the window's appearance:
// a light desktop under a dark window would draw a dark symbol on a dark row.
QColor textColor(bool dark, qreal alpha) {
    QColor color = dark ? Qt::white : Qt::black;
    color.setAlphaF(float(alpha));
    return color;
}
} // namespace

ArtworkThumb::ArtworkThumb(QQuickItem* parent)
    : ArtworkItem(ArtworkLoader::thumbnails(), parent) {
    setSymbol(QString(QChar(tvSymbol)));
    setSymbolPixelSize(12);
    followAppearance();
    connect(&ODAppearance::instance(), &ODAppearance::darkChanged, this, &ArtworkThumb::followAppearance);
}

void ArtworkThumb::followAppearance() {
    const bool dark = ODAppearance::instance().dark();
    // A secondary label's colour at 18 % opacity.
    const QColor background = textColor(dark, 0.55 * 0.18);
    const QColor symbol = textColor(dark, 0.26);
    // Colours set on the item by its user stay theirs.
    if (backgroundColor() == followedBackground_) {
        setBackgroundColor(background);
    }
    if (symbolColor() == followedSymbol_) {
        setSymbolColor(symbol);
    }
    followedBackground_ = background;
    followedSymbol_ = symbol;
}

} // namespace ondaro
