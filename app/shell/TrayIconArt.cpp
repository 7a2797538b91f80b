/*
 * Draws the tray and application icons from glyphs of an icon font, so no image files are needed,
 * and decodes the tray's published colour values. `trayIconImage` does the drawing: it turns the
 * glyph into a path, centres it and fills it, with an outline if no ink is given. The icon
 * builders call it once for each size, and the application icon lays its result on a rounded tile.
 */
#include "app/shell/TrayIconArt.h"

#include <QFont>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>

namespace ondaro {

namespace {

// Material Icons: "live_tv", a screen on a stand with an antenna and a play mark, and "tv_off", a
// screen struck through.
constexpr char16_t servingGlyph = 0xE639;
constexpr char16_t stoppedGlyph = 0xE647;
constexpr const char* iconFontFile =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
// Without word from the tray: a light glyph in a dark outline.
const QColor lightInk(0xF2, 0xF2, 0xF2);
const QColor darkOutline(0x1A, 0x1A, 0x1A);
// The application icon's tile.
const QColor tileFill(0x1C, 0x1D, 0x21);

// The font file is registered on the first call only, and the family name is kept. If the file
// cannot be loaded, the list of families is empty and the usual name is tried, which works if the
// font is installed on the system.
QString iconFamily() {
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(iconFontFile));
        const auto families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QStringLiteral("Material Icons") : families.front();
    }();
    return family;
}

} // namespace

QImage trayIconImage(bool serving, std::optional<QColor> ink, int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // A twelfth of the side, but at least one pixel: 2 for a side of 24, and 1 for any side up to
    // 12. With a given ink there is no outline and the glyph gets the full size.
    const double outline = ink ? 0.0 : std::max(1.0, side / 12.0);
    QFont font(iconFamily());
    // The outline stays inside the picture.
    font.setPixelSize(std::max(1, static_cast<int>(side - 2 * outline)));
    QPainterPath glyph;
    glyph.addText(0, 0, font, QString(QChar(serving ? servingGlyph : stoppedGlyph)));
    const QRectF bounds = glyph.boundingRect();
    // The glyph was laid out from its baseline, so it is centred by its real bounds; subtracting
    // `left` and `top` removes the offset from the origin.
    glyph.translate((side - bounds.width()) / 2 - bounds.left(), (side - bounds.height()) / 2 - bounds.top());

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!ink) {
        // A stroke lies half on each side of the path, so twice the width leaves `outline` pixels
        // outside. The fill must come after it, to cover the inner half.
        painter.strokePath(glyph, QPen(darkOutline, 2 * outline, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
    painter.fillPath(glyph, ink.value_or(lightInk));
    return image;
}

QIcon trayIconArt(bool serving, std::optional<QColor> ink) {
    QIcon icon;
    // Each size is drawn from the font by itself, which keeps edges sharper than scaling one
    // picture.
    for (const int side : {16, 22, 24, 32, 48, 64}) {
        icon.addPixmap(QPixmap::fromImage(trayIconImage(serving, ink, side)));
    }
    return icon;
}

QImage appIconImage(int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const double inset = side / 32.0;
    const QRectF tile(inset, inset, side - 2 * inset, side - 2 * inset);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tileFill);
    painter.drawRoundedRect(tile, side * 54.0 / 256.0, side * 54.0 / 256.0);
    // Three quarters of the tile: a side of 64 gives a glyph of 48, placed 8 pixels in. The limit
    // keeps a side of 1 from giving 0.
    const int glyphSide = std::max(1, side * 3 / 4);
    // Passing an ink turns the outline off, since the dark tile already gives contrast.
    const QImage glyph = trayIconImage(true, lightInk, glyphSide);
    painter.drawImage(QPointF((side - glyphSide) / 2.0, (side - glyphSide) / 2.0), glyph);
    return image;
}

QIcon appIconArt() {
    QIcon icon;
    for (const int side : {16, 24, 32, 48, 64, 128, 256}) {
        icon.addPixmap(QPixmap::fromImage(appIconImage(side)));
    }
    return icon;
}

std::optional<QColor> trayForeground(std::span<const std::uint32_t> colors) {
    if (colors.size() < 12) {
        return std::nullopt;
    }
    const auto channel = [&](std::size_t i) {
        // The high byte of a 16-bit value becomes the 8-bit channel: 0x8000 gives 128 and 0xFFFF
        // gives 255. Larger values are cut first, as `QColor` takes no channel above 255.
        return static_cast<int>(std::min<std::uint32_t>(colors[i], 0xFFFF) >> 8);
    };
    return QColor(channel(0), channel(1), channel(2));
}

} // namespace ondaro
