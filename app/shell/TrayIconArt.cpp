#include "app/shell/TrayIconArt.h"

#include <QFont>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace ondaro {

namespace {

// "ondemand_video": a screen on a stand with a play triangle.
constexpr char16_t playTVGlyph = 0xE63A;
constexpr const char* iconFontFile =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

QString iconFamily() {
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(iconFontFile));
        const auto families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QStringLiteral("Material Icons") : families.front();
    }();
    return family;
}

QPixmap drawn(bool serving, int side) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QFont font(iconFamily());
    font.setPixelSize(side);
    QPainterPath glyph;
    glyph.addText(0, 0, font, QString(QChar(playTVGlyph)));
    const QRectF bounds = glyph.boundingRect();
    glyph.translate((side - bounds.width()) / 2 - bounds.left(), (side - bounds.height()) / 2 - bounds.top());

    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink(0xE8, 0xE8, 0xE8);
    if (serving) {
        painter.fillPath(glyph, ink);
    } else {
        painter.strokePath(glyph, QPen(ink, std::max(1.0, side / 16.0)));
    }
    return pixmap;
}

} // namespace

QIcon trayIconArt(bool serving) {
    QIcon icon;
    for (const int side : {16, 22, 24, 32, 48, 64}) {
        icon.addPixmap(drawn(serving, side));
    }
    return icon;
}

} // namespace ondaro
